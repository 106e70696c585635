// The process tab against the real service (as root, on a virtual display): it lists this machine's
// processes, a child appears within one synchronisation with its name, user, threads and memory and goes
// after it exits; pictures of the list and of the tree, light and dark. Also pictures of a fixture tree, of
// the tree searched for a pid, and of the question before a process is quit.

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QPalette>
#include <QVBoxLayout>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "../xpc/E2EService.h"
#include "Alert.h"
#include "AppCache.h"
#include "LocalProcManager.h"
#include "ProcScreens.h"
#include "ProcTestSupport.h"
#include "QXKProcColumnSelectController.h"
#include "QXKProcessInfoController.h"
#include "QXSearchFeild.h"
#include "SVGImageButton.h"
#include "SplitViewController.h"
#include "StatusButton.h"

#include "QXKProcessController.h"
#include "QXKProcessSplitController.h"
#include "Storyboard.h"
#include "SystemAppearance.h"
#include "XPCClient.h"
#include "foundation/Settings.h"
#include <QCheckBox>

using namespace proctest;

namespace {

// A process as /proc shows it: its start (clock ticks after boot), which tells it apart from a later
// process under the same pid, its state and its count of threads.
struct Seen {
    uint64_t start = 0;
    char state = '?';
    long threads = 0;
};

std::optional<Seen> seenNow(int32_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return std::nullopt;
    // "pid (comm) state ..." where the command may hold spaces and parentheses; the count of threads is the
    // 20th field, the start the 22nd.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    Seen seen;
    std::string skip;
    rest >> seen.state;
    for (int field = 4; field < 20; ++field)
        rest >> skip;
    rest >> seen.threads >> skip;
    if (!(rest >> seen.start))
        return std::nullopt;
    return seen;
}

std::map<int32_t, Seen> procPids() {
    std::map<int32_t, Seen> out;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
                if (auto seen = seenNow(std::atoi(e->d_name)))
                    out.emplace(std::atoi(e->d_name), *seen);
        closedir(d);
    }
    return out;
}

// It has ended: a zombie waits for its parent to reap it (its exit was announced, its row may be gone). A
// leader thread that ended before the others shows as a zombie too, while its process runs on.
bool ended(const Seen& s) {
    return (s.state == 'Z' || s.state == 'X') && s.threads <= 1;
}

int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return 0;
}

std::set<int32_t> shownPids(const QAbstractItemModel* model, const QModelIndex& parent = QModelIndex()) {
    std::set<int32_t> out;
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex i = model->index(r, 0, parent);
        out.insert(ProcTreeController::nodeOf(i)->pid());
        out.merge(shownPids(model, i));
    }
    return out;
}

// Pictures of the list and of the tree (with the chain of `selectPid` highlighted), light and dark.
void savePictures(Page& page, const QString& prefix, int32_t selectPid) {
    VNTProcTableController& table = page.table();
    for (bool dark : {false, true}) {
        setAppearance(dark);
        const QString look = dark ? QStringLiteral("dark") : QStringLiteral("light");
        table.headerClicked(ProcTreeController::columnOf("pid"));
        ASSERT_TRUE(waitApplied(table));
        if (ProcNode* n = table.treeNode(selectPid)) {
            table.outlineView->selectionModel()->setCurrentIndex(
                table.indexOf(n), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            table.outlineView->scrollTo(table.indexOf(n));
        }
        save(page.window, prefix + "_list_" + look);
        table.headerClicked(ProcTreeController::columnOf("ppid"));
        ASSERT_TRUE(waitApplied(table));
        ASSERT_TRUE(table.treeMode);
        if (ProcNode* n = table.treeNode(selectPid))
            table.outlineView->scrollTo(table.indexOf(n), QAbstractItemView::PositionAtCenter);
        save(page.window, prefix + "_tree_" + look);
    }
    setAppearance(false);
}

} // namespace

