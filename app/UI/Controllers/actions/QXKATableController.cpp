/*
 * Shows the records of a Filter over the shared LocalMap as table rows, and turns single records
 * into cell texts, icons, tool tips, a detail window and export lines. loadView makes the views
 * and the model, and viewDidLoad then needs them to set up the columns, the table and the first
 * row count. The model holds no data: it asks the controller, which decodes a record into a
 * dictionary on demand and caches it by row number, while process names and icons come from
 * AppCache. dataCount is the row count the view has been told of, and the model changes it between
 * its begin and end calls, whatever the store's own count does meanwhile. A reload empties the
 * cache first, since a row number may then stand for another record.
 */
#include "QXKATableController.h"

#include "ADWController.h"
#include "ActionPF.h"
#include "AppCache.h"
#include "AppDelegate.h"
#include "ColumnModel.h"
#include "IconCellDelegate.h"
#include "KEPLabel.h"
#include "LayoutView.h"
#include "LocalMap.h"
#include "NamedImage.h"
#include "OCUtil.h"
#include "PlainToolTip.h"
#include "SVGImageView.h"
#include "Storyboard.h"
#include "TableCellInsets.h"
#include "TableColumnHeaderCell.h"
#include "TextCellDelegate.h"
#include "Util.h"
#include "ViewAppearance.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cstring>

namespace {

// Null for a missing key and for a value of another type alike, as the pointer form of any_cast
// does not throw. The pointer leads into the dictionary and is good only as long as that entry is.
const std::string* textValue(const RowDictionary& d, const std::string& key) {
    auto found = d.find(key);
    return found == d.end() ? nullptr : std::any_cast<std::string>(&found->second);
}

// The controller's view: lays the table, its top line and the placeholder out at every resize.
class TableRootView : public QWidget {
  public:
    // May be empty: loadView resizes the view before it sets this.
    std::function<void()> onLayout;

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (onLayout)
            onLayout();
    }
};

// One lasting empty dictionary, so that rowDictionary can return a reference even when the cache
// has kept nothing.
const RowDictionary& emptyDictionary() {
    static const RowDictionary empty;
    return empty;
}

} // namespace

// ---- the model

ActionsTableModel::ActionsTableModel(QXKATableController* controller) : controller_(controller) {}

int ActionsTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent has no children, as the table is flat. Qt counts rows in int, so the count is
    // capped: 3,000,000,000 records show as 2,147,483,647 rows.
    return parent.isValid() || !controller_ ? 0 : int(std::min<int64_t>(controller_->dataCount, INT32_MAX));
}

int ActionsTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() || !controller_ ? 0 : int(controller_->columns.size());
}

QVariant ActionsTableModel::data(const QModelIndex& index, int role) const {
    if (!controller_ || !index.isValid() || index.column() >= int(controller_->columns.size()))
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return controller_->cellText(index.column(), index.row());
    case Qt::DecorationRole:
        if (controller_->columns[size_t(index.column())]->name == "procName")
            return controller_->cellIcon(index.row());
        return {};
    case Qt::ToolTipRole: {
        const QString tip = controller_->toolTip(index.row());
        // An invalid QVariant, not an empty string, tells Qt that the row has no tip.
        return tip.isEmpty() ? QVariant() : QVariant(plainToolTip(tip));
    }
    default:
        return {};
    }
}

QVariant ActionsTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (controller_ && orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < int(controller_->columns.size()))
        return QString::fromStdString(controller_->columns[size_t(section)]->title);
    return {};
}

void ActionsTableModel::reloadData() {
    if (!controller_)
        return;
    beginResetModel();
    // The count is taken inside the reset, so that the view never sees a new number of rows
    // without being told of it.
    controller_->numberOfRowsInTableView();
    endResetModel();
}

// Afterwards the model reports no rows and no columns, and its other calls return early. A view
// that is still on screen can go on asking it.
void ActionsTableModel::detach() {
    beginResetModel();
    controller_ = nullptr;
    endResetModel();
}

