#pragma once

#include "NSTableColumn.h"
#include "QXTableView.h"

#include "foundation/Value.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// The content of a table of dictionary rows: every row (`content`) and the rows shown (`arrangedObjects`),
// in the order of the sort descriptor (the content's order while there is none). The selection is a set of
// arranged rows that is never empty while there are rows: new content whose old selection is gone selects
// the first arranged row. Every change of the selected objects (the user's, or a new content) is signalled;
// a new order keeps them.
class DictArrayController : public QAbstractTableModel {
    Q_OBJECT
  public:
    struct Column {
        QString identifier; // also the row key of the column's value
        QString title;
        int width = 0;
        QString sortKey;
    };

    explicit DictArrayController(std::vector<Column> columns, QObject* parent = nullptr);

    const std::vector<Column>& columns() const { return columns_; }
    const ns::Value::Array& content() const { return content_; }
    void setContent(ns::Value::Array content);
    // The shown rows, in order: indexes into `content`.
    const std::vector<size_t>& arrangedIndexes() const { return arranged_; }

    const std::optional<NSSortDescriptor>& sortDescriptor() const { return sort_; }
    void setSortDescriptor(std::optional<NSSortDescriptor> descriptor);

    // Rows of the arranged objects, ascending.
    const std::vector<int>& selectionIndexes() const { return selection_; }
    void setSelectionIndexes(std::vector<int> rows);
    // The selected rows' dictionaries, in arranged order.
    ns::Value::Array selectedObjects() const;

    // The row dictionary of an arranged row, or nullptr outside them.
    const ns::Value* objectAt(int row) const;

    // Shows the arranged rows on the table and binds the two: the table's columns are the descriptions
    // (header cell, title, width, least width of the title's plus 20, an ascending sort prototype on the
    // sort key) and keep their widths; a header click sorts; the selections follow each other.
    void bind(QXTableView* table);
    QXTableView* table() const { return table_; }

    // The text of a cell (its column's identifier is the key); set by the table's owner.
    std::function<QString(const ns::Value& row, const QString& identifier)> textForCell;

    // A row value as the sort descriptors compare it.
    static QVariant sortValue(const ns::Value& value);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  signals:
    // The selected rows changed (selectionIndexes and selectedObjects hold the new ones).
    void selectionChanged();

  private:
    void arrange();
    void changeSelection(std::vector<int> rows);
    void syncTableSelection();

    std::vector<Column> columns_;
    ns::Value::Array content_;
    std::vector<size_t> arranged_;
    std::optional<NSSortDescriptor> sort_;
    std::vector<int> selection_;
    std::vector<size_t> selectedContent_; // the content indexes of the selected rows
    bool contentReplaced_ = false;
    QPointer<QXTableView> table_;
    bool syncing_ = false;
};
