#pragma once

#include <QColor>
#include <QString>
#include <QStringList>

#include <optional>

// The app's named colours, read from resources/colors: one JSON file per colour, named after it
// ("tableHeaderLine.json"), holding {"light": "#rrggbb[aa]", "dark": "#rrggbb[aa]"} ("dark" optional).
// A colour is resolved for the appearance in force at the moment of the call (SystemAppearance::isDark()).
class NamedColor {
  public:
    // The colour of that name for the current appearance; nothing for an unknown name.
    static std::optional<QColor> color(const QString& name);
    // The same for a given appearance.
    static std::optional<QColor> color(const QString& name, bool dark);
    static QStringList names();
};
