#include "VNTActionController.h"

#include "ActionHandler.h"
#include "AppCache.h"
#include "Alert.h"
#include "CloseableAlert.h"
#include "CoalescedProgress.h"
#include "DynamicColor.h"
#include "ExportFile.h"
#include "ExportLines.h"
#include "Filter.h"
#include "FilterViewController.h"
#include "MainWindow.h"
#include "NSSegmentedControl.h"
#include "NamedImage.h"
#include "PorgressViewController.h"
#include "QXKATableController.h"
#include "STBContainer.h"
#include "ServiceAlert.h"
#include "SVGImageView.h"
#include "SplitViewController.h"
#include "StatusButton.h"
#include "Storyboard.h"
#include "ViewAppearance.h"
#include "XPCClient.h"
#include "XPCClientBase.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QSplitter>
#include <QVBoxLayout>

#include <iostream>
#include <mutex>

namespace {

std::mutex gHooksLock;
VNTActionController::ProxySource gProxySource;
VNTActionController::SavePanel gSavePanel;

std::optional<QString> defaultSavePanel(QWidget* parent) {
    QFileDialog dialog(parent, QStringLiteral("导出"), QDir::homePath());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(QStringLiteral("*.txt"));
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first();
}

constexpr int kProgressSteps = 1000;
// The export hands the file its lines in pieces of about this size (the progress moves once a piece).
constexpr size_t kExportChunkBytes = 1 << 20;

} // namespace

// The page's listener on the table's filter: raises one flag that the refresh timer takes, whatever thread
// the filter tells it on.
class VNTActionController::Listener : public DataUpdate {
  public:
    void update() override { needUpdate.store(true); }
    std::atomic<bool> needUpdate{false};
};

void VNTActionController::setProxySource(ProxySource source) {
    std::lock_guard<std::mutex> hold(gHooksLock);
    gProxySource = std::move(source);
}

void VNTActionController::setSavePanel(SavePanel panel) {
    std::lock_guard<std::mutex> hold(gHooksLock);
    gSavePanel = std::move(panel);
}

