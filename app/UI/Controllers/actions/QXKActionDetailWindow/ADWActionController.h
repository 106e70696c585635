#pragma once

#include "QXTextField.h"
#include "ViewController.h"
#include "WrappingTextField.h"
#include "qxk_uvetra_moninfo.h"

#include <QPointer>

#include <optional>

// The action pane of the detail window: the record's symbolic action, its title, its monitor type, its time,
// its process id, its target and its arguments.
class ADWActionController : public ViewController {
    Q_OBJECT
  public:
    explicit ADWActionController(QObject* parent = nullptr);

    QPointer<QXTextField> activeTf;
    QPointer<QXTextField> desriptionTf;
    QPointer<QXTextField> typeTf;
    QPointer<QXTextField> timeTf;
    QPointer<QXTextField> procIdTf;
    QPointer<WrappingTextField> pathTf;
    QPointer<WrappingTextField> argsTf;
    std::optional<qxk_uvetra_moninfo> info;

    void loadView() override;
    void viewDidLoad() override;
    // Fills the fields from `info`; nothing without it or before the view is loaded.
    void update();
};