// Tells the view of a change in length only, at the end of the table. Rows whose records changed
// while the count stayed the same need reloadData and an emptied cache.
void ActionsTableModel::noteNumberOfRowsChanged() {
    if (!controller_)
        return;
    const int64_t before = controller_->dataCount;
    const int64_t now = controller_->tableData->count();
    if (now > before) {
        // Both ends are inclusive: going from 10 rows to 13 inserts rows 10 to 12. dataCount must
        // change between the begin and end calls, as Qt expects the old count before and the new
        // one after.
        beginInsertRows(QModelIndex(), int(before), int(now - 1));
        controller_->dataCount = now;
        endInsertRows();
    } else if (now < before) {
        beginRemoveRows(QModelIndex(), int(now), int(before - 1));
        controller_->dataCount = now;
        endRemoveRows();
    }
}

// ---- the controller

QXKATableController::QXKATableController(QObject* parent)
    : ViewController(parent), tableData(Filter::make(LocalMap::shared())) {}

QXKATableController::~QXKATableController() {
    // The view may outlive the controller (until its window goes): it must not ask a half-destroyed one.
    if (model)
        model->detach();
}

// The names double as keys into the row dictionary, so a renamed column comes out empty unless
// rowDictionary follows. procName is the exception: it has no entry there and is worked out from
// procPath.
std::vector<TableColumnPtr> QXKATableController::defaultColumns() {
    auto column = [](const char* name, const char* title, double width) {
        return TableColumn::make(name, title, width, false, ProcColumnType::none, false, false);
    };
    return {column("time", "时间", 100), column("pid", "进程ID", 50), column("procName", "进程名", 150),
            column("act", "动作", 90),   column("path", "路径", 800), column("args", "参数", 400)};
}

void QXKATableController::loadView() {
    auto* root = new TableRootView();
    root->resize(900, 500);
    auto* table = new FilterTableView(root);
    tableView = table;
    scrollView = table;
    auto* placeholder = new QWidget(root);
    didNotStart = placeholder;
    model = new ActionsTableModel(this);
    QPointer<QXKATableController> weak(this);
    // The view can outlive the controller, so a late resize must find a null pointer and not a
    // dead object.
    root->onLayout = [weak] {
        if (weak)
            weak->placeViews();
    };
    setView(root);
}

void QXKATableController::viewDidLoad() {
    // The columns come first: setupTable searches them for the place of the icon delegate, and the
    // loop below builds the table's columns from them.
    columns = defaultColumns();
    setupTable();
    std::vector<std::shared_ptr<NSTableColumn>> tableColumns;
    for (const TableColumnPtr& column : columns)
        tableColumns.push_back(makeTableColumn(*column));
    NSTableColumn::setTableColumns(tableView, std::move(tableColumns));
    model->reloadData();
}

std::shared_ptr<NSTableColumn> QXKATableController::makeTableColumn(const TableColumn& column) const {
    const QString name = QString::fromStdString(column.name), title = QString::fromStdString(column.title);
    auto tableColumn = std::make_shared<NSTableColumn>(name);
    tableColumn->setHeaderCell(std::make_shared<TableColumnHeaderCell>());
    tableColumn->setTitle(title);
    tableColumn->width = column.width;
    // The title's own width plus 20 is the least a column can be narrowed to, so its title stays
    // readable.
    tableColumn->minWidth = ColumnModel::titleWidth(title) + 20;
    if (column.sort)
        tableColumn->sortDescriptorPrototype = NSSortDescriptor{name, true};
    return tableColumn;
}

