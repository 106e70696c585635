#pragma once
// UTF-8: encoding single code points, and checking text.

#include <cstdint>
#include <string>
#include <string_view>

namespace ns {

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
void appendUtf8(std::string& out, uint32_t cp);

// True when the bytes are well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isValidUtf8(std::string_view text);

} // namespace ns
