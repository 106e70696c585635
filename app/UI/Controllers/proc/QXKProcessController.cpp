/*
 * Joins the search controls, the process table and the column chooser, and drives the periodic
 * refresh. loadView only builds the widgets; viewDidLoad settles the registry, embeds the table
 * and wires the handlers. A typed word or a chosen column is written into the table's searchM, and
 * rebuildTable then rebuilds the table from its live copy. The refresh timer is kept in the
 * registry rather than in the page, started by viewDidAppear and dropped by viewDidDisappear.
 */
#include "QXKProcessController.h"

#include "ActionHandler.h"
#include "AppDelegate.h"
#include "MainWindow.h"
#include "NamedImage.h"
#include "OwningViewController.h"
#include "QXKProcColumnSelectController.h"
#include "QXSearchFeild.h"
#include "RoundCorners.h"
#include "STBContainer.h"
#include "SVGImageView.h"
#include "StatusButton.h"
#include "Storyboard.h"
#include "VNTProcTableController.h"
#include "ViewAppearance.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

QXKProcessController::QXKProcessController(QObject* parent) : ViewController(parent) {}

QXKProcessController::~QXKProcessController() = default;

void QXKProcessController::loadView() {
    auto* root = new QWidget();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new QWidget(root);
    bar->setObjectName(QStringLiteral("procToolBar"));
    auto* barLayout = new QHBoxLayout(bar);
    // The column button at the bar's right end stays clear of the application menu's button.
    barLayout->setContentsMargins(12, 8, MainWindow::menuCornerWidth, 8);
    barLayout->setSpacing(8);
    searchField = new QXSearchFeild(bar);
    searchField->setClearButtonEnabled(true);
    searchField->setPlaceholderText(QStringLiteral("搜索"));
    searchField->setFixedWidth(240);
    columnBtn = new QComboBox(bar);
    columnBtn->setMinimumWidth(100);
    columnCheckBtn = new StatusButton(bar);
    columnCheckBtn->setFlat(true);
    columnCheckBtn->setFixedSize(26, 22);
    barLayout->addWidget(searchField);
    barLayout->addWidget(columnBtn);
    barLayout->addStretch(1);
    barLayout->addWidget(columnCheckBtn);
    container = STBContainer::addBelowBar(layout, bar);
    setView(root);
}

void QXKProcessController::viewDidLoad() {
    // A registry set beforehand wins over the shared one. It has to be settled here, since the
    // table below is given the same one.
    if (!registry)
        registry = LocalProcManager::shared();
    registry->reloadAll(nullptr);
    setupViews();
    QPointer<QXKProcessController> weak(this);
    // Assigned before the table's view goes into the container at the end, so it is in place when
    // the container reports its controller. With a controller of another class the cast gives
    // null, and rebuildTable then does nothing.
    container->controllerSet = [weak](ViewController* controller) {
        if (!weak)
            return;
        weak->tableController = qobject_cast<VNTProcTableController*>(controller);
        weak->setupSearch();
    };
    ActionHandler::setActionHandler(columnCheckBtn, [weak](QWidget*) {
        if (weak)
            weak->ColumnEdite();
    });

    // The process table, embedded in the container.
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Proc"));
    auto* table =
        storyboard ? storyboard->instantiate<VNTProcTableController>(QStringLiteral("VNTProcTableController"))
                   : nullptr;
    if (!table)
        table = new VNTProcTableController();
    table->registry = registry;
    addChildViewController(table);
    container->layout()->addWidget(table->view());
}

void QXKProcessController::setupViews() {
    auto* icon = new SVGImageView(columnCheckBtn);
    icon->svgFile = NamedImage::path(QStringLiteral("zidingyi_icon"));
    icon->color = DynamicColor::named(QStringLiteral("tabIconColor"));
    icon->setToolTip(QStringLiteral("自定义栏目"));
    // The icon lies over the button and would otherwise take the mouse events meant for it.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* pin = new QHBoxLayout(columnCheckBtn);
    pin->setContentsMargins(2, 0, 2, 0);
    pin->addWidget(icon);
    columnIcon_ = icon;
    ViewAppearance::set_backgroundColor(columnCheckBtn, DynamicColor::named(QStringLiteral("pushButton")));
    new RoundCorners(columnCheckBtn, 4.0);
}

