#pragma once

#include <optional>

// Light or dark appearance of the application: dark when the application palette's window colour is
// darker than its text colour. Tests may force either answer.
class SystemAppearance {
  public:
    static bool isDark();
    // Forces the answer of isDark(); nothing restores the palette-based answer.
    static void setDarkOverride(std::optional<bool> dark);
};
