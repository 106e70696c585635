/*
 * Draws the track as a filled rounded rectangle with an optional edge on top. The switch's
 * animation drives the colour through the backgroundColor property, and each new value requests a
 * repaint.
 */
#include "KEPSwitchBGView.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

KEPSwitchBGView::KEPSwitchBGView(QWidget* parent) : QLabel(parent) {
    setFrameShape(QFrame::NoFrame);
    setTextInteractionFlags(Qt::NoTextInteraction);
}

void KEPSwitchBGView::setBackgroundColor(const QColor& color) {
    if (color == backgroundColor_)
        return;
    backgroundColor_ = color;
    update();
}

void KEPSwitchBGView::setBorder(const QColor& color, qreal width) {
    // KEPSwitch calls this from its own paint, so an unchanged border must not cause another
    // update.
    if (color == borderColor_ && width == borderWidth_)
        return;
    borderColor_ = color;
    borderWidth_ = width;
    update();
}

bool KEPSwitchBGView::event(QEvent* event) {
    const bool handled = QLabel::event(event);
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
        event->type() == QEvent::LayoutRequest)
        layout();
    return handled;
}

void KEPSwitchBGView::layout() {
    // Half the shorter side gives fully round ends: 10 for a track of 40 by 20.
    cornerRadius = std::min(width(), height()) / 2.0;
}

void KEPSwitchBGView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(path, backgroundColor_);
    if (borderColor_.isValid() && borderWidth_ > 0) {
        // The pen is centred on its path, so the path moves in by half the width. A 1.5 edge moves
        // in 0.75, and a radius of 10 becomes 9.25.
        const qreal inset = borderWidth_ / 2;
        const qreal radius = std::max<qreal>(cornerRadius - inset, 0);
        painter.setPen(QPen(borderColor_, borderWidth_));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius, radius);
    }
}
