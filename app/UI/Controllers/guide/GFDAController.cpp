/*
 * Shows a page that asks for the monitoring permission and closes it once the service can monitor.
 * loadView() builds the page and connects its buttons; viewDidLoad() starts a timer whose tick()
 * asks the service to try a client. A reply without the no-permission bit queues close() on the
 * application's thread. The proxy source is shared by all controllers and guarded by a mutex.
 */
#include "GFDAController.h"

#include "GuideText.h"
#include "XPCClient.h"
#include "systemextensions/SystemExtensionManager.h"

#include <QCoreApplication>
#include <QPushButton>

#include <mutex>

namespace {
std::mutex gSourceLock;
GFDAController::ProxySource gSource;

std::shared_ptr<QXKXpcPS> currentProxy() {
    GFDAController::ProxySource source;
    {
        // The source is copied under the lock but called after its release, so a source that
        // itself calls setProxySource() does not deadlock.
        std::lock_guard<std::mutex> hold(gSourceLock);
        source = gSource;
    }
    if (source)
        return source();
    return XPCClient::shared()->proxy();
}
} // namespace

// An empty source brings back the shared XPCClient's proxy.
void GFDAController::setProxySource(ProxySource source) {
    std::lock_guard<std::mutex> hold(gSourceLock);
    gSource = std::move(source);
}

GFDAController::GFDAController(QObject* parent) : ViewController(parent) {
    setTitle(QStringLiteral("授予监控权限"));
}

GFDAController::~GFDAController() {
    if (timer) {
        timer->stop();
        delete timer.data();
    }
}

void GFDAController::loadView() {
    const auto page = guide::makePage(
        QStringLiteral("TarvexEx 没有监控系统活动的权限"),
        QStringLiteral(
            "1. 点击下方的“授予权限”。\n2. 在弹出的授权窗口中输入管理员密码，服务将以管理员权限重新启动。\n"
            "3. 服务能够开始监控后，此窗口会自动关闭。"),
        QStringLiteral("点击“授予权限”会显示一条命令。请以管理员身份在终端中运行它；服务"
                       "能够开始监控后，此窗口会自动关闭。"),
        QStringLiteral("授予权限"));
    tabView = page.tabs;
    connect(page.later, &QPushButton::clicked, this, [this] { close(); });
    auto* grant = page.action;
    connect(grant, &QPushButton::clicked, this, [this, grant] { openPreference(grant); });
    setView(page.root);
}

void GFDAController::viewDidLoad() {
    if (tabView)
        tabView->setCurrentIndex(0);
    // The timer has no parent, so the destructor has to delete it.
    auto* t = new QTimer();
    t->setInterval(kPollIntervalMs);
    t->setTimerType(Qt::PreciseTimer);
    QPointer<GFDAController> weak(this);
    QObject::connect(t, &QTimer::timeout, t, [weak] {
        if (weak)
            weak->tick();
    });
    timer = t;
    t->start();
}

void GFDAController::tick() {
    std::shared_ptr<QXKXpcPS> proxy = currentProxy();
    // Without a proxy this round is skipped, and the next tick tries again.
    if (!proxy)
        return;
    QPointer<GFDAController> weak(this);
    proxy->tryNewEsClient([weak](int32_t result) {
        // Only this bit keeps the page open; a result with other bits set still closes it.
        if (result & kNoPermissionBit)
            return;
        // Widgets may be touched only on the GUI thread, whatever thread the reply comes on. The
        // weak pointer is checked there, since the controller may be gone by then.
        QMetaObject::invokeMethod(
            qApp,
            [weak] {
                if (weak)
                    weak->close();
            },
            Qt::QueuedConnection);
    });
}

void GFDAController::close(QObject*) {
    if (!isViewLoaded())
        return;
    // When the view is its own top-level window, window() returns the view itself and the else
    // branch closes it.
    if (QWidget* window = view()->window(); window && window != view())
        window->close();
    else
        view()->close();
}

void GFDAController::openPreference(QAbstractButton* sender) {
    if (sender) {
        // setChecked() has no effect on a button that is not checkable, so this comes first.
        sender->setCheckable(true);
        sender->setChecked(true);
    }
    // A command is shown only when approve() returns one; the page stays open, and the polling
    // notices the outcome.
    if (auto command = sysext::SystemExtensionManager::sharedManager().approve())
        guide::showPrivilegedCommand(view(), QString::fromStdString(*command));
}
