/*
 * Builds the approval page, connects its two buttons and runs the approval on request. loadView
 * must come first, since it sets both the view and the tabs that the other methods use.
 */
#include "InstallSEController.h"

#include "GuideText.h"
#include "systemextensions/SystemExtensionManager.h"

#include <QPushButton>

InstallSEController::InstallSEController(QObject* parent) : ViewController(parent) {
    setTitle(QStringLiteral("允许安装 TarvexEx"));
}

void InstallSEController::loadView() {
    const auto page = guide::makePage(
        QStringLiteral("Tarvex 需要安装并启动它的系统服务 TarvexEx"),
        QStringLiteral("1. 点击下方的“允许安装”。\n2. 在弹出的授权窗口中输入管理员密码。\n"
                       "3. 服务以管理员权限启动后，此窗口会自动关闭。"),
        QStringLiteral(
            "点击“允许安装”会显示一条命令。请以管理员身份在终端中运行它；服务启动后，此窗口会自动关闭。"),
        QStringLiteral("允许安装"));
    tabView = page.tabs;
    connect(page.later, &QPushButton::clicked, this, [this] { close(); });
    auto* allow = page.action;
    connect(allow, &QPushButton::clicked, this, [this, allow] { openPreference(allow); });
    setView(page.root);
}

void InstallSEController::viewDidLoad() {
    if (tabView)
        tabView->setCurrentIndex(0);
}

void InstallSEController::close(QObject*) {
    // A view without a parent is its own window, so it is closed directly.
    if (QWidget* window = view()->window(); window && window != view())
        window->close();
    else
        view()->close();
}

void InstallSEController::openPreference(QAbstractButton* sender) {
    // A click has already toggled the button; checking it again keeps it down after a second click
    // too. A command comes back only when the user has to run it by hand.
    if (sender) {
        sender->setCheckable(true);
        sender->setChecked(true);
    }
    if (auto command = sysext::SystemExtensionManager::sharedManager().approve())
        guide::showPrivilegedCommand(view(), QString::fromStdString(*command));
}