void QXKATableController::setupTable() {
    FilterTableView* table = tableView;
    QWidget* root = view();
    // The table owns the model from here on, so the model lives as long as the view that asks it.
    // The controller may go first, which is why its destructor detaches the model.
    model->setParent(table);
    table->setModel(model.data());
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->horizontalHeader()->setStretchLastSection(false); // no column autoresizing
    table->setAlternatingRowColors(true);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QPointer<QXKATableController> weak(this);
    QObject::connect(table, &QAbstractItemView::doubleClicked, this, [weak](const QModelIndex& index) {
        if (weak)
            weak->doubleActionWithTableView(index.isValid() ? index.row() : -1);
    });
    // The context menu: an empty one, so a right click shows nothing.
    menu = new QMenu(table);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(table, &QWidget::customContextMenuRequested, this, [weak](const QPoint& at) {
        if (weak && weak->menu && !weak->menu->isEmpty())
            weak->menu->popup(weak->tableView->viewport()->mapToGlobal(at));
    });

    // Cells: the text columns 2 points left of the table's inset, the icon column 6.
    auto* text = new TextCellDelegate(table);
    text->edge = NSEdgeInsets{0, tableCellInsets.left - 2, 0, 0};
    table->setItemDelegate(text);
    auto* icon = new IconCellDelegate(table);
    icon->edge = NSEdgeInsets{0, tableCellInsets.left - 6, 0, 0};
    // The icon column is found by name, so the delegate follows it when the order in
    // defaultColumns changes.
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i]->name == "procName")
            table->setItemDelegateForColumn(int(i), icon);

    // The 1-point line over the table's top edge, recoloured at every layout.
    auto* line = new LayoutView(root);
    // placeViews finds the line by this name; the two strings must stay equal.
    line->setObjectName(QStringLiteral("tableHeaderLine"));
    line->onLayout = [](LayoutView* v) {
        ViewAppearance::set_backgroundColor(v, DynamicColor::named(QStringLiteral("tableHeaderLine")));
    };
    // Called once by hand to colour the line before its first layout.
    line->onLayout(line);

    // The placeholder: the empty-state picture with "未开启监控进程" below it, over the control background.
    QWidget* placeholder = didNotStart;
    placeholder->setObjectName(QStringLiteral("didNotStart"));
    placeholder->setAutoFillBackground(true);
    placeholder->setBackgroundRole(QPalette::Base);
    auto* outer = new QVBoxLayout(placeholder);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* container = new QWidget(placeholder);
    auto* inner = new QVBoxLayout(container);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(10);
    auto* image = new SVGImageView(container);
    image->setObjectName(QStringLiteral("emptyImage"));
    image->setFixedSize(90, 100);
    image->dic = std::map<QString, QString>{
        {SVGImageView::aquaAppearance, NamedImage::path(QStringLiteral("qianse_kongzhuangtai_icon"))},
        {SVGImageView::darkAquaAppearance, NamedImage::path(QStringLiteral("shense_kongzhuangtai_icon"))}};
    auto* label = new KEPLabel(container);
    label->setObjectName(QStringLiteral("emptyLabel"));
    label->setStringValue(QStringLiteral("未开启监控进程"));
    label->setTextColor(QColor(142, 142, 147)); // the system grey
    label->setAlignment(Qt::AlignHCenter);
    inner->addWidget(image, 0, Qt::AlignHCenter);
    inner->addWidget(label, 0, Qt::AlignHCenter);
    outer->addWidget(container, 0, Qt::AlignCenter);
    // The stacking from bottom to top is table, placeholder, line.
    placeholder->raise();
    line->raise();
    placeViews();
}

// In a view of 900 by 500 the table gets 860 by 500 at x 20, the line the same width at height 1,
// and the placeholder 900 by 470 from y 30, which leaves the top of the table uncovered. The lower
// bound of 0 keeps sizes from going negative in a view narrower than 40 or lower than 30.
void QXKATableController::placeViews() {
    QWidget* root = view();
    if (!tableView || !root)
        return;
    const int w = root->width(), h = root->height();
    tableView->setGeometry(20, 0, std::max(0, w - 40), h);
    if (auto* line =
            root->findChild<LayoutView*>(QStringLiteral("tableHeaderLine"), Qt::FindDirectChildrenOnly))
        line->setGeometry(20, 0, std::max(0, w - 40), 1);
    if (didNotStart)
        didNotStart->setGeometry(0, 30, w, std::max(0, h - 30));
}

