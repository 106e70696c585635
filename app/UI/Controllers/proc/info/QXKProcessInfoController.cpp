#include "QXKProcessInfoController.h"

#include <cmath>

#include "ActionHandler.h"
#include "AppCache.h"
#include "CloseableAlert.h"
#include "DisplayServer.h"
#include "DynamicColor.h"
#include "KEPLabel.h"
#include "LayoutView.h"
#include "LocalProcManager.h"
#include "NamedImage.h"
#include "OCUtil.h"
#include "ProcessIdentity.h"
#include "QXKXpcPS.h"
#include "RoundCorners.h"
#include "RunningApplication.h"
#include "SVGImageButton.h"
#include "UsageView.h"
#include "VNTProcTableController.h"
#include "ViewAppearance.h"
#include "dispatch/Queue.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace {

constexpr int kIconSize = 40;

const QString kPauseImage = QStringLiteral("暂停进程");
const QString kResumeImage = QStringLiteral("启动进程");
const QString kQuitImage = QStringLiteral("停止进程");

// A framed box around a graph; its colours follow the appearance.
LayoutView* graphBox(QWidget* parent, UsageView*& graph) {
    auto* box = new LayoutView(parent);
    box->setAttribute(Qt::WA_StyledBackground);
    box->setMinimumHeight(56);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(1, 1, 1, 1);
    graph = new UsageView(box);
    layout->addWidget(graph);
    return box;
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSize(11);
    label->setFont(font);
    return label;
}

// The program's icon for a process with a path; a null pixmap without one.
QPixmap iconOf(const QXKProcess& process, int size) {
    if (!process.path() || process.path()->empty())
        return {};
    return AppCache::shared().app(QString::fromStdString(*process.path()))->icon().pixmap(size, size);
}

QString nameOf(const QXKProcess& process) {
    return process.showName() ? QString::fromStdString(*process.showName()) : QString();
}

// Whether the record's pid still names the process the record is of, by the start the listings give it, read
// now: a sheet may stay open long enough for the process to end and its pid to go to another one.
enum class Identity { same, other, unseen };
Identity identityOf(const QXKProcess& process) {
    const kern::proc_bsdinfo now = OCUtil::proc_bsdinfo(process.pid());
    if (now.pbi_pid == 0 || int32_t(now.pbi_pid) != process.pid())
        return Identity::unseen; // gone, or not to be seen from here
    const double base = double(OCUtil::startTimeBaseMicros()) / 1e6;
    const double start = double(now.pbi_start_tvsec) + double(now.pbi_start_tvusec) / 1000000.0;
    // Both starts are counted from the boot time each was built on: a step of the wall clock after the record
    // came moves the base of today's start, not the process's start since boot. A record of unknown base is
    // taken as built on today's.
    const double recordBase = process.startBase() != 0 ? double(process.startBase()) / 1e6 : base;
    // The app and the service each take the boot time once and keep it through a small step of the wall clock
    // (a fixture tree's figure can move by a second between two reads): a start within a second and a half is
    // the same process (another process under a reused pid starts after this one ended, and pids come back
    // only after the whole range was used).
    return std::fabs((start - base) - (process.startTime() - recordBase)) < 1.5 ? Identity::same : Identity::other;
}

} // namespace

QXKProcessInfoController::QXKProcessInfoController(QObject* parent)
    : ViewController(parent), physical_memory(OCUtil::hw_memorySize()), ncpu(OCUtil::hw_ncpu()) {}

QXKProcessInfoController::~QXKProcessInfoController() {
    for (const auto& token : notifications)
        ns::NotificationCenter::defaultCenter().removeObserver(token);
}

