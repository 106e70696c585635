// The activity page: its view and controls, the refresh of the table and its counters, and clearing the list.

#include "VNTActionController.h"

#include "ActionHandler.h"
#include "Alert.h"
#include "CloseableAlert.h"
#include "DynamicColor.h"
#include "Filter.h"
#include "MainWindow.h"
#include "NSSegmentedControl.h"
#include "NamedImage.h"
#include "QXKATableController.h"
#include "STBContainer.h"
#include "SVGImageView.h"
#include "SplitViewController.h"
#include "StatusButton.h"
#include "Storyboard.h"
#include "XPCClient.h"
#include "XPCClientBase.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <iostream>
#include <mutex>

namespace {

std::mutex gProxySourceLock;
VNTActionController::ProxySource gProxySource;

} // namespace

void VNTActionController::setProxySource(ProxySource source) {
    // The lock covers only the exchange of the source; proxy() copies it under the same lock and
    // calls the copy after letting go, so a source may itself call setProxySource() without a
    // deadlock.
    std::lock_guard<std::mutex> hold(gProxySourceLock);
    gProxySource = std::move(source);
}

std::shared_ptr<QXKXpcPS> VNTActionController::proxy(std::function<void()> onLinkError) const {
    ProxySource source;
    {
        std::lock_guard<std::mutex> hold(gProxySourceLock);
        source = gProxySource;
    }
    // A replaced source takes no error handler, so onLinkError is dropped on this path.
    if (source)
        return source();
    if (!onLinkError)
        return XPCClient::shared()->proxy();
    return XPCClient::shared()->proxy(
        [onLinkError = std::move(onLinkError)](const ns::Error&) { onLinkError(); });
}

VNTActionController::VNTActionController(QObject* parent)
    : ViewController(parent), recorder(LocalMap::shared()), listener_(std::make_shared<Listener>()) {}

VNTActionController::~VNTActionController() {
    // A token of 0 means that the observer was never registered, as when the page goes before
    // viewDidLoad().
    if (connectionToken_)
        ns::NotificationCenter::defaultCenter().removeObserver(connectionToken_);
    if (droppedToken_)
        ns::NotificationCenter::defaultCenter().removeObserver(droppedToken_);
    stopTimer();
    dismissProgressSheet();
}

// Only builds and places the widgets; their actions are attached later by setupControls().
void VNTActionController::loadView() {
    auto* root = new QWidget();
    root->resize(1000, 600);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new QWidget(root);
    bar->setObjectName(QStringLiteral("actionsToolBar"));
    auto* barLayout = new QHBoxLayout(bar);
    // The export button at the bar's right end stays clear of the application menu's button.
    barLayout->setContentsMargins(20, 8, MainWindow::menuCornerWidth, 8);
    barLayout->setSpacing(10);
    monBtn = new NSSegmentedControl({QStringLiteral("开始监控")}, NSSegmentedControl::Tracking::selectOne, bar);
    clearBtn = new NSSegmentedControl({QStringLiteral("清空")}, NSSegmentedControl::Tracking::momentary, bar);
    filterBtn = new NSSegmentedControl({QStringLiteral("执行过滤")}, NSSegmentedControl::Tracking::selectOne, bar);
    autoscrollBtn = new QCheckBox(QStringLiteral("自动滚动"), bar);
    barLayout->addWidget(monBtn);
    barLayout->addWidget(clearBtn);
    barLayout->addWidget(filterBtn);
    barLayout->addWidget(autoscrollBtn);
    // Takes up the spare width, which pushes the counters and the export button to the right.
    barLayout->addStretch(1);
    // A counter: its title with its number close beside it.
    auto counter = [&](const QString& title, QPointer<QLabel>& field) {
        auto* pair = new QWidget(bar);
        auto* pairLayout = new QHBoxLayout(pair);
        pairLayout->setContentsMargins(0, 0, 0, 0);
        pairLayout->setSpacing(3);
        auto* label = new QLabel(title, pair);
        // field refers to the page's own member, so each call of the lambda fills in the label
        // that updateCounters() later writes to.
        field = new QLabel(QStringLiteral("0"), pair);
        field->setMinimumWidth(40);
        field->setTextInteractionFlags(Qt::TextSelectableByMouse);
        pairLayout->addWidget(label);
        pairLayout->addWidget(field);
        barLayout->addWidget(pair);
    };
    counter(QStringLiteral("总数:"), allActionCount);
    counter(QStringLiteral("显示:"), showActionCount);
    counter(QStringLiteral("丢失:"), lostActionCount);
    counter(QStringLiteral("状态:"), monState);
    exportBtn = new StatusButton(bar);
    exportBtn->setFixedSize(30, 26);
    barLayout->addWidget(exportBtn);
    container = STBContainer::addBelowBar(layout, bar);
    setView(root);
}

