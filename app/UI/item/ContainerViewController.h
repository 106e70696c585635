#pragma once

#include "ViewController.h"

// A plain view controller for scenes that only host views.
class ContainerViewController : public ViewController {
    Q_OBJECT
  public:
    explicit ContainerViewController(QObject* parent = nullptr);
};
