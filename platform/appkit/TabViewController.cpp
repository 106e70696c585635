/*
 * Keeps child controllers in a list and shows the selected one in a QStackedWidget. List and stack
 * are filled in the same order, so one index serves both.
 */
#include "TabViewController.h"

TabViewController::TabViewController(QObject* parent) : ViewController(parent) {}

void TabViewController::loadView() {
    stack_ = new QStackedWidget();
    for (ViewController* item : items_)
        stack_->addWidget(item->view());
    // A selection made before the view was loaded is only stored in selected_ and takes effect
    // here.
    if (selected_ >= 0)
        stack_->setCurrentIndex(selected_);
    setView(stack_);
}

void TabViewController::addTabViewItem(ViewController* item) {
    if (!item)
        return;
    addChildViewController(item);
    items_.push_back(item);
    if (stack_)
        stack_->addWidget(item->view());
    // Later items leave the selection as it is.
    if (selected_ < 0)
        selected_ = 0;
}

void TabViewController::setSelectedTabViewItemIndex(int index) {
    if (index < 0 || index >= int(items_.size()))
        return;
    selected_ = index;
    if (stack_)
        stack_->setCurrentIndex(index);
}

ViewController* TabViewController::selectedViewController() const {
    return selected_ >= 0 && selected_ < int(items_.size()) ? items_[size_t(selected_)] : nullptr;
}
