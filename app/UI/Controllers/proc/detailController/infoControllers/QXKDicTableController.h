#pragma once

#include "NSTableColumn.h"
#include "TableColumn.h"
#include "TextCellDelegate.h"
#include "ViewController.h"
#include "dispatch/Queue.h"

#include <QAbstractTableModel>
#include <QFont>
#include <QPointer>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAbstractScrollArea;
class QXKDicTableController;
class QXTableView;

// One row of a detail table: column identifier (and any other key) to value. Rows are built once, off the
// main thread, and never change afterwards, so lists of them are shared and copied cheaply.
using DicRow = std::map<std::string, std::any>;
using DicRowPtr = std::shared_ptr<const DicRow>;
using DicRows = std::vector<DicRowPtr>;

// The cell of one column of a detail table: the row's text with the hits of the table's search word, and the
// column's own font when it has one.
class DicTableCell : public TextCellDelegate {
    Q_OBJECT
  public:
    explicit DicTableCell(QObject* parent = nullptr);
    std::optional<QFont> font;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The rows of a detail table as the table view sees them.
class DicTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit DicTableModel(QXKDicTableController* controller);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    void reload();

  private:
    QPointer<QXKDicTableController> controller_;
};

// The base of the detail pages that show a table of rows (threads, open files, memory regions): the table and
// its scroll view, the rows, the columns made from TableColumn records, cells that mark the search word, and
// the sort by a click on a sortable column's header.
//
// Sorting is stable and well defined for every mix of values: texts first (by Unicode scalar values after
// canonical composition, so "B" before "a" and "10" before "9"), then whole numbers that fit 64 signed bits,
// then other values (other numbers by value, a NaN after them, anything else last), then absent values. A
// descending sort is the exact reverse of the ascending one.
class QXKDicTableController : public ViewController {
    Q_OBJECT
  public:
    // The kinds of row values as cells and sorting tell them apart.
    enum class ValueKind { text = 0, integer = 1, other = 2, absent = 3 };

    explicit QXKDicTableController(QObject* parent = nullptr);
    ~QXKDicTableController() override;

    // The table scrolls its own rows: it is the scroll view too. Both exist from construction.
    QPointer<QAbstractScrollArea> scrollView;
    QPointer<QXTableView> tableView;
    // The rows shown (row i of the list is row i of the table); nothing before the first rows.
    std::optional<DicRows> tableDatas;
    // The columns; the subclass fills the list before it builds the table.
    std::vector<TableColumnPtr> columns;
    // The word every cell marks; it shows at the next reload.
    QString searchWord;

    void loadView() override;

    int numberOfRowsInTableView() const;
    // The cell of a column: the one made for its identifier, else a new one (made by makeCell).
    QAbstractItemDelegate* viewForTableColumn(const std::string& identifier);
    // A header click changed the sort: sorts tableDatas by the first descriptor (through sortKey) and
    // reloads.
    void tableViewSortDescriptorsDidChange();

    // The table's set-up: the model, scrollers as needed, alternating rows, no column autoresizing, header
    // clicks that sort. Subclasses call it from viewDidLoad, then add the columns and place the scroll view.
    void setupTable();
    // One table column of a TableColumn: its title, width and least width (the title's width plus 20), and an
    // ascending sort by its identifier when it is sortable. Not added to the table.
    std::shared_ptr<NSTableColumn> makeTableColumn(const TableColumn& column) const;
    // Adds a column made by makeTableColumn to the table, after the others.
    void addTableColumn(std::shared_ptr<NSTableColumn> column);
    // Only the last column follows the table's width (otherwise no column does).
    void setLastColumnAutoresizing(bool lastOnly);
    // Places the scroll view in the page: 20 points in from the left and right edges, its top below `topBar`
    // (or `top` points below the page's top without one) and its bottom on the page's bottom, with the
    // one-point line in the colour "tableHeaderLine" across its top; no alternating rows, clear backgrounds.
    void placeScrollView(QWidget* topBar, int top = 0);

    // The text of a row's value under a column: a text as it is, a number in its decimal form, nothing else.
    static QString cellText(const DicRow& row, const std::string& column);
    static ValueKind kindOf(const std::any* value);
    // The order of two values (either may be absent): negative, zero or positive, a strict weak ordering.
    static int compareValues(const std::any* a, const std::any* b);
    // Sorts rows by their values under `key`: stable when ascending, the exact reverse when descending.
    static void sortRows(DicRows& rows, const std::string& key, bool ascending);

    // The table's current sort, first descriptor first (what header clicks made).
    const std::vector<NSSortDescriptor>& sortDescriptors() const { return sortDescriptors_; }
    void setSortDescriptors(std::vector<NSSortDescriptor> descriptors);
    // A click on a column's header: a sortable column becomes the first key (a second click turns its
    // direction); other columns change nothing.
    void headerClicked(int column);

    // The row key whose values a column's sort compares; the identifier itself unless a page says otherwise.
    virtual std::string sortKey(const std::string& identifier) const { return identifier; }

    // Shows the rows: replaces tableDatas and reloads; passes still running will not show.
    void setRows(std::optional<DicRows> rows);
    // Reloads every row and sets the search word on the cells.
    void reloadData();

    // Filters (when `keep` is given) and sorts a copy of rows by the current first sort descriptor (through
    // sortKey) off the main thread, one pass of the page after another, then hands the result to `show` on the main thread while the controller
    // lives and no later pass was started and no rows were set meanwhile (a sort changed by a header click in
    // the meantime is applied first). Returns at once.
    void filterAndSortAsync(DicRows rows, std::function<bool(const DicRow&)> keep,
                            std::function<void(DicRows)> show);
    // Loads of a page's rows: each one started makes every earlier one stale, so that a slow answer for what
    // was shown before never replaces what is shown now. takeLoad() answers whether a finished load is still
    // the latest (and counts it as finished then). Main thread.
    uint64_t startLoad() { return ++loadSeq_; }
    bool takeLoad(uint64_t load);
    uint64_t loadsStarted() const { return loadSeq_; }
    uint64_t loadsFinished() const { return loadsFinished_; }

    // Passes started and passes whose result was shown (tests wait on them).
    uint64_t passesStarted() const { return passSeq_; }
    uint64_t passesShown() const { return passesShown_; }

  protected:
    // Makes the cell of a column that has none yet; pages give some columns a font of their own.
    virtual DicTableCell* makeCell(const std::string& identifier);

  private:
    DicTableModel* model_ = nullptr;
    std::map<std::string, DicTableCell*> cells_;
    std::vector<std::shared_ptr<NSTableColumn>> tableColumns_;
    std::vector<NSSortDescriptor> sortDescriptors_;
    uint64_t passSeq_ = 0;
    uint64_t passesShown_ = 0;
    uint64_t loadSeq_ = 0;
    uint64_t loadsFinished_ = 0;
    // The page's filter-and-sort passes, one at a time: a burst of them never fills the shared pool.
    const dispatch::QueuePtr passes_ = dispatch::makeSerialQueue("QXKDicTableController.passes");
};
