/*
 * Presents dictionary rows to a table through a layer of indexes: content_ keeps the rows as
 * given, arranged_ lists content indexes in display order, and selection_ holds positions in
 * arranged_. New content or a new sort rebuilds arranged_ inside a model reset, then translates
 * the selection to the new positions. Every selection, from code or from the bound table, goes
 * through changeSelection(), which cleans it, stores it, pushes it to the table and signals a
 * change. The syncing_ flag keeps that push from coming back as a user's change.
 */
#include "DictArrayController.h"

#include "ColumnModel.h"
#include "PlainToolTip.h"

#include <QHeaderView>
#include <QItemSelectionModel>

#include <algorithm>

DictArrayController::DictArrayController(std::vector<Column> columns, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)) {}

// Numbers keep a numeric type because text would put "10" before "9". Types without a case of
// their own are represented by their description.
QVariant DictArrayController::sortValue(const ns::Value& v) {
    switch (v.type()) {
    case ns::Value::Type::Null:
        return QVariant();
    case ns::Value::Type::Bool:
        return QVariant(v.toBool());
    case ns::Value::Type::Int:
        return QVariant(qlonglong(v.toInt()));
    case ns::Value::Type::UInt:
        return QVariant(qulonglong(v.toUInt()));
    case ns::Value::Type::Real:
        return QVariant(v.toDouble());
    case ns::Value::Type::String:
        return QVariant(QString::fromStdString(v.string()));
    case ns::Value::Type::Data:
        return QVariant(QByteArray(reinterpret_cast<const char*>(v.bytes().data()), qsizetype(v.bytes().size())));
    default:
        return QVariant(QString::fromStdString(v.debugDescription()));
    }
}

// The selected rows are copied out before the reset, since the positions in selection_ lose their
// meaning once content_ is replaced. Matching is by value, so one old row that equals two new rows
// selects both.
void DictArrayController::setContent(ns::Value::Array content) {
    // The selected rows are kept where an equal row is in the new content.
    ns::Value::Array selected = selectedObjects();
    beginResetModel();
    content_ = std::move(content);
    // Tells changeSelection() that the same content index may now stand for another row.
    contentReplaced_ = true;
    arrange();
    endResetModel();
    std::vector<int> rows;
    for (int r = 0; r < int(arranged_.size()); ++r)
        if (std::find(selected.begin(), selected.end(), content_[arranged_[size_t(r)]]) != selected.end())
            rows.push_back(r);
    changeSelection(std::move(rows));
}

void DictArrayController::setSortDescriptor(std::optional<NSSortDescriptor> descriptor) {
    ns::Value::Array selected = selectedObjects();
    // Content indexes survive a sort, while row positions do not. With arranged_ {2, 0, 1} and row
    // 0 selected, index 2 is remembered; if the new order is {0, 1, 2}, it is found again at row
    // 2.
    std::vector<size_t> selectedIndexes;
    for (int r : selection_)
        selectedIndexes.push_back(arranged_[size_t(r)]);
    sort_ = std::move(descriptor);
    beginResetModel();
    arrange();
    endResetModel();
    std::vector<int> rows;
    for (int r = 0; r < int(arranged_.size()); ++r)
        if (std::find(selectedIndexes.begin(), selectedIndexes.end(), arranged_[size_t(r)]) != selectedIndexes.end())
            rows.push_back(r);
    changeSelection(std::move(rows));
}

void DictArrayController::arrange() {
    arranged_.resize(content_.size());
    // The identity order is already the result when there is no descriptor.
    for (size_t i = 0; i < content_.size(); ++i)
        arranged_[i] = i;
    if (!sort_)
        return;
    const std::string key = sort_->key.toStdString();
    // Each value is converted once, not at every comparison. The array is indexed by content
    // index, as are x and y below.
    std::vector<QVariant> values(content_.size());
    for (size_t i = 0; i < content_.size(); ++i)
        values[i] = sortValue(content_[i][key]);
    // A stable sort leaves rows with equal values in content order: ascending values 3, 1, 3 give
    // arranged_ {1, 0, 2}.
    std::stable_sort(arranged_.begin(), arranged_.end(),
                     [&](size_t x, size_t y) { return sort_->inOrder(values[x], values[y]); });
}

void DictArrayController::setSelectionIndexes(std::vector<int> rows) {
    changeSelection(std::move(rows));
}

