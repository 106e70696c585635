// The detail pages on fixtures: the base information's lines (sizes, the group by its leader, values a
// process lacks cleared), the threads' and open files' rows from their records, the files' search in the
// three modes, the app's own descriptor listing before the service's, and stale answers: a slow reply for
// the process shown before never replaces the current page.

#include <sys/stat.h>

#include <cstring>

#include "FakeProxy.h"
#include "KEPLabel.h"
#include "OCUtil.h"
#include "ProcInfoLine.h"
#include "ProcScreens.h"
#include "ProcTestSupport.h"
#include "QXKProcBaseInfoDetailController.h"
#include "QXKProcInfoFileController.h"
#include "QXKProcInfoThreadController.h"
#include "QXSearchFeild.h"
#include "QXTableView.h"

using namespace proctest;

namespace {

// Drives the base information, threads and open files pages from hand-made records and checks what
// they show. A test sets up the answers first, in a FakeProxy or the files page's local lister,
// then calls setProc, lets waitLoaded run the event loop until the page settles, and reads the
// table as one string per column, its rows joined by "|". The registry, the proxy source and the
// local lister outlive a single page, so tests that change the registry or the lister put them
// back at their end.
std::string texts(const QAbstractItemModel* model, int column) {
    std::string out;
    for (int r = 0; r < model->rowCount(); ++r)
        out += (r ? "|" : "") + model->index(r, column).data().toString().toStdString();
    return out;
}

// A nameLength of 0 means the length of the C string; the zeroed record then supplies the
// terminator. An explicit length serves a name that fills its field with no terminator. The caller
// keeps the name within the field, and only the low three bits of state survive, so 0 to 7 are the
// possible states.
ulumex_thrd_info thread(uint64_t addr, const char* name, unsigned state, size_t nameLength = 0) {
    ulumex_thrd_info t{};
    t.addr = addr;
    std::memcpy(t.name, name, nameLength ? nameLength : std::strlen(name));
    t.state = state & 7;
    return t;
}

// The path is copied without its terminator and relies on the zeroed record for it, so it must be
// shorter than the field.
ulumex_fd_info descriptor(const char* path, uint16_t mode) {
    ulumex_fd_info d{};
    std::memcpy(d.path, path, std::strlen(path));
    d.st.st_mode = mode;
    return d;
}

// Encodes each record on its own and keeps their order, which is the order an unsorted page is
// expected to show.
template <typename T>
QXKXpcPS::DataList dataOf(const std::vector<T>& records, ns::Bytes (*encode)(const T*)) {
    QXKXpcPS::DataList out;
    for (const auto& r : records)
        out.push_back(encode(&r));
    return out;
}

template <typename Page> void show(Page& page) {
    page.view()->resize(700, 360);
    page.view()->show();
}

// Both pairs of counters must agree: the rows have to be fetched and then also pass through the
// filter and sort. They agree before anything has started too, so call this after the action that
// starts a load. False means 30 seconds went by.
template <typename Page> bool waitLoaded(Page& page) {
    return QTest::qWaitFor(
        [&] {
            return page.loadsFinished() == page.loadsStarted() && page.passesShown() == page.passesStarted();
        },
        30000);
}

} // namespace

