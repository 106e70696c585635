#pragma once
// Text of a fixed-size character array of an event record.

#include <cstddef>
#include <cstring>
#include <string>

#include "OCUtil.h"

namespace RecordText {

// The array's text up to its NUL (or its end) as UTF-8; empty when it is not valid UTF-8.
template <size_t N> std::string text(const char (&array)[N]) {
    std::string s(array, strnlen(array, N));
    return OCUtil::String(s.c_str()).value_or(std::string());
}

} // namespace RecordText
