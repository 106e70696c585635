#pragma once

#include "CacheIndexDic.h"
#include "Filter.h"
#include "FilterTableView.h"
#include "NSTableColumn.h"
#include "TableColumn.h"
#include "ViewController.h"

#include <QAbstractTableModel>
#include <QMenu>
#include <QPointer>

#include <memory>
#include <vector>

class QXKATableController;

// The activity table's model: one row per record of the controller's source, as far as the table was told.
class ActionsTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit ActionsTableModel(QXKATableController* controller);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The table is told about the rows: all again, or only a changed count.
    void reloadData();
    void noteNumberOfRowsChanged();
    // Leaves the controller (it is going): the model becomes empty.
    void detach();

  private:
    // The controller may go before the table that shows this model: then the model is empty.
    QPointer<QXKATableController> controller_;
};

// The record table of the activity tab: the records of its filter over the record store in six columns, row
// dictionaries built for the rows shown and the last 100 kept, the target text as every cell's tool tip, the
// detail window on a double click, one export line per record, and the placeholder shown while nothing is
// recorded.
class QXKATableController : public ViewController {
    Q_OBJECT
  public:
    explicit QXKATableController(QObject* parent = nullptr);
    ~QXKATableController() override;

    // The filter over the shared record store, made with the controller.
    const std::shared_ptr<Filter> tableData;
    CacheIndexDic cache;
    bool autoScroll = false;
    int64_t dataCount = 0;
    std::vector<TableColumnPtr> columns;
    QPointer<QAbstractScrollArea> scrollView;
    QPointer<FilterTableView> tableView;
    QPointer<QWidget> didNotStart;
    QPointer<ActionsTableModel> model; // belongs to the table view
    QPointer<QMenu> menu;

    // The six columns: time, pid, process name, action, path, arguments.
    static std::vector<TableColumnPtr> defaultColumns();

    void loadView() override;
    void viewDidLoad() override;
    void setupTable();
    std::shared_ptr<NSTableColumn> makeTableColumn(const TableColumn& column) const;

    // The number of rows: the source's count, kept in `dataCount`.
    int64_t numberOfRowsInTableView();
    // The text of a cell; the empty text for a key the row lacks.
    QString cellText(int column, int64_t row);
    // The process icon and name of a row (empty without a process path).
    QIcon cellIcon(int64_t row);
    // The tool tip of any cell of a row: its target text; empty for a row out of range.
    QString toolTip(int64_t row);
    // Opens the detail window of the row (nothing for a negative row); returns the window.
    QWidget* doubleActionWithTableView(int64_t clickedRow);

    // The dictionary of a row, from the cache or built and cached (empty for a row without a record). The
    // reference holds until the cache changes (the next row built or the next reload).
    const RowDictionary& rowDictionary(int64_t row);
    // The dictionary of a record; touches nothing of the controller (any thread). Without `withObject` it
    // leaves out the copy of the record itself (an export line needs only the texts).
    static RowDictionary rowDictionary(const qxk_uvetra_moninfo& record, bool withObject = true);
    // One export line of a dictionary, without its line end: a field per column, joined by a comma and a tab
    // (any thread). The page's export writes the same lines straight from the records (ExportLines).
    static std::string exportLine(const RowDictionary& dictionary,
                                  const std::vector<TableColumnPtr>& columns);

    // Empties the cache, reloads all rows and selects the row index that was selected before.
    void reloadKeepingSelection();
    // Brings in the rows that arrived (or reloads, see the page's refresh); scrolls to the end with
    // autoScroll.
    void appendRows(bool reload);

  private:
    void placeViews();
};
