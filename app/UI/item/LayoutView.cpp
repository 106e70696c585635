#include "LayoutView.h"

#include "LayoutPass.h"

LayoutView::LayoutView(QWidget* parent) : QWidget(parent) {}

bool LayoutView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (isLayoutPass(event))
        layout();
    return handled;
}

void LayoutView::layout() {
    // A closure that restyles the view may cause a nested pass; that one is skipped.
    if (!onLayout || inLayout_)
        return;
    inLayout_ = true;
    onLayout(this);
    inLayout_ = false;
}
