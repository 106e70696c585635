/*
 * Keeps a list of rows and a filtered, sorted view of it as indexes, so that filtering and sorting
 * never move the content. setContent(), setSortDescriptor() and rearrangeObjects() all end in
 * arrange(), which rebuilds the view and the selection inside one model reset and then signals the
 * selection. data() and the selection use arranged row numbers, which objectAt() maps to the
 * content. Setting filterPredicate alone changes nothing until rearrangeObjects() or another of
 * these calls runs.
 */
#include "NetArrayController.h"

#include "AppCache.h"

#include <algorithm>

NetArrayController::NetArrayController(std::vector<Column> columns, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)) {}

void NetArrayController::setContent(std::vector<VNTNet> content) {
    arrange(&content);
}

void NetArrayController::setSortDescriptor(std::optional<SortDescriptor> descriptor) {
    sort_ = std::move(descriptor);
    rearrangeObjects();
}

void NetArrayController::rearrangeObjects() {
    arrange(nullptr);
}

void NetArrayController::arrange(std::vector<VNTNet>* newContent) {
    std::vector<VNTNet> kept;
    // Copies, because the selected rows are found by equality afterwards and the old content may
    // be gone by then.
    for (int row : selection_)
        if (const VNTNet* object = objectAt(row))
            kept.push_back(*object);
    const std::vector<VNTNet>& content = newContent ? *newContent : content_;

    std::vector<size_t> arranged;
    arranged.reserve(content.size());
    for (size_t i = 0; i < content.size(); ++i)
        if (!filterPredicate || filterPredicate(content[i]))
            arranged.push_back(i);
    if (sort_) {
        // Indexed by content position, so that each key is read once rather than at every
        // comparison; the places of filtered-out rows stay empty.
        std::vector<QVariant> values(content.size());
        for (size_t i : arranged)
            values[i] = content[i].valueForKey(sort_->key);
        // Stable, so rows with equal keys keep the list's order.
        std::stable_sort(arranged.begin(), arranged.end(),
                         [&values, this](size_t x, size_t y) { return sort_->inOrder(values[x], values[y]); });
    }

    beginResetModel();
    // Moving the vector keeps the rows' positions, so the indexes computed above still fit.
    if (newContent)
        content_ = std::move(*newContent);
    arranged_ = std::move(arranged);
    selection_.clear();
    for (int row = 0; row < int(arranged_.size()); ++row)
        if (std::find(kept.begin(), kept.end(), content_[arranged_[size_t(row)]]) != kept.end())
            selection_.push_back(row);
    // When no old selection survives, the first row is taken.
    if (selection_.empty() && !arranged_.empty())
        selection_.push_back(0);
    endResetModel();
    emit selectionIndexesChanged();
}

void NetArrayController::setSelectionIndexes(std::vector<int> rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // With five rows shown, {3, 1, 3, 9} becomes {1, 3}. selectionIndexesChanged() is emitted by
    // arrange(), not here.
    rows.erase(std::remove_if(rows.begin(), rows.end(), [this](int r) { return !objectAt(r); }), rows.end());
    if (rows.empty() && !arranged_.empty())
        rows.push_back(0);
    selection_ = std::move(rows);
}

const VNTNet* NetArrayController::objectAt(int row) const {
    if (row < 0 || row >= int(arranged_.size()))
        return nullptr;
    return &content_[arranged_[size_t(row)]];
}

int NetArrayController::rowCount(const QModelIndex& parent) const {
    // A table's cells have no children, so a valid parent gives 0.
    return parent.isValid() ? 0 : int(arranged_.size());
}

int NetArrayController::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(columns_.size());
}

QVariant NetArrayController::data(const QModelIndex& index, int role) const {
    const VNTNet* object = objectAt(index.row());
    if (!object || index.column() < 0 || index.column() >= int(columns_.size()))
        return QVariant();
    const QString& identifier = columns_[size_t(index.column())].identifier;
    if (identifier == QLatin1String("name")) {
        // The icon and the name of the program at the row's path.
        if (role == Qt::DisplayRole)
            return AppCache::shared().app(object->path)->name();
        if (role == Qt::DecorationRole)
            return AppCache::shared().app(object->path)->icon();
        return QVariant();
    }
    if (role == Qt::DisplayRole)
        return object->textForKey(identifier);
    return QVariant();
}

QVariant NetArrayController::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= int(columns_.size()))
        return QVariant();
    return columns_[size_t(section)].title;
}
