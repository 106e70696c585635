#pragma once

#include <QFont>

#include <cstddef>
#include <string>

// Texts of the detail pages' records.

// The text of a fixed-size character field: its bytes up to the first NUL or the field's end, never beyond,
// as UTF-8; bytes that are not valid UTF-8 give the empty text.
std::string fieldText(const char* field, size_t size);

// The font of address columns: "menlo" at 12 points, or the system's monospaced font where it is missing.
QFont monospacedFont();