TEST(BaseInfo, ShowsTheNineLinesAndClearsWhatAProcessLacks) {
    QXKProcBaseInfoDetailController page;
    show(page);
    auto registry = LocalProcManager::shared();
    auto leader = proc(312, 1, "env"); // the leader's name is its program's file name
    leader->setPath("/usr/bin/env");
    // The leader has to be in the registry before the page gets the process, because the group's
    // line takes the name from there.
    registry->update(leader);

    auto p = proc(1, 0, "launchd", "root");
    p->setPgid(312);
    p->setThreadnum(12);
    // 1536 / 1024 = 1.5, shown with two decimals as "1.50k".
    p->setMem_resident(1536);
    // The ull suffix matters: 3 << 30 does not fit a 32-bit int. The value is 3 * 1024^3 bytes,
    // hence "3.00G".
    p->setMem_virtual(3ull << 30);
    p->setCmdln("/sbin/launchd --flag");
    page.setProc(p);
    EXPECT_EQ(page.nameLbl->stringValue(), "launchd");
    // The pairs stand in the order of the page's lines; the caption check on infoLines[5] below
    // relies on "pgid" being the sixth.
    const std::pair<const char*, const char*> expected[] = {{"pid", "1"},
                                                            {"mem_resident", "1.50k"},
                                                            {"ppid", "0"},
                                                            {"mem_virtual", "3.00G"},
                                                            {"uname", "root"},
                                                            {"pgid", "env (312)"},
                                                            {"threadnum", "12"},
                                                            {"path", "/usr/bin/launchd"},
                                                            {"cmdln", "/sbin/launchd --flag"}};
    for (const auto& [key, value] : expected)
        EXPECT_EQ(page.valueOf(key), value) << key;
    ASSERT_EQ(page.infoLines.size(), 9u);
    EXPECT_EQ(page.infoLines[5]->infoLbl->stringValue(), "所属进程组:");

    // A group without a live leader; a process without user, path or command line clears them.
    auto bare = proc(77, 1, "bare");
    // No process 4000 is registered, so only the number in brackets is left, without a name before
    // it.
    bare->setPgid(4000);
    // One below 1024: the largest size still written in plain bytes, without decimals.
    bare->setMem_resident(1023);
    bare->setUname(std::nullopt);
    bare->setPath(std::nullopt);
    page.setProc(bare);
    EXPECT_EQ(page.valueOf("pgid"), "(4000)");
    EXPECT_EQ(page.valueOf("mem_resident"), "1023byte");
    EXPECT_EQ(page.valueOf("uname"), "");
    EXPECT_EQ(page.valueOf("path"), "");
    // The command line was never set on this process, so an empty value here also shows that the
    // previous process's text is gone.
    EXPECT_EQ(page.valueOf("cmdln"), "");

    // No process: everything empty but the captions.
    page.setProc(nullptr);
    EXPECT_EQ(page.nameLbl->stringValue(), "");
    // Only the keys of the table are used here; each value must now be empty.
    for (const auto& [key, value] : expected)
        EXPECT_EQ(page.valueOf(key), "") << key;
    EXPECT_EQ(page.infoLines[0]->infoLbl->stringValue(), "进程ID:");
    // The registry is shared by the whole test program, and a leader left in it would give group
    // 312 a name in later tests.
    registry->removePid(312);
}

TEST(ThreadsPage, RowsFromRecords) {
    // Addresses are padded to sixteen hex digits, so their text order equals their numeric order.
    // States 0 to 5 have names of their own, while 6 and 7 fall back to "unknown", which differs
    // from the "TS_unknown" of state 0. The last case fills 64 bytes of the name without a
    // terminator and must come back whole, with nothing read past it.
    const struct {
        ulumex_thrd_info record;
        const char *address, *name, *state;
    } cases[] = {
        {thread(1, "main", 1), "0000000000000001", "main", "TS_running"},
        {thread(~uint64_t(0), "io", 0), "ffffffffffffffff", "io", "TS_unknown"},
        {thread(0xabc, "w", 2), "0000000000000abc", "w", "TS_stopped"},
        {thread(2, "x", 3), "0000000000000002", "x", "TS_waiting"},
        {thread(2, "x", 4), "0000000000000002", "x", "TS_uninterruptible"},
        {thread(2, "x", 5), "0000000000000002", "x", "TS_halted"},
        {thread(2, "x", 6), "0000000000000002", "x", "unknown"},
        {thread(2, "x", 7), "0000000000000002", "x", "unknown"},
        {thread(2, "\xff\xfe", 1), "0000000000000002", "", "TS_running"}, // not UTF-8
        {thread(2, std::string(64, 'n').c_str(), 1, 64), "0000000000000002",
         "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", "TS_running"},
    };
    for (const auto& c : cases) {
        const DicRowPtr row = QXKProcInfoThreadController::rowOf(c.record);
        EXPECT_EQ(QXKDicTableController::cellText(*row, "address"), c.address);
        EXPECT_EQ(QXKDicTableController::cellText(*row, "name"), c.name);
        EXPECT_EQ(QXKDicTableController::cellText(*row, "state"), c.state);
    }
}

