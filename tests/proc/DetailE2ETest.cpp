// The selected process's info panel and detail pages against the real service (as root, on a virtual
// display), on a child that names two threads and holds a file, a folder, a FIFO and a TCP socket: the base
// information, threads and open files match /proc; the graphs fill; pause stops the child (state T) and
// resume continues it; quit ends it and its row goes; pausing the app itself is refused with the sheet.
// Pictures of the panel with its graphs and of each page, light and dark. Also pictures on fixtures.

#include <QFileInfo>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "../xpc/E2EService.h"
#include "Alert.h"
#include "DisplayServer.h"
#include "FakeProxy.h"
#include "KEPLabel.h"
#include "OCUtil.h"
#include "ProcScreens.h"
#include "ProcTestSupport.h"
#include "ProcessIdentity.h"
#include "QXKInfoTabViewController.h"
#include "QXKProcBaseInfoDetailController.h"
#include "QXKProcDetailController.h"
#include "QXKProcInfoFileController.h"
#include "QXKProcInfoThreadController.h"
#include "QXKProcessInfoController.h"
#include "QXSearchFeild.h"
#include "SVGImageButton.h"
#include "SegmentedControl.h"
#include "XPCClient.h"
#include "foundation/Settings.h"

using namespace proctest;

namespace {

// The panes below the process page.
struct Panes {
    // Plain pointers into the page's controllers: nothing here deletes them, so the page must
    // outlive this struct. A pane of another type than expected leaves its pointer null, which is
    // why the tests check them first.
    QXKProcessInfoController* info = nullptr;
    QXKProcDetailController* header = nullptr;
    QXKInfoTabViewController* tabs = nullptr;
    // The lower half of the page is itself a split, with the info panel first and the detail
    // header second. The tab controller is looked up among the header's descendants.
    explicit Panes(Page& page) {
        auto* split = qobject_cast<SplitViewController*>(page.split);
        auto* lower = qobject_cast<SplitViewController*>(split->splitViewItems().at(1));
        info = qobject_cast<QXKProcessInfoController*>(lower->splitViewItems().at(0));
        header = qobject_cast<QXKProcDetailController*>(lower->splitViewItems().at(1));
        tabs = header->findChild<QXKInfoTabViewController*>();
    }
    // Null when tab i is not a T. The order is base information, threads, files, the same as for
    // choose.
    template <typename T> T* page(int i) { return qobject_cast<T*>(tabs->tabViewItems().at(size_t(i))); }
    // Clicks the middle of the segment with the mouse, so the page changes through the control's
    // own event handling and not by a direct call.
    void choose(int i) {
        SegmentedControl* s = header->segment;
        QTest::mouseClick(s, Qt::LeftButton, {}, s->segmentRect(i).center());
        QCoreApplication::processEvents();
    }
};

// A failed ASSERT leaves only this helper: the test is marked as failed, but its next line still
// runs.
void select(VNTProcTableController& table, int32_t pid) {
    ProcNode* n = table.treeNode(pid);
    ASSERT_NE(n, nullptr) << pid;
    table.outlineView->selectionModel()->setCurrentIndex(
        table.indexOf(n), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    table.outlineView->scrollTo(table.indexOf(n));
    QCoreApplication::processEvents();
}

// Takes the column before the row, the reverse of the model's index(). A cell that does not exist
// gives an empty string.
std::string column(const QAbstractItemModel* model, int c, int row) {
    return model->index(row, c).data().toString().toStdString();
}

char stateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the program name, which stands in parentheses and may hold spaces
    // and parentheses itself, so the last one counts. In "42 (a) b) S 1" that is the one after b,
    // and two places on is S. A process that is gone gives an empty line and so '?'.
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A set, so threads of the same name count once. Comparing its size with a number of rows works
// only while every thread of the process has a name of its own.
std::set<std::string> threadNames(pid_t pid) {
    std::set<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') {
                std::ifstream comm(dir + "/" + e->d_name + "/comm");
                std::string name;
                std::getline(comm, name);
                out.insert(name);
            }
        closedir(d);
    }
    return out;
}

// A multiset, so its size is the number of descriptors: three of them open on /dev/null count as
// three.
std::multiset<std::string> fdTargets(pid_t pid) {
    std::multiset<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') {
                char target[4096];
                // readlink adds no terminating zero, so the string is built from the returned
                // length. A descriptor closed since it was listed fails here and is left out.
                const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
                if (n > 0)
                    out.insert(std::string(target, size_t(n)));
            }
        closedir(d);
    }
    return out;
}

