/*
 * Shows the service's socket list in a sortable, filterable table. A request goes out through the
 * current service proxy; its reply is turned into rows where it arrives, and the main queue then
 * hands them to the array controller, which serves as the table's model. Ticking the filter or
 * pressing refresh asks for the list anew instead of editing the rows in place. The selection is
 * mirrored between table and array controller, with syncingSelection_ keeping one direction from
 * answering the other.
 */
#include "VNTNetController.h"

#include "ActionHandler.h"
#include "ColumnModel.h"
#include "LayoutView.h"
#include "NetCell.h"
#include "NetIconCell.h"
#include "NSTableColumn.h"
#include "QXTableView.h"
#include "RefreshButtonLook.h"
#include "STBContainer.h"
#include "ServiceProxy.h"
#include "StatusButton.h"
#include "TableHeaderLine.h"

#include "dispatch/Queue.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QVBoxLayout>

#include <algorithm>

// The position in this list is the table's section number: the delegates and the sort handler look
// columns up by it. Identifier and sort key differ for two columns, "name" sorting by showName and
// "protocol" by NetProtocol.
std::vector<NetArrayController::Column> VNTNetController::columns() {
    return {
        {QStringLiteral("name"), QStringLiteral("进程名"), 300, QStringLiteral("showName")},
        {QStringLiteral("pid"), QStringLiteral("进程ID"), 50, QStringLiteral("pid")},
        {QStringLiteral("uname"), QStringLiteral("用户名"), 100, QStringLiteral("uname")},
        {QStringLiteral("path"), QStringLiteral("进程路径"), 600, QStringLiteral("path")},
        {QStringLiteral("fd"), QStringLiteral("文件描述"), 150, QStringLiteral("fd")},
        {QStringLiteral("protocol"), QStringLiteral("协议"), 50, QStringLiteral("NetProtocol")},
        {QStringLiteral("local"), QStringLiteral("本地"), 200, QStringLiteral("local")},
        {QStringLiteral("remote"), QStringLiteral("远程"), 200, QStringLiteral("remote")},
        {QStringLiteral("stat"), QStringLiteral("状态"), 100, QStringLiteral("stat")},
    };
}

// The array controller is a QObject child and goes with this object. The table has no parent until
// setupViews puts it in the container's layout.
VNTNetController::VNTNetController(QObject* parent) : ViewController(parent) {
    tableView = new QXTableView();
    arrayController = new NetArrayController(columns(), this);
}

// tableView is a QPointer, so it reads null if the view tree has already destroyed the table, and
// nothing is deleted twice.
VNTNetController::~VNTNetController() {
    // The table lives in the view once the view is loaded; before that it is the controller's own.
    if (tableView && !tableView->parentWidget())
        delete tableView;
}

void VNTNetController::loadView() {
    const RefreshButtonLook::Page page = RefreshButtonLook::page(QStringLiteral("tableContainer"));
    auto* filter = new QCheckBox(QStringLiteral("隐藏本地连接"), page.topBar);
    filter->setObjectName(QStringLiteral("filterBtn"));
    // Unchecked to agree with the initial value of filterLocal.
    filter->setChecked(false);
    page.row->addWidget(filter);
    page.row->addStretch(1);

    // The outlets have to be set before viewDidLoad runs, because setupViews skips each one that
    // is null.
    freshBtn = page.refresh;
    filterBtn = filter;
    tableContainer = page.container;
    setView(page.root);
}

void VNTNetController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupViews();
    setupColumns();
}

void VNTNetController::viewWillAppear() {
    ViewController::viewWillAppear();
    loadIfEmpty();
}

void VNTNetController::setupViews() {
    // The table, filling the container; its scrollers show when needed.
    if (tableContainer)
        tableContainer->layout()->addWidget(tableView);
    tableView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tableView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    if (freshBtn) {
        // The click handler holds a weak pointer, so a click that comes after the controller is
        // gone does nothing.
        QPointer<VNTNetController> weak(this);
        RefreshButtonLook::dress(freshBtn, [weak](StatusButton* button) {
            if (weak)
                weak->refresh(button);
        });
    }
    if (filterBtn) {
        QPointer<VNTNetController> weak(this);
        ActionHandler::setActionHandler(filterBtn, [weak](QWidget* sender) {
            if (weak)
                weak->toggleLocalFilter(sender);
        });
    }

    // The line over the table's top edge.
    headerLine = TableHeaderLine::attach(tableView);

    // The table shows the array controller's rows; selections pass both ways.
    tableView->setModel(arrayController);
    // setModel gives the view a new selection model, so this connection has to be made after it.
    connect(tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { takeSelectionFromTable(); });
    connect(arrayController, &NetArrayController::selectionIndexesChanged, this,
            [this] { applySelectionToTable(); });
    QPointer<VNTNetController> weak(this);
    // The predicate reads filterLocal at the moment it runs, so a changed flag shows only once the
    // rows are filtered again. With the controller gone it lets every row through.
    arrayController->filterPredicate = [weak](const VNTNet& row) { return !weak || weak->includes(row); };

    tableView->setAlternatingRowColors(true);
    tableView->setSelectionMode(QAbstractItemView::ExtendedSelection);
}

