#include "GuideText.h"

#include "CloseableAlert.h"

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
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(title);
    box->addWidget(body);
    box->addStretch(1);
    tabs->addTab(page, tabTitle);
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
