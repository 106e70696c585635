/*
 * Assembles the device-tree tab by nesting two split controllers inside a container below the
 * refresh button. loadView makes the bar and the container, and viewDidLoad then connects them and
 * fills the container. The hook set on the container looks up the tree in the hosted controllers,
 * and refresh rebuilds that tree once it is known.
 */
#include "IORegViewController.h"

#include "IOPController.h"
#include "IORNs.h"
#include "IORPropertyController.h"
#include "IORegTreeController.h"
#include "RefreshButtonLook.h"
#include "STBContainer.h"
#include "SplitViewController.h"
#include "StatusButton.h"

#include <QHBoxLayout>
#include <QSplitter>
#include <QVBoxLayout>

IORegViewController::IORegViewController(QObject* parent) : ViewController(parent), iorn(std::make_unique<IORNs>()) {}

// Defined here because the unique_ptr needs the complete IORNs type to delete it, and the header
// only declares it.
IORegViewController::~IORegViewController() = default;

void IORegViewController::loadView() {
    const RefreshButtonLook::Page page = RefreshButtonLook::page(QStringLiteral("container"));
    page.row->addStretch(1);
    freshBtn = page.refresh;
    container = page.container;
    setView(page.root);
}

void IORegViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupViews();
    // The embedded controllers: the tree | (the entry header over the property outline).
    auto* split = new SplitViewController(this);
    split->setOrientation(Qt::Horizontal);
    auto* detail = new SplitViewController(split);
    detail->setOrientation(Qt::Vertical);
    detail->addSplitViewItem(new IOPController(detail));
    detail->addSplitViewItem(new IORPropertyController(detail));
    split->addSplitViewItem(new IORegTreeController(split));
    split->addSplitViewItem(detail);
    addChildViewController(split);
    // 10 points between the bar and the panes.
    container->layout()->setContentsMargins(0, 10, 0, 0);
    container->layout()->addWidget(split->view());
    if (QSplitter* s = split->splitView()) {
        // Stretch 0 keeps the tree's width when the window grows, and the property side takes the
        // extra space.
        s->setStretchFactor(0, 0);
        s->setStretchFactor(1, 1);
        s->setSizes({340, 900});
    }
    if (QSplitter* s = detail->splitView()) {
        s->setStretchFactor(0, 0);
        s->setStretchFactor(1, 1);
        s->setSizes({270, 600});
    }
}

void IORegViewController::setupViews() {
    // The callbacks may outlive this controller, so they hold a weak pointer and do nothing once
    // it is gone.
    QPointer<IORegViewController> weak(this);
    RefreshButtonLook::dress(freshBtn, [weak](StatusButton* button) {
        if (weak)
            weak->refresh(button);
    });
    if (container)
        container->controllerSet = [weak](ViewController* hosted) {
            if (weak && hosted)
                weak->findTree(hosted);
        };
}

void IORegViewController::findTree(ViewController* controller) {
    // The walk does not stop at a match: with two trees below the controller, the one visited last
    // stays in `tree`.
    for (ViewController* child : controller->childViewControllers()) {
        if (auto* found = qobject_cast<IORegTreeController*>(child))
            tree = found;
        findTree(child);
    }
}

void IORegViewController::refresh(StatusButton* button) {
    RefreshButtonLook::endPress(button);
    if (tree)
        tree->reloadTree();
}