void VNTNetController::setupColumns() {
    const auto& list = arrayController->columns();
    std::vector<std::shared_ptr<NSTableColumn>> columns;
    for (const auto& column : list) {
        // The column's own header cell, width and least width (its title's); sorted by its field.
        auto made = ColumnModel(column.identifier, column.title, true, NSTableColumn::UserResizingMask, column.width)
                        .tableColumn();
        made->sortDescriptorPrototype = NSSortDescriptor{column.sortKey, true};
        columns.push_back(std::move(made));
    }
    NSTableColumn::setTableColumns(tableView, std::move(columns));
    // The view does not take ownership of a column's delegate; giving the table as parent is what
    // frees them.
    for (int i = 0; i < int(list.size()); ++i) {
        if (list[size_t(i)].identifier == QLatin1String("name"))
            tableView->setItemDelegateForColumn(i, new NetIconCell(tableView));
        else
            tableView->setItemDelegateForColumn(i, new NetCell(tableView));
    }
    // Columns keep their widths; the table scrolls sideways. Every column sorts, ascending first.
    QHeaderView* header = tableView->horizontalHeader();
    header->setStretchLastSection(false);
    // Section -1 means that no column is marked as sorted. This is set before the connection
    // below, so it does not reach the handler.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    connect(header, &QHeaderView::sortIndicatorChanged, this, [this](int section, Qt::SortOrder order) {
        const auto& all = arrayController->columns();
        // A cleared indicator reports section -1, which must not be used as an index; the current
        // order then stays. Section 5, for example, is valid and sorts by NetProtocol.
        if (section < 0 || section >= int(all.size()))
            return;
        arrayController->setSortDescriptor(
            NetArrayController::SortDescriptor{all[size_t(section)].sortKey, order == Qt::AscendingOrder});
    });
}

void VNTNetController::setDatas(std::vector<VNTNet> rows) {
    arrayController->setContent(std::move(rows));
}

void VNTNetController::loadIfEmpty() {
    if (datas().empty())
        requestList();
    // Only a very narrow first column is widened: 80 becomes 315, while 120 or the initial 300
    // stays as it is.
    if (tableView->columnWidth(0) < 100)
        tableView->setColumnWidth(0, 315);
}

// True means only that the request was sent; the rows arrive later through receive.
bool VNTNetController::requestList() {
    std::shared_ptr<QXKXpcPS> proxy = ServiceProxy::current();
    if (!proxy)
        return false;
    QPointer<VNTNetController> weak(this);
    proxy->netList([weak](ns::Value::Array rows) { receive(weak, rows); });
    return true;
}

void VNTNetController::refresh(StatusButton* button) {
    // The pressed look ends with the click.
    RefreshButtonLook::endPress(button);
    requestList();
}

// A sender that is no button leaves the filter as it was. The flag is set before the request so
// that the rows of the reply are filtered by the new value.
void VNTNetController::toggleLocalFilter(QWidget* sender) {
    auto* button = qobject_cast<QAbstractButton*>(sender);
    if (!button)
        return;
    filterLocal = button->isChecked();
    requestList();
}

bool VNTNetController::includes(const VNTNet& row) const {
    return !filterLocal || !row.remote.contains(QLatin1String("127.0.0.1"));
}

void VNTNetController::receive(QPointer<VNTNetController> controller, const ns::Value::Array& rows) {
    std::vector<VNTNet> list;
    list.reserve(rows.size());
    for (const ns::Value& row : rows)
        list.emplace_back(row);
    // The controller is touched only inside this block, on the main queue, and the pointer is
    // tested there because the tab may have closed meanwhile. The lambda is mutable so that the
    // list can be moved out of it.
    dispatch::mainQueue()->async([controller, list = std::move(list)]() mutable {
        if (controller)
            controller->setDatas(std::move(list));
    });
}

void VNTNetController::applySelectionToTable() {
    QItemSelectionModel* selection = tableView->selectionModel();
    if (!selection)
        return;
    // The select call below emits selectionChanged at once; the flag makes takeSelectionFromTable
    // ignore that echo.
    syncingSelection_ = true;
    QItemSelection rows;
    // Each selected row is covered from column 0 to the last one, 8 with nine columns, because
    // selectedRows() reports a row only when all its columns are selected.
    const int last = arrayController->columnCount() - 1;
    for (int row : arrayController->selectionIndexes())
        rows.select(arrayController->index(row, 0), arrayController->index(row, last));
    selection->select(rows, QItemSelectionModel::ClearAndSelect);
    const auto& indexes = arrayController->selectionIndexes();
    // NoUpdate moves the current cell to the first selected row without altering the selection
    // just made.
    if (!indexes.empty())
        selection->setCurrentIndex(arrayController->index(indexes.front(), 0), QItemSelectionModel::NoUpdate);
    syncingSelection_ = false;
}

void VNTNetController::takeSelectionFromTable() {
    if (syncingSelection_)
        return;
    std::vector<int> rows;
    for (const QModelIndex& index : tableView->selectionModel()->selectedRows())
        rows.push_back(index.row());
    // Noted before the move below, after which the content of rows can no longer be relied on.
    const bool none = rows.empty();
    arrayController->setSelectionIndexes(std::move(rows));
    // The array controller refuses an empty selection while there are rows.
    if (none && !arrayController->selectionIndexes().empty())
        applySelectionToTable();
}