std::shared_ptr<QXKXpcPS> VNTActionController::proxy(std::function<void()> onLinkError) const {
    ProxySource source;
    {
        std::lock_guard<std::mutex> hold(gHooksLock);
        source = gProxySource;
    }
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
    if (connectionToken_)
        ns::NotificationCenter::defaultCenter().removeObserver(connectionToken_);
    stopTimer();
    dismissProgressSheet();
}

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
    barLayout->addStretch(1);
    // A counter: its title with its number close beside it.
    auto counter = [&](const QString& title, QPointer<QLabel>& field) {
        auto* pair = new QWidget(bar);
        auto* pairLayout = new QHBoxLayout(pair);
        pairLayout->setContentsMargins(0, 0, 0, 0);
        pairLayout->setSpacing(3);
        auto* label = new QLabel(title, pair);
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
    setupControls();
    QPointer<VNTActionController> weak(this);
    connectionToken_ = ns::NotificationCenter::defaultCenter().addObserver(
        XPCClientBase::ConnectionChanged(), dispatch::mainQueue(), [weak](const ns::Notification&) {
            if (weak)
                weak->setMonitoring(false);
        });

    // The split view: the activity table above; the filter editor joins it below when asked for.
    auto* split = new SplitViewController();
    split->setOrientation(Qt::Vertical);
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Actions"));
    auto* table = storyboard ? storyboard->instantiate<QXKATableController>(QStringLiteral("QXKATableController"))
                             : nullptr;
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

    monBtn->tag = 0;
    ActionHandler::setActionHandler(monBtn, [weak](QWidget* sender) {
        auto* control = qobject_cast<NSSegmentedControl*>(sender);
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

// ---- recording

void VNTActionController::showRecording(bool recording) {
    if (!monBtn)
        return;
    monBtn->tag = recording ? 1 : 0;
    monBtn->setSelectedSegment(recording ? 0 : -1);
    monBtn->setLabel(recording ? QStringLiteral("停止监控") : QStringLiteral("开始监控"), 0);
}

void VNTActionController::setMonitoring(bool on) {
    const bool recording = monBtn && monBtn->tag == 1;
    if (on) {
        // The switch shows recording once the service has said that it records: a start without a service, or
        // one that is refused, lost or never answered, leaves it stopped.
        if (recording)
            return;
        const uint64_t request = ++startRequest_;
        QPointer<VNTActionController> weak(this);
        std::shared_ptr<QXKXpcPS> remote = proxy([weak, request] {
            dispatch::mainQueue()->async([weak, request] {
                if (weak && request == weak->startRequest_)
                    weak->startLost();
            });
        });
        starting_ = bool(remote);
        showRecording(false);
        if (!remote) {
            updateCounters();
            ServiceAlert::shared().tell();
            return;
        }
        // The service forwards records as soon as it has started, before its reply reaches this thread: the
        // store takes them from now on. A refused start stops again, and the confirmed stop ends the saving.
        recorder->save = true;
        recorder->resetLost();
        std::shared_ptr<LocalMap> store = recorder;
        remote->recorder(true, [weak, request, store](bool ok, QXKXpcPS::OptError error) {
            // The service counts its losses from its start on: what it told before (the last recording's
            // total, still on its way at the click) is over. Taken here, in the order of its calls.
            if (ok)
                store->resetLost();
            dispatch::mainQueue()->async([weak, request, ok, error = std::move(error)] {
                if (weak && request == weak->startRequest_)
                    weak->startReplied(ok, error);
            });
        });
        refreshTable(false);
        return;
    }
    if (!monBtn || (!recording && !starting_))
        return;
    // A start still on its way is given up.
    ++startRequest_;
    starting_ = false;
    showRecording(false);
    requestStop();
    refreshTable(false);
}

void VNTActionController::requestStop() {
    if (std::shared_ptr<QXKXpcPS> remote = proxy()) {
        QPointer<VNTActionController> weak(this);
        remote->recorder(false, [weak](bool ok, QXKXpcPS::OptError) {
            dispatch::mainQueue()->async([weak, ok] {
                if (weak)
                    weak->stopReplied(ok);
            });
        });
    }
}

bool VNTActionController::startPending() const {
    return starting_;
}

void VNTActionController::startReplied(bool ok, const std::optional<ns::Error>& error) {
    starting_ = false;
    if (ok) {
        showRecording(true);
        recorder->save = true;
        startTimer();
        updateCounters();
        return;
    }
    // Refused: the switch stays stopped, and the service is asked to stop in case it started anyway.
    requestStop();
    refreshTable(false);
    if (!error)
        return;
    if (error->domain == kEsErrorDomain && error->code == kNotPermitted) {
        openDiskAccessGuide();
        return;
    }
    Alert alert;
    alert.setMessageText(QString::fromStdString(error->localizedDescription()));
    alert.runModal();
}

void VNTActionController::startLost() {
    // The service went before it answered: nothing records.
    starting_ = false;
    recorder->save = false;
    updateCounters();
    ServiceAlert::shared().tell();
}

void VNTActionController::stopReplied(bool ok) {
    // A start that came after this stop (its reply still to come, or confirmed) keeps the store saving.
    if (!ok || (monBtn && monBtn->tag == 1) || starting_)
        return;
    recorder->save = false;
    stopTimer();
    // Records that came before the stop took effect are shown now; no tick follows to show them.
    listener_->needUpdate.store(false);
    refreshTable(false);
}

void VNTActionController::openDiskAccessGuide() {
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Guide"));
    ViewController* guide =
        storyboard ? storyboard->instantiateControllerWithIdentifier(QStringLiteral("GFDAController")) : nullptr;
    if (!guide)
        return;
    auto* window = new QDialog(view()->window());
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(guide->title());
    window->setWindowModality(Qt::ApplicationModal);
    guide->setParent(window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(guide->view());
    window->setObjectName(QStringLiteral("GFDAWindow"));
    window->show();
}

// ---- refresh

void VNTActionController::startTimer() {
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
    if (listener_->needUpdate.exchange(false))
        refreshTable(false);
    else
        updateCounters();
}

void VNTActionController::refreshTable(bool full) {
    if (!tableController)
        return;
    const int64_t n = tableController->tableData->count();
    if (full || n < tableController->dataCount)
        tableController->reloadKeepingSelection();
    else if (n > tableController->dataCount)
        tableController->appendRows(false);
    // After the rows: the filter goes on matching meanwhile, and the count shown is never below the rows.
    updateCounters();
}

int64_t VNTActionController::storedCount() const {
    return recorder->actionArray ? recorder->actionArray->count() : 0;
}

void VNTActionController::updateCounters() {
    if (!tableController)
        return;
    const int64_t shown = tableController->tableData->count();
    allActionCount->setText(QString::number(storedCount()));
    showActionCount->setText(QString::number(shown));
    lostActionCount->setText(QString::number(recorder->lostCount()));
    const bool recording = monBtn && monBtn->tag == 1;
    monState->setText(recording ? QStringLiteral("开启") : QStringLiteral("停止"));
    if (tableController->didNotStart)
        tableController->didNotStart->setVisible(!(recording || shown > 0));
}

// ---- clear

void VNTActionController::confirmClear() {
    if (!tableController || storedCount() <= 0)
        return;
    QWidget* window = view()->window();
    if (!window || !window->isVisible()) {
        std::cout << "window 不存在" << std::endl;
        return;
    }
    auto alert = std::make_shared<CloseableAlert>();
    alert->setMessageText(QStringLiteral("您确定要清空列表吗？"));
    alert->addButtonWithTitle(QStringLiteral("确定"));
    alert->addButtonWithTitle(QStringLiteral("取消"));
    alert->setAlertStyle(Alert::Style::warning);
    if (alert->window())
        alert->window()->setIconPixmap(
            alert->window()->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48));
    QPointer<VNTActionController> weak(this);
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
                weak->tableController->reloadKeepingSelection();
                weak->updateCounters();
            });
        });
    });
}