void VNTActionController::viewDidLoad() {
    // Comes first so that the container's controllerSet callback is in place before the split view
    // is added; that callback is what fills in splitController and tableController.
    setupControls();
    // The callbacks hold a QPointer, which turns null when the page is destroyed, so one that runs
    // late does nothing.
    QPointer<VNTActionController> weak(this);
    connectionToken_ = ns::NotificationCenter::defaultCenter().addObserver(
        XPCClientBase::ConnectionChanged(), dispatch::mainQueue(), [weak](const ns::Notification&) {
            if (weak)
                weak->setMonitoring(false);
        });
    observeDroppedActions();

    // The split view: the activity table above; the filter editor joins it below when asked for.
    auto* split = new SplitViewController();
    split->setOrientation(Qt::Vertical);
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Actions"));
    auto* table = storyboard ? storyboard->instantiate<QXKATableController>(QStringLiteral("QXKATableController"))
                             : nullptr;
    // Without the storyboard, or without its table entry, a table built directly takes its place.
    split->addSplitViewItem(table ? table : new QXKATableController());
    addChildViewController(split);
    container->layout()->addWidget(split->view());
    updateCounters();
}

void VNTActionController::setupControls() {
    QPointer<VNTActionController> weak(this);
    container->controllerSet = [weak](ViewController* controller) {
        if (!weak)
            return;
        if (auto* split = qobject_cast<SplitViewController*>(controller)) {
            weak->splitController = split;
            weak->findTableController(split);
        }
    };

    // The tag holds the recording state: 1 while recording, as updateCounters() reads it.
    monBtn->tag = 0;
    ActionHandler::setActionHandler(monBtn, [weak](QWidget* sender) {
        auto* control = qobject_cast<NSSegmentedControl*>(sender);
        // The tag decides, not the selection: the click has already toggled the segment, while the
        // tag still tells the state before it. Tag 0 asks for a start, tag 1 for a stop.
        if (weak && control)
            weak->setMonitoring(control->tag != 1);
    });
    ActionHandler::setActionHandler(autoscrollBtn, [weak](QWidget* sender) {
        auto* box = qobject_cast<QCheckBox*>(sender);
        if (weak && box && weak->tableController)
            weak->tableController->autoScroll = box->isChecked();
    });
    ActionHandler::setActionHandler(clearBtn, [weak](QWidget* sender) {
        auto* control = qobject_cast<NSSegmentedControl*>(sender);
        if (!weak || !control)
            return;
        control->setSelectedSegment(-1);
        weak->confirmClear();
    });
    ActionHandler::setActionHandler(filterBtn, [weak](QWidget* sender) {
        auto* control = qobject_cast<NSSegmentedControl*>(sender);
        if (!weak || !control)
            return;
        // The single segment was toggled before this action ran, so selected means that the pane
        // is now wanted. The label then names what the next click does.
        if (control->isSelectedForSegment(0)) {
            weak->showFilter();
            control->setLabel(QStringLiteral("隐藏过滤"), 0);
        } else {
            weak->hideFilter();
            control->setLabel(QStringLiteral("执行过滤"), 0);
        }
    });

    // The export button: its icon centred, its background following the pointer.
    auto* icon = new SVGImageView(exportBtn);
    icon->svgFile = NamedImage::path(QStringLiteral("daochu_icon"));
    icon->color = DynamicColor::named(QStringLiteral("tabIconColor"));
    icon->setFixedSize(24, 24);
    // The icon covers part of the button; letting mouse events through keeps hover and clicks
    // working there.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* pin = new QHBoxLayout(exportBtn);
    pin->setContentsMargins(0, 0, 0, 0);
    pin->addWidget(icon, 0, Qt::AlignCenter);
    exportBtn->setToolTip(QStringLiteral("导出"));
    exportBtn->setText(QString());
    exportBtn->setFlat(true);
    exportBtn->onStatusChanged = &StatusButton::applyHoverBackground;
    ActionHandler::setActionHandler(exportBtn, [weak](QWidget* sender) {
        auto* button = qobject_cast<StatusButton*>(sender);
        if (!weak || !button)
            return;
        // Takes off the pressed look before the export begins, since the work below runs inside
        // the click.
        if (button->status == msDown) {
            button->status = msIn;
            button->onStatusChanged(button);
        }
        weak->exportList();
        if (button) {
            button->status = msIn;
            button->onStatusChanged(button);
        }
    });
}

// ---- refresh

void VNTActionController::startTimer() {
    // A second start replaces the running timer, so there are never two ticking for one page.
    stopTimer();
    auto* t = new QTimer(this);
    t->setInterval(kRefreshMs);
    QPointer<VNTActionController> weak(this);
    connect(t, &QTimer::timeout, this, [weak] {
        if (weak)
            weak->tick();
    });
    timer = t;
    t->start();
}

void VNTActionController::stopTimer() {
    if (timer) {
        timer->stop();
        // Deleted at once rather than later, so no timeout from it can arrive after this returns.
        delete timer.data();
    }
    timer = nullptr;
}

void VNTActionController::update() {
    listener_->update();
}

bool VNTActionController::needUpdate() const {
    return listener_->needUpdate.load();
}

void VNTActionController::tick() {
    // Reads and lowers the flag in one step. An update that comes in during the refresh raises it
    // again for the next tick; a separate read and reset could wipe it out. Without new matches
    // the counters are still renewed, as the stored and lost totals can move while the shown rows
    // do not.
    if (listener_->needUpdate.exchange(false))
        refreshTable(false);
    else
        updateCounters();
}

