#pragma once

#include <QProxyStyle>

// The app's widget style: the platform's style, with the controls whose look it derives from the window
// colour made readable where that look fades into a dark window (the border of a check box).
class AppStyle : public QProxyStyle {
  public:
    explicit AppStyle(const QString& baseKey);

    // Makes the application's style an AppStyle over the style in use; once.
    static void install();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;

    // The colour of a check box's border drawn in `palette`.
    static QColor checkBoxBorderColor(const QPalette& palette);
};
