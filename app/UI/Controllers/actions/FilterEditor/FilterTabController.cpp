/*
 * Builds the stack of three filter pages and passes the one configuration and the row commands
 * down to them. A page's position in the stack is its index everywhere: 0 process, 1 path, 2 event
 * types. The two value pages are one class and differ only once reload() has set procFilter.
 */
#include "FilterTabController.h"

#include "ActionFilterViewController.h"
#include "VFCViewController.h"

FilterTabController::FilterTabController(QObject* parent) : ViewController(parent) {}

void FilterTabController::loadView() {
    auto* stack = new QStackedWidget();
    stack_ = stack;
    auto* proc = new VFCViewController();
    auto* path = new VFCViewController();
    auto* actions = new ActionFilterViewController();
    procItem = proc;
    pathItem = path;
    actionItem = actions;
    for (ViewController* page : std::initializer_list<ViewController*>{proc, path, actions}) {
        addChildViewController(page);
        stack->addWidget(page->view());
    }
    setView(stack);
}

int FilterTabController::selectedTabViewItemIndex() const {
    return stack_ ? stack_->currentIndex() : -1;
}

void FilterTabController::setSelectedTabViewItemIndex(int index) {
    view();
    if (index >= 0 && index < stack_->count())
        stack_->setCurrentIndex(index);
}

void FilterTabController::reload() {
    // Loads the view first, since the pages exist only after loadView(); procFilter goes in before
    // the page's own reload(), which picks its list by it.
    view();
    if (procItem) {
        procItem->procFilter = true;
        procItem->configure = configure;
        procItem->reload();
    }
    if (pathItem) {
        pathItem->procFilter = false;
        pathItem->configure = configure;
        pathItem->reload();
    }
    if (actionItem) {
        actionItem->configure = configure;
        actionItem->refresh();
    }
}

void FilterTabController::addRow() {
    const int index = selectedTabViewItemIndex();
    if (index == 0 && procItem)
        procItem->addRow();
    else if (index == 1 && pathItem)
        pathItem->addRow();
}