// ---- filter pane

void VNTActionController::showFilter() {
    if (!tableController || filterController)
        return;
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Actions"));
    auto* editor =
        storyboard ? storyboard->instantiate<FilterViewController>(QStringLiteral("FilterViewController")) : nullptr;
    if (!editor)
        return;
    filterController = editor;
    editor->config = tableController->tableData->configure()->copy();
    addFilterPane(editor);
    QPointer<VNTActionController> weak(this);
    std::shared_ptr<Filter> filter = tableController->tableData;
    editor->callback = [weak, filter](FilterViewController* sender) {
        if (weak)
            weak->applyFilter(sender);
    };
}

void VNTActionController::addFilterPane(FilterViewController* editor) {
    if (!splitController) {
        editor->view();
        return;
    }
    splitController->addSplitViewItem(editor);
    editor->view();
    QSplitter* splitter = splitController->splitView();
    splitter->setHandleWidth(6);
    const int half = std::max(1, splitter->height() / 2);
    splitter->setSizes({half, half});
}

void VNTActionController::applyFilter(FilterViewController* editor) {
    if (editor && tableController) {
        std::shared_ptr<FilterCongure> config = editor->config;
        const bool active = config && config->isActive();
        tableController->tableData->setConfigure(config);
        if (active) {
            QPointer<VNTActionController> weak(this);
            dispatch::mainQueue()->async([weak] {
                if (weak)
                    weak->runFilter();
            });
        } else {
            tableController->tableData->setEnable(false);
            tableController->reloadKeepingSelection();
            updateCounters();
        }
    }
    hideFilter();
}

void VNTActionController::runFilter() {
    if (!tableController)
        return;
    stopTimer();
    presentProgressSheet();
    QPointer<PorgressViewController> sheet = progressSheet;
    auto progress = CoalescedProgress::make(dispatch::mainQueue(), [sheet](double value) {
        if (sheet && sheet->progress())
            sheet->progress()->setValue(int(value * kProgressSteps));
    });
    QPointer<VNTActionController> weak(this);
    std::shared_ptr<Filter> filter = tableController->tableData;
    filter->refilter([progress](double value) { progress->post(value); },
                     [weak, filter] {
                         dispatch::mainQueue()->async([weak, filter] {
                             if (!weak)
                                 return;
                             weak->dismissProgressSheet();
                             filter->setEnable(true);
                             weak->startTimer();
                             if (weak->tableController)
                                 weak->tableController->reloadKeepingSelection();
                             weak->updateCounters();
                         });
                     });
}

void VNTActionController::hideFilter() {
    if (!splitController)
        return;
    const auto& items = splitController->splitViewItems();
    if (items.size() > 1) {
        ViewController* last = items.back();
        // The editor leaves the split view and goes (its edits with it).
        splitController->removeSplitViewItem(last);
        last->deleteLater();
    }
    if (filterBtn) {
        filterBtn->setSelectedSegment(-1);
        filterBtn->setLabel(QStringLiteral("执行过滤"), 0);
    }
}

// ---- progress sheet

void VNTActionController::presentProgressSheet() {
    dismissProgressSheet();
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("TOOL"));
    auto* sheet = storyboard ? storyboard->instantiate<PorgressViewController>(QStringLiteral("PorgressViewController"))
                             : nullptr;
    if (!sheet)
        return;
    auto* window = new QDialog(view()->window(), Qt::Sheet);
    window->setObjectName(QStringLiteral("progressSheet"));
    window->setWindowModality(Qt::WindowModal);
    sheet->setParent(window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(sheet->view());
    if (sheet->progress()) {
        sheet->progress()->setRange(0, kProgressSteps);
        sheet->progress()->setValue(0);
    }
    progressSheet = sheet;
    sheetWindow_ = window;
    window->show();
}