void QXKProcessInfoController::loadView() {
    auto* root = new QWidget();
    root->setMinimumWidth(220);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(6);

    auto* head = new QHBoxLayout();
    head->setSpacing(10);
    auto* image = new QLabel(root);
    image->setFixedSize(kIconSize, kIconSize);
    image->setScaledContents(true);
    head->addWidget(image, 0, Qt::AlignTop);
    auto* labels = new QGridLayout();
    labels->setHorizontalSpacing(4);
    labels->setVerticalSpacing(2);
    auto* pidLabel = new KEPLabel(root);
    auto* userLabel = new KEPLabel(root);
    labels->addWidget(caption(QStringLiteral("进程ID:"), root), 0, 0);
    labels->addWidget(pidLabel, 0, 1);
    labels->addWidget(caption(QStringLiteral("用户名:"), root), 1, 0);
    labels->addWidget(userLabel, 1, 1);
    labels->setColumnStretch(1, 1);
    head->addLayout(labels, 1);
    auto* pause = new SVGImageButton(root);
    auto* quit = new SVGImageButton(root);
    for (SVGImageButton* button : {pause, quit}) {
        button->setFixedSize(26, 26);
        button->setFlat(true);
        button->setFocusPolicy(Qt::NoFocus);
        head->addWidget(button, 0, Qt::AlignVCenter);
    }
    pause->setToolTip(QStringLiteral("暂停/恢复"));
    quit->setToolTip(QStringLiteral("退出进程"));
    layout->addLayout(head);

    UsageView* mem = nullptr;
    UsageView* cpu = nullptr;
    layout->addWidget(caption(QStringLiteral("内存"), root));
    auto* memBox = graphBox(root, mem);
    layout->addWidget(memBox, 1);
    layout->addWidget(caption(QStringLiteral("CPU"), root));
    auto* cpuBox = graphBox(root, cpu);
    layout->addWidget(cpuBox, 1);

    icon = image;
    pauseBtn = pause;
    stopBtn = quit;
    pidCLbl = pidLabel;
    userCLbl = userLabel;
    memView = mem;
    cpuView = cpu;
    memCView = memBox;
    cpuCView = cpuBox;
    setView(root);
}

void QXKProcessInfoController::viewDidLoad() {
    resetWindow(memUsage, memView);

    // The look.
    memView->strokeColor = QColor::fromRgbF(1.0f, 169 / 255.0f, 36 / 255.0f, 1.0f);
    memView->fillColor = QColor::fromRgbF(1.0f, 169 / 255.0f, 36 / 255.0f, 0.5f);
    cpuView->strokeColor = QColor::fromRgbF(42 / 255.0f, 101 / 255.0f, 218 / 255.0f, 1.0f);
    cpuView->fillColor = QColor::fromRgbF(42 / 255.0f, 101 / 255.0f, 218 / 255.0f, 0.5f);
    setPauseImage(kPauseImage);
    stopBtn->svgFile = NamedImage::path(kQuitImage);
    stopBtn->updateImage();
    // The graphs' frames follow the appearance through their layers' colours (a view with a style sheet of its
    // own is told of no change of the application's palette).
    for (LayoutView* box : {memCView.data(), cpuCView.data()}) {
        ViewAppearance::set_backgroundColor(box, DynamicColor::named(QStringLiteral("UsageBG")));
        ViewAppearance::set_borderColor(box, DynamicColor::named(QStringLiteral("UseageBorder")));
        ViewAppearance::setLayerBorderWidth(box, 1.0);
        new RoundCorners(box, 2.0);
    }

    // The buttons' actions hold the controller weakly.
    QPointer<QXKProcessInfoController> weak(this);
    ActionHandler::setActionHandler(pauseBtn, [weak](QWidget*) {
        if (weak)
            weak->togglePause();
    });
    ActionHandler::setActionHandler(stopBtn, [weak](QWidget*) {
        if (weak)
            weak->confirmQuit();
    });

    // The 1.0 s poll, for as long as the panel exists.
    if (timer)
        timer->stop();
    auto* tick = new QTimer(this);
    tick->setInterval(1000);
    connect(tick, &QTimer::timeout, this, [weak] {
        if (weak)
            weak->poll();
    });
    tick->start();
    timer = tick;

    notifications.push_back(ns::NotificationCenter::defaultCenter().addObserver(
        VNTProcTableController::kSeletedChanged, dispatch::mainQueue(), [weak](const ns::Notification& n) {
            if (weak)
                weak->setProc(procOfAnnouncement(n.object));
        }));
    refresh();
}

void QXKProcessInfoController::setProc(std::shared_ptr<QXKProcess> proc) {
    proc_ = std::move(proc);
    refresh();
}

void QXKProcessInfoController::setPauseImage(const QString& name) {
    pauseImage_ = name;
    pauseBtn->svgFile = NamedImage::path(name);
    pauseBtn->updateImage();
}

void QXKProcessInfoController::resetWindow(std::vector<double>& window, UsageView* view) {
    window.assign(kWindowLength, -1.0);
    if (view)
        view->setDatas(window);
}

void QXKProcessInfoController::addSample(std::vector<double>& window, UsageView* view, double value) {
    window.push_back(value);
    if (!window.empty())
        window.erase(window.begin());
    if (view)
        view->setDatas(window);
}

