/*
 * Builds a filter bar over an embedded table and turns the bar's input into the table's filter
 * settings. loadView() creates the widgets and stores them in the outlets; viewDidLoad() then
 * fills the pop-up, connects both controls and adds the table. Each control writes its own
 * setting, searchWord or type, and calls filterAndSort(), leaving the other's setting as it was.
 * Until the container has reported the table, both handlers return without doing anything.
 */
#include "VNTLaunchdController.h"

#include "ActionHandler.h"
#include "QXKLCTableController.h"
#include "QXSearchFeild.h"
#include "STBContainer.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

VNTLaunchdController::VNTLaunchdController(QObject* parent) : ViewController(parent) {}

QStringList VNTLaunchdController::kinds() {
    // kAll comes first because a combo box filled from empty selects its first item.
    return {QString::fromUtf8(QXKLCTableController::kAll), QStringLiteral("SystemLaunchDaemons"),
            QStringLiteral("SystemLaunchAgents"),           QStringLiteral("LaunchDaemons"),
            QStringLiteral("LaunchAgents"),                 QStringLiteral("LoginItems")};
}

void VNTLaunchdController::loadView() {
    auto* root = new QWidget();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new QWidget(root);
    bar->setObjectName(QStringLiteral("topBar"));
    bar->setFixedHeight(44);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(12);
    auto* search = new QXSearchFeild(bar);
    search->setObjectName(QStringLiteral("searchF"));
    search->setPlaceholderText(QStringLiteral("搜索"));
    search->setClearButtonEnabled(true);
    search->setFixedWidth(240);
    auto* popUp = new QComboBox(bar);
    popUp->setObjectName(QStringLiteral("combox"));
    popUp->setMinimumWidth(180);
    row->addWidget(search);
    row->addWidget(popUp);
    row->addStretch(1);

    auto* embed = new STBContainer(root);
    embed->setObjectName(QStringLiteral("container"));
    // viewDidLoad() adds the table through this layout, so the container must have one by then.
    auto* fill = new QVBoxLayout(embed);
    fill->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(bar);
    // The stretch gives the table all the height beyond the bar's fixed 44.
    layout->addWidget(embed, 1);

    topBar = bar;
    searchF = search;
    combox = popUp;
    container = embed;
    setView(root);
}

void VNTLaunchdController::viewDidLoad() {
    ViewController::viewDidLoad();
    QPointer<VNTLaunchdController> weak(this);
    if (combox) {
        combox->clear();
        combox->addItems(kinds());
        // Set after the items are added, so filling the pop-up can't call kindChanged().
        ActionHandler::setActionHandler(combox, [weak](QWidget* sender) {
            if (weak)
                weak->kindChanged(sender);
        });
    }
    if (searchF)
        connect(searchF, &QLineEdit::textChanged, this, [this] { controlTextDidChange(searchF); });
    if (container) {
        // Installed before the child is added so that its arrival is not missed. The cast leaves
        // tableController null for a controller of another class.
        container->controllerSet = [weak](ViewController* controller) {
            if (weak)
                weak->tableController = qobject_cast<QXKLCTableController*>(controller);
        };
        // The embedded table, as the scene's container holds it.
        auto* table = new QXKLCTableController();
        addChildViewController(table);
        QWidget* tableView = table->view();
        container->layout()->addWidget(tableView);
    }
}

void VNTLaunchdController::controlTextDidChange(QLineEdit* field) {
    if (!field || !tableController)
        return;
    // The search filters the rows the table holds; nothing is fetched.
    tableController->searchWord = field->text();
    tableController->filterAndSort();
}

void VNTLaunchdController::kindChanged(QWidget* sender) {
    auto* popUp = qobject_cast<QComboBox*>(sender);
    if (!popUp || !tableController)
        return;
    tableController->type = popUp->currentText();
    tableController->filterAndSort();
}
