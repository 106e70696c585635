/*
 * Shows the kernel modules in a table whose content, text and sorting are held by a
 * DictArrayController. `columns` describes the table once, and `setupColumns` binds it and gives
 * each column its delegate. Rows come from OCUtil through `enrich`, which adds the texts that two
 * of the columns sort by, and reach the table through `setDatas`. The first reading happens when
 * the page appears with no rows; later ones come from a call of `reloadData`.
 */
#include "KextListController.h"

#include "KextCell.h"
#include "LayoutView.h"
#include "TableHeaderLine.h"

#include "OCUtil.h"
#include "foundation/NotificationCenter.h"

#include <QVBoxLayout>

KextListController::KextListController(QObject* parent) : ViewController(parent) {
    tableView = new QXTableView();
    arrayController = new DictArrayController(columns(), this);
    arrayController->textForCell = &KextCell::text;
}

// The layout in viewDidLoad gives the table a parent widget, which then deletes it. A controller
// whose view was never loaded still owns the table and must delete it here.
KextListController::~KextListController() {
    if (tableView && !tableView->parentWidget())
        delete tableView;
}

std::vector<DictArrayController::Column> KextListController::columns() {
    struct Row {
        const char* id;
        const char* key;
        int width;
        // The row key to sort by; null means the column sorts by its own identifier.
        const char* sortKey;
    };
    static const Row rows[] = {
        {"CFBundleIdentifier", "Identifier", 315, nullptr},
        {"CFBundleVersion", "Version", 100, nullptr},
        {"OSBundleCompatibleVersion", "CompatibleVersion", 100, nullptr},
        {"OSBundleIsInterface", "IsInterface", 75, nullptr},
        {"OSKernelResource", "Resource", 75, nullptr},
        {"OSBundlePath", "Path", 700, nullptr},
        {"OSBundleExecutablePath", "ExecutablePath", 1000, nullptr},
        {"OSBundleUUID", "UUID", 300, "OSBundleUUID_s"},
        {"OSBundleStarted", "Started", 75, nullptr},
        {"OSBundlePrelinked", "Prelinked", 75, nullptr},
        {"OSBundleLoadTag", "LoadTag", 75, nullptr},
        {"OSBundleLoadAddress", "LoadAddress", 180, nullptr},
        {"OSBundleLoadSize", "LoadSize", 75, nullptr},
        {"OSBundleWiredSize", "WiredSize", 80, nullptr},
        {"OSBundleDependencies", "Dependencies", 150, "OSBundleDependencies_s"},
        {"OSBundleRetainCount", "RetainCount", 75, nullptr},
    };
    std::vector<DictArrayController::Column> out;
    for (const Row& r : rows) {
        // The identifier is the title's partner and also the key into the row's dictionary, so it
        // must match the module's key letter for letter.
        const QString id = QString::fromLatin1(r.id);
        out.push_back({id, KextCell::localizedString(QString::fromLatin1(r.key)), r.width,
                       r.sortKey ? QString::fromLatin1(r.sortKey) : id});
    }
    return out;
}

// Delegates are set by position, so the index must run over the same list that the controller was
// bound with. A view does not own its delegates; each KextCell has the table as its parent and
// goes with it.
void KextListController::setupColumns(QXTableView* table, DictArrayController* controller) {
    controller->bind(table);
    const auto& list = controller->columns();
    for (int i = 0; i < int(list.size()); ++i)
        table->setItemDelegateForColumn(i, new KextCell(list[size_t(i)].identifier, table));
}

void KextListController::viewDidLoad() {
    ViewController::viewDidLoad();
    QWidget* root = view();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(20, 0, 20, 0);
    layout->setSpacing(0);
    layout->addWidget(tableView);
    tableView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tableView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    headerLine = TableHeaderLine::attach(tableView);
    setupColumns(tableView, arrayController);
    tableView->setAlternatingRowColors(true);
    tableView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(arrayController, &DictArrayController::selectionChanged, this,
            [this] { ns::NotificationCenter::defaultCenter().post(kSelectObject, QPointer<DictArrayController>(arrayController)); });
}

void KextListController::viewWillAppear() {
    ViewController::viewWillAppear();
    // Rows already there are kept when the page comes back, along with their order and selection.
    if (datas().empty())
        reloadData();
    // A first column narrower than 50 gets its width from `columns` again; a width that the user
    // chose above that stays.
    if (tableView->columnWidth(0) < 50)
        tableView->setColumnWidth(0, 315);
}

void KextListController::setDatas(ns::Value::Array rows) {
    arrayController->setContent(std::move(rows));
}

// Works on a copy of the dictionary and leaves the given row as it is. A row that is not a
// dictionary passes through unchanged. Tags 3 and 12 add the sort text "3,12"; a value that cannot
// be put in words adds no key.
ns::Value KextListController::enrich(const ns::Value& row) {
    if (!row.is(ns::Value::Type::Dict))
        return row;
    ns::Value::Dict d = row.dict();
    if (auto deps = KextCell::dependenciesText(row["OSBundleDependencies"]))
        d["OSBundleDependencies_s"] = ns::Value(deps->toStdString());
    const ns::Value& uuid = row["OSBundleUUID"];
    // Only raw bytes get a sort text, in the same form as the cell shows them.
    if (uuid.is(ns::Value::Type::Data))
        d["OSBundleUUID_s"] = ns::Value(KextCell::uuidText(uuid.bytes()).toStdString());
    return ns::Value(std::move(d));
}

void KextListController::reloadData() {
    // The old rows leave before the reading starts. The new ones are gathered first and go in with
    // one call, so the table is not filled row by row.
    setDatas({});
    ns::Value::Array rows;
    for (const ns::Value& row : OCUtil::kextInfoArray())
        rows.push_back(enrich(row));
    setDatas(std::move(rows));
}
