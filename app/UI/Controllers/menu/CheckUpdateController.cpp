/*
 * Lays out a static progress panel: an icon beside a message, a busy bar and a cancel button.
 * loadView() supplies only the sized root widget, and viewDidLoad() fetches it with view() and
 * builds the rest inside it. No member keeps the widgets; their parents own them.
 */
#include "CheckUpdateController.h"

#include "ActionHandler.h"
#include "KEPLabel.h"
#include "NamedImage.h"
#include "SVGImageView.h"

#include <QGridLayout>
#include <QProgressBar>
#include <QPushButton>

CheckUpdateController::CheckUpdateController(QObject* parent) : ViewController(parent) {}

void CheckUpdateController::loadView() {
    // 400 x 100 to begin with; the content's layout makes it as large as its content needs (the icon alone
    // needs 80 points between the 20-point insets).
    auto* root = new QWidget();
    root->setGeometry(0, 0, 400, 100);
    setView(root);
}

void CheckUpdateController::viewDidLoad() {
    setTitle(QStringLiteral("检查更新"));
    QWidget* root = view();
    auto* outer = new QGridLayout(root);
    outer->setContentsMargins(20, 20, 20, 20);
    // Keeps the root at least as large as the layout's minimum: 20 + 80 + 20 = 120 points high,
    // above the initial 100.
    outer->setSizeConstraint(QLayout::SetMinimumSize);
    auto* container = new QWidget(root);
    container->setObjectName(QStringLiteral("container"));
    outer->addWidget(container, 0, 0);
    auto* grid = new QGridLayout(container);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(20);
    auto* image = new SVGImageView(container);
    image->setObjectName(QStringLiteral("appIcon"));
    image->svgFile = NamedImage::path(QStringLiteral("AppIcon"));
    image->setFixedSize(80, 80);
    auto* label = new KEPLabel(container);
    label->setText(QStringLiteral("正在检查更新..."));
    auto* bar = new QProgressBar(container);
    // An empty range makes the bar show activity without an amount.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    auto* cancel = new QPushButton(QStringLiteral("取消"), container);
    cancel->setFixedSize(75, 20);
    ActionHandler::setActionHandler(cancel, [](QWidget* control) {
        if (QWidget* window = control->window())
            window->close();
    });
    grid->addWidget(image, 0, 0, 3, 1, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(label, 0, 1, Qt::AlignTop);
    grid->addWidget(bar, 1, 1, Qt::AlignVCenter);
    grid->addWidget(cancel, 2, 1, Qt::AlignRight | Qt::AlignBottom);
    // Extra width goes to the text column; the icon keeps its 80 points.
    grid->setColumnStretch(1, 1);
}
