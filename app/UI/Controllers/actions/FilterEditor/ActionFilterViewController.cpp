/*
 * Shows the monitor actions as groups of check boxes and keeps them in step with the set of action
 * names in a shared FilterCongure. The page builds a tree of AFAction nodes and one
 * ActionButtonsView per group. A click goes through buttonClicked to toggle, which edits the set;
 * refresh then recomputes the node states from the set and copies them to the boxes, and a
 * notification is posted. The set decides, and the nodes' check states merely follow it.
 */
#include "ActionFilterViewController.h"

#include "ActionPF.h"
#include "DynamicColor.h"
#include "ViewAppearance.h"
#include "foundation/NotificationCenter.h"

#include <QGridLayout>
#include <QVBoxLayout>

// ---- nodes

AFAction::AFAction(std::string n, std::string d, std::vector<std::shared_ptr<AFAction>> kids)
    : name(n), title(std::move(n)), des(std::move(d)), children(std::move(kids)) {}

// Name and description both come from ActionPF, and the name later serves as the key in the
// configuration's set.
std::shared_ptr<AFAction> AFAction::action(uint32_t type, uint32_t act) {
    return std::make_shared<AFAction>(ActionPF::actionName(type, act), ActionPF::actionDescription(type, act));
}

// ---- one group

ActionButtonsView::ActionButtonsView(std::shared_ptr<AFAction> group, QWidget* parent)
    : QWidget(parent), action(std::move(group)) {
    // No configuration is set yet, so the boxes start unchecked until refresh runs.
    setupButtons();
}

QCheckBox* ActionButtonsView::makeButton(const std::shared_ptr<AFAction>& node) {
    // asprintf reads %s as UTF-8, which the Chinese descriptions need.
    auto* box = new QCheckBox(QString::asprintf("%s(%s)", node->name.c_str(), node->des.c_str()), this);
    // Only a group can be partly on; a single action has two states.
    box->setTristate(!node->children.empty());
    box->setObjectName(QString::fromStdString(node->name));
    QPointer<ActionButtonsView> weak(this);
    // The connection does not keep the node alive; the view's `action` does, through the group and
    // its children.
    std::weak_ptr<AFAction> held = node;
    connect(box, &QCheckBox::clicked, this, [weak, box, held] {
        auto n = held.lock();
        if (weak && n)
            weak->buttonClicked(box, n);
    });
    // Boxes are found again by name, so names must differ within a group, the group's own
    // included.
    buttonDic[node->name] = box;
    return box;
}

void ActionButtonsView::setupButtons() {
    const int half = int(space * 0.5);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, half, 0, 0);
    layout->setSpacing(half);
    button = makeButton(action);
    layout->addWidget(button);
    auto* actions = new QWidget(this);
    auto* grid = new QGridLayout(actions);
    grid->setContentsMargins(20, half, 0, half + 10);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(int(space));
    // Four boxes to a row: child 5 lands in row 1, column 1.
    for (size_t i = 0; i < action->children.size(); ++i)
        grid->addWidget(makeButton(action->children[i]), int(i / 4), int(i % 4));
    // Equal stretch on all four columns keeps them sharing the width even when a group has fewer
    // than four actions.
    for (int c = 0; c < 4; ++c)
        grid->setColumnStretch(c, 1);
    layout->addWidget(actions);
}

// Derives the check states of a group and its children from the configuration, without touching
// any widget, so it also works for a group that has no view.
void ActionButtonsView::applyCheckRule(AFAction& group, const FilterCongure& configure) {
    if (group.children.empty()) {
        // Without children there is nothing to count, and the group shows as on whatever the
        // configuration holds.
        group.check = Qt::Checked;
        return;
    }
    size_t on = 0;
    for (const auto& child : group.children) {
        child->check = configure.actions.count(child->name) ? Qt::Checked : Qt::Unchecked;
        on += child->check == Qt::Checked;
    }
    // With 7 children, 7 on gives Checked, 0 gives Unchecked and 3 gives PartiallyChecked.
    group.check = on == group.children.size() ? Qt::Checked : on == 0 ? Qt::Unchecked : Qt::PartiallyChecked;
}

void ActionButtonsView::refresh() {
    if (!configure)
        return;
    // The nodes must be brought up to date first, as the boxes below copy their states.
    applyCheckRule(*action, *configure);
    for (const auto& child : action->children)
        if (QCheckBox* box = buttonDic[child->name])
            box->setCheckState(child->check);
    if (button)
        button->setCheckState(action->check);
}

