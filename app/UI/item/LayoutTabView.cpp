#include "LayoutTabView.h"

#include <QEvent>

LayoutTabView::LayoutTabView(QWidget* parent) : QTabWidget(parent) {}

bool LayoutTabView::event(QEvent* event) {
    const bool handled = QTabWidget::event(event);
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::LayoutRequest:
    case QEvent::PaletteChange:
    case QEvent::ApplicationPaletteChange:
    case QEvent::StyleChange:
        layout();
        break;
    default:
        break;
    }
    return handled;
}

void LayoutTabView::layout() {
    // A closure that restyles the view may cause a nested pass; that one is skipped.
    if (!onLayout || inLayout_)
        return;
    inLayout_ = true;
    onLayout(this);
    inLayout_ = false;
}
