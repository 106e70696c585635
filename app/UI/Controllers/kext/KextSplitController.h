#pragma once

#include "ViewController.h"

#include <QPointer>

class KEPLabel;
class KextBundleClassesController;
class KextListController;
class STBContainer;
class StatusButton;

// The kernel-modules tab: a top bar with the refresh button and the class label, over a container that
// hosts the list of modules above the classes of the selected one.
class KextSplitController : public ViewController {
    Q_OBJECT
  public:
    explicit KextSplitController(QObject* parent = nullptr);

    QPointer<StatusButton> freshBtn;
    QPointer<KEPLabel> classLabel;
    QPointer<STBContainer> container;
    QPointer<KextListController> list;
    QPointer<KextBundleClassesController> classCtl;

    void loadView() override;
    void viewDidLoad() override;
    // Takes the panes from the controller put in the container (a split view controller): the list, and
    // the classes pane, which gets the class label.
    void controllerSet(ViewController* hosted);
    // The refresh button's action: the pressed look ends, then the list is read again.
    void refresh(StatusButton* button);
};
