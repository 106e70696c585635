/*
 * Shows keyed rows in a table whose columns are added at run time, and sorts them by the value
 * under a column's key. The model keeps no copy: it reads the controller's tableDatas and the
 * table's column list on each request, so a change to the rows must be followed by a reload. A
 * header click changes the sort descriptors, and the front one sorts tableDatas in place.
 * filterAndSortAsync instead works on rows of its own in the passes_ queue and hands them to a
 * callback on the main queue, where passSeq_ decides whether they are still wanted.
 */
#include "QXKDicTableController.h"

#include "DynamicColor.h"
#include "LayoutView.h"
#include "QXTableView.h"
#include "QXTextField.h"
#include "SizingTextField.h"
#include "TableCellInsets.h"
#include "TableColumnHeaderCell.h"
#include "ViewAppearance.h"
#include "dispatch/Queue.h"

#include <QHeaderView>
#include <QLocale>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <string_view>
#include <typeinfo>

namespace {

// What sorting compares of one value: its kind and, by kind, its text, its whole number or its other number.
struct SortValue {
    // Only a view: it points into the row's own string or into a composed copy, and either must
    // outlive this value.
    std::string_view text;
    double number = 0; // an "other" number
    int64_t integer = 0;
    uint32_t index = 0; // the row's place before the sort
    uint8_t kind = uint8_t(QXKDicTableController::ValueKind::absent);
    uint8_t rank = 0; // among "other" values: 0 a number, 1 a NaN, 2 anything else
};

// A NaN would come out equal to every number here, which breaks the ordering a sort needs;
// SortValue::rank keeps NaNs away from this comparison.
template <typename T> int threeWay(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Kinds are compared first, so a text never meets a number. Among "other" values the rank decides
// before the number does, and two NaNs, or two values that are no numbers, count as equal.
int compareSortValues(const SortValue& a, const SortValue& b) {
    if (a.kind != b.kind)
        return threeWay(a.kind, b.kind);
    switch (QXKDicTableController::ValueKind(a.kind)) {
    case QXKDicTableController::ValueKind::text: {
        const int order = a.text.compare(b.text);
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    case QXKDicTableController::ValueKind::integer:
        return threeWay(a.integer, b.integer);
    case QXKDicTableController::ValueKind::other:
        if (a.rank != b.rank)
            return threeWay(a.rank, b.rank);
        return a.rank == 0 ? threeWay(a.number, b.number) : 0;
    case QXKDicTableController::ValueKind::absent:
        break;
    }
    return 0;
}

// Where char is signed, a byte such as 0xC3 is negative and would pass as below 0x80 without the
// cast.
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A text in canonical composition as UTF-8, whose byte order is the order of its Unicode scalar values. Plain
// ASCII is its own composition; anything else is composed into `storage`.
std::string_view composed(std::string_view utf8, std::string& storage) {
    // The result then views the caller's bytes and leaves `storage` untouched; sortRows tells the
    // two cases apart by the address.
    if (isAscii(utf8))
        return utf8;
    storage = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()))
                  .normalized(QString::NormalizationForm_C)
                  .toUtf8()
                  .toStdString();
    return storage;
}

std::string_view composed(const QString& text, std::string& storage) {
    storage = text.normalized(QString::NormalizationForm_C).toUtf8().toStdString();
    return storage;
}

template <typename T> bool holds(const std::any& v) {
    return v.type() == typeid(T);
}

// A whole-number value: its value when it is one that fits 64 signed bits.
std::optional<int64_t> wholeNumber(const std::any& v) {
    if (holds<int>(v))
        return std::any_cast<int>(v);
    if (holds<long>(v))
        return std::any_cast<long>(v);
    if (holds<long long>(v))
        return std::any_cast<long long>(v);
    if (holds<unsigned>(v))
        return std::any_cast<unsigned>(v);
    if (holds<short>(v))
        return std::any_cast<short>(v);
    if (holds<unsigned short>(v))
        return std::any_cast<unsigned short>(v);
    if (holds<signed char>(v))
        return std::any_cast<signed char>(v);
    if (holds<unsigned char>(v))
        return std::any_cast<unsigned char>(v);
    if (holds<bool>(v))
        return std::any_cast<bool>(v) ? 1 : 0;
    // An unsigned value from 2^63 on gives nothing here and is taken up by otherNumber instead.
    auto fits = [](uint64_t u) -> std::optional<int64_t> {
        return u <= uint64_t(std::numeric_limits<int64_t>::max()) ? std::optional<int64_t>(int64_t(u))
                                                                  : std::nullopt;
    };
    if (holds<unsigned long>(v))
        return fits(std::any_cast<unsigned long>(v));
    if (holds<unsigned long long>(v))
        return fits(std::any_cast<unsigned long long>(v));
    // A double 3.0 counts as the whole number 3 and ties with an int 3 when sorted; 3.5, a NaN and
    // the infinities give nothing.
    auto whole = [](long double d) -> std::optional<int64_t> {
        // 2^63 itself does not fit; every whole value below it and from -2^63 on does.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0L &&
            d < 9223372036854775808.0L)
            return int64_t(d);
        return std::nullopt;
    };
    if (holds<double>(v))
        return whole(std::any_cast<double>(v));
    if (holds<float>(v))
        return whole(std::any_cast<float>(v));
    if (holds<long double>(v))
        return whole(std::any_cast<long double>(v));
    return std::nullopt;
}

