#pragma once

#include <QColor>
#include <QString>

#include <array>
#include <optional>

// Colour helpers of the app on QColor (an sRGB colour; the calibrated and the generic RGB spaces of the
// original platform are taken as sRGB here).
class NSColor {
  public:
    // Red, green, blue and alpha as fractions from 0 to 1.
    using Components = std::array<double, 4>;

    // The colour of a hex text ("#rgb", "#rgba", "#rrggbb", "#rrggbbaa", the "#" optional); `alpha`, when
    // given, replaces the parsed alpha. Nothing when the text is not valid.
    static std::optional<QColor> hex(const QString& text, std::optional<double> alpha = std::nullopt);
    // The four components of a hex text, or nothing.
    static std::optional<Components> parseHex(const QString& text);
    // "#rrggbb" when alpha is exactly 1, else "#rrggbbaa"; "#00000000" for an invalid colour.
    static QString hexString(const QColor& color);
    // The average of two colours; nothing when either is invalid.
    static std::optional<QColor> blend(const QColor& a, const QColor& b);
    // `over` laid over `base` (not divided by the resulting alpha); nothing when either is invalid.
    static std::optional<QColor> overlaid(const QColor& base, const QColor& over);
};
