#pragma once

#include "ADWActionController.h"
#include "ADWProcController.h"
#include "STBContainer.h"
#include "ViewController.h"
#include "qxk_uvetra_moninfo.h"

#include <QPointer>

#include <optional>

// The detail window of one activity record: the action pane above, the pane of the process that caused it
// below, each embedded in a container. The window keeps its own copy of the record and follows no later
// change of the store or of the process.
class ADWController : public ViewController {
    Q_OBJECT
  public:
    explicit ADWController(QObject* parent = nullptr);

    QPointer<STBContainer> actionContainer;
    QPointer<STBContainer> procContainer;
    QPointer<ADWActionController> action;
    QPointer<ADWProcController> proc;
    // The record; set by the opener before the view loads.
    std::optional<qxk_uvetra_moninfo> actionInfo;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear() override;
    // Hands the record to the action pane and the process alive at the record's time to the process pane.
    void update();
    // The window title for a record: "<name of the process's program or app bundle>详细信息"; empty without
    // one.
    static QString windowTitle(const std::optional<qxk_uvetra_moninfo>& record);
};
