/*
 * Fills a table with the threads of one process, fetched from the service in the background.
 * Assigning a process, or the view loading with one already assigned, starts loadThreads, which
 * notes a load number and the pid and asks for the threads from a global queue. The reply is
 * turned into rows there and handed to the main queue, where finishLoad drops it unless load and
 * pid are still current. Rows that pass are kept in originDatas, and sortRows puts a sorted set
 * into the table.
 */
#include "QXKProcInfoThreadController.h"

#include "DetailText.h"
#include "LocalProcManager.h"
#include "XPCClient.h"
#include "dispatch/Queue.h"

#include <cinttypes>
#include <cstdio>

const std::vector<QString>& QXKProcInfoThreadController::threadStateNames() {
    static const std::vector<QString> names{
        QStringLiteral("TS_unknown"), QStringLiteral("TS_running"),         QStringLiteral("TS_stopped"),
        QStringLiteral("TS_waiting"), QStringLiteral("TS_uninterruptible"), QStringLiteral("TS_halted")};
    return names;
}

const std::vector<TableColumnPtr>& QXKProcInfoThreadController::threadColumns() {
    static const std::vector<TableColumnPtr> columns{
        TableColumn::make("address", "起始地址", 150, true, ProcColumnType::none, false, false),
        TableColumn::make("name", "线程名称", 300, true, ProcColumnType::none, false, false),
        TableColumn::make("state", "线程状态", 150, true, ProcColumnType::none, false, false)};
    return columns;
}

DicRowPtr QXKProcInfoThreadController::rowOf(const ulumex_thrd_info& thread) {
    // Sixteen digits and the terminating zero. The zero padding gives equal widths, so the order
    // of the texts is the order of the addresses.
    char address[17];
    std::snprintf(address, sizeof address, "%016" PRIx64, uint64_t(thread.addr));
    // Unsigned, so the one comparison with names.size() keeps the index in range: 5 gives
    // "TS_halted", 6 gives "unknown".
    const unsigned state = thread.state;
    const auto& names = threadStateNames();
    auto row = std::make_shared<DicRow>();
    (*row)["address"] = std::string(address);
    (*row)["name"] = fieldText(thread.name, sizeof thread.name);
    (*row)["state"] = state < names.size() ? names[state].toStdString() : std::string("unknown");
    return row;
}

QXKProcInfoThreadController::QXKProcInfoThreadController(QObject* parent) : QXKDicTableController(parent) {}

void QXKProcInfoThreadController::viewDidLoad() {
    QXKDicTableController::viewDidLoad();
    columns = threadColumns();
    setupTable();
    for (const auto& column : columns)
        addTableColumn(makeTableColumn(*column));
    placeScrollView(nullptr, 10);
    setLastColumnAutoresizing(true);
    // A process assigned before the view was loaded has not been asked for its threads yet, since
    // setProc loads only into a loaded view.
    if (proc_)
        loadThreads();
}

DicTableCell* QXKProcInfoThreadController::makeCell(const std::string& identifier) {
    DicTableCell* cell = QXKDicTableController::makeCell(identifier);
    if (identifier == "address")
        cell->font = monospacedFont();
    return cell;
}

void QXKProcInfoThreadController::setProc(std::shared_ptr<QXKProcess> proc) {
    // Another process's threads never stay under this one's name while its own are asked for.
    const bool other = bool(proc) != bool(proc_) || (proc && proc_ && !proc->isEqual(proc_.get()));
    proc_ = std::move(proc);
    // Assigning the same process again keeps its rows on show until the new ones arrive.
    if (other) {
        originDatas.reset();
        setRows(std::nullopt);
    }
    if (isViewLoaded())
        loadThreads();
}

void QXKProcInfoThreadController::loadThreads() {
    const uint64_t load = startLoad();
    // Pid 0 is what finishLoad compares with when proc_ is null, so this empty result passes its
    // pid check.
    if (!proc_) {
        finishLoad(load, 0, {});
        return;
    }
    // Copied here so that the background work never touches proc_, which may be reassigned
    // meanwhile.
    const int32_t pid = proc_->pid();
    // Becomes null when the controller is destroyed. It is tested only inside the main queue
    // blocks, right before use.
    QPointer<QXKProcInfoThreadController> weak(this);
    dispatch::globalQueue()->async([weak, load, pid] {
        auto none = [weak, load, pid] {
            dispatch::mainQueue()->async([weak, load, pid] {
                if (weak)
                    weak->finishLoad(load, pid, {});
            });
        };
        // A link that loses the request ends the load as no connection does.
        auto proxy = LocalProcManager::proxy(none);
        if (!proxy) {
            none();
            return;
        }
        // If the decoder does not run its callback, rows stays empty and the load still ends, with
        // an empty table.
        proxy->threadsForPid(pid, [weak, load, pid](QXKXpcPS::DataList reply) {
            DicRows rows;
            XPCClient::decodeThreads(reply, [&rows](std::vector<ulumex_thrd_info> threads) {
                rows.reserve(threads.size());
                for (const auto& thread : threads)
                    rows.push_back(rowOf(thread));
            });
            dispatch::mainQueue()->async([weak, load, pid, rows = std::move(rows)]() mutable {
                if (weak)
                    weak->finishLoad(load, pid, std::move(rows));
            });
        });
    });
}

// A differing pid returns before takeLoad is called, so takeLoad sees only loads for the current
// process.
void QXKProcInfoThreadController::finishLoad(uint64_t load, int32_t pid, DicRows rows) {
    // Only the latest load counts, and only for the process shown now.
    if ((proc_ ? proc_->pid() : 0) != pid || !takeLoad(load))
        return;
    originDatas = std::move(rows);
    sortRows();
}

void QXKProcInfoThreadController::sortRows() {
    // Null and empty are passed on as they are, without a sort.
    if (!originDatas || originDatas->empty()) {
        setRows(originDatas);
        return;
    }
    QPointer<QXKProcInfoThreadController> weak(this);
    // The sorted rows go to tableDatas only. originDatas keeps its order, so a later sort starts
    // from the same rows.
    filterAndSortAsync(*originDatas, nullptr, [weak](DicRows rows) {
        if (!weak)
            return;
        weak->tableDatas = std::move(rows);
        weak->reloadData();
    });
}
