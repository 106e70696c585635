#pragma once

#include "ViewController.h"

// A fixed panel that says that updates are being checked; it contacts nothing and offers a cancel button
// that closes its own window.
class CheckUpdateController : public ViewController {
    Q_OBJECT
  public:
    explicit CheckUpdateController(QObject* parent = nullptr);

    void loadView() override;
    void viewDidLoad() override;
};
