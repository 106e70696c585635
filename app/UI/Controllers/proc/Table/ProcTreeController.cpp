/*
 * Presents the arranged process rows to Qt as a tree model without copying them. Each index
 * carries the raw row pointer, and navigation reads the row number and parent pointer stored in
 * the row, so these must agree with the vectors held here. New rows arrive through a model reset,
 * which makes indexes obtained earlier invalid. Cell and header texts come from the cell classes
 * and the shared column list.
 */
#include "ProcTreeController.h"

#include "LocalProcManager.h"
#include "ProcCell.h"
#include "ProcIconCell.h"

#include "dispatch/Queue.h"

ProcTreeController::ProcTreeController(QObject* parent) : QAbstractItemModel(parent) {}

void ProcTreeController::setContent(std::vector<ProcNode::Ptr> roots) {
    beginResetModel();
    roots_.swap(roots);
    endResetModel();
    // The earlier rows go only now that the views have let go of them, and off the main thread: thousands of
    // rows take a while to free. Rows still held elsewhere (the announced selection) stay.
    if (!roots.empty())
        dispatch::globalQueue()->async([earlier = std::move(roots)]() mutable { earlier.clear(); });
}

// The model is checked before the cast because another model's internal pointer need not be a
// ProcNode.
ProcNode* ProcTreeController::nodeOf(const QModelIndex& index) {
    if (!index.isValid() || !qobject_cast<const ProcTreeController*>(index.model()))
        return nullptr;
    return static_cast<ProcNode*>(index.internalPointer());
}

// Built from the number stored in the row, without a search, so a row that has left the content
// would give a wrong index.
QModelIndex ProcTreeController::indexOf(const ProcNode* node, int column) const {
    if (!node || column < 0 || column >= columnCount())
        return QModelIndex();
    return createIndex(node->row, column, const_cast<ProcNode*>(node));
}

void ProcTreeController::rowChanged(const ProcNode* node) {
    if (node)
        emit dataChanged(indexOf(node, 0), indexOf(node, columnCount() - 1));
}

// Reaches the level through the parent and the slot through `row`, then compares addresses, so a
// slot now held by another row gives nullptr. The parent is dereferenced and must still be alive.
ProcNode::Ptr ProcTreeController::sharedNode(const ProcNode* node) const {
    if (!node)
        return nullptr;
    const auto& level = node->parentNode ? node->parentNode->children : roots_;
    if (node->row < 0 || size_t(node->row) >= level.size() || level[node->row].get() != node)
        return nullptr;
    return level[node->row];
}

int ProcTreeController::columnOf(const std::string& name) {
    const auto& columns = LocalProcManager::columns();
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i]->name == name)
            return static_cast<int>(i);
    return -1;
}

const TableColumnPtr& ProcTreeController::columnAt(int column) {
    // at() throws std::out_of_range outside the list; a negative column turns into a huge size_t
    // and throws too.
    return LocalProcManager::columns().at(static_cast<size_t>(column));
}

QModelIndex ProcTreeController::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= columnCount())
        return QModelIndex();
    // Children hang from column 0 only, as Qt expects; rowCount() and parent() keep the same rule.
    if (parent.isValid() && parent.column() != 0)
        return QModelIndex();
    const ProcNode* p = nodeOf(parent);
    // An invalid parent stands for the invisible root, whose children are the root rows.
    const auto& level = p ? p->children : roots_;
    if (size_t(row) >= level.size())
        return QModelIndex();
    return createIndex(row, column, level[row].get());
}

QModelIndex ProcTreeController::parent(const QModelIndex& child) const {
    const ProcNode* node = nodeOf(child);
    if (!node || !node->parentNode)
        return QModelIndex();
    return createIndex(node->parentNode->row, 0, node->parentNode);
}

int ProcTreeController::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid())
        return static_cast<int>(roots_.size());
    if (parent.column() != 0)
        return 0;
    const ProcNode* node = nodeOf(parent);
    return node ? static_cast<int>(node->count()) : 0;
}

int ProcTreeController::columnCount(const QModelIndex&) const {
    return static_cast<int>(LocalProcManager::columns().size());
}

bool ProcTreeController::hasChildren(const QModelIndex& parent) const {
    return rowCount(parent) > 0;
}

QVariant ProcTreeController::data(const QModelIndex& index, int role) const {
    const ProcNode* node = nodeOf(index);
    if (!node)
        return QVariant();
    const QString identifier = QString::fromStdString(columnAt(index.column())->name);
    if (role == Qt::DisplayRole) {
        if (identifier == QLatin1String("name"))
            return ProcIconCell::refresh(*node, identifier).displayName;
        return ProcCell::refresh(*node, identifier).text;
    }
    return QVariant();
}

QVariant ProcTreeController::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount())
        return QVariant();
    return QString::fromStdString(columnAt(section)->title);
}