int64_t QXKATableController::numberOfRowsInTableView() {
    dataCount = tableData->count();
    return dataCount;
}

// The value types are part of the contract: cellText and exportLine recognise a string, an int32_t
// and a list of strings, and give an empty field for anything else. That is why the pid is cast to
// int32_t here.
RowDictionary QXKATableController::rowDictionary(const qxk_uvetra_moninfo& record, bool withObject) {
    RowDictionary d;
    if (withObject)
        d["object"] = record;
    const uvetra_moninfo& info = record.info;
    d["time"] = formatTime(info.header.time.tv_sec, info.header.time.tv_nsec);
    d["pid"] = int32_t(info.header.pid);
    d["act"] = ActionPF::actionName(uint32_t(info.header.mon_type), info.header.act);
    d["path"] = ActionPF::path(info);
    // The process path: the text before its NUL, never past the field.
    d["procPath"] = ActionPF::fieldText(record.procPath, sizeof record.procPath);
    d["args"] = ActionPF::args(info);
    return d;
}

// The reference points into the cache, and a later lookup of another row or a reload may drop the
// entry. Finish with it, or copy it, before asking for the next row.
const RowDictionary& QXKATableController::rowDictionary(int64_t row) {
    if (const RowDictionary* cached = cache.find(row))
        return *cached;
    RowDictionary d;
    // A row without a record gets an empty dictionary, and so blank cells.
    if (const qxk_uvetra_moninfo* stored = tableData->line(row)) {
        qxk_uvetra_moninfo copy;
        // The record is decoded from a local copy, not from the store's memory.
        std::memcpy(&copy, stored, sizeof copy);
        d = rowDictionary(copy);
    }
    cache.add(std::move(d), row);
    const RowDictionary* kept = cache.find(row);
    // A capacity below one keeps nothing.
    return kept ? *kept : emptyDictionary();
}

QString QXKATableController::cellText(int column, int64_t row) {
    if (column < 0 || column >= int(columns.size()))
        return {};
    const TableColumn& c = *columns[size_t(column)];
    const RowDictionary& d = rowDictionary(row);
    // The name is asked for at each call and not kept in the row's dictionary, so a name that
    // AppCache learns later appears at the next repaint without a reload. Nothing waits here, as
    // this runs while the table paints.
    if (c.name == "procName") {
        const std::string* path = textValue(d, "procPath");
        return path ? AppCache::shared().app(QString::fromStdString(*path))->name() : QString();
    }
    auto found = d.find(c.name);
    if (found == d.end())
        return {};
    const std::any& value = found->second;
    if (const auto* s = std::any_cast<std::string>(&value))
        return QString::fromStdString(*s);
    if (const auto* list = std::any_cast<std::vector<std::string>>(&value)) {
        QStringList parts;
        for (const std::string& item : *list)
            parts << QString::fromStdString(item);
        // A list such as -l and /tmp shows as -l,/tmp. exportLine puts the same text in quotes.
        return parts.join(QLatin1Char(','));
    }
    if (const auto* pid = std::any_cast<int32_t>(&value))
        return QString::number(*pid);
    return {};
}

QIcon QXKATableController::cellIcon(int64_t row) {
    const std::string* path = textValue(rowDictionary(row), "procPath");
    return path ? AppCache::shared().app(QString::fromStdString(*path))->icon() : QIcon();
}

QString QXKATableController::toolTip(int64_t row) {
    // Checked against the count the view knows, so a row outside the table is neither decoded nor
    // cached.
    if (row < 0 || row >= dataCount)
        return {};
    const std::string* path = textValue(rowDictionary(row), "path");
    return path ? QString::fromStdString(*path) : QString();
}

