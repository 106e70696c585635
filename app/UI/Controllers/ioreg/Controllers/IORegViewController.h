#pragma once

#include "ViewController.h"

#include <QPointer>

#include <memory>

class IORNs;
class IORegTreeController;
class STBContainer;
class StatusButton;

// The device-tree tab: a refresh button over a container that hosts the tree beside the entry header and
// the property outline. Making the page makes its notification source, so publications and terminations
// are followed from then on.
class IORegViewController : public ViewController {
    Q_OBJECT
  public:
    explicit IORegViewController(QObject* parent = nullptr);
    ~IORegViewController() override;

    QPointer<StatusButton> freshBtn;
    QPointer<STBContainer> container;
    std::unique_ptr<IORNs> iorn;
    QPointer<IORegTreeController> tree;

    // The tab's scene: a top bar with the refresh button, and the container with the embedded controllers
    // (the tree on the left; the entry header above the property outline on the right).
    void loadView() override;
    void viewDidLoad() override;
    void setupViews();
    // Walks the child controllers of `controller` depth first; every tree found becomes `tree`.
    void findTree(ViewController* controller);
    // The refresh button's action: the pressed look ends, then the tree is built again.
    void refresh(StatusButton* button);
};
