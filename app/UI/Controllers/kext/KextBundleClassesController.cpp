/*
 * Fills a class table from the kext selected in another table. A kSelectObject notification
 * carries that table's controller; its first selected row gives the title and the class rows, and
 * a selection among those rows writes the inheritance chain to classLable. The title and table
 * widgets are made in the constructor but enter the view only in viewDidLoad(), so the destructor
 * has to know whether that happened.
 */
#include "KextBundleClassesController.h"

#include "DetailTitleBar.h"
#include "KEPLabel.h"
#include "KextCell.h"
#include "KextListController.h"
#include "LayoutView.h"
#include "TableHeaderLine.h"

#include "OCUtil.h"
#include "dispatch/Queue.h"

#include <QVBoxLayout>

KextBundleClassesController::KextBundleClassesController(QObject* parent) : ViewController(parent) {
    titleLbl = new KEPLabel();
    tableView = new QXTableView();
    arrayController = new DictArrayController(columns(), this);
    arrayController->textForCell = &KextCell::text;
}

KextBundleClassesController::~KextBundleClassesController() {
    for (auto token : notifications)
        ns::NotificationCenter::defaultCenter().removeObserver(token);
    notifications.clear();
    // The title is a raw pointer, so a flag records that the view has taken it. The table's
    // QPointer turns null by itself if the view has already deleted it.
    if (!titleInView_)
        delete titleLbl;
    if (tableView && !tableView->parentWidget())
        delete tableView;
}

std::vector<DictArrayController::Column> KextBundleClassesController::columns() {
    const QString name = QStringLiteral("OSMetaClassName"), super = QStringLiteral("OSMetaClassSuperclassName"),
                  count = QStringLiteral("OSMetaClassTrackingCount");
    return {{name, KextCell::localizedString(QStringLiteral("ClassName")), 350, name},
            {super, KextCell::localizedString(QStringLiteral("SuperclassName")), 350, super},
            {count, KextCell::localizedString(QStringLiteral("TrackingCount")), 150, count}};
}

void KextBundleClassesController::viewDidLoad() {
    ViewController::viewDidLoad();
    QWidget* root = view();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The header with the module's identifier and a line along its bottom.
    QWidget* header = DetailTitleBar::make(root, titleLbl);
    titleInView_ = true;
    layout->addWidget(header);

    // The table, 20 points in from both sides, 10 below the header.
    auto* area = new QVBoxLayout();
    area->setContentsMargins(20, 10, 20, 0);
    area->addWidget(tableView);
    layout->addLayout(area, 1);
    tableView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tableView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tableView->setAlternatingRowColors(false);
    headerLine = TableHeaderLine::attach(tableView);

    KextListController::setupColumns(tableView, arrayController);
    tableView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(arrayController, &DictArrayController::selectionChanged, this,
            [this] { showInheritance(arrayController); });
    QPointer<KextBundleClassesController> weak(this);
    // The block captures a QPointer instead of this, so a run after the controller's destruction
    // finds null and does nothing.
    notifications.push_back(ns::NotificationCenter::defaultCenter().addObserver(
        kSelectObject, dispatch::mainQueue(), [weak](const ns::Notification& n) {
            if (weak)
                weak->selectKext(n);
        }));
}

void KextBundleClassesController::viewWillAppear() {
    ViewController::viewWillAppear();
    // Only a narrower column is changed: 300 becomes 350, while 420 stays.
    if (tableView->columnWidth(0) < 350)
        tableView->setColumnWidth(0, 350);
}

void KextBundleClassesController::setDatas(ns::Value::Array rows) {
    arrayController->setContent(std::move(rows));
}

void KextBundleClassesController::selectKext(const ns::Notification& notification) {
    // The pointer form of any_cast returns null for another type instead of throwing. The object
    // must hold exactly this QPointer type, and the second test covers a controller that has since
    // been deleted.
    const auto* list = std::any_cast<QPointer<DictArrayController>>(&notification.object);
    if (!list || !*list)
        return;
    // This copy must stay alive through the function, because kext, classes and id refer into it.
    const ns::Value::Array selected = (*list)->selectedObjects();
    if (selected.empty())
        return;
    const ns::Value& kext = selected.front();
    const ns::Value& classes = kext["OSBundleClasses"];
    // One entry that is not a dictionary rejects the whole list. An empty array passes and gives a
    // title above an empty table.
    bool usable = classes.is(ns::Value::Type::Array);
    if (usable)
        for (const ns::Value& c : classes.array())
            usable = usable && c.is(ns::Value::Type::Dict);
    if (!usable) {
        setDatas({});
        return;
    }
    const ns::Value& id = kext["CFBundleIdentifier"];
    titleLbl->setStringValue(id.is(ns::Value::Type::String) ? QString::fromStdString(id.string()) : QString());
    // Emptying first drops the old selection, so setContent() has no equal rows to carry over and
    // the first class of the new list gets selected.
    setDatas({});
    setDatas(classes.array());
}

void KextBundleClassesController::showInheritance(DictArrayController* controller) {
    if (!classLable)
        return;
    const ns::Value::Array selected = controller ? controller->selectedObjects() : ns::Value::Array();
    // The conditional yields a temporary value, which the const reference keeps alive until the
    // function ends. With several rows selected, the topmost one is used.
    const ns::Value& name = selected.empty() ? ns::Value() : selected.front()["OSMetaClassName"];
    if (!name.is(ns::Value::Type::String)) {
        classLable->setStringValue(QString());
        return;
    }
    QStringList chain;
    for (const std::string& c : OCUtil::IOObjectClassInherit(name.string()))
        chain << QString::fromStdString(c);
    // Three names are shown as "A : B : C", in the order in which they were returned.
    classLable->setStringValue(chain.join(QStringLiteral(" : ")));
}
