/*
 * Lists a process's file descriptors off the main thread, turns them into table rows and shows
 * those that match the search field. A load tries the local listing, then the service, and brings
 * its rows back to the main thread, where finishLoad drops them if the process or the load has
 * changed. The accepted rows stay unfiltered in originDatas, and each load or edit of the word
 * derives the visible rows from them through the base class's filterAndSortAsync.
 */
#include "QXKProcInfoFileController.h"

#include "DetailText.h"
#include "Local.h"
#include "LocalProcManager.h"
#include "OCUtil.h"
#include "QXSearchFeild.h"
#include "XPCClient.h"
#include "dispatch/Queue.h"

#include <QHBoxLayout>
#include <QRegularExpression>

#include <mutex>

namespace {
// Guards gLister, which listFds reads on a background queue while setLocalLister may replace it
// from another thread.
std::mutex gListerLock;
QXKProcInfoFileController::LocalLister gLister;
} // namespace

const std::vector<TableColumnPtr>& QXKProcInfoFileController::fileColumns() {
    static const std::vector<TableColumnPtr> columns{
        TableColumn::make("status", "句柄类型", 150, true, ProcColumnType::none, false, false),
        TableColumn::make("path", "资源路径", 70, true, ProcColumnType::none, false, false)};
    return columns;
}

// The keys must equal the identifiers in fileColumns, since cells and sorting look values up by
// them; the search filter also reads "path".
DicRowPtr QXKProcInfoFileController::rowOf(const ulumex_fd_info& descriptor) {
    auto row = std::make_shared<DicRow>();
    (*row)["status"] = OCUtil::descriptionForSt_mode(descriptor.st.st_mode);
    (*row)["path"] = fieldText(descriptor.path, sizeof descriptor.path);
    return row;
}

// For the path "/var/log/a.db", the word "LOG" fails in mode 0 and passes in mode 1. Any other
// mode treats the word as a case-sensitive pattern that may match anywhere, so "\.db$" passes.
bool QXKProcInfoFileController::matches(const QString& path, const QString& word, int mode) {
    if (word.isEmpty())
        return true;
    switch (mode) {
    case 0:
        return path.contains(word, Qt::CaseSensitive);
    case 1:
        return path.toLower().contains(word.toLower());
    default: {
        const QRegularExpression pattern(word);
        // A word that is no valid pattern filters nothing.
        return !pattern.isValid() || pattern.match(path).hasMatch();
    }
    }
}

std::optional<std::vector<ulumex_fd_info>> QXKProcInfoFileController::listFds(int32_t pid) {
    LocalLister lister;
    {
        // The function is copied under the lock and called after its release, so a slow listing
        // does not block setLocalLister.
        std::lock_guard<std::mutex> hold(gListerLock);
        lister = gLister;
    }
    if (lister)
        return lister(pid);
    int32_t count = 0;
    ulumex_fd_info* list = ulumex_list_fds(pid, 1, &count);
    // A null list means the listing failed and sends loadFiles to the service, whereas an empty
    // vector is a final answer.
    if (!list)
        return std::nullopt;
    // A negative count is taken as zero. The entries are copied out so that the library's buffer
    // can be released at once.
    std::vector<ulumex_fd_info> out(list, list + (count > 0 ? count : 0));
    ulumex_free(list);
    return out;
}

void QXKProcInfoFileController::setLocalLister(LocalLister lister) {
    std::lock_guard<std::mutex> hold(gListerLock);
    gLister = std::move(lister);
}

QXKProcInfoFileController::QXKProcInfoFileController(QObject* parent) : QXKDicTableController(parent) {}

void QXKProcInfoFileController::loadView() {
    QXKDicTableController::loadView();
    auto* bar = new QWidget(view());
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(20, 8, 20, 8);
    auto* field = new QXSearchFeild(bar);
    field->setClearButtonEnabled(true);
    field->setPlaceholderText(QStringLiteral("搜索"));
    field->setFixedWidth(240);
    barLayout->addWidget(field);
    barLayout->addStretch(1);
    topBar = bar;
    searchField = field;
}

