#pragma once

#include "FilterCongure.h"
#include "ViewController.h"
#include "foundation/NotificationCenter.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class FilterTabController;
class NSSegmentedControl;
class STBContainer;
class StatusButton;

// The filter editor: edits a working copy of the record filter's configuration on three tabs (process value
// filters, path value filters, event types) and hands it back through `callback` when the user applies it.
// The apply control is enabled only while the copy differs from the configuration it started from.
class FilterViewController : public ViewController {
    Q_OBJECT
  public:
    explicit FilterViewController(QObject* parent = nullptr);
    ~FilterViewController() override;

    QPointer<NSSegmentedControl> sureSegment;
    QPointer<NSSegmentedControl> segment;
    QPointer<StatusButton> addBtn;
    QPointer<STBContainer> container;
    std::shared_ptr<FilterCongure> config;
    std::shared_ptr<FilterCongure> originConfig;
    std::function<void(FilterViewController*)> callback;
    QPointer<FilterTabController> filterTabs;
    std::vector<ns::NotificationCenter::Token> notifications;

    void loadView() override;
    void viewDidLoad() override;

    void segmentClicked(NSSegmentedControl* sender);
    void updateSureState();
    void confirm();
    void addClicked(QWidget* sender);
};
