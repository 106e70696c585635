#pragma once

#include <QColor>
#include <QMetaType>
#include <QString>

#include <optional>

// A colour as the views keep it: a fixed colour, or a named colour of the app's resources that is
// resolved again for the appearance in force each time it is used.
class DynamicColor {
  public:
    DynamicColor() = default;
    DynamicColor(const QColor& color) : fixed_(color) {} // NOLINT: a fixed colour converts implicitly
    DynamicColor(Qt::GlobalColor color) : fixed_(QColor(color)) {} // NOLINT
    static DynamicColor named(const QString& name);

    bool isNamed() const { return !name_.isEmpty(); }
    const QString& name() const { return name_; }
    // The colour now; an unknown name resolves to an invalid colour.
    QColor resolve() const;
    bool operator==(const DynamicColor& other) const = default;

  private:
    QColor fixed_;
    QString name_;
};
Q_DECLARE_METATYPE(DynamicColor)