void DictArrayController::changeSelection(std::vector<int> rows) {
    std::sort(rows.begin(), rows.end());
    // unique() drops only adjacent duplicates, so the rows must be sorted first. With three
    // arranged rows, {4, 1, 1, -1} ends as {1}.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    rows.erase(std::remove_if(rows.begin(), rows.end(), [this](int r) { return r < 0 || r >= int(arranged_.size()); }),
               rows.end());
    // Never empty while there are rows.
    if (rows.empty() && !arranged_.empty())
        rows.push_back(0);
    // A change of the selected objects: other rows of the content, or rows of a new content.
    std::vector<size_t> objects;
    for (int r : rows)
        objects.push_back(arranged_[size_t(r)]);
    // After a replacement, indexes cannot show that the objects are the same, so only going from
    // empty to empty counts as no change. Otherwise the content indexes decide.
    const bool changed = contentReplaced_ ? !(rows.empty() && selection_.empty()) : objects != selectedContent_;
    contentReplaced_ = false;
    selectedContent_ = std::move(objects);
    selection_ = std::move(rows);
    // The new state is stored and shown before the signal, so that slots calling selectedObjects()
    // get the new rows.
    syncTableSelection();
    if (changed)
        emit selectionChanged();
}

// Does no range check: selection_ must fit arranged_, which is why setContent() calls this before
// it rearranges.
ns::Value::Array DictArrayController::selectedObjects() const {
    ns::Value::Array out;
    for (int r : selection_)
        out.push_back(content_[arranged_[size_t(r)]]);
    return out;
}

// The pointer leads into content_, so it outlives a sort but not the next setContent().
const ns::Value* DictArrayController::objectAt(int row) const {
    if (row < 0 || row >= int(arranged_.size()))
        return nullptr;
    return &content_[arranged_[size_t(row)]];
}

int DictArrayController::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(arranged_.size());
}

int DictArrayController::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(columns_.size());
}

QVariant DictArrayController::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.column() >= int(columns_.size()))
        return QVariant();
    const ns::Value* row = objectAt(index.row());
    if (!row || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return QVariant();
    const QString text =
        textForCell ? textForCell(*row, columns_[size_t(index.column())].identifier) : QString();
    return role == Qt::ToolTipRole ? plainToolTip(text) : text;
}

QVariant DictArrayController::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= int(columns_.size()))
        return QVariant();
    return columns_[size_t(section)].title;
}

void DictArrayController::bind(QXTableView* table) {
    if (!table)
        return;
    table_ = table;
    // setModel() gives the view a new selection model, so the connection to selectionModel() below
    // has to come after it.
    table->setModel(this);
    std::vector<std::shared_ptr<NSTableColumn>> made;
    for (const Column& c : columns_) {
        auto column = ColumnModel(c.identifier, c.title, true, NSTableColumn::UserResizingMask, c.width).tableColumn();
        column->sortDescriptorPrototype = NSSortDescriptor{c.sortKey, true};
        made.push_back(std::move(column));
    }
    NSTableColumn::setTableColumns(table, std::move(made));
    QHeaderView* header = table->horizontalHeader();
    header->setStretchLastSection(false);
    // Section -1 shows no sort arrow. The lambda below also ignores it, so clearing the arrow
    // keeps the current order.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    connect(header, &QHeaderView::sortIndicatorChanged, this, [this](int section, Qt::SortOrder order) {
        if (section < 0 || section >= int(columns_.size()))
            return;
        setSortDescriptor(NSSortDescriptor{columns_[size_t(section)].sortKey, order == Qt::AscendingOrder});
    });

    // The selections follow each other: the table's from the controller after every change of it or of the
    // rows, the controller's from the table after the user's.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (syncing_ || !table_)
            return;
        std::vector<int> rows;
        for (const QModelIndex& i : table_->selectionModel()->selectedRows())
            rows.push_back(i.row());
        // Noted now because rows is moved away in the next call.
        const bool none = rows.empty();
        changeSelection(std::move(rows));
        // The controller refuses an empty selection while there are rows.
        if (none && !selection_.empty())
            syncTableSelection();
    });
    syncTableSelection();
}

void DictArrayController::syncTableSelection() {
    // The indexes made below belong to this model and must not reach the selection model of
    // another one.
    if (!table_ || !table_->selectionModel() || table_->model() != this)
        return;
    syncing_ = true;
    QItemSelection rows;
    const int last = columnCount() - 1;
    // Ranges span all columns because selectedRows() reports only rows that are selected in full.
    for (int row : selection_)
        rows.select(index(row, 0), index(row, last));
    table_->selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect);
    // NoUpdate moves the current cell to the first selected row without altering the selection
    // just made.
    if (!selection_.empty())
        table_->selectionModel()->setCurrentIndex(index(selection_.front(), 0), QItemSelectionModel::NoUpdate);
    syncing_ = false;
}
