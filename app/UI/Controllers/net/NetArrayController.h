#pragma once

#include "NSTableColumn.h"
#include "VNTNet.h"

#include <QAbstractTableModel>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// The network table's content: every row of the last list (`content`), and the rows shown
// (`arrangedObjects`): those that pass the filter predicate, in the order of the sort descriptor (the
// list's order while there is none). Each new content replaces the whole list; the selected rows that have
// an equal row in the new list stay selected, and with rows present the selection is never empty.
class NetArrayController : public QAbstractTableModel {
    Q_OBJECT
  public:
    struct Column {
        QString identifier;
        QString title;
        int width = 0;
        QString sortKey;
    };
    // The field's key (VNTNet::valueForKey) and the direction.
    using SortDescriptor = NSSortDescriptor;

    explicit NetArrayController(std::vector<Column> columns, QObject* parent = nullptr);

    const std::vector<Column>& columns() const { return columns_; }

    const std::vector<VNTNet>& content() const { return content_; }
    void setContent(std::vector<VNTNet> content);
    // The shown rows, in order: indexes into `content`.
    const std::vector<size_t>& arrangedIndexes() const { return arranged_; }

    std::function<bool(const VNTNet&)> filterPredicate;
    const std::optional<SortDescriptor>& sortDescriptor() const { return sort_; }
    void setSortDescriptor(std::optional<SortDescriptor> descriptor);
    // Filters and sorts the content again, keeping the selection.
    void rearrangeObjects();

    // Rows of `arrangedObjects`, ascending.
    const std::vector<int>& selectionIndexes() const { return selection_; }
    void setSelectionIndexes(std::vector<int> rows);

    // The row of an index, or nullptr outside the arranged rows.
    const VNTNet* objectAt(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    // DisplayRole: the cell's text; the name column shows the name and the icon (DecorationRole) of the
    // program at the row's path.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  signals:
    // The selection changed because the content or the order changed.
    void selectionIndexesChanged();

  private:
    // Filters and sorts `newContent` (when given, it becomes the content) or the content.
    void arrange(std::vector<VNTNet>* newContent);

    std::vector<Column> columns_;
    std::vector<VNTNet> content_;
    std::vector<size_t> arranged_;
    std::optional<SortDescriptor> sort_;
    std::vector<int> selection_;
};