void QXKProcessInfoController::refresh() {
    if (!isViewLoaded())
        view();
    if (!proc_) {
        pid = 0;
        ++shown_;
        icon->setPixmap(QPixmap());
        pidCLbl->setStringValue(QString());
        userCLbl->setStringValue(QString());
        pauseBtn->setEnabled(false);
        stopBtn->setEnabled(false);
        resetWindow(memUsage, memView);
        resetWindow(cpuUsage, cpuView);
        return;
    }
    // Values the process lacks are cleared, never left from the process shown before.
    icon->setPixmap(iconOf(*proc_, kIconSize));
    pidCLbl->setStringValue(QString::number(proc_->pid()));
    userCLbl->setStringValue(proc_->uname() ? QString::fromStdString(*proc_->uname()) : QString());
    if (proc_->pid() != pid) {
        pid = proc_->pid();
        ++shown_;
        resetWindow(memUsage, memView);
        resetWindow(cpuUsage, cpuView);
    }
    if (!offersActions(*proc_)) {
        pauseBtn->setEnabled(false);
        stopBtn->setEnabled(false);
        return;
    }
    if (proc_->stat() == kStateStopped) {
        pauseBtn->setEnabled(true);
        setPauseImage(kResumeImage);
    } else if (proc_->stat() == kStateRunning || proc_->stat() == kStateSleeping) {
        // Here a process waiting for something is "sleeping", not "running" as elsewhere; either may pause.
        pauseBtn->setEnabled(true);
        setPauseImage(kPauseImage);
    } else {
        pauseBtn->setEnabled(false);
    }
    stopBtn->setEnabled(true);
}

void QXKProcessInfoController::poll() {
    if (!proc_) {
        resetWindow(memUsage, memView);
        resetWindow(cpuUsage, cpuView);
        return;
    }
    auto proxy = LocalProcManager::proxy();
    if (!proxy)
        return;
    const int32_t asked = proc_->pid();
    const uint64_t shown = shown_;
    QPointer<QXKProcessInfoController> weak(this);
    // A reply counts only for the process it was asked for, and only with a divisor to scale it by.
    auto apply = [weak, asked, shown](bool memory, std::optional<double> figure) {
        if (!weak)
            return;
        if (weak->shown_ != shown || weak->pid != asked || !figure)
            return;
        const double divisor = memory ? double(weak->physical_memory) : double(weak->ncpu) * 100.0;
        if (!(divisor > 0))
            return;
        const double sample = *figure / divisor;
        if (!std::isfinite(sample))
            return;
        ++weak->drawn_;
        if (memory)
            weak->addSample(weak->memUsage, weak->memView, sample);
        else
            weak->addSample(weak->cpuUsage, weak->cpuView, sample);
    };
    asked_ += 2;
    proxy->procInfo(asked, [apply](QXKXpcPS::OptData data) {
        std::optional<double> resident;
        if (data)
            if (auto info = OCUtil::ulumex_proc_infoFromData(*data))
                resident = double(info->mem_resident);
        dispatch::mainQueue()->async([apply, resident] { apply(true, resident); });
    });
    proxy->cpu_usage(asked, [apply](int32_t usage) {
        dispatch::mainQueue()->async([apply, usage] { apply(false, double(usage)); });
    });
}

bool QXKProcessInfoController::offersActions(const QXKProcess& process) {
    return !ProcessIdentity::serviceRefuses(process.pid(), process.path());
}

bool QXKProcessInfoController::canSuspend(const QXKProcess& process) const {
    if (process.uname() && *process.uname() == "_windowserver")
        return false;
    return !ProcessIdentity::isProtected(process.pid(), process.path());
}

void QXKProcessInfoController::showRefusal(const QXKProcess& process, const QString& reason) {
    QWidget* window = isViewLoaded() ? view()->window() : nullptr;
    if (!window || !view()->isVisible()) {
        std::printf("显示alert失败！\n");
        std::fflush(stdout);
        return;
    }
    alert_ = std::make_unique<CloseableAlert>();
    alert_->setMessageText(QStringLiteral("警告！"));
    if (process.showName())
        alert_->setInformativeText(nameOf(process) + reason);
    alert_->setAlertStyle(Alert::Style::warning);
    const QPixmap image = iconOf(process, 64);
    if (!image.isNull())
        alert_->window()->setIconPixmap(image);
    alert_->addButtonWithTitle(QStringLiteral("确定"));
    alert_->beginSheetModal(window, nullptr);
}

