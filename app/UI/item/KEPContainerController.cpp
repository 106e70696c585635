/*
 * Holds a root controller until the view loads, then adds it as a child and fits its view. The
 * root must be set before that, since viewDidLoad() is the one place that installs it.
 */
#include "KEPContainerController.h"

#include "ContainerView.h"

KEPContainerController::KEPContainerController(QObject* parent) : ViewController(parent) {}

void KEPContainerController::setRootViewController(ViewController* root) {
    rootViewController_ = root;
    // A root that already has a parent keeps it.
    if (root && !root->parent())
        root->setParent(this);
}

void KEPContainerController::viewDidLoad() {
    ViewController::viewDidLoad();
    if (rootViewController_)
        install(rootViewController_);
}

void KEPContainerController::install(ViewController* root) {
    addChildViewController(root);
    QWidget* rootView = root->view();
    rootView->setParent(view());
    rootView->show();
    ContainerView::constrainSizeToSuperview(rootView);
    viewControllers.push_back(root);
}