TEST(ProcScreens, FixtureListAndTree) {
    auto registry = LocalProcManager::make();
    const std::pair<int32_t, int32_t> tree[] = {
        {1, 0},   {2, 0},     {90, 1},    {91, 90},   {92, 90},   {93, 92}, {94, 92}, {95, 90},
        {120, 1}, {121, 120}, {122, 121}, {123, 121}, {124, 120}, {130, 1}, {131, 2}, {132, 2}};
    const char* names[] = {"systemd", "kthreadd", "sshd",        "sshd-session", "bash",   "vim",
                           "less",    "cron",     "dbus",        "dbus-daemon",  "worker", "helper",
                           "polkitd", "journald", "kworker/0:1", "ksoftirqd/0"};
    // One application bundle with its own icon.
    const QString bundles = QString::fromStdString(e2e::makeTempDir("proc-screens"));
    const QString app = bundles + "/Tarvex.app";
    QDir().mkpath(app + "/Contents/MacOS");
    QDir().mkpath(app + "/Contents/Resources");
    QFile program(app + "/Contents/MacOS/Tarvex");
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    program.close();
    QFile info(app + "/Contents/Info.plist");
    ASSERT_TRUE(info.open(QIODevice::WriteOnly));
    info.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIconFile</key><string>AppIcon</string></dict></plist>\n");
    info.close();
    ASSERT_TRUE(QFile::copy(QStringLiteral(":/images/AppIcon.svg"), app + "/Contents/Resources/AppIcon.svg"));
    int i = 0;
    for (const auto& [pid, ppid] : tree) {
        auto p = proc(pid, ppid, names[i++], pid % 3 ? "root" : "amy");
        p->setThreadnum(pid % 7 + 1);
        p->setMem_resident(uint64_t(pid) * 123457);
        p->setStat(pid == 94 ? 4 : 2); // one stopped process, grey
        if (pid == 124)
            p->setPath((app + "/Contents/MacOS/Tarvex").toStdString());
        registry->update(p);
    }
    AppCache::shared().app(app + "/Contents/MacOS/Tarvex")->waitComplete(std::chrono::seconds(10));
    Page page(registry);
    ASSERT_TRUE(page.tab->tableController);
    page.table().outlineView->setExpanded(QModelIndex(), true);
    page.table().expandPids = {1, 2, 90, 92, 120, 121};
    // The stopped process selected: its text in the selected-text colour, not grey.
    savePictures(page, QStringLiteral("fixture"), 94);
    // The column chooser, light and dark.
    for (bool dark : {false, true}) {
        setAppearance(dark);
        page.tab->columnCheckBtn->click();
        ASSERT_TRUE(page.tab->editColumnCtroller);
        page.tab->editColumnCtroller->memoryT->click();
        QWidget* chooser = page.tab->editColumnCtroller->view()->window();
        save(chooser, dark ? QStringLiteral("chooser_dark") : QStringLiteral("chooser_light"));
        chooser->close();
        QTest::qWait(20);
    }
    setAppearance(false);
    // The tree shows the fixture's shape.
    EXPECT_EQ(shape(page.table().treeController),
              "1(90(91 92(93 94) 95) 120(121(122 123) 124) 130) 2(131 132)");
    QDir(bundles).removeRecursively();
}

// The tree searched for a pid: the process found leads the outline, its ancestors follow. Init selected
// offers neither pause nor quit; another process asks before it is quit. Pictures of each.
TEST(ProcScreens, TreeSearchAndTheActionsOffered) {
    auto registry = LocalProcManager::make();
    const std::pair<int32_t, int32_t> tree[] = {{1, 0},   {2, 0},   {90, 1},  {92, 90},
                                                {93, 92}, {95, 90}, {120, 1}, {131, 2}};
    const char* names[] = {"process_api", "kthreadd", "sshd", "bash", "vim", "cron", "dbus", "kworker/0:1"};
    int i = 0;
    for (const auto& [pid, ppid] : tree) {
        auto p = proc(pid, ppid, names[i++]);
        p->setStat(2);
        registry->update(p);
    }
    Page page(registry);
    ASSERT_TRUE(page.tab->tableController);
    VNTProcTableController& table = page.table();
    auto* split = qobject_cast<SplitViewController*>(page.split);
    ASSERT_TRUE(split);
    auto* lower = qobject_cast<SplitViewController*>(split->splitViewItems().at(1));
    ASSERT_TRUE(lower);
    auto* info = qobject_cast<QXKProcessInfoController*>(lower->splitViewItems().at(0));
    ASSERT_TRUE(info);

    table.headerClicked(ProcTreeController::columnOf("ppid"));
    ASSERT_TRUE(waitApplied(table));
    page.tab->columnBtn->setCurrentIndex(1);
    emit page.tab->columnBtn->activated(1);
    QTest::keyClicks(page.tab->searchField, "93");
    ASSERT_TRUE(waitApplied(table));
    EXPECT_EQ(shape(table.treeController), "93 1(90(92))");
    table.outlineView->setExpanded(table.indexOf(table.treeNode(1)), true);
    table.outlineView->setExpanded(table.indexOf(table.treeNode(90)), true);
    auto select = [&](int32_t pid) {
        table.outlineView->selectionModel()->setCurrentIndex(table.indexOf(table.treeNode(pid)),
                                                             QItemSelectionModel::ClearAndSelect |
                                                                 QItemSelectionModel::Rows);
        QApplication::processEvents();
    };
    select(1);
    EXPECT_FALSE(info->pauseBtn->isEnabled());
    EXPECT_FALSE(info->stopBtn->isEnabled());
    save(page.window, QStringLiteral("fixture_tree_search_init_light"));

    select(93);
    EXPECT_TRUE(info->stopBtn->isEnabled());
    save(page.window, QStringLiteral("fixture_tree_search_light"));
    QStringList buttons;
    Alert::setModalHandler([&](Alert& alert) {
        buttons = alert.buttonTitles();
        QMessageBox* box = alert.window();
        box->show();
        save(box, QStringLiteral("quit_dialog_light"));
        box->hide();
        return 1002; // 取消
    });
    info->stopBtn->click();
    Alert::setModalHandler(nullptr);
    EXPECT_EQ(buttons, (QStringList{"退出", "强制退出", "取消"}));
    page.tab->searchField->clear();
    ASSERT_TRUE(waitApplied(table));
}