TEST(ThreadsPage, LoadsEveryAssignmentSortsAndDropsStaleReplies) {
    FakeProxyScope scope;
    FakeProxy& fake = *scope.fake;
    // Both replies are out of alphabetical order, so a sorted table can be told from one that
    // merely kept the reply's order.
    fake.onThreads = [](int32_t pid) {
        if (pid == 40)
            return dataOf<ulumex_thrd_info>({thread(3, "old-b", 1), thread(1, "old-a", 3)},
                                            &OCUtil::dataWithUlumex_thrd_info);
        if (pid == 41)
            return dataOf<ulumex_thrd_info>({thread(2, "zeta", 1), thread(9, "alpha", 3)},
                                            &OCUtil::dataWithUlumex_thrd_info);
        return QXKXpcPS::DataList();
    };
    QXKProcInfoThreadController page;
    show(page);
    auto first = proc(40, 1, "first");
    page.setProc(first);
    ASSERT_TRUE(waitLoaded(page));
    EXPECT_EQ(texts(page.tableView->model(), 1), "old-b|old-a"); // the reply's order
    page.setProc(first);                                         // the same process again: asked again
    ASSERT_TRUE(waitLoaded(page));
    // Two requests for one process: this page doesn't skip a repeated assignment, unlike the files
    // page.
    EXPECT_EQ(fake.count("threadsForPid 40"), 2u);

    // A header click sorts; the next load arrives sorted.
    page.headerClicked(1);
    EXPECT_EQ(texts(page.tableView->model(), 1), "old-a|old-b");

    // The previous process's reply comes late, after the new one: it is dropped.
    fake.delay(40, 400);
    page.setProc(first);
    page.setProc(proc(41, 1, "second"));
    ASSERT_TRUE(waitLoaded(page));
    // The reply was "zeta", "alpha"; the order chosen by the earlier header click was applied
    // without another click.
    EXPECT_EQ(texts(page.tableView->model(), 1), "alpha|zeta");
    // The page can be settled while the old reply is still under way. Waiting until each recorded
    // call has its reply makes sure the late one really came, and the short wait after it gives
    // the main thread time to handle it. Without both, the checks below could pass too early.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.replies.load() == int(fake.calls().size()); }, 30000));
    QTest::qWait(50);
    EXPECT_EQ(texts(page.tableView->model(), 1), "alpha|zeta");
    // The addresses moved together with their names: 9 belongs to "alpha" and 2 to "zeta".
    EXPECT_EQ(texts(page.tableView->model(), 0), "0000000000000009|0000000000000002");

    // No process: empty at once, nothing asked.
    const size_t asked = fake.calls().size();
    page.setProc(nullptr);
    // Checked without running the event loop, so the rows must be cleared inside setProc itself.
    EXPECT_EQ(page.tableView->model()->rowCount(), 0);
    EXPECT_EQ(fake.calls().size(), asked);
}

