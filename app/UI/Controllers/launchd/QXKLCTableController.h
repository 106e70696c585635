#pragma once

#include "NSTableColumn.h"
#include "QXKXpcPS.h"
#include "String.h"
#include "TableColumn.h"
#include "ViewController.h"

#include "dispatch/Queue.h"

#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CellWidgetColumn;
class IconCellDelegate;
class LaunchdTableModel;
class LaunchdTextCell;
class LayoutView;
class QXKSwitchCell;
#include "QXTableView.h"
#include "QXTrackingScrollView.h"

// One startup item: text keys to values ("启动项", "路径", "配置文件", "launchType", "disable", and what
// else the item carried). A login item's "配置文件" is its XDG autostart entry file.
using LaunchdRow = QVariantMap;

// The startup-items table: the launch daemons and agents that the service lists and the user's login
// items; fetched whole when the table loads and after each deletion, filtered by kind and search word and
// sorted off the main thread; an on/off switch for the items of the local and user domains (and one that
// only shows whether a login item starts), and a delete button (on the hovered or selected row) for those
// and the login items.
class QXKLCTableController : public ViewController {
    Q_OBJECT
  public:
    // A sort by a row key ("name" stands for "启动项").
    using SortDescriptor = NSSortDescriptor;
    // Which marked row updateMarkedRow sets.
    enum class Marked { lastPointRow, lastSelectRow };

    static constexpr const char* kAll = "全部";

    explicit QXKLCTableController(QObject* parent = nullptr);
    ~QXKLCTableController() override;

    QPointer<QXTrackingScrollView> scrollView;
    QPointer<QXTableView> tableView;
    LaunchdTableModel* model = nullptr;
    LayoutView* headerLine = nullptr;
    int lastPointRow = -1;
    int lastSelectRow = -1;
    std::vector<TableColumnPtr> columns;
    std::vector<LaunchdRow> originDatas;
    std::vector<LaunchdRow> tableDatas;
    QString type = QString::fromUtf8(kAll);
    QString searchWord;

    // Where the filter passes run: the global queue (a test may run them by hand).
    std::function<void(dispatch::Work)> filterQueue;

    void viewDidLoad() override;
    void viewWillAppear() override;

    // Fetches daemons, agents and login items, in this order, and hands them to `then`.
    void reload(std::function<void(std::vector<LaunchdRow>)> then);
    // reload() with setRows() as its continuation. Rows read before a change the page made to the items (a
    // switch or a deletion that the service carried out) or older than the rows shown are not shown: the
    // fetch that follows the change brings them, or, when none is on its way, one more is made.
    void reload();
    // The rows of one daemons or agents reply; nothing (after printing why) when it brings none.
    static std::optional<std::vector<LaunchdRow>> rowsOfReply(const QXKXpcPS::OptData& data,
                                                              const QXKXpcPS::OptError& error);
    // The login items as rows; nothing when there are none.
    static std::optional<std::vector<LaunchdRow>> loginItems();
    void setRows(std::vector<LaunchdRow> rows);
    void filterAndSort();

    // The rows that pass the kind and the search word, sorted by the first and then the second
    // descriptor (each a stable sort).
    static std::vector<LaunchdRow> filterAndSortRows(std::vector<LaunchdRow> rows, const QString& type,
                                                     const QString& word, String::SearchType mode,
                                                     const std::optional<SortDescriptor>& first,
                                                     const std::optional<SortDescriptor>& second);
    // -1, 0 or 1: the table columns' order of values (numbers by value, texts by code point after canonical
    // composition, numbers before texts before other values), with missing (invalid) values after all others.
    // A strict weak ordering.
    static int compare(const QVariant& a, const QVariant& b);
    // Whether row x goes before row y under a descriptor; missing values go last in either direction.
    static bool inOrder(const LaunchdRow& x, const LaunchdRow& y, const SortDescriptor& descriptor);
    // The row key of a column identifier or sort key.
    static QString rowKey(const QString& key);

    // The row index of an item by its property list's path; -1 when no shown row has it.
    int rowOfPlist(const QString& path) const;
    // The table's selected row, -1 for none.
    int selectedRow() const;
    void updateMarkedRow(int row, Marked which);
    void setEnabled(QXKSwitchCell* cell, const LaunchdRow& row);
    void confirmDelete(const LaunchdRow& row);
    void deleteRow(const QString& kind, const LaunchdRow& row);
    // Says on a sheet that the item of a row was not deleted (`action` "删除") or switched ("启用", "停用"),
    // with the service's reason when it gave one.
    void showFailure(const LaunchdRow& row, const QString& action,
                     const QXKXpcPS::OptError& error = std::nullopt);
    // The reason of a refusal in the app's words; empty for an error that carries none.
    static QString reasonText(const ns::Error& error);
    // Whether the delete action is offered for a row (the service would not refuse it).
    static bool deletable(const LaunchdRow& row);

    // The cell widget of a row in a widget column ("disable", "delete"); nullptr when it is not in view.
    QWidget* cellWidget(const QString& identifier, int row) const;
    // A header click: the shown rows re-sorted by the table's descriptor.
    void sortDescriptorsDidChange();
    // The table's sort descriptor (the header's indicator); none before a click.
    std::optional<SortDescriptor> tableSortDescriptor() const;
    // The sort prototype of a column, none for a column that does not sort.
    std::optional<SortDescriptor> sortPrototype(int column) const;

  private:
    void setupTable();
    void setupColumns();
    void reloadRowCells(int row);
    // Shows new rows, keeping the selected item selected.
    void replaceTableDatas(std::vector<LaunchdRow> rows);
    // What names an item across fetches: its property list's path, else its kind and program path.
    static QString identityOf(const LaunchdRow& row);
    void bindSwitch(QXKSwitchCell* cell, int row);
    void bindDelete(QWidget* cell, int row);
    // The rows of the fetch counted `begun` when it was asked for, on the main queue.
    void takeFetched(uint64_t begun, std::vector<LaunchdRow> rows);
    // A change to the items is done: fetches begun before it may bring the items as they were.
    void changed();

    IconCellDelegate* nameCell_ = nullptr;
    std::vector<CellWidgetColumn*> widgetColumns_;
    std::optional<std::pair<int, Qt::SortOrder>> sortIndicator_;
    uint64_t filterGeneration_ = 0;
    // The last fetch found no connection.
    bool fetchMissed_ = false;
    // One count for the begin of fetches and the end of changes: the last fetch asked for, the fetch whose
    // rows are shown, the last change.
    uint64_t tick_ = 0;
    uint64_t lastFetch_ = 0;
    uint64_t shownFetch_ = 0;
    uint64_t lastChange_ = 0;
};