namespace {

// What the app's registry knows of a pid: whether it is live, and each record of its history with its start and
// end times (telling a process never listed from one that a later look took for ended).
std::string registryOf(int32_t pid) {
    auto manager = LocalProcManager::shared();
    std::lock_guard<std::mutex> lk(manager->lock);
    std::ostringstream out;
    out << "registry: " << (manager->procDic.count(pid) ? "live" : "not live");
    if (auto history = manager->allProcsDic.find(pid); history != manager->allProcsDic.end())
        for (const auto& record : history->second)
            out << ", record " << record->path().value_or("") << " started " << std::fixed << record->startTime()
                << " ended " << record->endTime();
    else
        out << ", no history";
    return out.str();
}

pid_t startFixtureChild() {
    pid_t child = fork();
    if (child == 0) {
        execl(e2e::originalProgram().c_str(), "proc-fixture", "--fixture-child", nullptr);
        _exit(127);
    }
    return child;
}

} // namespace

TEST(E2E, TheTabListsThisMachinesProcessesAndFollowsAChild) {
    if (geteuid() != 0 || !e2e::runningFromBundle())
        GTEST_SKIP() << "needs root: the service admits only root-owned programs";
    // A child that runs before the service starts: the tab learns of it from the whole list.
    Reap running{startFixtureChild()};
    ASSERT_GT(running.pid, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return threadsOf(running.pid) == 4; }, 30000));
    QTest::qWait(300);

    e2e::Service service(serviceRunDir());
    ASSERT_TRUE(startAndConnect(service));

    const std::map<int32_t, Seen> before = procPids();
    Page page;
    ASSERT_TRUE(page.tab->tableController);
    VNTProcTableController& table = page.table();
    // The whole list arrives with the page's load and the first tick.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return table.treeNode(getpid()) && table.treeNode(running.pid); }, 10000))
        << service.log();
    // The list asked for when the link came up may be older than `before`: the rows compared are those
    // of a list asked for after it.
    std::atomic<bool> fresh{false};
    LocalProcManager::shared()->reloadAll([&] { fresh = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return fresh.load(); }, 10000)) << service.log();
    rebuildNow(table);
    const std::map<int32_t, Seen> after = procPids();
    const std::set<int32_t> shown = shownPids(table.treeController);
    // Each process that ran from before the list was asked for until now, the same one throughout (a pid
    // seen twice on a busy machine may have gone to a newer process in between, one the list came too early
    // for), and that has not ended (a zombie's exit was announced though its parent has yet to reap it).
    for (const auto& [pid, was] : before) {
        if (shown.count(pid))
            continue;
        const auto later = after.find(pid);
        const std::optional<Seen> now = seenNow(pid);
        if (later != after.end() && later->second.start == was.start && !ended(later->second) && now &&
            now->start == was.start && !ended(*now))
            ADD_FAILURE() << "pid " << pid << " runs but is not listed (state " << now->state << "); "
                          << registryOf(pid);
    }
    // A pid listed that neither look at /proc saw was a short-lived process (this machine is busy).
    for (int32_t pid : shown)
        if (!before.count(pid) && !after.count(pid)) {
            EXPECT_NE(kill(pid, 0), 0) << "pid " << pid << " runs but /proc did not show it";
        }

    // Its row: name, user, threads and memory.
    const QString program = QFileInfo(QString::fromStdString(e2e::originalProgram())).fileName();
    auto cell = [&](pid_t pid, const char* column) {
        return table.indexOf(table.treeNode(pid), ProcTreeController::columnOf(column)).data().toString();
    };
    EXPECT_EQ(cell(running.pid, "name"), program);
    EXPECT_EQ(cell(running.pid, "uname"), QStringLiteral("root"));
    EXPECT_EQ(cell(running.pid, "threadnum"), QStringLiteral("4"));
    EXPECT_EQ(cell(running.pid, "ppid"), QString::number(getpid()));
    page.table().showColumns.push_back("mem_resident");
    page.table().applyShowColumns();
    const QString resident = cell(running.pid, "mem_resident");
    EXPECT_TRUE(resident.endsWith('M')) << resident.toStdString();
    EXPECT_GE(resident.chopped(1).toDouble(), 64.0) << resident.toStdString();

    // A child started now appears within one synchronisation (5.0 s, then the table's 1.1 s tick).
    Reap born{startFixtureChild()};
    ASSERT_GT(born.pid, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return table.treeNode(born.pid) != nullptr; }, 30000))
        << "the child did not appear within one synchronisation";
    EXPECT_EQ(cell(born.pid, "name"), program);
    EXPECT_EQ(cell(born.pid, "uname"), QStringLiteral("root"));
    EXPECT_EQ(cell(born.pid, "ppid"), QString::number(getpid()));

    savePictures(page, QStringLiteral("e2e"), born.pid);

    // It exits: its row goes with the registry's next announcement.
    const pid_t gone = born.pid;
    born.stop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !table.treeNode(gone); }, 12000))
        << "the child's row outlived its process";
    service.stop();
}
