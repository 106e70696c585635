#pragma once

#include <QAbstractItemModel>
#include <QItemSelectionModel>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

// The content of an outline that shows a tree of nodes, each holding its children (`children`, a vector of
// shared pointers) and a leaf flag (`leaf`). The top-level nodes are `contents`; every level is arranged by
// the sort comparator when there is one, else kept in the nodes' own order.
//
// Changes reach the outline as row changes: setContents() replaces everything (a reset); setChildren() of a
// node that is shown inserts appended children, removes taken-out ones, and replaces the node's rows for any
// other change, so that the outline keeps its selection, expansion and scroll position elsewhere. A node
// that is not shown (a subtree not yet attached, or one taken out) is changed directly. The model keeps the
// nodes that it shows alive.
//
// The selection is the outline's: the tree controller reads it from the selection model it is given.
template <class Node> class NSTreeController : public QAbstractItemModel {
  public:
    using Ptr = std::shared_ptr<Node>;
    struct Column {
        QString identifier;
        QString title;
    };

    explicit NSTreeController(std::vector<Column> columns = {Column{}}, QObject* parent = nullptr)
        : QAbstractItemModel(parent), columns_(std::move(columns)) {
        if (columns_.empty())
            columns_.push_back(Column{});
    }

    // What a cell of a node shows for a role; the empty value when not set.
    std::function<QVariant(const Node& node, int column, int role)> dataForNode;
    // The order of the nodes of one level (a strict weak order); none keeps the nodes' own order.
    std::function<bool(const Node& a, const Node& b)> sortDescriptor;

    const std::vector<Column>& columns() const { return columns_; }
    const std::vector<Ptr>& contents() const { return contents_; }

    void setContents(std::vector<Ptr> contents) {
        beginResetModel();
        places_.clear();
        arranged_.clear();
        contents_ = std::move(contents);
        attach(nullptr, contents_);
        endResetModel();
    }

    void setChildren(Node* node, std::vector<Ptr> children) {
        if (!node)
            return;
        if (!isShown(node)) {
            node->children = std::move(children);
            return;
        }
        const QModelIndex parentIndex = indexOf(node);
        std::vector<Ptr> old = node->children;
        const size_t n = old.size();
        if (!sortDescriptor && children.size() >= n && std::equal(old.begin(), old.end(), children.begin())) {
            // Appended children.
            if (children.size() == n)
                return;
            beginInsertRows(parentIndex, int(n), int(children.size()) - 1);
            node->children = std::move(children);
            std::vector<Ptr> added(node->children.begin() + long(n), node->children.end());
            attachMore(node, added);
            endInsertRows();
            return;
        }
        if (!sortDescriptor && isSubsequence(children, old)) {
            // Taken-out children, removed from the last to the first run.
            std::vector<bool> kept(n, false);
            for (size_t i = 0, j = 0; i < n; ++i)
                if (j < children.size() && old[i] == children[j]) {
                    kept[i] = true;
                    ++j;
                }
            for (int end = int(n) - 1; end >= 0;) {
                if (kept[size_t(end)]) {
                    --end;
                    continue;
                }
                int start = end;
                while (start > 0 && !kept[size_t(start - 1)])
                    --start;
                beginRemoveRows(parentIndex, start, end);
                removeArranged(node, start, end);
                endRemoveRows();
                end = start - 1;
            }
            node->children = std::move(children);
            return;
        }
        // Any other change: the node's rows are replaced.
        if (n > 0) {
            beginRemoveRows(parentIndex, 0, int(n) - 1);
            removeArranged(node, 0, int(n) - 1);
            endRemoveRows();
        }
        node->children.clear();
        if (!children.empty()) {
            beginInsertRows(parentIndex, 0, int(children.size()) - 1);
            node->children = std::move(children);
            attach(node, node->children);
            endInsertRows();
        } else {
            arranged_[node];
        }
    }

    void setLeaf(Node* node, bool leaf) {
        if (node)
            node->leaf = leaf;
    }

    // Whether the node is one of the rows (shown or inside a collapsed row).
    bool isShown(const Node* node) const { return node && arranged_.count(node) > 0; }

    // The node of an index of this model (nullptr for an invalid index).
    static Node* nodeOf(const QModelIndex& index) {
        return index.isValid() ? static_cast<Node*>(index.internalPointer()) : nullptr;
    }
    // The index of a shown node in a column; invalid for another node.
    QModelIndex indexOf(const Node* node, int column = 0) const {
        auto it = places_.find(node);
        if (it == places_.end())
            return QModelIndex();
        return createIndex(it->second.row, column, const_cast<Node*>(node));
    }
    // The shown children of a node (the top-level nodes for nullptr), in arranged order.
    const std::vector<Ptr>& arrangedChildren(const Node* node) const {
        static const std::vector<Ptr> none;
        auto it = arranged_.find(node);
        return it == arranged_.end() ? none : it->second;
    }
    // The shared pointer of a shown node.
    Ptr sharedNode(const Node* node) const {
        auto it = places_.find(node);
        if (it == places_.end())
            return nullptr;
        return arrangedChildren(it->second.parent)[size_t(it->second.row)];
    }

    // The outline's selection, which selectedObjects() reads.
    void setSelectionModel(QItemSelectionModel* model) { selectionModel_ = model; }
    QItemSelectionModel* selectionModel() const { return selectionModel_; }
    // The selected nodes, in the outline's order.
    std::vector<Ptr> selectedObjects() const {
        std::vector<Ptr> out;
        if (!selectionModel_ || selectionModel_->model() != this)
            return out;
        QModelIndexList rows = selectionModel_->selectedRows(0);
        std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) {
            return pathOf(a) < pathOf(b);
        });
        for (const QModelIndex& i : rows)
            if (Ptr p = sharedNode(nodeOf(i)))
                out.push_back(std::move(p));
        return out;
    }
    std::vector<Ptr> selectedNodes() const { return selectedObjects(); }
    // Selects the node at an index path (row numbers from the top level down); false when there is none.
    bool setSelectionIndexPath(const std::vector<int>& path) {
        QModelIndex index;
        for (int row : path) {
            index = this->index(row, 0, index);
            if (!index.isValid())
                return false;
        }
        if (!selectionModel_ || !index.isValid())
            return false;
        selectionModel_->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        return true;
    }

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override {
        if (column < 0 || column >= columnCount(parent) || row < 0)
            return QModelIndex();
        const auto& kids = arrangedChildren(nodeOf(parent));
        if (row >= int(kids.size()))
            return QModelIndex();
        return createIndex(row, column, kids[size_t(row)].get());
    }
    QModelIndex parent(const QModelIndex& child) const override {
        auto it = places_.find(nodeOf(child));
        if (it == places_.end() || !it->second.parent)
            return QModelIndex();
        return indexOf(it->second.parent);
    }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        if (parent.isValid() && parent.column() != 0)
            return 0;
        return int(arrangedChildren(nodeOf(parent)).size());
    }
    int columnCount(const QModelIndex& = QModelIndex()) const override { return int(columns_.size()); }
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override { return rowCount(parent) > 0; }
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override {
        const Node* node = nodeOf(index);
        if (!node || !dataForNode)
            return QVariant();
        return dataForNode(*node, index.column(), role);
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override {
        if (orientation != Qt::Horizontal || section < 0 || section >= int(columns_.size()))
            return QVariant();
        if (role == Qt::DisplayRole)
            return columns_[size_t(section)].title;
        return QVariant();
    }

  private:
    struct Place {
        const Node* parent = nullptr;
        int row = 0;
    };

    static std::vector<int> pathOf(QModelIndex index) {
        std::vector<int> path;
        for (; index.isValid(); index = index.parent())
            path.insert(path.begin(), index.row());
        return path;
    }

    static bool isSubsequence(const std::vector<Ptr>& part, const std::vector<Ptr>& whole) {
        size_t j = 0;
        for (size_t i = 0; i < whole.size() && j < part.size(); ++i)
            if (whole[i] == part[j])
                ++j;
        return j == part.size();
    }

    // Enters `kids` (in arranged order) as the rows of `parent`, with their subtrees.
    void attach(const Node* parent, const std::vector<Ptr>& kids) {
        std::vector<Ptr>& rows = arranged_[parent];
        rows.clear();
        for (const Ptr& k : kids)
            if (k && !places_.count(k.get()))
                rows.push_back(k);
        if (sortDescriptor)
            std::stable_sort(rows.begin(), rows.end(),
                             [this](const Ptr& a, const Ptr& b) { return sortDescriptor(*a, *b); });
        for (size_t i = 0; i < rows.size(); ++i)
            places_[rows[i].get()] = Place{parent, int(i)};
        for (size_t i = 0; i < rows.size(); ++i) {
            Ptr k = rows[i];
            attach(k.get(), k->children);
        }
    }
    // Appends children to a shown node whose order is its own.
    void attachMore(const Node* parent, const std::vector<Ptr>& added) {
        std::vector<Ptr>& rows = arranged_[parent];
        for (const Ptr& k : added) {
            if (!k || places_.count(k.get()))
                continue;
            places_[k.get()] = Place{parent, int(rows.size())};
            rows.push_back(k);
            attach(k.get(), k->children);
        }
    }
    void detach(const Node* node) {
        auto it = arranged_.find(node);
        if (it != arranged_.end()) {
            std::vector<Ptr> kids = std::move(it->second);
            arranged_.erase(it);
            for (const Ptr& k : kids) {
                places_.erase(k.get());
                detach(k.get());
            }
        }
    }
    // Takes the rows first..last of a shown node out.
    void removeArranged(const Node* parent, int first, int last) {
        std::vector<Ptr>& rows = arranged_[parent];
        std::vector<Ptr> gone(rows.begin() + first, rows.begin() + last + 1);
        rows.erase(rows.begin() + first, rows.begin() + last + 1);
        for (size_t i = size_t(first); i < rows.size(); ++i)
            places_[rows[i].get()].row = int(i);
        for (const Ptr& g : gone) {
            places_.erase(g.get());
            detach(g.get());
        }
    }

    std::vector<Column> columns_;
    std::vector<Ptr> contents_;
    std::unordered_map<const Node*, Place> places_;
    std::unordered_map<const Node*, std::vector<Ptr>> arranged_;
    QPointer<QItemSelectionModel> selectionModel_;
};
