/*
 * Builds the tab in two steps: `loadView` makes the page and keeps its button, label and
 * container, and `viewDidLoad` then wires these and puts a split view with the two panes in the
 * container. `controllerSet` finds the panes by their class and hands the class label over. The
 * refresh button reaches the list through the pointer that `controllerSet` stored.
 */
#include "KextSplitController.h"

#include "KEPLabel.h"
#include "KextBundleClassesController.h"
#include "KextListController.h"
#include "RefreshButtonLook.h"
#include "STBContainer.h"
#include "SplitViewController.h"
#include "StatusButton.h"

#include <QHBoxLayout>
#include <QSplitter>
#include <QVBoxLayout>

KextSplitController::KextSplitController(QObject* parent) : ViewController(parent) {}

void KextSplitController::loadView() {
    const RefreshButtonLook::Page page = RefreshButtonLook::page(QStringLiteral("container"));
    page.row->setContentsMargins(12, 6, 20, 6);
    auto* label = new KEPLabel(page.topBar);
    label->setObjectName(QStringLiteral("classLabel"));
    page.row->addWidget(label, 1);
    freshBtn = page.refresh;
    classLabel = label;
    container = page.container;
    setView(page.root);
}

void KextSplitController::viewDidLoad() {
    ViewController::viewDidLoad();
    // The callbacks below are kept by other objects, so they hold a weak pointer and do nothing
    // once this controller is gone.
    QPointer<KextSplitController> weak(this);
    RefreshButtonLook::dress(freshBtn, [weak](StatusButton* button) {
        if (weak)
            weak->refresh(button);
    });
    // Set before the split view is made and added, so the hook is ready when the container gets
    // its controller.
    if (container)
        container->controllerSet = [weak](ViewController* hosted) {
            if (weak)
                weak->controllerSet(hosted);
        };
    // The embedded split view: the list above the classes pane.
    auto* split = new SplitViewController(this);
    split->setOrientation(Qt::Vertical);
    split->addSplitViewItem(new KextListController(split));
    split->addSplitViewItem(new KextBundleClassesController(split));
    addChildViewController(split);
    container->layout()->addWidget(split->view());
    if (QSplitter* s = split->splitView()) {
        // Stretch shares out a change in height: of 100 extra pixels the list gets 60 and the
        // classes 40. The sizes below only set the start.
        s->setStretchFactor(0, 3);
        s->setStretchFactor(1, 2);
        s->setSizes({500, 320});
    }
}

void KextSplitController::controllerSet(ViewController* hosted) {
    auto* split = qobject_cast<SplitViewController*>(hosted);
    if (!split)
        return;
    // Panes are told apart by class, not by position, so their order in the split view can change
    // without a change here.
    for (ViewController* item : split->splitViewItems()) {
        if (auto* l = qobject_cast<KextListController*>(item)) {
            list = l;
        } else if (auto* c = qobject_cast<KextBundleClassesController*>(item)) {
            classCtl = c;
            c->classLable = classLabel;
        }
    }
}

void KextSplitController::refresh(StatusButton* button) {
    RefreshButtonLook::endPress(button);
    if (list)
        list->reloadData();
}