// Any other number's value.
std::optional<long double> otherNumber(const std::any& v) {
    if (holds<double>(v))
        return std::any_cast<double>(v);
    if (holds<float>(v))
        return std::any_cast<float>(v);
    if (holds<long double>(v))
        return std::any_cast<long double>(v);
    if (holds<unsigned long>(v))
        return std::any_cast<unsigned long>(v);
    if (holds<unsigned long long>(v))
        return std::any_cast<unsigned long long>(v);
    return std::nullopt;
}

// Classifies one value for sorting. Whole numbers are tried before other numbers, since
// otherNumber would accept a double 2.0 as well and part it from an int 2. A missing or empty
// value stays `absent`. The text of the result may point into `*v` or into `storage`, so keep both
// alive and unchanged while it is used.
SortValue sortValueOf(const std::any* v, std::string& storage) {
    SortValue out;
    if (!v || !v->has_value())
        return out;
    if (const auto* s = std::any_cast<std::string>(v)) {
        out.kind = uint8_t(QXKDicTableController::ValueKind::text);
        out.text = composed(*s, storage);
        return out;
    }
    if (const auto* q = std::any_cast<QString>(v)) {
        out.kind = uint8_t(QXKDicTableController::ValueKind::text);
        out.text = composed(*q, storage);
        return out;
    }
    if (auto whole = wholeNumber(*v)) {
        out.kind = uint8_t(QXKDicTableController::ValueKind::integer);
        out.integer = *whole;
        return out;
    }
    out.kind = uint8_t(QXKDicTableController::ValueKind::other);
    if (auto number = otherNumber(*v)) {
        out.rank = std::isnan(*number) ? 1 : 0;
        out.number = double(*number);
    } else {
        out.rank = 2;
    }
    return out;
}

const std::any* valueOf(const DicRow& row, const std::string& key) {
    auto found = row.find(key);
    return found == row.end() ? nullptr : &found->second;
}

// Measures with the field that sizingTextField() hands out and overwrites its text, so nothing may
// rely on that text across a call.
double titleWidth(const QString& title) {
    QXTextField& field = sizingTextField();
    field.setStringValue(title);
    field.sizeToFit();
    return field.rect().width();
}

} // namespace

// ---- the cell

DicTableCell::DicTableCell(QObject* parent) : TextCellDelegate(parent) {}

void DicTableCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    if (!font) {
        TextCellDelegate::paint(painter, option, index);
        return;
    }
    // The option is const and belongs to the view, so the cell's font goes into a copy.
    QStyleOptionViewItem styled = option;
    styled.font = *font;
    TextCellDelegate::paint(painter, styled, index);
}

