#include "NSTableColumn.h"

#include "QXTableView.h"

#include <QHeaderView>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace {
constexpr const char* kHolderName = "_tarvexTableColumns";

// The columns of one table, kept as a child of the table together with the connection that holds the least
// widths.
class ColumnsHolder : public QObject {
  public:
    explicit ColumnsHolder(QObject* owner) : QObject(owner) { setObjectName(QString::fromLatin1(kHolderName)); }
    std::vector<std::shared_ptr<NSTableColumn>> columns;
};

ColumnsHolder* holderOf(const QXTableView* table) {
    if (!table)
        return nullptr;
    return table->findChild<ColumnsHolder*>(QString::fromLatin1(kHolderName), Qt::FindDirectChildrenOnly);
}

int points(double value) {
    return static_cast<int>(std::lround(value));
}

void applyColumns(QXTableView* table, const std::vector<std::shared_ptr<NSTableColumn>>& columns) {
    QXTableheaderView* header = table->headerView();
    QHeaderView* sections = table->horizontalHeader();
    bool sortable = false;
    for (size_t i = 0; i < columns.size(); ++i) {
        const auto& column = columns[i];
        if (!column)
            continue;
        const int section = int(i);
        if (header)
            header->setHeaderCell(section, column->headerCell);
        sortable = sortable || column->sortDescriptorPrototype.has_value();
        if (section >= sections->count())
            continue;
        QHeaderView::ResizeMode mode = QHeaderView::Fixed;
        if (column->resizingMask & NSTableColumn::UserResizingMask)
            mode = QHeaderView::Interactive;
        else if (column->resizingMask & NSTableColumn::AutoresizingMask)
            mode = QHeaderView::Stretch;
        sections->setSectionResizeMode(section, mode);
        const double width =
            std::clamp(column->width, column->minWidth, std::max(column->minWidth, column->maxWidth));
        table->setColumnWidth(section, points(width));
    }
    sections->setSectionsClickable(sortable);
    sections->setSortIndicatorShown(sortable);
}
} // namespace

NSTableColumn::NSTableColumn(QString identifier)
    : identifier(std::move(identifier)), headerCell(std::make_shared<NSTableHeaderCell>()) {}

QString NSTableColumn::title() const {
    return headerCell ? headerCell->stringValue() : QString();
}

void NSTableColumn::setTitle(const QString& title) {
    if (!headerCell)
        headerCell = std::make_shared<NSTableHeaderCell>();
    headerCell->setStringValue(title);
}

void NSTableColumn::setHeaderCell(std::shared_ptr<NSTableHeaderCell> cell) {
    const QString kept = title();
    headerCell = cell ? std::move(cell) : std::make_shared<NSTableHeaderCell>();
    headerCell->setStringValue(kept);
}

void NSTableColumn::setTableColumns(QXTableView* table, std::vector<std::shared_ptr<NSTableColumn>> columns) {
    if (!table)
        return;
    ColumnsHolder* holder = holderOf(table);
    if (!holder) {
        holder = new ColumnsHolder(table);
        QPointer<QXTableView> weak(table);
        QHeaderView* header = table->horizontalHeader();
        QObject::connect(header, &QHeaderView::sectionResized, holder, [weak, holder](int logical, int, int newSize) {
            if (!weak || logical < 0 || logical >= int(holder->columns.size()))
                return;
            const auto& column = holder->columns[size_t(logical)];
            if (column && newSize < points(column->minWidth))
                weak->horizontalHeader()->resizeSection(logical, points(column->minWidth));
        });
        // A model set (or reset) later gets the columns' widths and modes when its sections appear.
        QObject::connect(header, &QHeaderView::sectionCountChanged, holder, [weak, holder](int oldCount, int newCount) {
            if (weak && newCount > oldCount)
                applyColumns(weak, holder->columns);
        });
    }
    holder->columns = std::move(columns);
    applyColumns(table, holder->columns);
}

std::vector<std::shared_ptr<NSTableColumn>> NSTableColumn::tableColumns(const QXTableView* table) {
    ColumnsHolder* holder = holderOf(table);
    return holder ? holder->columns : std::vector<std::shared_ptr<NSTableColumn>>{};
}

int NSTableColumn::columnWithIdentifier(const QXTableView* table, const QString& identifier) {
    ColumnsHolder* holder = holderOf(table);
    if (!holder)
        return -1;
    for (size_t i = 0; i < holder->columns.size(); ++i)
        if (holder->columns[i] && holder->columns[i]->identifier == identifier)
            return int(i);
    return -1;
}