TEST(FilesPage, RowsSearchModesAndSources) {
    // The kind comes from the file type bits alone and the permission bits play no part: 0644
    // without a type gives an empty text.
    const struct {
        uint16_t mode;
        const char* kind;
    } kinds[] = {{S_IFREG | 0644, "file"}, {S_IFDIR | 0755, "directory"},
                 {0140000, "socket"},      {S_IFIFO, "fifo"},
                 {S_IFCHR, "char"},        {S_IFBLK, "block"},
                 {0120000, "link"},        {0644, ""}};
    for (const auto& k : kinds)
        EXPECT_EQ(QXKDicTableController::cellText(*QXKProcInfoFileController::rowOf(descriptor("/x", k.mode)),
                                                  "status"),
                  k.kind)
            << k.mode;

    // An "e" followed by a combining accent. The expression checked below is written the same way
    // and has to match it.
    const QString decomposed = QStringLiteral("/tmp/cafe\u0301.txt");
    // Mode 0 looks for the word with its exact case, 1 ignores case and 2 takes it as a regular
    // expression. A lone "[" is no valid expression and keeps the row, so a half-typed pattern
    // does not empty the table. The "$" anchors at the end, which is why "libc.dylib.bak" drops
    // out.
    const struct {
        const char* path;
        const char* word;
        int mode;
        bool keep;
    } searches[] = {
        {"/usr/lib/libc.dylib", "USR", 1, true},
        {"/usr/lib/libc.dylib", "USR", 0, false},
        {"/USR/x", "USR", 0, true},
        {"/usr/lib/libc.dylib", "[", 2, true},
        {"/usr/lib/libc.dylib", "\\.dylib$", 2, true},
        {"/usr/lib/libc.dylib.bak", "\\.dylib$", 2, false},
    };
    for (const auto& s : searches)
        EXPECT_EQ(QXKProcInfoFileController::matches(s.path, s.word, s.mode), s.keep)
            << s.path << " " << s.word;
    EXPECT_TRUE(QXKProcInfoFileController::matches(decomposed, QStringLiteral("e\u0301\\.txt$"), 2));

    // The app's own listing spares the service; a listing of none is an answer; without one the service.
    FakeProxyScope scope;
    FakeProxy& fake = *scope.fake;
    // Three different answers: a list with entries, an empty list, and no list at all. Only the
    // last one sends the page to the service.
    std::map<int32_t, std::optional<std::vector<ulumex_fd_info>>> own;
    own[50] = std::vector<ulumex_fd_info>{descriptor("/usr/lib/a.dylib", S_IFREG),
                                          descriptor("/USR/b", S_IFREG), descriptor("/dev/null", S_IFCHR)};
    own[51] = std::vector<ulumex_fd_info>{};
    own[52] = std::nullopt;
    // The lister refers to the local map, so it has to be removed before the map goes out of
    // scope. A pid without an entry makes at() throw.
    QXKProcInfoFileController::setLocalLister([&own](int32_t pid) { return own.at(pid); });
    fake.onFds = [](int32_t) {
        return dataOf<ulumex_fd_info>({descriptor("/from/service", S_IFREG)},
                                      &OCUtil::dataWithUlumex_fd_info);
    };
    QXKProcInfoFileController page;
    show(page);
    page.setProc(proc(50, 1, "a"));
    ASSERT_TRUE(waitLoaded(page));
    EXPECT_EQ(texts(page.tableView->model(), 1), "/usr/lib/a.dylib|/USR/b|/dev/null");
    // "/USR/b" stays in the result, so the page's initial mode ignores case.
    page.searchField->setText(QStringLiteral("usr"));
    ASSERT_TRUE(waitLoaded(page));
    EXPECT_EQ(texts(page.tableView->model(), 1), "/usr/lib/a.dylib|/USR/b");
    EXPECT_EQ(page.searchWord, "usr");
    page.setProc(proc(51, 1, "b"));
    ASSERT_TRUE(waitLoaded(page));
    EXPECT_EQ(page.tableView->model()->rowCount(), 0);
    // Neither the full listing nor the empty one led to a call; an empty list treated as missing
    // would show up here as a request for 51.
    EXPECT_TRUE(fake.calls().empty());
    // The word "usr" would still filter the next listing and hide "/from/service", so it is
    // cleared first.
    page.searchField->setText(QString());
    page.setProc(proc(52, 1, "c"));
    ASSERT_TRUE(waitLoaded(page));
    EXPECT_EQ(texts(page.tableView->model(), 1), "/from/service");
    EXPECT_EQ(fake.calls(), std::vector<std::string>{"fdsInfo 52"});
    // The same process again (same pid and start time) lists nothing again.
    page.setProc(proc(52, 1, "c"));
    ASSERT_TRUE(waitLoaded(page));
    // The second object is a new one, so the page compares pid and start time and not the
    // pointers.
    EXPECT_EQ(fake.calls().size(), 1u);
    QXKProcInfoFileController::setLocalLister(nullptr);
}

