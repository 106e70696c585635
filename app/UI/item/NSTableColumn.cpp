/*
 * Gives a QXTableView a list of column objects and provides the ordering of cell values for
 * sorting. setTableColumns stores the list in a ColumnsHolder, a child of the table, and
 * applyColumns carries it over to the header: cells, resize modes, widths and sort indicator. Two
 * header connections made with the holder keep the least widths and apply the list again when
 * sections appear. The ordering is separate from this: compareValues ranks values by kind first
 * and compares within a kind by number or by text.
 */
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
    explicit ColumnsHolder(QObject* owner) : QObject(owner) {
        setObjectName(QString::fromLatin1(kHolderName));
    }
    std::vector<std::shared_ptr<NSTableColumn>> columns;
};

ColumnsHolder* holderOf(const QXTableView* table) {
    if (!table)
        return nullptr;
    // ColumnsHolder has no Q_OBJECT of its own, so the search cannot tell it from other QObjects
    // by type. The name alone identifies it, and no other direct child of the table may bear it.
    return table->findChild<ColumnsHolder*>(QString::fromLatin1(kHolderName), Qt::FindDirectChildrenOnly);
}

int points(double value) {
    return static_cast<int>(std::lround(value));
}

// The position in the list is the logical section, so a null entry still takes up its section.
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
        // Without a model there may be fewer sections than columns. The header cell is set even
        // so; mode and width wait for the call made when the section count grows.
        if (section >= sections->count())
            continue;
        QHeaderView::ResizeMode mode = QHeaderView::Fixed;
        if (column->resizingMask & NSTableColumn::UserResizingMask)
            mode = QHeaderView::Interactive;
        else if (column->resizingMask & NSTableColumn::AutoresizingMask)
            mode = QHeaderView::Stretch;
        sections->setSectionResizeMode(section, mode);
        // std::clamp requires the upper bound not to lie below the lower. With minimum 80 and
        // maximum 40 the inner max makes both 80, so the minimum wins.
        const double width =
            std::clamp(column->width, column->minWidth, std::max(column->minWidth, column->maxWidth));
        table->setColumnWidth(section, points(width));
    }
    sections->setSectionsClickable(sortable);
    sections->setSortIndicatorShown(sortable);
}
} // namespace

namespace {
// The order of the enumerators is the sort order: compareValues compares their numbers, so missing
// values come before numbers and numbers before texts.
enum class ValueKind { missing, number, text, other };

ValueKind kindOf(const QVariant& v) {
    if (!v.isValid() || v.isNull())
        return ValueKind::missing;
    switch (v.metaType().id()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Float:
    case QMetaType::Double:
        return ValueKind::number;
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return ValueKind::text;
    default:
        return ValueKind::other;
    }
}

bool isUnsigned(const QVariant& v) {
    const int id = v.metaType().id();
    return id == QMetaType::UInt || id == QMetaType::ULong || id == QMetaType::ULongLong ||
           id == QMetaType::UShort || id == QMetaType::UChar;
}

bool isReal(const QVariant& v) {
    const int id = v.metaType().id();
    return id == QMetaType::Float || id == QMetaType::Double;
}

template <typename T> int threeWay(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compareNumbers(const QVariant& a, const QVariant& b) {
    if (!isReal(a) && !isReal(b)) {
        // Integers exactly, across signedness.
        const bool ua = isUnsigned(a), ub = isUnsigned(b);
        if (ua && ub)
            return threeWay(a.toULongLong(), b.toULongLong());
        if (!ua && !ub)
            return threeWay(a.toLongLong(), b.toLongLong());
        // One side is signed, the other unsigned. The sign is checked first, because -1 converted
        // to unsigned would become 18446744073709551615 and rank above nearly everything.
        if (ua) {
            const qlonglong y = b.toLongLong();
            return y < 0 ? 1 : threeWay(a.toULongLong(), qulonglong(y));
        }
        const qlonglong x = a.toLongLong();
        return x < 0 ? -1 : threeWay(qulonglong(x), b.toULongLong());
    }
    // One real operand is enough for both to be compared as doubles.
    const double x = a.toDouble(), y = b.toDouble();
    const bool nx = std::isnan(x), ny = std::isnan(y);
    if (nx || ny)
        return threeWay(nx, ny); // NaN after every number, equal to itself
    return threeWay(x, y);
}

// A UTF-16 unit moved so that unit order is code-point order: surrogates after the rest of the BMP.
unsigned codePointRank(char16_t unit) {
    // U+E000 to U+FFFF move down to 0xD800 to 0xF7FF and surrogates up to 0xF800 to 0xFFFF. U+FFFD
    // thus sorts before U+1F600, whose first unit is 0xD83D.
    if (unit >= 0xE000)
        return unit - 0x800u;
    if (unit >= 0xD800)
        return unit + 0x2000u;
    return unit;
}

// Canonical composition changes nothing in a text without combining marks or Hangul jamo (all from U+0300).
QString composed(const QString& text) {
    for (QChar c : text)
        if (c.unicode() >= 0x300)
            return text.normalized(QString::NormalizationForm_C);
    return text;
}

// Both texts are composed first, so "e" followed by U+0301 equals U+00E9. Case counts, with "B"
// before "a", and a text that is the beginning of another comes first.
int compareTexts(const QString& a, const QString& b) {
    const QString x = composed(a), y = composed(b);
    const qsizetype n = std::min(x.size(), y.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t p = x[i].unicode(), q = y[i].unicode();
        if (p != q)
            return codePointRank(p) < codePointRank(q) ? -1 : 1;
    }
    return threeWay(x.size(), y.size());
}
} // namespace

int NSSortDescriptor::compareValues(const QVariant& a, const QVariant& b) {
    const ValueKind ka = kindOf(a), kb = kindOf(b);
    if (ka != kb)
        return threeWay(int(ka), int(kb));
    switch (ka) {
    case ValueKind::missing:
        return 0;
    case ValueKind::number:
        return compareNumbers(a, b);
    default:
        // Values of other kinds are compared by their text too, so two that convert to an empty
        // string count as equal.
        return compareTexts(a.toString(), b.toString());
    }
}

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
    // The title lives in the header cell, so it is read before the cell is replaced and then
    // written into the new one, over any text that cell brought along.
    const QString kept = title();
    headerCell = cell ? std::move(cell) : std::make_shared<NSTableHeaderCell>();
    headerCell->setStringValue(kept);
}

