/*
 * Runs the startup-items table: it fetches the items, filters and sorts them, and switches or
 * deletes single ones. A fetch collects daemons, agents and login items in turn, `setRows` keeps
 * them in `originDatas`, and a pass on another queue makes the rows that `replaceTableDatas` puts
 * in `tableDatas`. Model, delegates and cell widgets read only `tableDatas`. One counter, `tick_`,
 * numbers fetches and changes so that stale answers are dropped. Service answers come on another
 * queue and are moved to the main queue before they touch the controller. Actions find their row
 * by its file, not by its index.
 */
#include "QXKLCTableController.h"

#include "AppCache.h"
#include "CellWidgetColumn.h"
#include "CloseableAlert.h"
#include "ColumnModel.h"
#include "DeleteButtonCell.h"
#include "IconCellDelegate.h"
#include "LaunchdTableModel.h"
#include "LaunchdTextCell.h"
#include "LayoutView.h"
#include "NSTableColumn.h"
#include "Local.h"
#include "OCUtil.h"
#include "QXKSwitchCell.h"
#include "QXTableView.h"
#include "QXTrackingScrollView.h"
#include "ServiceProxy.h"
#include "StartupRefusal.h"
#include "TableCellInsets.h"
#include "TableHeaderLine.h"

#include "foundation/Paths.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace {
// The keys of a row's map. The names that double as column identifiers let the model look a cell's
// value up directly; the name column is the exception and goes through `rowKey`.
const QString kName = QStringLiteral("启动项");
const QString kPath = QStringLiteral("路径");
const QString kPlist = QStringLiteral("配置文件");
const QString kLaunchType = QStringLiteral("launchType");
// Serves as the column's identifier, as the row's key and as the value that marks an item as
// switched off.
const QString kDisable = QStringLiteral("disable");
const QString kDisabledSuffix = QStringLiteral(".plist.disable");
const QString kLoginItems = QStringLiteral("LoginItems");
const QString kUndeletable = QStringLiteral("undeletable");

