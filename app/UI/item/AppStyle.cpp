#include "AppStyle.h"

#include "ReadableColor.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOption>

AppStyle::AppStyle(const QString& baseKey) : QProxyStyle(baseKey) {}

void AppStyle::install() {
    if (dynamic_cast<AppStyle*>(QApplication::style()))
        return;
    QApplication::setStyle(new AppStyle(QApplication::style()->name()));
}

QColor AppStyle::checkBoxBorderColor(const QPalette& palette) {
    // Between the window and its text: as quiet as a border should be, yet plain on the window and on the
    // box's own fill.
    const QColor window = palette.color(QPalette::Window);
    const QColor text = palette.color(QPalette::WindowText);
    const double t = 0.5;
    return QColor::fromRgbF(float(window.redF() + (text.redF() - window.redF()) * t),
                            float(window.greenF() + (text.greenF() - window.greenF()) * t),
                            float(window.blueF() + (text.blueF() - window.blueF()) * t));
}

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (element != PE_IndicatorCheckBox || !option)
        return;
    // The platform style draws the border a little darker than the window: on a light window that shows,
    // on a dark one it hardly does. There the border is drawn again in a colour that stands out.
    const QPalette& palette = option->palette;
    const QColor window = palette.color(QPalette::Window);
    const QColor outline = window.darker(140);
    if (ReadableColor::contrast(outline, window) >= 1.5)
        return;
    if ((option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange))
        return; // the focus ring is the border then
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(checkBoxBorderColor(palette), 1));
    painter->drawRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5));
    painter->restore();
}
