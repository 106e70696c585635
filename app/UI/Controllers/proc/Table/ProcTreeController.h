#pragma once

#include "ProcNode.h"
#include "TableColumn.h"

#include <QAbstractItemModel>

#include <string>
#include <vector>

// The arranged rows of the process outline: the root rows of the last rebuild and their children, as the
// outline's model, with one model column per column of the process table (LocalProcManager::columns(), in
// that order; the outline shows or hides them). The rows come arranged (sorted, numbered, linked to their
// parents) from the rebuild; setting new content resets the model.
class ProcTreeController : public QAbstractItemModel {
    Q_OBJECT
  public:
    explicit ProcTreeController(QObject* parent = nullptr);

    const std::vector<ProcNode::Ptr>& arrangedObjects() const { return roots_; }
    void setContent(std::vector<ProcNode::Ptr> roots);

    // The row of an index of this model (nullptr for another model's index or an invalid one).
    static ProcNode* nodeOf(const QModelIndex& index);
    // The index of a row that belongs to the content, in a column.
    QModelIndex indexOf(const ProcNode* node, int column = 0) const;
    // A shown row changed its values: its cells are drawn again.
    void rowChanged(const ProcNode* node);
    // The shared pointer of a row that belongs to the content.
    ProcNode::Ptr sharedNode(const ProcNode* node) const;

    // The model column of a column identifier, -1 for none.
    static int columnOf(const std::string& name);
    static const TableColumnPtr& columnAt(int column);

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    // The display text of a cell is what its cell shows (ProcCell, ProcIconCell).
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  private:
    std::vector<ProcNode::Ptr> roots_;
};
