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
    auto* root = new QWidget();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    StatusButton* refresh = nullptr;
    QHBoxLayout* bar = nullptr;
    QWidget* topBar = RefreshButtonLook::topBar(root, &refresh, &bar);
    bar->setContentsMargins(12, 6, 20, 6);
    auto* label = new KEPLabel(topBar);
    label->setObjectName(QStringLiteral("classLabel"));
    bar->addWidget(label, 1);
    auto* box = new STBContainer(root);
    box->setObjectName(QStringLiteral("container"));
    layout->addWidget(topBar);
    layout->addWidget(box, 1);
    freshBtn = refresh;
    classLabel = label;
    container = box;
    setView(root);
}

void KextSplitController::viewDidLoad() {
    ViewController::viewDidLoad();
    QPointer<KextSplitController> weak(this);
    RefreshButtonLook::dress(freshBtn, [weak](StatusButton* button) {
        if (weak)
            weak->refresh(button);
    });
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
    auto* fill = new QVBoxLayout(container);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(split->view());
    if (QSplitter* s = split->splitView()) {
        s->setStretchFactor(0, 3);
        s->setStretchFactor(1, 2);
        s->setSizes({500, 320});
    }
}

void KextSplitController::controllerSet(ViewController* hosted) {
    auto* split = qobject_cast<SplitViewController*>(hosted);
    if (!split)
        return;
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