// Qt has already changed the box when this runs, but node->check still holds the state from before
// the click. setCheckState does not emit clicked, so setting boxes here and in refresh does not
// lead back into this method.
void ActionButtonsView::buttonClicked(QCheckBox* box, const std::shared_ptr<AFAction>& node) {
    if (!node->children.empty())
        // A group's box is set by the program: a click on an on group turns it off, any other on.
        box->setCheckState(node->check == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    // toggle reads the new state from the node, so it must be stored before the call.
    node->check = box->checkState();
    toggle(node);
    if (!configure)
        return;
    // One child's click can change its group: with 14 on, turning one off leaves 13, and the group
    // becomes partly checked.
    refresh();
    ns::NotificationCenter::defaultCenter().post(FilterCongure::changedNotification);
}

// Writes the node's check state into the configuration's set. A group adds or removes the names of
// all its children; its own name is not stored.
void ActionButtonsView::toggle(const std::shared_ptr<AFAction>& node) {
    if (!configure)
        return;
    // A partly checked group matches neither branch and leaves the set alone.
    if (!node->children.empty()) {
        if (node->check == Qt::Unchecked)
            for (const auto& child : node->children)
                configure->actions.erase(child->name);
        else if (node->check == Qt::Checked)
            for (const auto& child : node->children)
                configure->actions.insert(child->name);
        return;
    }
    if (node->check == Qt::Checked)
        configure->actions.insert(node->name);
    else
        configure->actions.erase(node->name);
}

// ---- page

ActionFilterViewController::ActionFilterViewController(QObject* parent) : ViewController(parent) {
    setTitle(QStringLiteral("动作过滤"));
}

// Builds a fresh tree at each call; the nodes' check states are not filled in until a refresh with
// a configuration.
std::vector<std::shared_ptr<AFAction>> ActionFilterViewController::groups() {
    struct Group {
        const char* name;
        const char* des;
        uint32_t type;
        uint32_t actions;
    };
    // The last two columns are the monitor type and its number of actions. Actions count from 0,
    // so type 3 with 8 actions yields 0 to 7.
    static const Group kGroups[] = {{"MT_execmon", "执行监控", 0, 3},
                                    {"MT_filemon", "文件监控", 1, 14},
                                    {"MT_procmon", "进程监控", 2, 7},
                                    {"MT_netmon", "网络监控", 3, 8}};
    std::vector<std::shared_ptr<AFAction>> made;
    for (const Group& g : kGroups) {
        std::vector<std::shared_ptr<AFAction>> children;
        for (uint32_t a = 0; a < g.actions; ++a)
            children.push_back(AFAction::action(g.type, a));
        made.push_back(std::make_shared<AFAction>(g.name, g.des, std::move(children)));
    }
    return made;
}

void ActionFilterViewController::loadView() {
    // buildButtons needs both this root and the scroll area, so loadView has to come before
    // viewDidLoad.
    auto* root = new QWidget();
    scrollView = new QScrollArea(root);
    setView(root);
}

void ActionFilterViewController::viewDidLoad() {
    // The groups must exist before buildButtons, which makes one view for each.
    data = groups();
    buildButtons();
}

void ActionFilterViewController::buildButtons() {
    QWidget* root = view();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The separator line, 20 points in from either side, 1 point high.
    auto* lineRow = new QWidget(root);
    auto* lineLayout = new QHBoxLayout(lineRow);
    lineLayout->setContentsMargins(20, 0, 20, 0);
    auto* line = new QWidget(lineRow);
    line->setObjectName(QStringLiteral("separatorLine"));
    line->setFixedHeight(1);
    ViewAppearance::set_backgroundColor(line, DynamicColor::named(QStringLiteral("LineColor")));
    lineLayout->addWidget(line);
    lineRow->setFixedHeight(1);
    layout->addWidget(lineRow);

    // The document follows the width of the viewport, which fits with the horizontal scroll bar
    // being off.
    scrollView->setWidgetResizable(true);
    scrollView->setFrameShape(QFrame::NoFrame);
    scrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* document = new QWidget();
    auto* documentLayout = new QVBoxLayout(document);
    documentLayout->setContentsMargins(20, 3, 20, 0);
    documentLayout->setSpacing(0);
    for (const auto& group : data) {
        auto* groupView = new ActionButtonsView(group, document);
        // Must be set before refresh, which returns at once without a configuration and would
        // leave the boxes unchecked.
        groupView->configure = configure;
        groupView->refresh();
        btnViews.push_back(groupView);
        documentLayout->addWidget(groupView);
    }
    // Takes up the spare height, so that few groups stay together at the top.
    documentLayout->addStretch(1);
    // The scroll area takes ownership of the document, which was made without a parent. Its layout
    // has to be in place before this call.
    scrollView->setWidget(document);
    layout->addWidget(scrollView, 1);
}

// Brings the page in line with the current `configure`, which may be another object than the one
// the views hold. Without one, the page stays as it is and nothing is posted.
void ActionFilterViewController::refresh() {
    if (!configure)
        return;
    for (const auto& groupView : btnViews)
        if (groupView) {
            // Each view keeps its own reference, and later clicks edit that one, so it must be
            // replaced along with the page's.
            groupView->configure = configure;
            groupView->refresh();
        }
    // Covers groups whose view is null as well, so the nodes in `data` all match the configuration
    // before observers are told.
    for (const auto& group : data)
        ActionButtonsView::applyCheckRule(*group, *configure);
    ns::NotificationCenter::defaultCenter().post(FilterCongure::changedNotification);
}
