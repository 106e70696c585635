/*
 * Watches the service connection and raises an alert when it stays away too long. watch() observes
 * connection changes and runs check() on the main queue; check() starts the timer while the
 * service is missing, and the timer's end leads to tell() and show(). told_ limits this to one
 * alert for each loss, and check() clears it once the service is reached. stop() ends both the
 * observation and the timer.
 */
#include "ServiceAlert.h"

#include <string>

#include "AppDelegate.h"
#include "CloseableAlert.h"
#include "XPCClient.h"
#include "XPCClientBase.h"
#include "dispatch/Queue.h"

ServiceAlert& ServiceAlert::shared() {
    static auto* instance = new ServiceAlert;
    return *instance;
}

ServiceAlert::ServiceAlert() : reached([] { return XPCClient::shared()->connected(); }) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        // Asked again when the timer ends, since the service may be there by now. An empty reached
        // counts as not reached.
        if (!told_ && !(reached && reached()))
            tell();
    });
}

void ServiceAlert::watch() {
    if (!token_)
        token_ = ns::NotificationCenter::defaultCenter().addObserver(
            XPCClientBase::ConnectionChanged(), dispatch::mainQueue(),
            [this](const ns::Notification&) { check(); });
    // Covers a service that is missing from the start and so sends no change.
    check();
}

void ServiceAlert::stop() {
    if (token_)
        ns::NotificationCenter::defaultCenter().removeObserver(token_);
    token_ = 0;
    timer_.stop();
}

void ServiceAlert::check() {
    if (reached && reached()) {
        timer_.stop();
        told_ = false;
        if (alert_ && alert_->window())
            alert_->window()->close();
        return;
    }
    // A running timer is left alone, so repeated changes do not move the deadline: with 15 seconds
    // of patience, changes at 0 and 10 seconds still lead to an alert at 15.
    if (!told_ && !timer_.isActive())
        timer_.start(int(patience * 1000));
}

void ServiceAlert::tell() {
    // Set for direct calls too, so that a timer already running stays silent.
    told_ = true;
    if (!isShown())
        show();
}

bool ServiceAlert::isShown() const {
    return alert_ != nullptr;
}

void ServiceAlert::show() {
    auto alert = std::make_shared<CloseableAlert>();
    alert_ = alert;
    alert->setAlertStyle(Alert::Style::warning);
    alert->setMessageText(QString::fromUtf8(kMessage));
    // Lines end between phrases, not inside a word.
    alert->setInformativeText(
        reason() + QStringLiteral("\n在服务可用之前，进程、网络连接等页面都是空的，\n活动记录也无法开启。"));
    alert->addButtonWithTitle(QStringLiteral("好"));
    AppDelegate* app = AppDelegate::shared();
    alert->beginSheetModal(app ? app->mainWindow.data() : nullptr, [this, alert](int) {
        if (alert_ == alert)
            alert_.reset();
        // The alert goes once its own handling has returned (this closure is held by it).
        dispatch::mainQueue()->async([gone = alert] {});
    });
}

QString ServiceAlert::reason() {
    const std::string socket = xpc::Connection::socketPath(XPCClient::kServiceName);
    // Drops the file name: /a/b becomes /a.
    const std::string folder = socket.substr(0, socket.rfind('/'));
    const QString shownFolder = QString::fromStdString(folder), shownSocket = QString::fromStdString(socket);
    switch (XPCClient::serviceSocketTrust(XPCClient::kServiceName)) {
    case XPCClient::SocketTrust::untrustedFolder:
        return QStringLiteral("服务的套接字目录“%1”不属于 "
                              "root，或者其他用户可以写入：服务拒绝在这里开放连接，无法启动。")
            .arg(shownFolder);
    case XPCClient::SocketTrust::unreachable:
        return QStringLiteral(
                   "当前用户无权进入服务的套接字目录“%1”：只有 root 和管理员组的成员可以连接服务。")
            .arg(shownFolder);
    case XPCClient::SocketTrust::missing:
        return QStringLiteral("系统服务没有运行：找不到它的套接字“%1”。").arg(shownSocket);
    case XPCClient::SocketTrust::notTheServices:
        return QStringLiteral("“%1”不是系统服务的套接字。").arg(shownSocket);
    case XPCClient::SocketTrust::trusted:
        break;
    }
    return QStringLiteral("系统服务没有应答，或者拒绝了本程序的连接。");
}