TEST(FilesPage, ASlowAnswerForThePreviousProcessIsDropped) {
    FakeProxyScope scope;
    FakeProxy& fake = *scope.fake;
    // Without a listing of its own the page has to ask the service, whose replies can be delayed.
    QXKProcInfoFileController::setLocalLister([](int32_t) { return std::nullopt; });
    fake.onFds = [](int32_t pid) {
        return dataOf<ulumex_fd_info>({descriptor(pid == 60 ? "/old" : "/new", S_IFREG)},
                                      &OCUtil::dataWithUlumex_fd_info);
    };
    fake.delay(60, 400);
    QXKProcInfoFileController page;
    show(page);
    page.setProc(proc(60, 1, "old"));
    page.setProc(proc(61, 1, "new"));
    // The reply for 60 is the later of the two. Both must be in before the table is read, or the
    // check would pass without the stale reply ever having been put to the test.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.replies.load() == 2; }, 30000));
    QTest::qWait(50);
    ASSERT_TRUE(waitLoaded(page));
    EXPECT_EQ(texts(page.tableView->model(), 1), "/new");
    QXKProcInfoFileController::setLocalLister(nullptr);
}

// Another process selected: the rows of the one before go at once, while the new one's reply is on its way,
// and a link that loses the request ends the load with no rows instead of leaving the old ones for good.
TEST(DetailPages, AnotherProcessNeverShowsTheRowsOfTheOneBefore) {
    FakeProxyScope scope;
    FakeProxy& fake = *scope.fake;
    QXKProcInfoFileController::setLocalLister([](int32_t) { return std::nullopt; });
    const int32_t a = 70, b = 71;
    fake.onThreads = [](int32_t pid) {
        return dataOf<ulumex_thrd_info>({thread(1, pid == a ? "a-main" : "b-main", 1)},
                                        &OCUtil::dataWithUlumex_thrd_info);
    };
    fake.onFds = [](int32_t pid) {
        return dataOf<ulumex_fd_info>({descriptor(pid == a ? "/a.log" : "/b.log", S_IFREG)},
                                      &OCUtil::dataWithUlumex_fd_info);
    };
    // Generic over the page type, since both pages offer the same members used here. A failed
    // ASSERT leaves only this lambda, so the second page is still checked after a failure in the
    // first.
    auto check = [&](auto& page, const char* name, const std::string& rowOfA, const std::string& rowOfB) {
        SCOPED_TRACE(name);
        // The run for the page before ended with the lossy link in place, so the plain fake is put
        // back as the source.
        LocalProcManager::setProxySource([f = scope.fake] { return std::static_pointer_cast<QXKXpcPS>(f); });
        show(page);
        page.setProc(proc(a, 1, "a"));
        ASSERT_TRUE(waitLoaded(page));
        EXPECT_EQ(texts(page.tableView->model(), 1), rowOfA);

        fake.delay(b, 1000); // long enough for both pictures
        page.setProc(proc(b, 1, "b"));
        // Read right after setProc, before any event is handled: the old row must go with the
        // assignment, not with the reply.
        EXPECT_EQ(page.tableView->model()->rowCount(), 0);
        for (bool dark : {false, true}) {
            setAppearance(dark);
            save(page.view(),
                 QString::fromLatin1(name) + (dark ? "-another-process-dark" : "-another-process-light"));
        }
        // The appearance is global, so the light one is restored for whatever follows.
        setAppearance(false);
        ASSERT_TRUE(waitLoaded(page));
        EXPECT_EQ(texts(page.tableView->model(), 1), rowOfB);

        // Back to the first process, so that there is a row on show whose removal can be seen.
        page.setProc(proc(a, 1, "a"));
        ASSERT_TRUE(waitLoaded(page));
        LossyLink::install(scope.fake, {b});
        page.setProc(proc(b, 1, "b"));
        EXPECT_EQ(page.tableView->model()->rowCount(), 0);
        // The request for b is lost, yet the load must still count as finished; otherwise this
        // wait would run into its limit.
        ASSERT_TRUE(waitLoaded(page));
        EXPECT_EQ(page.tableView->model()->rowCount(), 0);
        page.view()->hide();
    };
    QXKProcInfoThreadController threads;
    check(threads, "threads", "a-main", "b-main");
    QXKProcInfoFileController files;
    check(files, "files", "/a.log", "/b.log");
    QXKProcInfoFileController::setLocalLister(nullptr);
}