// Uses the same font as paint(); otherwise the size would be reckoned for a text other than the
// one drawn.
QSize DicTableCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (!font)
        return TextCellDelegate::sizeHint(option, index);
    QStyleOptionViewItem styled = option;
    styled.font = *font;
    return TextCellDelegate::sizeHint(styled, index);
}

// ---- the model

DicTableModel::DicTableModel(QXKDicTableController* controller) : controller_(controller) {}

int DicTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() || !controller_ ? 0 : controller_->numberOfRowsInTableView();
}

int DicTableModel::columnCount(const QModelIndex& parent) const {
    if (parent.isValid() || !controller_ || !controller_->tableView)
        return 0;
    return int(NSTableColumn::tableColumns(controller_->tableView).size());
}

QVariant DicTableModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !controller_ || !controller_->tableDatas || !index.isValid())
        return {};
    const auto columns = NSTableColumn::tableColumns(controller_->tableView);
    const DicRows& rows = *controller_->tableDatas;
    // The index is checked against the lists as they are now, because tableDatas is replaced or
    // sorted before the model is reset. A row pointer may also be null, which leaves its cells
    // blank.
    if (index.row() >= int(rows.size()) || index.column() >= int(columns.size()) ||
        !rows[size_t(index.row())])
        return {};
    return QXKDicTableController::cellText(*rows[size_t(index.row())],
                                           columns[size_t(index.column())]->identifier.toStdString());
}

QVariant DicTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (!controller_ || orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    const auto columns = NSTableColumn::tableColumns(controller_->tableView);
    return section >= 0 && section < int(columns.size()) ? QVariant(columns[size_t(section)]->title())
                                                         : QVariant();
}

// Nothing happens between the two calls because the data lives in the controller and has already
// changed. The reset makes the view ask for everything anew, and its selection is lost.
void DicTableModel::reload() {
    beginResetModel();
    endResetModel();
}

// ---- the controller

QXKDicTableController::QXKDicTableController(QObject* parent) : ViewController(parent) {
    auto* table = new QXTableView();
    tableView = table;
    scrollView = table;
    model_ = new DicTableModel(this);
}

QXKDicTableController::~QXKDicTableController() {
    // The table belongs to the page's view once placed; a table never placed goes with the controller.
    if (tableView && !tableView->parentWidget())
        delete tableView.data();
}

void QXKDicTableController::loadView() {
    auto* root = new QWidget();
    root->resize(800, 400);
    setView(root);
}

int QXKDicTableController::numberOfRowsInTableView() const {
    return tableDatas ? int(std::min<size_t>(tableDatas->size(), size_t(std::numeric_limits<int>::max())))
                      : 0;
}

void QXKDicTableController::setupTable() {
    QXTableView* table = tableView;
    // setModel does not take ownership; as a child of the table the model is destroyed with it.
    model_->setParent(table);
    table->setModel(model_);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setAlternatingRowColors(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setWordWrap(false);
    table->horizontalHeader()->setStretchLastSection(false);             // no column autoresizing
    table->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder); // no sort before a header click
    QPointer<QXKDicTableController> weak(this);
    connect(table->horizontalHeader(), &QHeaderView::sectionClicked, this, [weak](int column) {
        if (weak)
            weak->headerClicked(column);
    });
}

std::shared_ptr<NSTableColumn> QXKDicTableController::makeTableColumn(const TableColumn& column) const {
    auto tableColumn = std::make_shared<NSTableColumn>(QString::fromStdString(column.name));
    tableColumn->setHeaderCell(std::make_shared<TableColumnHeaderCell>());
    tableColumn->setTitle(QString::fromStdString(column.title));
    tableColumn->width = column.width;
    // The title must be set before this, as it is what gets measured: a title 64 wide gives a
    // minimum of 84.
    tableColumn->minWidth = titleWidth(tableColumn->title()) + 20.0;
    // The prototype is what makes a column sortable: headerClicked leaves the sort as it is for a
    // column without one. The first click sorts ascending.
    if (column.sort)
        tableColumn->sortDescriptorPrototype = NSSortDescriptor{tableColumn->identifier, true};
    return tableColumn;
}