// Fills the pop-up and searchColumns in one loop, so entry i of one is column i of the other;
// searchColumnChanged depends on it. If name, pid and path are searchable and threadnum, placed
// before path, is not, index 2 means path. Both lists are cleared first so that a further run does
// not append duplicates.
void QXKProcessController::setupSearch() {
    searchColumns.clear();
    QStringList titles;
    for (const auto& column : LocalProcManager::columns())
        if (column->search) {
            searchColumns.push_back(column);
            titles << QString::fromStdString(column->title).remove(QLatin1Char(' '));
        }
    tableController = qobject_cast<VNTProcTableController*>(owningViewController(container));
    // The first searchable column, to agree with index 0 selected in the pop-up below.
    if (tableController)
        tableController->searchM.column = searchColumns.empty() ? nullptr : searchColumns.front();
    columnBtn->clear();
    columnBtn->addItems(titles);
    columnBtn->setCurrentIndex(0);
    QPointer<QXKProcessController> weak(this);
    ActionHandler::setActionHandler(columnBtn, [weak](QWidget*) {
        if (weak)
            weak->searchColumnChanged();
    });
    // Drops an earlier run's connection; otherwise one keystroke would rebuild the table once per
    // run.
    disconnect(searchField, &QLineEdit::textChanged, this, nullptr);
    connect(searchField, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
    connect(searchField, &QLineEdit::editingFinished, this, [this] { controlTextDidEndEditing(); });
    columnCheckBtn->onStatusChanged = [weak](StatusButton* button) {
        return weak ? weak->updateColumnButtonColor(button) : true;
    };
}

void QXKProcessController::searchColumnChanged() {
    const int index = columnBtn->currentIndex();
    // currentIndex() is -1 for an empty pop-up, so the sign is tested before the cast, which would
    // turn -1 into a huge value.
    if (tableController && index >= 0 && size_t(index) < searchColumns.size())
        tableController->searchM.column = searchColumns[size_t(index)];
    rebuildTable();
}

void QXKProcessController::controlTextDidChange() {
    searchWordChanged();
}

void QXKProcessController::searchWordChanged() {
    if (tableController)
        tableController->searchM.word = searchField->text().toStdString();
    rebuildTable();
}

void QXKProcessController::rebuildTable() {
    if (!tableController || !registry)
        return;
    tableController->rebuild(tableController->copyLiveTable());
}

bool QXKProcessController::updateColumnButtonColor(StatusButton* button) {
    return StatusButton::applyHoverBackground(button);
}

void QXKProcessController::ColumnEdite() {
    // The QPointer turns null when the chooser is deleted; until then the same one is shown again,
    // with its unconfirmed edits instead of a fresh copy of the table's list.
    if (editColumnCtroller) {
        QWidget* window = editColumnCtroller->view()->window();
        window->show();
        window->raise();
        window->activateWindow();
        return;
    }
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Proc"));
    auto* chooser = storyboard ? storyboard->instantiate<QXKProcColumnSelectController>(
                                     QStringLiteral("QXKProcColumnSelectController"))
                               : nullptr;
    if (!chooser)
        return;
    if (tableController) {
        // A copy, handed over before the chooser is shown, because its viewDidLoad ticks the boxes
        // from the list.
        chooser->showColumns = tableController->showColumns;
        QPointer<VNTProcTableController> table = tableController;
        chooser->didChange = [table](const std::vector<std::string>& columns) {
            if (!table)
                return;
            table->showColumns = columns;
            table->applyShowColumns();
        };
    }
    AppDelegate::showInWindow(chooser);
    editColumnCtroller = chooser;
}

void QXKProcessController::viewDidAppear() {
    if (!registry)
        return;
    if (!registry->timer) {
        // The registry owns the timer, so a strong pointer in the handler would form a cycle that
        // keeps both alive.
        std::weak_ptr<LocalProcManager> weak = registry;
        auto* timer = new QTimer();
        timer->setInterval(5000);
        QObject::connect(timer, &QTimer::timeout, [weak] {
            if (auto r = weak.lock())
                r->syncPids();
        });
        timer->start();
        // The timer has no parent, so this pointer owns it. deleteLater postpones the deletion to
        // the event loop, which allows a reset even from within the timeout signal.
        registry->timer = std::shared_ptr<QTimer>(timer, [](QTimer* t) {
            t->stop();
            t->deleteLater();
        });
    }
    // Synchronises at once instead of waiting out the first 5000 ms.
    registry->syncPids();
}

void QXKProcessController::viewDidDisappear() {
    if (registry && registry->timer)
        registry->timer.reset();
}
