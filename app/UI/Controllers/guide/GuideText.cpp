/*
 * Builds the widgets of a guide and leaves them unconnected: makePage fills a tab widget through
 * addInstructionTab and puts the two buttons below it, and the caller connects the buttons and
 * hands the root on. The page itself holds no state beyond the returned pointers. When the
 * privileged step cannot ask for a password, showPrivilegedCommand puts its command in a modal
 * alert.
 */
#include "GuideText.h"

#include "CloseableAlert.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace guide {

void addInstructionTab(QTabWidget* tabs, const QString& tabTitle, const QString& heading,
                       const QString& steps) {
    auto* page = new QWidget();
    auto* box = new QVBoxLayout(page);
    box->setContentsMargins(20, 16, 20, 16);
    box->setSpacing(12);
    auto* title = new QLabel(heading, page);
    QFont font = title->font();
    font.setPixelSize(16);
    font.setBold(true);
    title->setFont(font);
    title->setWordWrap(true);
    auto* body = new QLabel(steps, page);
    body->setWordWrap(true);
    // Lets the user copy the steps out of the label, which plain labels do not allow.
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(title);
    box->addWidget(body);
    box->addStretch(1);
    tabs->addTab(page, tabTitle);
}

Page makePage(const QString& heading, const QString& graphicalSteps, const QString& terminalSteps,
              const QString& actionTitle) {
    Page page{};
    // The root has no parent, so whoever receives the page must take it over; the tabs and buttons
    // belong to the root and go with it.
    page.root = new QWidget();
    page.root->resize(560, 340);
    auto* box = new QVBoxLayout(page.root);
    box->setContentsMargins(20, 20, 20, 20);
    page.tabs = new QTabWidget(page.root);
    page.tabs->setObjectName(QStringLiteral("tabView"));
    addInstructionTab(page.tabs, QStringLiteral("图形界面"), heading, graphicalSteps);
    addInstructionTab(page.tabs, QStringLiteral("终端"), QStringLiteral("没有图形授权工具时"), terminalSteps);
    box->addWidget(page.tabs, 1);
    auto* buttons = new QHBoxLayout();
    page.later = new QPushButton(QStringLiteral("稍后"), page.root);
    page.later->setObjectName(QStringLiteral("closeButton"));
    page.action = new QPushButton(actionTitle, page.root);
    page.action->setObjectName(QStringLiteral("openPreferenceButton"));
    // Checkable, so that the controller can keep the button down after the click.
    page.action->setCheckable(true);
    buttons->addStretch(1);
    buttons->addWidget(page.later);
    buttons->addWidget(page.action);
    box->addLayout(buttons);
    return page;
}

void showPrivilegedCommand(QWidget* parent, const QString& command) {
    (void)parent;
    CloseableAlert alert;
    alert.setAlertStyle(Alert::Style::informational);
    alert.setMessageText(
        QStringLiteral("本机没有图形授权工具（pkexec），请以管理员身份在终端中运行以下命令："));
    alert.setInformativeText(command);
    alert.addButtonWithTitle(QStringLiteral("好"));
    alert.runModal();
}

} // namespace guide