void QXKProcInfoFileController::viewDidLoad() {
    QXKDicTableController::viewDidLoad();
    columns = fileColumns();
    QPointer<QXKProcInfoFileController> weak(this);
    connect(searchField, &QLineEdit::textChanged, this, [weak] {
        if (weak)
            weak->controlTextDidChange();
    });
    searchField->setFocusPolicy(Qt::ClickFocus);
    setupTable();
    for (const auto& column : columns)
        addTableColumn(makeTableColumn(*column));
    placeScrollView(topBar);
    setLastColumnAutoresizing(true);
    // A process set before the view was loaded has not been listed yet, because setProc loads only
    // into an existing view.
    if (proc_)
        loadFiles();
}

void QXKProcInfoFileController::setProc(std::shared_ptr<QXKProcess> proc) {
    // Equal records are the same pid with the same start time.
    procNew = bool(proc) != bool(proc_) || (proc && proc_ && !proc->isEqual(proc_.get()));
    // The record is replaced even when it is equal, so proc() returns the newest object although
    // the rows stay.
    proc_ = std::move(proc);
    if (!procNew)
        return;
    // Another process's files never stay under this one's name while its own are listed.
    originDatas.reset();
    setRows(std::nullopt);
    if (isViewLoaded())
        loadFiles();
}

void QXKProcInfoFileController::loadFiles() {
    // Taking a load number before the null check makes clearing the process also outdate any
    // listing still running.
    const uint64_t load = startLoad();
    if (!proc_) {
        // Pid 0 is what finishLoad compares against when there is no process, so this empty result
        // is accepted.
        finishLoad(load, 0, {});
        return;
    }
    const int32_t pid = proc_->pid();
    QPointer<QXKProcInfoFileController> weak(this);
    // Rows are built on the thread that got the descriptors; only the finished list crosses to the
    // main queue.
    auto finish = [weak, load, pid](DicRows rows) {
        dispatch::mainQueue()->async([weak, load, pid, rows = std::move(rows)]() mutable {
            if (weak)
                weak->finishLoad(load, pid, std::move(rows));
        });
    };
    auto rowsOf = [](const std::vector<ulumex_fd_info>& descriptors) {
        DicRows rows;
        rows.reserve(descriptors.size());
        for (const auto& descriptor : descriptors)
            rows.push_back(rowOf(descriptor));
        return rows;
    };
    dispatch::globalQueue()->async([finish, rowsOf, pid] {
        // The app's own listing first; a list of none is an answer too.
        if (auto own = listFds(pid)) {
            finish(rowsOf(*own));
            return;
        }
        // A link that loses the request ends the load as no connection does.
        auto proxy = LocalProcManager::proxy([finish] { finish({}); });
        if (!proxy) {
            finish({});
            return;
        }
        proxy->fdsInfo(pid, [finish, rowsOf](QXKXpcPS::DataList reply) {
            XPCClient::decodeFds(
                reply, [&](std::vector<ulumex_fd_info> descriptors) { finish(rowsOf(descriptors)); });
        });
    });
}

// The pid is compared first, so a result for another process returns before takeLoad can count it
// as finished.
void QXKProcInfoFileController::finishLoad(uint64_t load, int32_t pid, DicRows rows) {
    if ((proc_ ? proc_->pid() : 0) != pid || !takeLoad(load))
        return;
    // An empty result still sets the list, so filterAndSort goes on and shows an empty table.
    originDatas = std::move(rows);
    filterAndSort();
}

void QXKProcInfoFileController::controlTextDidChange() {
    searchM.word = searchField->text();
    filterAndSort();
}

void QXKProcInfoFileController::filterAndSort() {
    // Before the first rows arrive there is nothing to filter; the word waits in searchM and
    // applies when finishLoad calls this.
    if (!originDatas)
        return;
    // The word and mode are read here and captured by value, because the filter runs off the main
    // thread while the user may go on typing.
    const QString word = searchM.word;
    const int mode = int(Local::shared().searchType());
    std::function<bool(const DicRow&)> keep;
    if (!word.isEmpty())
        keep = [word, mode](const DicRow& row) { return matches(cellText(row, "path"), word, mode); };
    QPointer<QXKProcInfoFileController> weak(this);
    // Filtering works on a copy of the list, so shortening the word brings back rows that a longer
    // one had hidden.
    filterAndSortAsync(*originDatas, std::move(keep), [weak](DicRows rows) {
        if (!weak)
            return;
        // The word must be set before reloadData, which passes it to the cells for marking.
        weak->searchWord = weak->searchM.word;
        weak->tableDatas = std::move(rows);
        weak->reloadData();
    });
}