// Opens the detail window for a row and returns what showInWindow gives. The result is null for a
// negative row, which stands for a click on no row, and when the storyboard has no such
// controller.
QWidget* QXKATableController::doubleActionWithTableView(int64_t clickedRow) {
    if (clickedRow < 0)
        return nullptr;
    const RowDictionary& d = rowDictionary(clickedRow);
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Actions"));
    auto* controller =
        storyboard ? storyboard->instantiate<ADWController>(QStringLiteral("ADWController")) : nullptr;
    if (!controller)
        return nullptr;
    // The whole record is there only if the dictionary was built with its object; otherwise the
    // window opens with actionInfo as the controller was created.
    if (auto found = d.find("object"); found != d.end())
        if (const auto* record = std::any_cast<qxk_uvetra_moninfo>(&found->second))
            controller->actionInfo = *record;
    return AppDelegate::showInWindow(controller);
}

// Builds one line of text with a separator between all columns, even when a field is empty, so
// that each value stays under its heading. A pid of 42 followed by the arguments a and b gives 42,
// then a comma and a tab, then "a,b" in quotes.
std::string QXKATableController::exportLine(const RowDictionary& d,
                                            const std::vector<TableColumnPtr>& columns) {
    std::string line;
    bool first = true;
    for (const TableColumnPtr& column : columns) {
        if (!first)
            line += ",\t";
        first = false;
        const std::string& key = column->name;
        const size_t fieldStart = line.size();
        auto found = d.find(key);
        if (found == d.end()) {
            if (key == "procName")
                if (const std::string* path = textValue(d, "procPath")) {
                    // The name once the cache has looked at the file, as the table shows it (the one read
                    // from the path when its file system does not answer within a second).
                    auto entry = AppCache::shared().app(QString::fromStdString(*path));
                    // This can block for up to a second, so the method does not belong in
                    // painting.
                    entry->waitComplete(std::chrono::seconds(1));
                    line += entry->name().toStdString();
                }
        } else if (const auto* s = std::any_cast<std::string>(&found->second)) {
            line += *s;
        } else if (const auto* pid = std::any_cast<int32_t>(&found->second)) {
            line += std::to_string(*pid);
        } else if (const auto* list = std::any_cast<std::vector<std::string>>(&found->second)) {
            line += '"';
            for (size_t i = 0; i < list->size(); ++i) {
                if (i)
                    line += ',';
                line += (*list)[i];
            }
            line += '"';
        }
        // Only the field just added is treated, from fieldStart on, so earlier fields are not
        // escaped twice. It keeps a value that contains line breaks from splitting the record over
        // several lines.
        ActionPF::escapeLineBreaks(line, fieldStart);
    }
    return line;
}

// Rereads everything and puts the selection back by row number, not by record. Of several selected
// rows only the first in the list returns. The cache is emptied even without a model, since
// rowDictionary can be called without one.
void QXKATableController::reloadKeepingSelection() {
    cache.removeAll();
    if (!model)
        return;
    // The row is noted before the reset, which clears the selection.
    int selected = -1;
    if (tableView && tableView->selectionModel()) {
        const QModelIndexList rows = tableView->selectionModel()->selectedRows();
        if (!rows.isEmpty())
            selected = rows.first().row();
    }
    model->reloadData();
    // A row that no longer exists is not selected again: with row 7 selected and 5 rows left,
    // nothing is.
    if (tableView && selected >= 0 && selected < model->rowCount())
        tableView->selectionModel()->select(model->index(selected, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Brings the table up to date with the store, either by a full reload or, more cheaply, by telling
// the view of the rows added or removed at the end, which keeps the cached rows and the whole
// selection.
void QXKATableController::appendRows(bool reload) {
    if (!model)
        return;
    if (reload) {
        reloadKeepingSelection();
        return;
    }
    if (tableView) {
        // While the rows do not fill the viewport, everything is reread: 10 rows of height 20 take
        // 200 of a viewport 500 high.
        const int64_t tableHeight = dataCount * int64_t(tableView->rowHeight());
        if (tableView->viewport()->height() > tableHeight)
            reloadKeepingSelection();
    }
    // After the reload above dataCount is already current, so this reports only what has come in
    // since.
    model->noteNumberOfRowsChanged();
    if (autoScroll && tableView)
        tableView->scrollToBottom();
}
