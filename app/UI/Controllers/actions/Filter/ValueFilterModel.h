#pragma once

#include <string>

// One value filter: a field (a key of the process's dictionary form, or "path" for the record's target text)
// must contain, or must not contain, a text. Shared by reference between a configuration and the editor.
class ValueFilterModel {
  public:
    std::string name;
    std::string value;
    bool contain = true; // true: the field must contain `value`; false: it must not
    bool enable = true;  // whether the filter takes part

    bool operator==(const ValueFilterModel&) const = default;
};
