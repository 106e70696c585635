#include "LayoutTabView.h"

#include "LayoutPass.h"

LayoutTabView::LayoutTabView(QWidget* parent) : QTabWidget(parent) {}

bool LayoutTabView::event(QEvent* event) {
    const bool handled = QTabWidget::event(event);
    if (isLayoutPass(event))
        layout();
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