void VNTActionController::refreshTable(bool full) {
    if (!tableController)
        return;
    // The count is read once, so both comparisons see the same value. With 100 rows in the table,
    // 130 matches append, 40 reload, and 100 leave the rows alone unless a full refresh is asked
    // for.
    const int64_t n = tableController->tableData->count();
    if (full || n < tableController->dataCount)
        tableController->reloadKeepingSelection();
    else if (n > tableController->dataCount)
        tableController->appendRows(false);
    // After the rows: the filter goes on matching meanwhile, and the count shown is never below the rows.
    updateCounters();
}

void VNTActionController::refreshWhenAllIsIn() {
    if (!tableController)
        return;
    QPointer<VNTActionController> weak(this);
    // Held weakly, so that waiting for the store does not keep a filter alive after its table has
    // gone.
    std::weak_ptr<Filter> filter = tableController->tableData;
    // The store's writer tells the filter of each batch it stored; the filter's passes over them are queued
    // by then, and this follows them.
    recorder->afterReceived([weak, filter] {
        // The last leg of the chain: store, then the filter's queue, then the main queue, where
        // the widgets may be touched. If the filter is gone, its leg is skipped.
        auto show = [weak] {
            dispatch::mainQueue()->async([weak] {
                if (!weak)
                    return;
                // Lowered before the refresh, not after: an update that arrives while the rows are
                // being read then stays flagged.
                weak->listener_->needUpdate.store(false);
                weak->refreshTable(false);
            });
        };
        if (auto f = filter.lock())
            f->queue->async(std::move(show));
        else
            show();
    });
}

int64_t VNTActionController::storedCount() const {
    // Before the store has an array the count is 0, which also makes confirmClear() return without
    // asking.
    return recorder->actionArray ? recorder->actionArray->count() : 0;
}

void VNTActionController::updateCounters() {
    if (!tableController)
        return;
    // Read before the stored total: if records arrive between the two reads, the total can only be
    // ahead of the shown count, not behind it.
    const int64_t shown = tableController->tableData->count();
    allActionCount->setText(QString::number(storedCount()));
    showActionCount->setText(QString::number(shown));
    lostActionCount->setText(QString::number(recorder->lostCount()));
    const bool recording = monBtn && monBtn->tag == 1;
    monState->setText(recording ? QStringLiteral("开启") : QStringLiteral("停止"));
    // The hint shows only while nothing is recorded and no row is shown; rows left from a stopped
    // recording keep it hidden.
    if (tableController->didNotStart)
        tableController->didNotStart->setVisible(!(recording || shown > 0));
}

// ---- clear

void VNTActionController::confirmClear() {
    // An empty list needs no question, and the sheet below needs a visible window to attach to.
    if (!tableController || storedCount() <= 0)
        return;
    QWidget* window = view()->window();
    if (!window || !window->isVisible()) {
        std::cout << "window 不存在" << std::endl;
        return;
    }
    auto alert = std::make_shared<CloseableAlert>();
    alert->setMessageText(QStringLiteral("您确定要清空列表吗？"));
    // The order matters: the confirming button is added first, and the answer is compared with
    // firstButtonReturn.
    alert->addButtonWithTitle(QStringLiteral("确定"));
    alert->addButtonWithTitle(QStringLiteral("取消"));
    alert->setAlertStyle(Alert::Style::warning);
    if (alert->window())
        alert->window()->setIconPixmap(
            alert->window()->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48));
    QPointer<VNTActionController> weak(this);
    // The captured pointer keeps the alert alive while the sheet is up, but also makes a cycle, as
    // the alert holds this closure. Moving the pointer out breaks it, which is why the lambda is
    // mutable.
    alert->beginSheetModal(window, [weak, alert](int response) mutable {
        // The alert goes once its own handling has returned (this closure is held by it).
        dispatch::mainQueue()->async([gone = std::move(alert)] {});
        if (!weak || response != Alert::firstButtonReturn || !weak->tableController)
            return;
        // The filter forgets its matches and empties the store: the one way the store is cleared.
        weak->tableController->tableData->clear([weak](bool) {
            dispatch::mainQueue()->async([weak] {
                if (!weak || !weak->tableController)
                    return;
                // A full reload rather than refreshTable(false), which goes by counts: if 10 rows
                // were shown and 12 new records came in after the clearing, it would append 2 and
                // keep 10 stale rows.
                weak->tableController->reloadKeepingSelection();
                weak->updateCounters();
            });
        });
    });
}

void VNTActionController::findTableController(ViewController* controller) {
    if (!controller)
        return;
    // Walks the whole tree and does not stop at a match: each table found gets the listener, and
    // the last one met stays in tableController.
    for (ViewController* child : controller->childViewControllers()) {
        if (auto* table = qobject_cast<QXKATableController*>(child)) {
            tableController = table;
            // From here on the filter's updates raise the flag that tick() takes; without this the
            // timer would renew only the counters.
            table->tableData->setNextUpdate(listener_);
        }
        findTableController(child);
    }
}
