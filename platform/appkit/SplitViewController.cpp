#include "SplitViewController.h"

SplitViewController::SplitViewController(QObject* parent) : ViewController(parent) {}

void SplitViewController::setOrientation(Qt::Orientation orientation) {
    orientation_ = orientation;
    if (splitter_)
        splitter_->setOrientation(orientation);
}

void SplitViewController::loadView() {
    splitter_ = new QSplitter(orientation_);
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(1);
    for (ViewController* item : items_)
        splitter_->addWidget(item->view());
    setView(splitter_);
}

void SplitViewController::addSplitViewItem(ViewController* item) {
    if (!item)
        return;
    addChildViewController(item);
    items_.push_back(item);
    if (splitter_)
        splitter_->addWidget(item->view());
}
