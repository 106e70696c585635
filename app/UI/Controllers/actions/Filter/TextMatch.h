#pragma once
// Text tests of the record filter: lower-casing, plain substring containment, and the text of a value of a
// process's dictionary form.

#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace textmatch {

// The text lower-cased code point by code point (the simple Unicode mappings); bytes that are not UTF-8 stay
// as they are.
std::string lowercased(std::string_view text);
// Whether the lower-cased text contains `lowerNeedle` (already lower-cased) as a plain substring. An empty
// needle is contained in every text.
bool containsLowered(std::string_view text, std::string_view lowerNeedle);
// A value as text, the way string interpolation renders it: a text as itself, a number in decimal (a truth
// value as 1 or 0, a real number in its shortest exact form), anything else as its description.
std::string describe(const ns::Value& value);

} // namespace textmatch
