#pragma once

#include "FilterCongure.h"
#include "ViewController.h"

#include <QCheckBox>
#include <QPointer>
#include <QScrollArea>

#include <map>
#include <memory>
#include <string>
#include <vector>

// One node of the event-type tree: a monitor type (a group, whose children are its actions) or one action.
class AFAction {
  public:
    AFAction(std::string name, std::string des, std::vector<std::shared_ptr<AFAction>> children = {});
    // An action node of the catalogue: its symbolic name and display title.
    static std::shared_ptr<AFAction> action(uint32_t type, uint32_t act);

    std::string name;
    std::string title;
    std::string des;
    Qt::CheckState check = Qt::Unchecked;
    uint64_t count = 0;
    std::vector<std::shared_ptr<AFAction>> children;
};

// The check boxes of one monitor type: the group's box, then its actions' boxes in rows of four.
class ActionButtonsView : public QWidget {
    Q_OBJECT
  public:
    explicit ActionButtonsView(std::shared_ptr<AFAction> action, QWidget* parent = nullptr);

    const double space = 12.0;
    std::shared_ptr<FilterCongure> configure;
    std::shared_ptr<AFAction> action;
    std::map<std::string, QPointer<QCheckBox>> buttonDic;
    QPointer<QCheckBox> button;

    void setupButtons();
    QCheckBox* makeButton(const std::shared_ptr<AFAction>& node);
    void buttonClicked(QCheckBox* box, const std::shared_ptr<AFAction>& node);
    void toggle(const std::shared_ptr<AFAction>& node);
    void refresh();
    // The group's state from the configuration's actions (a group without children counts as on).
    static void applyCheckRule(AFAction& group, const FilterCongure& configure);
};

// The event-type page of the filter editor: the 32 actions as check boxes in four groups, one per monitor
// type, each headed by a box that is on when every action of the group passes, off when none does and mixed
// otherwise. Clicks change the configuration's action names in place and post its change notification.
class ActionFilterViewController : public ViewController {
    Q_OBJECT
  public:
    explicit ActionFilterViewController(QObject* parent = nullptr);

    std::shared_ptr<FilterCongure> configure;
    QPointer<QScrollArea> scrollView;
    std::vector<std::shared_ptr<AFAction>> data;
    std::vector<QPointer<ActionButtonsView>> btnViews;

    void loadView() override;
    void viewDidLoad() override;
    void buildButtons();
    void refresh();
    // The four groups of the catalogue, their boxes off.
    static std::vector<std::shared_ptr<AFAction>> groups();
};
