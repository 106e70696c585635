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

bool KEPSwitchBGView::event(QEvent* event) {
    const bool handled = QLabel::event(event);
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
        event->type() == QEvent::LayoutRequest)
        layout();
    return handled;
}

void KEPSwitchBGView::layout() {
    cornerRadius = std::min(width(), height()) / 2.0;
}

void KEPSwitchBGView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(path, backgroundColor_);
}