void NSTableColumn::setTableColumns(QXTableView* table, std::vector<std::shared_ptr<NSTableColumn>> columns) {
    if (!table)
        return;
    ColumnsHolder* holder = holderOf(table);
    // The connections are made once, together with the holder. It is also their context object, so
    // they end when it is destroyed.
    if (!holder) {
        holder = new ColumnsHolder(table);
        QPointer<QXTableView> weak(table);
        QHeaderView* header = table->horizontalHeader();
        QObject::connect(header, &QHeaderView::sectionResized, holder,
                         [weak, holder](int logical, int, int newSize) {
                             if (!weak || logical < 0 || logical >= int(holder->columns.size()))
                                 return;
                             // resizeSection sends this signal again, but then with the rounded
                             // minimum itself, which is not below the limit, so it stops there. A
                             // minimum of 79.6 is held as 80.
                             const auto& column = holder->columns[size_t(logical)];
                             if (column && newSize < points(column->minWidth))
                                 weak->horizontalHeader()->resizeSection(logical, points(column->minWidth));
                         });
        // A model set (or reset) later gets the columns' widths and modes when its sections appear.
        QObject::connect(header, &QHeaderView::sectionCountChanged, holder,
                         [weak, holder](int oldCount, int newCount) {
                             if (weak && newCount > oldCount)
                                 applyColumns(weak, holder->columns);
                         });
    }
    // Stored before applying, because setting the widths can fire sectionResized, whose handler
    // reads the minimums from the holder.
    holder->columns = std::move(columns);
    applyColumns(table, holder->columns);
}

std::vector<std::shared_ptr<NSTableColumn>> NSTableColumn::tableColumns(const QXTableView* table) {
    ColumnsHolder* holder = holderOf(table);
    // The vector is a copy but the columns in it are shared. Changing a column's width shows in
    // the table only after the next applyColumns.
    return holder ? holder->columns : std::vector<std::shared_ptr<NSTableColumn>>{};
}

int NSTableColumn::columnWithIdentifier(const QXTableView* table, const QString& identifier) {
    ColumnsHolder* holder = holderOf(table);
    if (!holder)
        return -1;
    // Of several columns with the same identifier the first is found.
    for (size_t i = 0; i < holder->columns.size(); ++i)
        if (holder->columns[i] && holder->columns[i]->identifier == identifier)
            return int(i);
    return -1;
}
