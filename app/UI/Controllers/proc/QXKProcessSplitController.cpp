/*
 * Stacks the items vertically; the base loadView must run first because the stretch factors go on
 * its splitter.
 */
#include "QXKProcessSplitController.h"

QXKProcessSplitController::QXKProcessSplitController(QObject* parent) : SplitViewController(parent) {
    setOrientation(Qt::Vertical);
}

void QXKProcessSplitController::loadView() {
    SplitViewController::loadView();
    if (splitViewItems().size() > 1) {
        splitView()->setStretchFactor(0, 3);
        splitView()->setStretchFactor(1, 2);
    }
}
