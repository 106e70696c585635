/*
 * Keeps a list of child controllers and shows their views as panes of a QSplitter. Items and
 * orientation may be set before the view is loaded: they are stored, and loadView() builds the
 * splitter from them; later changes go to the splitter directly.
 */
#include "SplitViewController.h"

#include <algorithm>

SplitViewController::SplitViewController(QObject* parent) : ViewController(parent) {}

void SplitViewController::setOrientation(Qt::Orientation orientation) {
    orientation_ = orientation;
    if (splitter_)
        splitter_->setOrientation(orientation);
}

void SplitViewController::loadView() {
    splitter_ = new QSplitter(orientation_);
    // The user cannot drag a pane down to nothing.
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

void SplitViewController::removeSplitViewItem(ViewController* item) {
    auto found = std::find(items_.begin(), items_.end(), item);
    if (found == items_.end())
        return;
    items_.erase(found);
    if (item->isViewLoaded() && item->view()->parentWidget() == splitter_) {
        item->view()->hide();
        // Without this the splitter would still be the view's parent and delete it along with
        // itself.
        item->view()->setParent(nullptr);
    }
    item->removeFromParentViewController();
}