// Flushed at once, because stdout is buffered in blocks when it is not a terminal.
void printLine(const QString& text) {
    std::printf("%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

// Asks for the stored type, since QVariant would also convert a number or a boolean to text.
bool isText(const QVariant& v) {
    return v.typeId() == QMetaType::QString;
}

bool isLaunchdKind(const QVariant& kind) {
    return isText(kind) && (kind.toString() == QLatin1String("LaunchDaemons") ||
                            kind.toString() == QLatin1String("LaunchAgents"));
}
} // namespace

QXKLCTableController::QXKLCTableController(QObject* parent) : ViewController(parent) {
    scrollView = new QXTrackingScrollView();
    tableView = new QXTableView();
    // The default runs filter passes on the global queue. The work gets its own copies of the
    // rows, so it needs nothing of this controller while it runs.
    filterQueue = [](dispatch::Work work) { dispatch::globalQueue()->async(std::move(work)); };
}

QXKLCTableController::~QXKLCTableController() {
    // Both live in the view once it is loaded; before that they are the controller's own.
    if (tableView && !tableView->parentWidget())
        delete tableView;
    if (scrollView && !scrollView->parentWidget())
        delete scrollView;
}

// ---------------------------------------------------------------------------------------------------------
// Set-up

void QXKLCTableController::viewDidLoad() {
    // The order counts: setupTable gives the table its model, setupColumns needs that model for
    // the header and the widget columns, and reload needs both to show its rows.
    ViewController::viewDidLoad();
    columns = {
        TableColumn::make("name", "进程名", 200, true, ProcColumnType::none, false, false),
        TableColumn::make("路径", "进程路径", 500, true, ProcColumnType::none, false, false),
        TableColumn::make("launchType", "启动方式", 150, true, ProcColumnType::none, false, false),
        TableColumn::make("disable", "操作", 63, false, ProcColumnType::none, false, false),
        TableColumn::make("delete", "", 55, false, ProcColumnType::none, false, false),
    };
    setupTable();
    setupColumns();
    reload();
}

void QXKLCTableController::viewWillAppear() {
    ViewController::viewWillAppear();
    // A first column that came out narrower than 50 is widened so that names can be read.
    if (tableView->columnWidth(0) < 50)
        tableView->setColumnWidth(0, 350);
    // The table loaded before the service was reachable: it fetches when it is first shown.
    if (fetchMissed_ && originDatas.empty())
        reload();
}

void QXKLCTableController::setupTable() {
    // The model is set first: the selection model connected below belongs to it, and a later
    // setModel would bring a new one.
    model = new LaunchdTableModel(this);
    tableView->setModel(model);
    scrollView->setDocumentView(tableView);
    scrollView->setWidgetResizable(true);
    scrollView->setFrameShape(QFrame::NoFrame);
    // The outer scroll view shows no bars of its own; the table inside it scrolls.
    scrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tableView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QPointer<QXKLCTableController> weak(this);
    scrollView->pointChanged = [weak](QXTrackingScrollView* view) {
        if (!weak)
            return;
        // No point means that the pointer has left, which unmarks the row. `rowAt` wants a height
        // within the viewport, so the table's scroll value is taken off first; below the last row
        // it gives -1 too.
        int row = -1;
        if (view->docPoint) {
            const int y = int(view->docPoint->y()) - weak->tableView->verticalScrollBar()->value();
            row = weak->tableView->rowAt(y);
        }
        weak->updateMarkedRow(row, Marked::lastPointRow);
    };
    tableView->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView->setAlternatingRowColors(true);
    connect(tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { updateMarkedRow(selectedRow(), Marked::lastSelectRow); });

    QWidget* root = view();
    auto* fill = new QVBoxLayout(root);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(scrollView);

    // The line over the scroll view's top edge.
    headerLine = TableHeaderLine::attach(scrollView);
}

void QXKLCTableController::setupColumns() {
    QHeaderView* header = tableView->horizontalHeader();
    // The model gets its columns first, so the header has its sections when the widths and titles
    // are applied.
    model->setColumns(columns);
    std::vector<std::shared_ptr<NSTableColumn>> tableColumns;
    for (const TableColumnPtr& column : columns)
        tableColumns.push_back(ColumnModel(QString::fromStdString(column->name), QString::fromStdString(column->title),
                                           column->sort, NSTableColumn::UserResizingMask, column->width)
                                   .tableColumn());
    NSTableColumn::setTableColumns(tableView, std::move(tableColumns));
    header->setStretchLastSection(false);
    // Section -1 shows no indicator. It is set before the connection below, so it does not start a
    // sort.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    connect(header, &QHeaderView::sortIndicatorChanged, this, [this, header](int section, Qt::SortOrder order) {
        // A column that does not sort keeps the indicator where it was.
        if (!sortPrototype(section)) {
            // Putting the indicator back would emit the same signal again; the blocker keeps this
            // handler from calling itself.
            QSignalBlocker block(header);
            header->setSortIndicator(sortIndicator_ ? sortIndicator_->first : -1,
                                     sortIndicator_ ? sortIndicator_->second : Qt::AscendingOrder);
            return;
        }
        // Stored before the sort, because tableSortDescriptor reads it from here.
        sortIndicator_ = std::make_pair(section, order);
        sortDescriptorsDidChange();
    });

    // The cells: the name with its icon, the texts, the switch and the delete button.
    const int nameColumn = 0;
    nameCell_ = new IconCellDelegate(tableView);
    nameCell_->edge = NSEdgeInsets{0, tableCellInsets.left - 6, 0, 0};
    tableView->setItemDelegateForColumn(nameColumn, nameCell_);
    // The widget columns are found by name and get a CellWidgetColumn; the other columns after the
    // first get a text delegate. Both kinds have the table as their parent, so they are deleted
    // with it, and the callbacks hold the controller weakly.
    for (int i = 0; i < int(columns.size()); ++i) {
        const QString id = QString::fromStdString(columns[size_t(i)]->name);
        if (id == kDisable) {
            QPointer<QXKLCTableController> weak(this);
            auto* column = new CellWidgetColumn(
                tableView, i, [](QWidget* parent) -> QWidget* { return new QXKSwitchCell(parent); },
                [weak](QWidget* cell, int row) {
                    if (weak)
                        weak->bindSwitch(static_cast<QXKSwitchCell*>(cell), row);
                });
            widgetColumns_.push_back(column);
        } else if (id == QLatin1String("delete")) {
            QPointer<QXKLCTableController> weak(this);
            auto* column = new CellWidgetColumn(
                tableView, i, [](QWidget* parent) -> QWidget* { return new DeleteButtonCell(parent); },
                [weak](QWidget* cell, int row) {
                    if (weak)
                        weak->bindDelete(cell, row);
                });
            widgetColumns_.push_back(column);
        } else if (i != nameColumn) {
            auto* cell = new LaunchdTextCell(tableView);
            cell->edge = NSEdgeInsets{0, tableCellInsets.left - 2, 0, 0};
            tableView->setItemDelegateForColumn(i, cell);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Fetching

std::optional<std::vector<LaunchdRow>> QXKLCTableController::rowsOfReply(const QXKXpcPS::OptData& data,
                                                                          const QXKXpcPS::OptError& error) {
    if (!data) {
        printLine(error ? QString::fromStdString(error->localizedDescription()) : QString());
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(reinterpret_cast<const char*>(data->data()), qsizetype(data->size())), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        printLine(parseError.errorString());
        return std::nullopt;
    }
    if (!document.isArray()) {
        printLine(QStringLiteral("jsonError"));
        return std::nullopt;
    }
    std::vector<LaunchdRow> rows;
    const QJsonArray array = document.array();
    rows.reserve(size_t(array.size()));
    for (const QJsonValue& item : array) {
        if (!item.isObject()) {
            printLine(QStringLiteral("jsonError"));
            return std::nullopt;
        }
        rows.push_back(item.toObject().toVariantMap());
    }
    return rows;
}

std::optional<std::vector<LaunchdRow>> QXKLCTableController::loginItems() {
    std::vector<LaunchdRow> rows;
    for (const ns::Value& item : OCUtil::getLoginItems()) {
        const ns::Value& url = item["url"];
        const ns::Value& file = item["DesktopFile"];
        // Both texts are needed: the program's path gives the icon, and the entry file is what a
        // deletion works on. An entry without either is left out.
        if (!url.is(ns::Value::Type::String) || !file.is(ns::Value::Type::String))
            continue;
        const QString path = QString::fromStdString(url.string());
        LaunchdRow row;
        // The entry's own name; the program stays the path, for the icon.
        const ns::Value& name = item["DisplayName"];
        // An entry without a name takes the last part of its path: "/usr/bin/foo" shows as "foo".
        row.insert(kName, name.is(ns::Value::Type::String) && !name.string().empty()
                              ? QString::fromStdString(name.string())
                              : path.section(QLatin1Char('/'), -1));
        row.insert(kPath, path);
        // The item is its entry file: two entries of one program are two items.
        row.insert(kPlist, QString::fromStdString(file.string()));
        // The key is added only for a disabled entry; bindSwitch reads its absence as on.
        if (item["Disabled"].toBool())
            row.insert(kDisable, kDisable);
        const ns::Value& hidden = item["HideOnLaunch"];
        if (!hidden.isNull())
            row.insert(QStringLiteral("隐藏"), hidden.toBool());
        row.insert(kLaunchType, kLoginItems);
        rows.push_back(std::move(row));
    }
    if (rows.empty())
        return std::nullopt;
    return rows;
}

// Numbers the fetch before it starts, so its answer can be compared with changes and with other
// fetches. With no service the callback is never called and the rows on screen stay.
void QXKLCTableController::reload() {
    QPointer<QXKLCTableController> weak(this);
    const uint64_t begun = ++tick_;
    reload([weak, begun](std::vector<LaunchdRow> rows) {
        // The continuation runs on the connection's queue; the rows are taken on the main queue.
        dispatch::mainQueue()->async([weak, begun, rows = std::move(rows)]() mutable {
            if (weak)
                weak->takeFetched(begun, std::move(rows));
        });
    });
    // A fetch that found no service does not count as begun. If it did, takeFetched could drop an
    // older answer and wait for one that is not coming.
    if (!fetchMissed_)
        lastFetch_ = begun;
}

// Runs on the main queue and decides whether an answer may replace the rows. Fetches 3 and 4 may
// answer in the other order: once 4 is shown, 3 is ignored.
void QXKLCTableController::takeFetched(uint64_t begun, std::vector<LaunchdRow> rows) {
    // A later fetch's rows are already shown.
    if (begun < shownFetch_)
        return;
    // The service may have read the items before the change: the switch or the row would show them as they
    // were, over what the change's outcome set.
    if (begun < lastChange_) {
        // Asks again only when no fetch has begun since the change. With a change at tick 5, an
        // answer begun at 4 starts a new fetch if that was the latest, and is just dropped if one
        // begun at 6 is on its way.
        if (lastFetch_ < lastChange_)
            reload();
        return;
    }
    shownFetch_ = begun;
    setRows(std::move(rows));
}

// Called when a change is done, before a fetch that should show it: that fetch then gets a higher
// number and is not taken for stale.
void QXKLCTableController::changed() {
    lastChange_ = ++tick_;
}

// Asks for the daemons, then the agents, then adds the login items, and calls `then` once with the
// rows in that order. A missing service or a bad reply ends the chain without a call, so a partial
// list is never passed on. The requests share the accumulator, which lives as long as a callback
// holds it.
void QXKLCTableController::reload(std::function<void(std::vector<LaunchdRow>)> then) {
    std::shared_ptr<QXKXpcPS> proxy = ServiceProxy::current();
    fetchMissed_ = !proxy;
    if (!proxy) {
        printLine(QString());
        return;
    }
    auto accumulator = std::make_shared<std::vector<LaunchdRow>>();
    const std::string home = ns::homeDirectory();
    QPointer<QXKLCTableController> weak(this);
    proxy->daemons(home, [weak, accumulator, then, home](QXKXpcPS::OptData data, QXKXpcPS::OptError error) {
        auto daemons = rowsOfReply(data, error);
        if (!daemons)
            return;
        accumulator->insert(accumulator->end(), daemons->begin(), daemons->end());
        if (weak.isNull())
            return;
        // The service is looked up again because it may have gone while the first request was out.
        std::shared_ptr<QXKXpcPS> next = ServiceProxy::current();
        if (!next) {
            printLine(QString());
            return;
        }
        next->agents(home, [weak, accumulator, then](QXKXpcPS::OptData data, QXKXpcPS::OptError error) {
            auto agents = rowsOfReply(data, error);
            if (!agents)
                return;
            accumulator->insert(accumulator->end(), agents->begin(), agents->end());
            // No login items is not a failure: the rows of the service are passed on alone.
            if (!weak.isNull())
                if (auto items = loginItems())
                    accumulator->insert(accumulator->end(), items->begin(), items->end());
            then(std::move(*accumulator));
        });
    });
}

void QXKLCTableController::setRows(std::vector<LaunchdRow> rows) {
    // The unfiltered rows are kept, so a new word or kind can be applied without another fetch.
    originDatas = std::move(rows);
    filterAndSort();
}

// ---------------------------------------------------------------------------------------------------------
// Filtering and sorting

QString QXKLCTableController::rowKey(const QString& key) {
    return key == QLatin1String("name") ? kName : key;
}

// The order that a column starts with, ascending by its name. Gives none for a column that does
// not sort and for an index out of range, including the -1 of no indicator.
std::optional<QXKLCTableController::SortDescriptor> QXKLCTableController::sortPrototype(int column) const {
    if (column < 0 || column >= int(columns.size()) || !columns[size_t(column)]->sort)
        return std::nullopt;
    return SortDescriptor{QString::fromStdString(columns[size_t(column)]->name), true};
}

std::optional<QXKLCTableController::SortDescriptor> QXKLCTableController::tableSortDescriptor() const {
    if (!sortIndicator_)
        return std::nullopt;
    auto prototype = sortPrototype(sortIndicator_->first);
    if (!prototype)
        return std::nullopt;
    prototype->ascending = sortIndicator_->second == Qt::AscendingOrder;
    return prototype;
}

// Orders a missing value after a present one and two missing ones as equal, so compareValues gets
// only values that are there.
int QXKLCTableController::compare(const QVariant& a, const QVariant& b) {
    const bool ma = !a.isValid() || a.isNull(), mb = !b.isValid() || b.isNull();
    if (ma || mb)
        return ma == mb ? 0 : (ma ? 1 : -1);
    return NSSortDescriptor::compareValues(a, b);
}

// Says whether x must stand before y. Missing values are settled before the direction is applied;
// turning the result of `compare` round would bring them to the top in a descending sort. Equal
// rows and two missing values give false, as std::stable_sort requires.
bool QXKLCTableController::inOrder(const LaunchdRow& x, const LaunchdRow& y, const SortDescriptor& descriptor) {
    const QString key = rowKey(descriptor.key);
    const QVariant vx = x.value(key), vy = y.value(key);
    // Missing values go last whichever way the rows are sorted.
    const bool mx = !vx.isValid() || vx.isNull(), my = !vy.isValid() || vy.isNull();
    if (mx || my)
        return !mx && my;
    const int c = compare(vx, vy);
    return descriptor.ascending ? c < 0 : c > 0;
}

// Keeps the rows that match both the kind and the word, then sorts them. It works on its arguments
// alone, so it can run on any queue. An empty word and the kind `kAll` each leave their test out,
// and with both the rows skip the filter. `first` and `second` are applied in turn.
std::vector<LaunchdRow> QXKLCTableController::filterAndSortRows(std::vector<LaunchdRow> rows, const QString& type,
                                                                 const QString& word, String::SearchType mode,
                                                                 const std::optional<SortDescriptor>& first,
                                                                 const std::optional<SortDescriptor>& second) {
    const bool allKinds = type == QString::fromUtf8(kAll);
    // Rows are moved into `kept`, not copied; `rows` holds emptied maps until it is replaced
    // below.
    if (!allKinds || !word.isEmpty()) {
        // The expression is made once for the pass.
        const QRegularExpression expression(mode == String::SearchType::regularExpression ? word : QString());
        const QString lowerWord = word.toLower();
        auto hit = [&](const QString& name) {
            switch (mode) {
            case String::SearchType::contains:
                return name.contains(word);
            case String::SearchType::containsIgnoringCase:
                return name.toLower().contains(lowerWord);
            case String::SearchType::regularExpression:
                // A word that is not a valid expression filters nothing out.
                return !expression.isValid() || expression.match(name).hasMatch();
            }
            return true;
        };
        std::vector<LaunchdRow> kept;
        kept.reserve(rows.size());
        for (LaunchdRow& row : rows) {
            if (!word.isEmpty()) {
                const QVariant name = row.value(kName);
                // With a word set, a row whose name is not text cannot match and is dropped.
                if (!isText(name) || !hit(name.toString()))
                    continue;
            }
            if (!allKinds) {
                const QVariant kind = row.value(kLaunchType);
                if (!isText(kind) || kind.toString() != type)
                    continue;
            }
            kept.push_back(std::move(row));
        }
        rows = std::move(kept);
    }
    // Sorted by `first`, then by `second`. As the sort is stable, the last one rules and the first
    // settles its ties: with launchType second, the rows of one kind stay in name order.
    for (const auto& descriptor : {first, second})
        if (descriptor)
            std::stable_sort(rows.begin(), rows.end(), [&descriptor](const LaunchdRow& x, const LaunchdRow& y) {
                return inOrder(x, y, *descriptor);
            });
    return rows;
}

void QXKLCTableController::filterAndSort() {
    std::vector<LaunchdRow> rows = originDatas;
    const std::optional<SortDescriptor> prototype = sortPrototype(0);
    std::optional<SortDescriptor> second = tableSortDescriptor();
    // With no sorted column chosen, both sorts go by name and the second changes nothing.
    if (!second)
        second = prototype;
    // Copied here, on the caller's thread, because the pass runs elsewhere and must not read
    // members that can change meanwhile.
    const QString kind = type, word = searchWord;
    const String::SearchType mode = Local::shared().searchType();
    // Passes may end out of order: only the latest one's rows are shown.
    const uint64_t generation = ++filterGeneration_;
    QPointer<QXKLCTableController> weak(this);
    filterQueue([weak, rows = std::move(rows), prototype, second, kind, word, mode, generation]() mutable {
        auto result = filterAndSortRows(std::move(rows), kind, word, mode, prototype, second);
        dispatch::mainQueue()->async([weak, result = std::move(result), generation]() mutable {
            // Typing two letters starts passes 7 and 8; if 7 ends last, its number no longer
            // matches and its rows are dropped.
            if (!weak || generation != weak->filterGeneration_)
                return;
            weak->replaceTableDatas(std::move(result));
        });
    });
}

// Sorts the rows on screen in place of a full pass, as the filter has not changed. Rows that are
// equal in the new column keep the order they had.
void QXKLCTableController::sortDescriptorsDidChange() {
    const auto descriptor = tableSortDescriptor();
    if (!descriptor)
        return;
    std::vector<LaunchdRow> rows = tableDatas;
    std::stable_sort(rows.begin(), rows.end(), [&descriptor](const LaunchdRow& x, const LaunchdRow& y) {
        return inOrder(x, y, *descriptor);
    });
    replaceTableDatas(std::move(rows));
}

// Names an item independently of its row number, so it can be found again after a sort. That is
// its file, or its kind and path for a row without one; the line break keeps the two parts apart.
QString QXKLCTableController::identityOf(const LaunchdRow& row) {
    const QVariant plist = row.value(kPlist);
    if (isText(plist))
        return plist.toString();
    return row.value(kLaunchType).toString() + QLatin1Char('\n') + row.value(kPath).toString();
}

// The one way that new rows reach the table. The identity is taken first, while the selected index
// still points into the old rows.
void QXKLCTableController::replaceTableDatas(std::vector<LaunchdRow> rows) {
    // The selected item stays selected where the new rows have it.
    const int selected = selectedRow();
    const std::optional<QString> identity =
        selected >= 0 && selected < int(tableDatas.size()) ? std::optional(identityOf(tableDatas[size_t(selected)]))
                                                           : std::nullopt;
    model->beginReset();
    tableDatas = std::move(rows);
    // Set inside the reset, so the repaint that follows uses the word that belongs to these rows.
    nameCell_->searchString = searchWord;
    model->endReset();
    // The reset took the selection away; selecting the item again shows its row's controls.
    lastSelectRow = -1;
    int again = -1;
    for (int row = 0; identity && row < int(tableDatas.size()) && again < 0; ++row)
        if (identityOf(tableDatas[size_t(row)]) == *identity)
            again = row;
    if (again >= 0)
        tableView->selectRow(again);
    updateMarkedRow(again, Marked::lastSelectRow);
}

// ---------------------------------------------------------------------------------------------------------
// Cells and marked rows

int QXKLCTableController::selectedRow() const {
    const QModelIndexList rows = tableView->selectionModel() ? tableView->selectionModel()->selectedRows()
                                                             : QModelIndexList();
    return rows.isEmpty() ? -1 : rows.last().row();
}

// Gives the widget laid over a cell of a named column, or null when the column has no widgets or
// the row is out of view.
QWidget* QXKLCTableController::cellWidget(const QString& identifier, int row) const {
    for (CellWidgetColumn* column : widgetColumns_)
        if (column->column() >= 0 && column->column() < int(columns.size()) &&
            QString::fromStdString(columns[size_t(column->column())]->name) == identifier)
            return column->cellForRow(row);
    return nullptr;
}

// Puts a row's state on a switch that may have served another row before. Each branch therefore
// sets visibility, position, read-only state and callback anew; what one left out would carry over
// from the earlier row.
void QXKLCTableController::bindSwitch(QXKSwitchCell* cell, int row) {
    if (row < 0 || row >= int(tableDatas.size()))
        return;
    const LaunchdRow& data = tableDatas[size_t(row)];
    const QVariant kind = data.value(kLaunchType);
    const bool loginItem = isText(kind) && kind.toString() == kLoginItems;
    if (isLaunchdKind(kind) || loginItem) {
        cell->setVisible(true);
        const QVariant disabled = data.value(kDisable);
        const bool off = isText(disabled) && disabled.toString() == kDisable;
        cell->swb->setState(off ? KEPSwitch::stateOff : KEPSwitch::stateOn, false);
        // A login item's switch only shows whether it starts: it cannot be switched here.
        cell->setReadOnly(loginItem);
        if (loginItem) {
            cell->changed = nullptr;
            return;
        }
        QPointer<QXKLCTableController> weak(this);
        // The callback keeps a copy of the row, so a click acts on the item that was bound, even
        // if the rows have moved since.
        cell->changed = [weak, data](QXKSwitchCell* changedCell) {
            if (weak)
                weak->setEnabled(changedCell, data);
        };
    } else {
        cell->setVisible(false);
        cell->swb->setState(KEPSwitch::stateOn, false);
        cell->setReadOnly(false);
        cell->changed = nullptr;
    }
}

// The button shows only on the row under the pointer or the selected one, and only for an item
// that may be deleted. The widget stays in place either way; just its button is hidden.
void QXKLCTableController::bindDelete(QWidget* widget, int row) {
    auto* cell = static_cast<DeleteButtonCell*>(widget);
    if (row < 0 || row >= int(tableDatas.size()))
        return;
    const LaunchdRow& data = tableDatas[size_t(row)];
    const QVariant kind = data.value(kLaunchType);
    cell->btn->setVisible(deletable(data) && (row == lastPointRow || row == selectedRow()));
    QPointer<QXKLCTableController> weak(this);
    cell->clicked = [weak, data](DeleteButtonCell*) {
        if (weak)
            weak->confirmDelete(data);
    };
}

// Repaints a row's delegate cells and binds its widgets again. A row of -1 is allowed and does
// nothing, which updateMarkedRow relies on.
void QXKLCTableController::reloadRowCells(int row) {
    if (row < 0 || row >= model->rowCount())
        return;
    model->reloadRow(row);
    for (CellWidgetColumn* column : widgetColumns_)
        column->reloadRow(row);
}

// Moves one of the two marks and refreshes the row it left and the row it reached. The field is
// changed first because bindDelete reads it: the old row must already count as unmarked when its
// button is bound. Any negative row is stored as -1.
void QXKLCTableController::updateMarkedRow(int row, Marked which) {
    int& field = which == Marked::lastPointRow ? lastPointRow : lastSelectRow;
    const int newRow = row < 0 ? -1 : row;
    if (field == newRow)
        return;
    const int previous = field;
    field = newRow;
    reloadRowCells(previous);
    reloadRowCells(newRow);
}

int QXKLCTableController::rowOfPlist(const QString& path) const {
    for (int row = 0; row < int(tableDatas.size()); ++row) {
        const QVariant plist = tableDatas[size_t(row)].value(kPlist);
        if (isText(plist) && plist.toString() == path)
            return row;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------------------
// Actions

void QXKLCTableController::setEnabled(QXKSwitchCell* cell, const LaunchdRow& row) {
    const QVariant plist = row.value(kPlist);
    if (!cell || !isText(plist))
        return;
    const QString path = plist.toString();
    const bool on = cell->swb->_state == KEPSwitch::stateOn;
    QPointer<QXKLCTableController> weak(this);
    // The outcome is applied to the row of this path wherever a refilter has put it.
    auto outcome = [weak, path, on, row](bool ok, QXKXpcPS::OptError error) {
        dispatch::mainQueue()->async([weak, path, on, ok, row, error] {
            if (!weak)
                return;
            // Noted before the row is looked up, so a fetch begun earlier is dropped even when a
            // filter hides the item.
            if (ok)
                weak->changed();
            else if (error)
                weak->showFailure(row, on ? QStringLiteral("启用") : QStringLiteral("停用"), error);
            // Looked up by the path the request was sent with, before that path is changed below.
            const int index = weak->rowOfPlist(path);
            if (index < 0)
                return;
            if (ok) {
                LaunchdRow& shown = weak->tableDatas[size_t(index)];
                shown.insert(kDisable, on ? QString() : kDisable);
                // The row's file name follows the new state: "a.plist" becomes "a.plist.disable"
                // when switched off, and turns back when switched on. The next click sends this
                // path, so an old one would name a file that has moved.
                if (!on && path.endsWith(QLatin1String(".plist")))
                    shown.insert(kPlist, path + QStringLiteral(".disable"));
                else if (on && path.endsWith(kDisabledSuffix))
                    shown.insert(kPlist, path.left(path.size() - kDisabledSuffix.size()) + QStringLiteral(".plist"));
            }
            // Refused: the row is unchanged, and its switch shows it again.
            for (CellWidgetColumn* column : weak->widgetColumns_)
                if (QString::fromStdString(weak->columns[size_t(column->column())]->name) == kDisable)
                    column->reloadRow(index);
        });
    };
    std::shared_ptr<QXKXpcPS> proxy = ServiceProxy::current();
    if (!proxy) {
        // No service counts as a refusal without an error: nothing is reported, and the switch
        // goes back to the row's state.
        outcome(false, std::nullopt);
        return;
    }
    proxy->plist(path.toStdString(), on, outcome);
}

// Asks before deleting. The row is kept by value until the answer, so a refetch under the open
// sheet cannot turn the question to another item.
void QXKLCTableController::confirmDelete(const LaunchdRow& row) {
    const QVariant kind = row.value(kLaunchType);
    if (!isText(kind))
        return;
    auto* alert = new CloseableAlert();
    alert->setMessageText(QStringLiteral("您确定要删除此启动项吗？"));
    // The sheet names the item and its file.
    alert->setInformativeText(QStringLiteral("删除后无法恢复，请谨慎操作\n\n启动项：%1\n配置文件：%2")
                                  .arg(row.value(kName).toString(), row.value(kPlist).toString()));
    // The answer is tested against firstButtonReturn, so the confirming button must be added
    // first.
    alert->addButtonWithTitle(QStringLiteral("确定"));
    alert->addButtonWithTitle(QStringLiteral("取消"));
    alert->setAlertStyle(Alert::Style::warning);
    QPointer<QXKLCTableController> weak(this);
    const QString kindText = kind.toString();
    alert->beginSheetModal(view()->window(), [weak, kindText, row, alert](int response) {
        // Deleted from the event loop, since the alert is still running this callback. That
        // happens for both answers and also when the controller is gone.
        QTimer::singleShot(0, [alert] { delete alert; });
        if (response == Alert::firstButtonReturn && weak)
            weak->deleteRow(kindText, row);
    });
}

// Daemons and agents are deleted by the service, which answers later; a login item is deleted here
// and its result is known at once. Both paths note the change before they fetch again, so the new
// fetch counts as the later one.
void QXKLCTableController::deleteRow(const QString& kind, const LaunchdRow& row) {
    if (kind == QLatin1String("LaunchDaemons") || kind == QLatin1String("LaunchAgents")) {
        const QVariant plist = row.value(kPlist);
        if (!isText(plist))
            return;
        std::shared_ptr<QXKXpcPS> proxy = ServiceProxy::current();
        if (!proxy) {
            // Nothing was deleted without the service; the reload notes that it is missing.
            reload();
            return;
        }
        QPointer<QXKLCTableController> weak(this);
        // Whatever the answer, the list is fetched again (a failed deletion may have done part of its work);
        // a refusal is said, never shown as done.
        proxy->deletePlist(plist.toString().toStdString(), [weak, row](bool ok, QXKXpcPS::OptError error) {
            dispatch::mainQueue()->async([weak, row, ok, error] {
                if (!weak)
                    return;
                weak->changed();
                weak->reload();
                if (!ok)
                    weak->showFailure(row, QStringLiteral("删除"), error);
            });
        });
        return;
    }
    // A login item is its entry file.
    const QVariant file = row.value(kPlist);
    if (!isText(file))
        return;
    const bool ok = OCUtil::deleteAppFromLoginItem(file.toString().toStdString());
    changed();
    reload();
    if (!ok)
        showFailure(row, QStringLiteral("删除"));
}

// A login item can always be deleted. For a daemon or agent the mere presence of the "undeletable"
// key forbids it, whatever its value; other kinds cannot be deleted.
bool QXKLCTableController::deletable(const LaunchdRow& row) {
    const QVariant kind = row.value(kLaunchType);
    if (isText(kind) && kind.toString() == kLoginItems)
        return true;
    return isLaunchdKind(kind) && !row.contains(kUndeletable);
}

// Puts a refusal of the service into words for the user. An error that is no such refusal gives an
// empty text, and showFailure then names no reason.
QString QXKLCTableController::reasonText(const ns::Error& error) {
    const auto refusal = StartupRefusal::of(error);
    if (!refusal)
        return QString();
    const QString subject = QString::fromStdString(refusal->subject);
    switch (refusal->reason) {
    case StartupRefusal::failed:
        return QStringLiteral("文件操作失败（%1）").arg(QString::fromStdString(refusal->message));
    case StartupRefusal::notAnItem:
        return QStringLiteral("它不是启动项目录中的启动项");
    case StartupRefusal::missing:
        return QStringLiteral("它的文件已不存在");
    case StartupRefusal::packagesFolder:
        return QStringLiteral("它的文件属于系统的软件包");
    case StartupRefusal::ownedByPackage:
        return QStringLiteral("它的文件属于软件包“%1”").arg(subject);
    case StartupRefusal::packageDatabase:
        return QStringLiteral("无法完整读取软件包数据库，不能确定它的文件不属于系统的软件包");
    case StartupRefusal::vendorLinks:
        return QStringLiteral("它由系统软件包的链接启动");
    case StartupRefusal::badAlias:
        return QStringLiteral("systemctl 不允许别名“%1”").arg(subject);
    case StartupRefusal::badName:
        return QStringLiteral("“%1”不是有效的单元名称").arg(subject);
    case StartupRefusal::badInstance:
        return QStringLiteral("“%1”不是有效的实例名称").arg(subject);
    case StartupRefusal::specifiers:
        return QStringLiteral("它的 [Install] 段使用了说明符");
    case StartupRefusal::inTheWay:
        return QStringLiteral("“%1”已经存在").arg(subject);
    case StartupRefusal::templateInUse:
        return QStringLiteral("它的模板还启动“%1”").arg(subject);
    }
    return QString();
}

// Joins the item's name, the action and the reason: "foo" with "删除" and a missing file gives
// "foo删除失败：它的文件已不存在". The colon goes in only when there is a reason.
void QXKLCTableController::showFailure(const LaunchdRow& row, const QString& action,
                                       const QXKXpcPS::OptError& error) {
    const QString reason = error ? reasonText(*error) : QString();
    const QString text = row.value(kName).toString() + action + QStringLiteral("失败") +
                         (reason.isEmpty() ? QString() : QStringLiteral("：") + reason);
    // Asks for the window only when the view is loaded, so a report does not load it. Without a
    // window there is nothing to hang a sheet on, and the text is printed.
    QWidget* window = isViewLoaded() ? view()->window() : nullptr;
    if (!window) {
        printLine(text);
        return;
    }
    auto* alert = new CloseableAlert();
    alert->setMessageText(QStringLiteral("警告！"));
    alert->setInformativeText(text);
    alert->setAlertStyle(Alert::Style::warning);
    alert->addButtonWithTitle(QStringLiteral("确定"));
    alert->beginSheetModal(window, [alert](int) { QTimer::singleShot(0, [alert] { delete alert; }); });
}
