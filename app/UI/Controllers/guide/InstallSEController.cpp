#include "InstallSEController.h"

#include "GuideText.h"
#include "systemextensions/SystemExtensionManager.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

InstallSEController::InstallSEController(QObject* parent) : ViewController(parent) {
    setTitle(QStringLiteral("允许安装 TarvexEx"));
}

void InstallSEController::loadView() {
    auto* root = new QWidget();
    root->resize(560, 340);
    auto* box = new QVBoxLayout(root);
    box->setContentsMargins(20, 20, 20, 20);
    tabView = new QTabWidget(root);
    tabView->setObjectName(QStringLiteral("tabView"));
    guide::addInstructionTab(
        tabView, QStringLiteral("图形界面"), QStringLiteral("Tarvex 需要安装并启动它的系统服务 TarvexEx"),
        QStringLiteral("1. 点击下方的“允许安装”。\n2. 在弹出的授权窗口中输入管理员密码。\n"
                       "3. 服务以管理员权限启动后，此窗口会自动关闭。"));
    guide::addInstructionTab(
        tabView, QStringLiteral("终端"), QStringLiteral("没有图形授权工具时"),
        QStringLiteral(
            "点击“允许安装”会显示一条命令。请以管理员身份在终端中运行它；服务启动后，此窗口会自动关闭。"));
    box->addWidget(tabView, 1);
    auto* buttons = new QHBoxLayout();
    auto* later = new QPushButton(QStringLiteral("稍后"), root);
    later->setObjectName(QStringLiteral("closeButton"));
    auto* allow = new QPushButton(QStringLiteral("允许安装"), root);
    allow->setObjectName(QStringLiteral("openPreferenceButton"));
    allow->setCheckable(true);
    buttons->addStretch(1);
    buttons->addWidget(later);
    buttons->addWidget(allow);
    box->addLayout(buttons);
    connect(later, &QPushButton::clicked, this, [this] { close(); });
    connect(allow, &QPushButton::clicked, this, [this, allow] { openPreference(allow); });
    setView(root);
}

void InstallSEController::viewDidLoad() {
    if (tabView)
        tabView->setCurrentIndex(0);
}

void InstallSEController::close(QObject*) {
    if (QWidget* window = view()->window(); window && window != view())
        window->close();
    else
        view()->close();
}

void InstallSEController::openPreference(QAbstractButton* sender) {
    if (sender) {
        sender->setCheckable(true);
        sender->setChecked(true);
    }
    if (auto command = sysext::SystemExtensionManager::sharedManager().approve())
        guide::showPrivilegedCommand(view(), QString::fromStdString(*command));
}