// Pictures of the panes: the base information, threads and files pages, each beside the info panel.
void savePanes(Page& page, Panes& panes, const QString& prefix) {
    const char* names[] = {"base", "threads", "files"};
    for (bool dark : {false, true}) {
        setAppearance(dark);
        for (int i = 0; i < 3; ++i) {
            panes.choose(i);
            // Lets the chosen page fill and repaint before its picture is taken.
            QTest::qWait(300);
            save(page.window, prefix + "_" + names[i] + (dark ? "_dark" : "_light"));
        }
    }
    // Back to the light look and the first page, so the caller goes on from a known state.
    setAppearance(false);
    panes.choose(0);
}

} // namespace

// Runs without the service: the fake proxy answers for memory, processor and threads, the local
// lister for the files, and the registry holds the processes. Beyond the checks that the panes
// exist and the graphs fill, the result is the pictures.
TEST(ProcScreens, DetailPanesOnFixtures) {
    // The panes on made-up records: a process with graphs half full, its threads and its files.
    FakeProxyScope scope;
    FakeProxy& fake = *scope.fake;
    fake.onProcInfo = [](int32_t) {
        ulumex_proc_info info{};
        // A share of this machine's own memory, so the graph stands at about the same height
        // wherever the test runs.
        info.mem_resident = uint64_t(OCUtil::hw_memorySize() / 3);
        return QXKXpcPS::OptData(OCUtil::dataWithUlumex_proc_info(&info));
    };
    int tick = 0;
    // Steps of 37 modulo 100 give a jagged line: 0, 37, 74, 11, 48 and so on, times the number of
    // processors.
    fake.onCpu = [&tick](int32_t) { return int32_t((tick++ * 37) % 100 * OCUtil::hw_ncpu()); };
    fake.onThreads = [](int32_t) {
        QXKXpcPS::DataList out;
        // One thread has no name, so the pictures also show how such a row looks.
        const char* names[] = {"main", "tv-reader", "tv-writer", "", "pool-1"};
        for (unsigned i = 0; i < 5; ++i) {
            ulumex_thrd_info t{};
            t.addr = 0x7f3a2c000000ull + i * 0x1000;
            // Copied without a terminating zero; the braces above have already zeroed the rest of
            // the field.
            std::memcpy(t.name, names[i], std::strlen(names[i]));
            t.state = 1 + i % 5;
            out.push_back(OCUtil::dataWithUlumex_thrd_info(&t));
        }
        return out;
    };
    QXKProcInfoFileController::setLocalLister([](int32_t) {
        std::vector<ulumex_fd_info> out;
        // The second value holds the file type bits of st_mode, in octal: a character device,
        // regular files, a folder, a FIFO and a socket. The socket has no path.
        const std::pair<const char*, uint16_t> files[] = {{"/dev/null", 0020000},
                                                          {"/home/amy/notes/held.txt", 0100000},
                                                          {"/home/amy/notes", 0040000},
                                                          {"/home/amy/notes/pipe", 0010000},
                                                          {"", 0140000},
                                                          {"/usr/lib/x86_64-linux-gnu/libc.so.6", 0100000}};
        for (const auto& [path, mode] : files) {
            ulumex_fd_info d{};
            std::memcpy(d.path, path, std::strlen(path));
            d.st.st_mode = mode;
            out.push_back(d);
        }
        return std::optional(out);
    });
    auto registry = LocalProcManager::make();
    auto shell = proc(1200, 1, "zsh", "amy");
    auto editor = proc(1234, 1200, "vim", "amy");
    editor->setPgid(1200);
    editor->setStat(2);
    editor->setThreadnum(5);
    editor->setMem_resident(uint64_t(48) << 20);
    // Widened before the shift: 3 << 30 does not fit into an int. This is 3 GiB, and the resident
    // size above is 48 MiB.
    editor->setMem_virtual(uint64_t(3) << 30);
    editor->setCmdln("vim /home/amy/notes/held.txt -c 'set nowrap' --cmd 'let g:loaded_netrw = 1' "
                     "/home/amy/notes/a-rather-long-file-name-that-makes-the-command-line-wrap.txt");
    for (const auto& r : {proc(1, 0, "systemd"), shell, editor})
        registry->update(r);
    LocalProcManager::shared()->update(shell);
    Page page(registry);
    Panes panes(page);
    ASSERT_TRUE(panes.info && panes.tabs);
    // At 50 ms, 80 ticks take about 4 seconds, well within the 10 seconds allowed below.
    panes.info->timer->setInterval(50);
    VNTProcTableController& table = page.table();
    rebuildNow(table);
    table.outlineView->setExpanded(QModelIndex(), true);
    select(table, 1234);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panes.info->samplesDrawn() >= 80; }, 10000));
    // Stopped before the pictures, so the timer adds no samples between one picture and the next.
    panes.info->timer->stop();
    savePanes(page, panes, QStringLiteral("detail_fixture"));
    // The lister and the shared manager outlive this test, so both are put back; later tests would
    // otherwise see the made-up files and process 1200.
    QXKProcInfoFileController::setLocalLister(nullptr);
    LocalProcManager::shared()->removePid(1200);
}

