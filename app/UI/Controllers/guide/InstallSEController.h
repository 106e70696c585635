#pragma once

#include "ViewController.h"

#include <QAbstractButton>
#include <QPointer>
#include <QTabWidget>

// The approval guide: shown while the service waits for the user's approval to be installed; its button runs
// the privileged step that installs and starts the service.
class InstallSEController : public ViewController {
    Q_OBJECT
  public:
    explicit InstallSEController(QObject* parent = nullptr);

    QPointer<QTabWidget> tabView;

    void loadView() override;
    void viewDidLoad() override;

    void close(QObject* sender = nullptr);
    void openPreference(QAbstractButton* sender);
};