void QXKProcessInfoController::togglePause() {
    if (!proc_ || !offersActions(*proc_))
        return;
    auto proxy = LocalProcManager::proxy();
    if (!proxy)
        return;
    const bool resume = proc_->stat() == kStateStopped;
    // A stopped process can always be resumed; the protected ones are never stopped.
    if (!resume && !canSuspend(*proc_)) {
        showRefusal(*proc_, QStringLiteral("不能被挂起"));
        return;
    }
    // Another process under the pid is neither stopped nor resumed; one the app cannot see is the service's
    // to find.
    if (identityOf(*proc_) == Identity::other) {
        showRefusal(*proc_, resume ? QStringLiteral("恢复失败") : QStringLiteral("挂起失败"));
        return;
    }
    auto process = proc_;
    const int32_t target = process->pid();
    QPointer<QXKProcessInfoController> weak(this);
    proxy->proc_kill(target, resume ? kSigCont : kSigStop, [weak, process, target, resume](bool ok) {
        dispatch::mainQueue()->async([weak, process, target, resume, ok] {
            if (!weak)
                return;
            if (!ok) {
                // The service refused or the signal failed: said as it is, never shown as done.
                weak->showRefusal(*process, resume ? QStringLiteral("恢复失败") : QStringLiteral("挂起失败"));
                return;
            }
            LocalProcManager::shared()->reload(process, [weak, target] {
                dispatch::mainQueue()->async([weak, target] {
                    ns::NotificationCenter::defaultCenter().post(LocalProcManager::kOneUpdated, target);
                    if (!weak)
                        return;
                    auto registry = LocalProcManager::shared();
                    // A copy: the registry changes its records in place, under its lock, from its own queue.
                    std::shared_ptr<QXKProcess> now;
                    {
                        std::lock_guard<std::mutex> hold(registry->lock);
                        auto found = registry->procDic.find(target);
                        if (found != registry->procDic.end() && found->second)
                            now = std::make_shared<QXKProcess>(*found->second);
                    }
                    // Only while the same process is still shown.
                    if (now && weak->proc_ && weak->proc_->pid() == target) {
                        weak->proc_ = now;
                        weak->refresh();
                    }
                });
            });
        });
    });
}

void QXKProcessInfoController::confirmQuit() {
    if (!proc_ || !offersActions(*proc_))
        return;
    QWidget* window = isViewLoaded() ? view()->window() : nullptr;
    if (!window || !view()->isVisible()) {
        std::printf("window 异常！\n");
        std::fflush(stdout);
        return;
    }
    if (!canSuspend(*proc_)) {
        showRefusal(*proc_, QStringLiteral("不能被退出"));
        return;
    }
    auto process = proc_;
    alert_ = std::make_unique<CloseableAlert>();
    alert_->setMessageText(QStringLiteral("退出进程"));
    if (process->showName())
        alert_->setInformativeText(QStringLiteral("您确定要退出") + nameOf(*process) +
                                   QStringLiteral("吗？"));
    alert_->setAlertStyle(Alert::Style::informational);
    const QPixmap image = iconOf(*process, 64);
    if (!image.isNull())
        alert_->window()->setIconPixmap(image);
    alert_->addButtonWithTitle(QStringLiteral("退出"));
    alert_->addButtonWithTitle(QStringLiteral("强制退出"));
    alert_->addButtonWithTitle(QStringLiteral("取消"));
    QPointer<QXKProcessInfoController> weak(this);
    alert_->beginSheetModal(window, [weak, process](int answer) {
        if (weak)
            weak->quit(process, answer);
    });
}

void QXKProcessInfoController::quit(const std::shared_ptr<QXKProcess>& process, int answer) {
    if (answer != 1000 && answer != 1001)
        return;
    const int32_t target = process->pid();
    // The sheet may have been answered long after it opened: only the process shown is ended.
    auto refuse = [this, &process] { showRefusal(*process, QStringLiteral("退出失败")); };
    // The app run by root could signal init or the service itself, which the service never does.
    if (!offersActions(*process))
        return refuse();
    if (auto app = RunningApplication::runningApplicationWithProcessIdentifier(target)) {
        // Checked after the descriptor was taken: the signal goes to the process checked here.
        if (identityOf(*process) != Identity::same)
            return refuse();
        if (answer == 1000 ? app->terminate() : app->forceTerminate()) {
            ns::NotificationCenter::defaultCenter().post(LocalProcManager::kDeleteUpdate, target);
            return;
        }
    }
    // The service ends a process the app cannot see, or fails for one that is gone.
    if (identityOf(*process) == Identity::other)
        return refuse();
    auto proxy = LocalProcManager::proxy();
    if (!proxy)
        return;
    QPointer<QXKProcessInfoController> weak(this);
    proxy->proc_terminate(target, [weak, process, target](int32_t result) {
        if (result == 0) {
            ns::NotificationCenter::defaultCenter().post(LocalProcManager::kDeleteUpdate, target);
            return;
        }
        dispatch::mainQueue()->async([weak, process] {
            if (weak)
                weak->showRefusal(*process, QStringLiteral("退出失败"));
        });
    });
}