TEST(E2E, DetailPagesPauseResumeAndQuitARealChild) {
    if (geteuid() != 0 || !e2e::runningFromBundle())
        GTEST_SKIP() << "needs root: the service admits only root-owned programs";
    const std::string dir = e2e::makeTempDir("detail-child");
    Reap child{fork()};
    if (child.pid == 0) {
        execl(e2e::originalProgram().c_str(), "proc-detail", "--detail-child", dir.c_str(), nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and buffered output that
        // the child has copied from the test.
        _exit(127);
    }
    ASSERT_GT(child.pid, 0);
    // The child starts at its own pace. The test goes on only when its writer thread has its name
    // and the FIFO is open, since both are compared with the pages later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return threadNames(child.pid).count("tv-writer") == 1; }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fdTargets(child.pid).count(dir + "/pipe") == 1; }, 30000));

    e2e::Service service(serviceRunDir());
    ASSERT_TRUE(startAndConnect(service));

    Page page;
    Panes panes(page);
    ASSERT_TRUE(panes.info && panes.tabs);
    VNTProcTableController& table = page.table();
    ASSERT_TRUE(QTest::qWaitFor([&] { return table.treeNode(child.pid) != nullptr; }, 10000))
        << service.log();
    ASSERT_TRUE(waitApplied(table));
    select(table, child.pid);

    // Base information.
    auto* base = panes.page<QXKProcBaseInfoDetailController>(0);
    ASSERT_NE(base, nullptr);
    // The page is filled some time after the selection. Once it shows the child's pid, the other
    // values are read without further waiting.
    ASSERT_TRUE(QTest::qWaitFor([&] { return base->valueOf("pid") == QString::number(child.pid); }, 30000));
    // The child was forked here, and exec changes neither its pid nor its parent.
    EXPECT_EQ(base->valueOf("ppid"), QString::number(getpid()));
    EXPECT_EQ(base->valueOf("uname"), "root");
    // The main thread and the two that the child names.
    EXPECT_EQ(base->valueOf("threadnum"), "3");
    EXPECT_EQ(base->valueOf("path").toStdString(), ProcessIdentity::executableOf(child.pid));
    EXPECT_TRUE(base->valueOf("cmdln").contains("--detail-child")) << base->valueOf("cmdln").toStdString();
    EXPECT_EQ(panes.info->pidCLbl->stringValue(), QString::number(child.pid));
    EXPECT_EQ(panes.info->userCLbl->stringValue(), "root");

    // Threads, as /proc lists them.
    panes.choose(1);
    auto* threads = panes.page<QXKProcInfoThreadController>(1);
    ASSERT_NE(threads, nullptr);
    const std::set<std::string> names = threadNames(child.pid);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return threads->tableView->model()->rowCount() == int(names.size()); }, 30000));
    std::set<std::string> shownNames;
    for (int r = 0; r < threads->tableView->model()->rowCount(); ++r) {
        shownNames.insert(column(threads->tableView->model(), 1, r));
        EXPECT_EQ(column(threads->tableView->model(), 0, r).size(), 16u);
        // Searching backwards from position 0 can match only at the start, so this checks for a
        // prefix.
        EXPECT_EQ(column(threads->tableView->model(), 2, r).rfind("TS_", 0), 0u);
    }
    EXPECT_EQ(shownNames, names);

    // Open files: the file, the folder, the FIFO and the socket, and as many rows as /proc has descriptors.
    panes.choose(2);
    auto* files = panes.page<QXKProcInfoFileController>(2);
    ASSERT_NE(files, nullptr);
    const size_t descriptors = fdTargets(child.pid).size();
    // Describes the rows for the failure message, and is called only when the wait below has
    // failed.
    auto listed = [&] {
        std::string out;
        for (int r = 0; r < files->tableView->model()->rowCount(); ++r)
            out += column(files->tableView->model(), 0, r) + " " + column(files->tableView->model(), 1, r) +
                   "; ";
        return out;
    };
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return files->tableView->model()->rowCount() == int(descriptors); }, 30000))
        << listed() << " beside " << descriptors << " descriptors";
    // Rows with the same path share one entry, the last one winning, so sockets are counted apart.
    std::map<std::string, std::string> kinds; // path -> kind
    int sockets = 0;
    for (int r = 0; r < files->tableView->model()->rowCount(); ++r) {
        const std::string kind = column(files->tableView->model(), 0, r);
        kinds[column(files->tableView->model(), 1, r)] = kind;
        sockets += kind == "socket";
    }
    // A path missing from the table gives an empty kind, so the comparison fails instead of
    // throwing.
    EXPECT_EQ(kinds[dir + "/held.txt"], "file");
    EXPECT_EQ(kinds[dir], "directory");
    EXPECT_EQ(kinds[dir + "/pipe"], "fifo");
    EXPECT_GE(sockets, 1);
    // In capitals, to show that the search ignores case: only the row of held.txt may stay.
    files->searchField->setText(QStringLiteral("HELD"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return files->tableView->model()->rowCount() == 1; }, 30000));
    files->searchField->setText(QString());

    // The graphs fill within a few seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panes.info->samplesDrawn() >= 4; }, 30000));
    EXPECT_GT(panes.info->memUsage.back(), 0.0);
    savePanes(page, panes, QStringLiteral("detail_e2e"));

    // Pause: stopped in /proc, the button turns to resume; resume: no longer stopped.
    ASSERT_TRUE(panes.info->pauseBtn->isEnabled());
    panes.info->pauseBtn->click();
    // /proc is asked first, for the real effect of the click; the button's picture may follow
    // later and has its own wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stateOf(child.pid) == 'T'; }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return panes.info->pauseImage() == "启动进程"; }, 30000));
    panes.info->pauseBtn->click();
    // Any other letter will do, as a resumed child may be running or asleep.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stateOf(child.pid) != 'T'; }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return panes.info->pauseImage() == "暂停进程"; }, 30000));

    // Pausing the app itself is refused with the sheet, and nothing is signalled.
    std::vector<QString> sheets;
    // Answers each alert at once, so no sheet waits for a user. The same answer lets the quit
    // below go ahead. The handler holds a reference to sheets and must be removed before that list
    // goes.
    Alert::setModalHandler([&sheets](Alert& alert) {
        sheets.push_back(alert.messageText() + "|" + alert.informativeText());
        return 1000;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return table.treeNode(getpid()) != nullptr; }, 30000));
    select(table, getpid());
    // The button stays enabled for the app's own row: the refusal comes with the click, which has
    // shown its sheet by the time click() returns.
    ASSERT_TRUE(panes.info->pauseBtn->isEnabled());
    panes.info->pauseBtn->click();
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_TRUE(sheets[0].startsWith("警告！|")) << sheets[0].toStdString();
    EXPECT_TRUE(sheets[0].endsWith("不能被挂起")) << sheets[0].toStdString();
    EXPECT_NE(stateOf(getpid()), 'T');
    // The display server of this run (the virtual display) is known and never paused either.
    const std::optional<pid_t> display = DisplayServer::pid();
    ASSERT_TRUE(display.has_value());
    EXPECT_EQ(QFileInfo(QString::fromStdString(ProcessIdentity::executableOf(*display))).fileName(), "Xvfb");
    auto server = proc(*display, 1, "Xvfb");
    server->setPath(ProcessIdentity::executableOf(*display));
    // Asked directly with a record made by hand, not by a click: if the answer were wrong, a click
    // would stop the display this test draws on.
    EXPECT_FALSE(panes.info->canSuspend(*server));

    // Quit: the child ends and its row goes.
    select(table, child.pid);
    panes.info->stopBtn->click();
    ASSERT_EQ(sheets.size(), 2u);
    EXPECT_TRUE(sheets[1].startsWith("退出进程|"));
    int status = 0;
    // Waits for the child's end and also collects it. An ended child that is not collected stays
    // in /proc as a zombie, and its row could stay with it.
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    // Ended by SIGTERM, so neither by an exit of its own nor by SIGKILL.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    const pid_t gone = child.pid;
    // The system may now give this number to another process, so the Reap must not keep it. The
    // copy in gone serves the last check.
    child.pid = -1;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !table.treeNode(gone); }, 30000));
    Alert::setModalHandler(nullptr);
    service.stop();
}
