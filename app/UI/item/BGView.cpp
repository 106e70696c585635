#include "BGView.h"

#include <QEvent>
#include <QPainter>

BGView::BGView(QWidget* parent) : QWidget(parent) {}

bool BGView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::LayoutRequest:
    case QEvent::PaletteChange:
    case QEvent::ApplicationPaletteChange:
        layout();
        break;
    default:
        break;
    }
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
