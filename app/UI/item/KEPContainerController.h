#pragma once

#include "ViewController.h"

#include <QPointer>

#include <vector>

// A view controller that installs a root child controller, sized to its view, when its view loads.
class KEPContainerController : public ViewController {
    Q_OBJECT
  public:
    explicit KEPContainerController(QObject* parent = nullptr);

    // The root to install; the controller owns it.
    ViewController* rootViewController() const { return rootViewController_.data(); }
    void setRootViewController(ViewController* root);

    std::vector<ViewController*> viewControllers;

    void viewDidLoad() override;

  private:
    void install(ViewController* root);

    QPointer<ViewController> rootViewController_;
};
