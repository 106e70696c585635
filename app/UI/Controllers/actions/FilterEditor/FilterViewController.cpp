/*
 * Runs the filter editor: a bar with the page segments, an add button and the apply control, above
 * the container that holds the tab controller. config must be set before the view loads, because
 * viewDidLoad() copies it as the baseline and hands it to the tabs. From then on the value pages
 * change config in place and post its change notification, upon which updateSureState() compares
 * it with the baseline to switch the apply control. Applying only calls callback with this
 * controller, whose config holds the edits.
 */
#include "FilterViewController.h"

#include "ActionHandler.h"
#include "DynamicColor.h"
#include "FilterTabController.h"
#include "NSSegmentedControl.h"
#include "NamedImage.h"
#include "STBContainer.h"
#include "SVGImageView.h"
#include "StatusButton.h"
#include "Storyboard.h"
#include "ViewAppearance.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

FilterViewController::FilterViewController(QObject* parent) : ViewController(parent) {}

FilterViewController::~FilterViewController() {
    for (ns::NotificationCenter::Token token : notifications)
        ns::NotificationCenter::defaultCenter().removeObserver(token);
    notifications.clear();
}

void FilterViewController::loadView() {
    auto* root = new QWidget();
    root->setObjectName(QStringLiteral("filterEditor"));
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 6, 0, 0);
    layout->setSpacing(6);
    auto* bar = new QWidget(root);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(20, 0, 20, 0);
    barLayout->setSpacing(10);
    segment = new NSSegmentedControl({QStringLiteral("进程过滤"), QStringLiteral("路径过滤"), QStringLiteral("动作过滤")},
                                     NSSegmentedControl::Tracking::selectOne, bar);
    addBtn = new StatusButton(bar);
    addBtn->setFixedSize(30, 26);
    sureSegment = new NSSegmentedControl({QStringLiteral("应用")}, NSSegmentedControl::Tracking::momentary, bar);
    barLayout->addWidget(segment);
    barLayout->addWidget(addBtn);
    barLayout->addStretch(1);
    barLayout->addWidget(sureSegment);
    container = STBContainer::addBelowBar(layout, bar);
    setView(root);
}

void FilterViewController::viewDidLoad() {
    QPointer<FilterViewController> weak(this);
    // Set before the tabs are embedded below, because the container reports the controller through
    // it; installed later, filterTabs would stay null and the pages would get no configuration.
    container->controllerSet = [weak](ViewController* controller) {
        if (!weak)
            return;
        weak->filterTabs = qobject_cast<FilterTabController*>(controller);
        if (weak->filterTabs) {
            weak->filterTabs->configure = weak->config;
            weak->filterTabs->reload();
        }
    };

    ActionHandler::setActionHandler(sureSegment, [weak](QWidget*) {
        if (weak)
            weak->confirm();
    });
    ActionHandler::setActionHandler(segment, [weak](QWidget* sender) {
        if (weak)
            weak->segmentClicked(qobject_cast<NSSegmentedControl*>(sender));
    });
    auto* icon = new SVGImageView(addBtn);
    icon->svgFile = NamedImage::path(QStringLiteral("tianjia_icon"));
    icon->color = DynamicColor::named(QStringLiteral("tabIconColor"));
    icon->setFixedSize(24, 24);
    // Lets clicks on the icon reach the button beneath it.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* pin = new QHBoxLayout(addBtn);
    pin->setContentsMargins(0, 0, 0, 0);
    pin->addWidget(icon, 0, Qt::AlignCenter);
    addBtn->setText(QString());
    addBtn->setFlat(true);
    addBtn->onStatusChanged = &StatusButton::applyHoverBackground;
    addBtn->hide();
    ActionHandler::setActionHandler(addBtn, [weak](QWidget* sender) {
        if (weak)
            weak->addClicked(sender);
    });

    // The baseline is taken before the tabs exist, so no edit made there can already be in it.
    originConfig = config ? config->copy() : nullptr;
    // The value pages' post names no configuration, so an editor also hears of changes made in
    // another one; comparing its own pair gives the right state either way. The weak pointer
    // covers a call still queued when the editor goes.
    notifications.push_back(ns::NotificationCenter::defaultCenter().addObserver(
        FilterCongure::changedNotification, dispatch::mainQueue(), [weak](const ns::Notification&) {
            if (weak)
                weak->updateSureState();
        }));
    sureSegment->setEnabled(false);

    // The three tabs, embedded in the container (which reports them); the process tab first.
    segment->setSelectedSegment(0);
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Actions"));
    auto* tabs = storyboard ? storyboard->instantiate<FilterTabController>(QStringLiteral("FilterTabController"))
                            : nullptr;
    if (!tabs)
        tabs = new FilterTabController();
    addChildViewController(tabs);
    container->layout()->addWidget(tabs->view());
    if (filterTabs)
        filterTabs->setSelectedTabViewItemIndex(0);
    addBtn->show();
    // The process tab is shown, so the add button is too (it starts hidden as on every tab change).
}

void FilterViewController::segmentClicked(NSSegmentedControl* sender) {
    if (!sender)
        return;
    const int index = sender->selectedSegment();
    if (filterTabs)
        filterTabs->setSelectedTabViewItemIndex(index);
    // Page 2 holds the event types, which have no rows to add.
    addBtn->setVisible(index != 2);
}

void FilterViewController::updateSureState() {
    // Two missing configurations count as equal, one missing as a change. Because contents are
    // compared, undoing an edit by hand disables the control again.
    bool equal = false;
    if (!config && !originConfig)
        equal = true;
    else if (config && originConfig)
        equal = *config == *originConfig;
    if (sureSegment)
        sureSegment->setEnabled(!equal);
}

void FilterViewController::confirm() {
    if (callback)
        callback(this);
}

void FilterViewController::addClicked(QWidget* sender) {
    if (filterTabs)
        filterTabs->addRow();
    if (auto* button = qobject_cast<StatusButton*>(sender)) {
        // Puts the status back to msIn after the click and runs the handler by hand, so the
        // background is redrawn for it.
        button->status = msIn;
        if (button->onStatusChanged)
            button->onStatusChanged(button);
    }
}
