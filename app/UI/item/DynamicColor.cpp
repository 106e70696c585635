/*
 * Chooses between two sources: a non-empty name is looked up on each call, otherwise the fixed
 * colour is returned.
 */
#include "DynamicColor.h"

#include "NamedColor.h"

DynamicColor DynamicColor::named(const QString& name) {
    DynamicColor color;
    color.name_ = name;
    return color;
}

QColor DynamicColor::resolve() const {
    if (!isNamed())
        return fixed_;
    return NamedColor::color(name_).value_or(QColor());
}
