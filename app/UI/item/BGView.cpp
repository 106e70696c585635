/*
 * Paints one flat colour: event() lets Qt handle the event first, then layout() copies the stored
 * colour and requests a repaint if it differs.
 */
#include "BGView.h"

#include "LayoutPass.h"

#include <QPainter>

BGView::BGView(QWidget* parent) : QWidget(parent) {}

bool BGView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (isLayoutPass(event))
        layout();
    return handled;
}

void BGView::layout() {
    if (layerColor_ != bgColor_) {
        layerColor_ = bgColor_;
        update();
    }
}

void BGView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), layerColor_);
}
