#pragma once
// UTF-8 encoding of single code points.

#include <cstdint>
#include <string>

namespace ns {

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
void appendUtf8(std::string& out, uint32_t cp);

} // namespace ns