void VNTActionController::dismissProgressSheet() {
    if (sheetWindow_) {
        sheetWindow_->hide();
        sheetWindow_->deleteLater();
    }
    sheetWindow_ = nullptr;
    progressSheet = nullptr;
}

// ---- export

void VNTActionController::exportList() {
    SavePanel panel;
    {
        std::lock_guard<std::mutex> hold(gHooksLock);
        panel = gSavePanel;
    }
    const std::optional<QString> path = panel ? panel(view()->window()) : defaultSavePanel(view()->window());
    if (!path || path->isEmpty())
        return;
    QPointer<VNTActionController> weak(this);
    const QString chosen = *path;
    dispatch::mainQueue()->after(0.2, [weak, chosen] {
        if (weak)
            weak->beginExport(chosen);
    });
}

void VNTActionController::beginExport(const QString& path) {
    if (!tableController)
        return;
    auto file = std::make_shared<ExportFile>();
    if (!file->open(path.toStdString())) {
        const QString error = QString::fromStdString(file->error());
        Alert alert;
        alert.setMessageText(error);
        alert.runModal();
        emit exportFinished(error);
        return;
    }
    presentProgressSheet();
    QPointer<PorgressViewController> sheet = progressSheet;
    auto progress = CoalescedProgress::make(dispatch::mainQueue(), [sheet](double value) {
        if (sheet && sheet->progress())
            sheet->progress()->setValue(int(value * kProgressSteps));
    });
    std::shared_ptr<Filter> data = tableController->tableData;
    std::vector<TableColumnPtr> columns = tableController->columns;
    QPointer<VNTActionController> weak(this);
    dispatch::globalQueue()->async([weak, data, columns, file, progress] {
        const bool ok = writeExport(*data, columns, *file, [progress](double v) { progress->post(v); }) &&
                        file->commit();
        const QString error = ok ? QString() : QString::fromStdString(file->error());
        dispatch::mainQueue()->async([weak, error] {
            if (!weak)
                return;
            weak->dismissProgressSheet();
            if (!error.isEmpty()) {
                Alert alert;
                alert.setMessageText(error);
                alert.runModal();
            }
            emit weak->exportFinished(error);
        });
    });
}

std::string VNTActionController::exportHeader(const std::vector<TableColumnPtr>& columns) {
    std::string header;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i)
            header += ",\t";
        header += columns[i]->title;
    }
    return header;
}

bool VNTActionController::writeExport(LineData& data, const std::vector<TableColumnPtr>& columns,
                                      ExportFile& file, const std::function<void(double)>& progress) {
    int64_t count = data.count();
    if (!file.write(exportHeader(columns) + "\n"))
        return false;
    // The lines are read from the records in place; nothing of the table (its cache, its icons) is used off the
    // main thread, and the process name is the app cache's thread-safe part, asked once per program. The name is
    // taken once the cache has looked at the program file, as the table shows it; when a file system does not
    // answer within a second, the names of this export are those read from the paths from then on.
    ExportLines lines(columns, [stalled = false](const std::string& programPath) mutable {
        auto entry = AppCache::shared().app(QString::fromStdString(programPath));
        if (!stalled && !entry->waitComplete(std::chrono::seconds(1)))
            stalled = true;
        return entry->name().toStdString();
    });
    std::string chunk;
    chunk.reserve(kExportChunkBytes + 8192);
    // Each record is asked for a row ahead, and its first lines fetched into the cache meanwhile (a row that
    // was not there yet when the one before it was written is asked for again).
    const qxk_uvetra_moninfo* next = nullptr;
    for (int64_t i = 0; i < count; ++i) {
        const qxk_uvetra_moninfo* record = next ? next : data.line(i);
        next = i + 1 < count ? data.line(i + 1) : nullptr;
        ExportLines::prefetch(next);
        lines.append(chunk, record);
        count = data.count();
        if (chunk.size() >= kExportChunkBytes) {
            if (!file.write(chunk))
                return false;
            chunk.clear();
            if (progress)
                progress(double(i + 1) / double(std::max<int64_t>(count, 1)));
        }
    }
    if (!chunk.empty() && !file.write(chunk))
        return false;
    if (progress)
        progress(1.0);
    return true;
}

void VNTActionController::findTableController(ViewController* controller) {
    if (!controller)
        return;
    for (ViewController* child : controller->childViewControllers()) {
        if (auto* table = qobject_cast<QXKATableController*>(child)) {
            tableController = table;
            table->tableData->setNextUpdate(listener_);
        }
        findTableController(child);
    }
}