void QXKDicTableController::addTableColumn(std::shared_ptr<NSTableColumn> column) {
    if (!column)
        return;
    // Copied now, since `column` is empty after the move below.
    const std::string identifier = column->identifier.toStdString();
    tableColumns_.push_back(std::move(column));
    model_->reload();
    NSTableColumn::setTableColumns(tableView, tableColumns_);
    // The new column is the last one, so the third column added gets its cell at index 2.
    tableView->setItemDelegateForColumn(int(tableColumns_.size() - 1), viewForTableColumn(identifier));
}

void QXKDicTableController::setLastColumnAutoresizing(bool lastOnly) {
    tableView->horizontalHeader()->setStretchLastSection(lastOnly);
}

// Stacks the optional bar and the table area in the page, reusing the page's vertical layout if it
// has one. `top` counts only without a bar, as the bar then makes the distance. Adding the table
// to the area gives it a parent, and from then on the destructor leaves it to the page.
void QXKDicTableController::placeScrollView(QWidget* topBar, int top) {
    QWidget* page = view();
    auto* layout = qobject_cast<QVBoxLayout*>(page->layout());
    if (!layout) {
        layout = new QVBoxLayout(page);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    if (topBar && layout->indexOf(topBar) < 0)
        layout->addWidget(topBar);
    tableView->setAlternatingRowColors(false);
    tableView->setAutoFillBackground(false);
    tableView->viewport()->setAutoFillBackground(false);
    tableView->setFrameShape(QFrame::NoFrame);
    // Clear through the palette: a style sheet would restyle the header too, out of the appearance.
    QPalette clear = tableView->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    tableView->setPalette(clear);

    auto* area = new QWidget(page);
    auto* areaLayout = new QVBoxLayout(area);
    areaLayout->setContentsMargins(20, topBar ? 0 : top, 20, 0);
    areaLayout->setSpacing(0);
    auto* line = new LayoutView(area);
    line->setObjectName(QStringLiteral("tableHeaderLine"));
    line->setFixedHeight(1);
    line->onLayout = [](LayoutView* v) {
        ViewAppearance::set_backgroundColor(v, DynamicColor::named(QStringLiteral("tableHeaderLine")));
    };
    // Run once by hand, so that the line has its colour from the start.
    line->onLayout(line);
    areaLayout->addWidget(line);
    areaLayout->addWidget(tableView);
    layout->addWidget(area, 1);
}

DicTableCell* QXKDicTableController::makeCell(const std::string&) {
    auto* cell = new DicTableCell(this);
    cell->edge = NSEdgeInsets{0, tableCellInsets.left - 2, 0, 0};
    return cell;
}

// Keeps one cell per identifier, owned by the controller because a view does not own its
// delegates. reloadData reaches the cells through `cells_`, so a cell missing from it would keep
// an old search word.
QAbstractItemDelegate* QXKDicTableController::viewForTableColumn(const std::string& identifier) {
    auto found = cells_.find(identifier);
    if (found != cells_.end())
        return found->second;
    DicTableCell* cell = makeCell(identifier);
    cell->searchString = searchWord;
    cells_[identifier] = cell;
    return cell;
}

QString QXKDicTableController::cellText(const DicRow& row, const std::string& column) {
    const std::any* v = valueOf(row, column);
    if (!v || !v->has_value())
        return {};
    if (const auto* s = std::any_cast<std::string>(v))
        return QString::fromStdString(*s);
    if (const auto* q = std::any_cast<QString>(v))
        return *q;
    // wholeNumber also accepts a double 3.0; the type checks send such values on to the
    // floating-point format below. A bool is shown as 1 or 0.
    if (auto whole = wholeNumber(*v);
        whole && !holds<double>(*v) && !holds<float>(*v) && !holds<long double>(*v))
        return QString::number(*whole);
    // Only values from 2^63 on get this far. They are printed from the integer itself, as the
    // double used further down could not hold all digits of 18446744073709551615.
    if (holds<unsigned long>(*v))
        return QString::number(std::any_cast<unsigned long>(*v));
    if (holds<unsigned long long>(*v))
        return QString::number(std::any_cast<unsigned long long>(*v));
    if (auto number = otherNumber(*v))
        return QString::number(double(*number), 'g', QLocale::FloatingPointShortest);
    return {};
}

QXKDicTableController::ValueKind QXKDicTableController::kindOf(const std::any* value) {
    std::string storage;
    return ValueKind(sortValueOf(value, storage).kind);
}

// Both texts may need composing, and both must live until the comparison is done, hence two
// buffers.
int QXKDicTableController::compareValues(const std::any* a, const std::any* b) {
    std::string sa, sb;
    return compareSortValues(sortValueOf(a, sa), sortValueOf(b, sb));
}

// Sorts small records instead of the rows and then moves each row once to its new place. A null
// row keeps the default record, so it sorts together with the rows that lack the key.
void QXKDicTableController::sortRows(DicRows& rows, const std::string& key, bool ascending) {
    const size_t n = rows.size();
    if (n < 2)
        return;
    // Each row's value is read once. Texts that had to be composed live in `composedTexts` while the sort
    // runs (a deque keeps them in place); all others are read where they are.
    std::vector<SortValue> values(n);
    std::deque<std::string> composedTexts;
    std::string scratch;
    for (size_t i = 0; i < n; ++i) {
        if (rows[i]) {
            scratch.clear();
            values[i] = sortValueOf(valueOf(*rows[i], key), scratch);
            // True only when the text was composed into `scratch`. The view is then pointed at the
            // string in the deque, because a short string holds its characters inside the object
            // and moving it changes their address.
            if (!scratch.empty() && values[i].text.data() == scratch.data()) {
                composedTexts.push_back(std::move(scratch));
                values[i].text = composedTexts.back();
                scratch = std::string();
            }
        }
        // Comes after the assignment above, which replaces the whole record, and covers null rows
        // too, so that no row is lost below.
        values[i].index = uint32_t(i);
    }
    std::stable_sort(values.begin(), values.end(),
                     [](const SortValue& a, const SortValue& b) { return compareSortValues(a, b) < 0; });
    // Reversing also turns equal rows round: a=1, b=2, c=1 gives a, c, b ascending and b, c, a
    // descending.
    if (!ascending)
        std::reverse(values.begin(), values.end());
    DicRows sorted;
    sorted.reserve(n);
    for (const SortValue& v : values)
        sorted.push_back(std::move(rows[v.index]));
    rows = std::move(sorted);
}

// Only the front descriptor drives the indicator and the sort; section -1 hides the indicator. The
// rows are sorted again even when the descriptors did not change.
void QXKDicTableController::setSortDescriptors(std::vector<NSSortDescriptor> descriptors) {
    sortDescriptors_ = std::move(descriptors);
    QHeaderView* header = tableView ? tableView->horizontalHeader() : nullptr;
    if (header) {
        const int section =
            sortDescriptors_.empty()
                ? -1
                : NSTableColumn::columnWithIdentifier(tableView, sortDescriptors_.front().key);
        header->setSortIndicator(section, sortDescriptors_.empty() || sortDescriptors_.front().ascending
                                              ? Qt::AscendingOrder
                                              : Qt::DescendingOrder);
    }
    tableViewSortDescriptorsDidChange();
}

void QXKDicTableController::headerClicked(int column) {
    const auto columns = NSTableColumn::tableColumns(tableView);
    if (column < 0 || column >= int(columns.size()) || !columns[size_t(column)] ||
        !columns[size_t(column)]->sortDescriptorPrototype) {
        // The header moved its indicator on the click; put it back where the sort is.
        setSortDescriptors(sortDescriptors_);
        return;
    }
    const NSSortDescriptor prototype = *columns[size_t(column)]->sortDescriptorPrototype;
    std::vector<NSSortDescriptor> descriptors = sortDescriptors_;
    // A click on the leading key flips its direction; any other key moves to the front, and its
    // older entry goes, so that no key is listed twice. From [name up, pid up] a click on pid
    // gives [pid up, name up], and a second click [pid down, name up].
    if (!descriptors.empty() && descriptors.front().key == prototype.key) {
        descriptors.front().ascending = !descriptors.front().ascending;
    } else {
        std::erase_if(descriptors, [&](const NSSortDescriptor& d) { return d.key == prototype.key; });
        descriptors.insert(descriptors.begin(), prototype);
    }
    setSortDescriptors(std::move(descriptors));
}

// Without a descriptor the rows stay in their present order; an earlier one is not restored. The
// rows are looked up by what sortKey returns for the column's identifier, not by the identifier
// itself.
void QXKDicTableController::tableViewSortDescriptorsDidChange() {
    if (sortDescriptors_.empty() || !tableDatas || sortDescriptors_.front().key.isEmpty())
        return;
    const NSSortDescriptor& first = sortDescriptors_.front();
    sortRows(*tableDatas, sortKey(first.key.toStdString()), first.ascending);
    reloadData();
}

// Accepts a load only while its number is still the current one. For an outdated load it returns
// false and leaves loadsFinished_ alone, so the caller can drop the result.
bool QXKDicTableController::takeLoad(uint64_t load) {
    if (load != loadSeq_)
        return false;
    loadsFinished_ = load;
    return true;
}

// With pass 4 still running, both counters become 5; pass 4 then finds another number on the main
// queue and is dropped. The rows are shown in the order given, without a sort.
void QXKDicTableController::setRows(std::optional<DicRows> rows) {
    // Rows set now win over every pass still running.
    passesShown_ = ++passSeq_;
    tableDatas = std::move(rows);
    reloadData();
}

void QXKDicTableController::reloadData() {
    // The cells get the word before the reset, so that the repaint it causes already uses it.
    for (auto& [identifier, cell] : cells_)
        cell->searchString = searchWord;
    model_->reload();
}

// Call it on the main thread, since it reads the sort descriptors without a lock. The sort and its
// key are captured here because the work in the queue must not touch the controller, which may be
// gone by then; the weak pointer is looked at only back on the main queue.
void QXKDicTableController::filterAndSortAsync(DicRows rows, std::function<bool(const DicRow&)> keep,
                                               std::function<void(DicRows)> show) {
    const uint64_t pass = ++passSeq_;
    std::optional<NSSortDescriptor> first;
    if (!sortDescriptors_.empty() && !sortDescriptors_.front().key.isEmpty())
        first = sortDescriptors_.front();
    const std::string key = first ? sortKey(first->key.toStdString()) : std::string();
    QPointer<QXKDicTableController> weak(this);
    passes_->async([weak, pass, first, key, rows = std::move(rows), keep = std::move(keep),
                                    show = std::move(show)]() mutable {
        // Null rows are dropped only when there is a filter; without one they pass through to
        // `show`.
        if (keep)
            std::erase_if(rows, [&keep](const DicRowPtr& row) { return !row || !keep(*row); });
        if (first)
            sortRows(rows, key, first->ascending);
        dispatch::mainQueue()->async(
            [weak, pass, first, rows = std::move(rows), show = std::move(show)]() mutable {
                // Only the newest pass shows: an older one that finishes late would bring back stale rows.
                if (!weak || pass != weak->passSeq_)
                    return;
                weak->passesShown_ = pass;
                // A header click while the pass ran: the rows follow the sort now in force.
                const auto& now = weak->sortDescriptors_;
                // Sorts again on the main thread only if the sort differs from the one the pass
                // used. If no sort is in force any more, the order from the pass stays.
                if (!now.empty() && !now.front().key.isEmpty() && (!first || !(now.front() == *first)))
                    sortRows(rows, weak->sortKey(now.front().key.toStdString()), now.front().ascending);
                // tableDatas is not changed here; putting the rows into the table is up to the
                // callback.
                show(std::move(rows));
            });
    });
}
