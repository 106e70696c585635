// The activity page in a running app against the real service, watching only this test's folder: record on,
// a program creates, renames and deletes files there and its records reach the table within the refresh;
// the counters agree with the store; a filter by a path word applies behind the progress sheet; the export
// holds the filtered rows; record off stops rows; clear empties the page and the store; a burst stopped at
// once ends with the counts of the export. With the service gone, record on leaves the page stopped and says
// why.

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "../xpc/E2EService.h"
#include "ActionPF.h"
#include "ActionsScenes.h"
#include "Alert.h"
#include "FilterViewController.h"
#include "LocalMap.h"
#include "NSSegmentedControl.h"
#include "PorgressViewController.h"
#include "QXKATableController.h"
#include "ServiceAlert.h"
#include "VNTActionController.h"
#include "XPCClient.h"
#include "foundation/Settings.h"

extern char** environ;

namespace {

bool waitFor(const std::function<bool()>& pred, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        QTest::qWait(20);
    }
    return pred();
}

// Runs the fixture: in `dir`, creates one file, renames it and deletes it.
void runFixture(const std::string& dir, const std::string& stem) {
    const std::string script = "cd '" + dir + "' && echo hello > " + stem + "-a.txt && mv " + stem + "-a.txt " +
                               stem + "-b.txt && rm " + stem + "-b.txt";
    pid_t child = -1;
    std::string sh = "/bin/sh", c = "-c";
    char* argv[] = {sh.data(), c.data(), const_cast<char*>(script.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The (action, target) pairs of the records in the store whose target contains `word`.
std::multiset<std::string> storedPairs(LocalMap& store, const std::string& word) {
    std::multiset<std::string> pairs;
    for (int64_t i = 0; i < store.count(); ++i)
        if (const qxk_uvetra_moninfo* r = store.line(i)) {
            const std::string target = ActionPF::path(r->info);
            if (target.find(word) != std::string::npos)
                pairs.insert(ActionPF::actionName(uint32_t(r->info.header.mon_type), r->info.header.act) + " " +
                             target);
        }
    return pairs;
}

class PageE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0 || !e2e::runningFromBundle())
            GTEST_SKIP() << "needs root: the service admits only root-owned programs";
        const std::string socket = ns::Settings::shared().socketDir();
        run = socket.substr(0, socket.rfind('/'));
        watched = run + "/watched";
        // Each test of the run watches the same folder.
        ASSERT_TRUE(mkdir(watched.c_str(), 0755) == 0 || errno == EEXIST) << std::strerror(errno);
        // The service watches this folder alone.
        setenv("TARVEX_WATCH_ROOTS", watched.c_str(), 1);
        service = std::make_unique<e2e::Service>(run);
        const bool started = service->start();
        unsetenv("TARVEX_WATCH_ROOTS");
        ASSERT_TRUE(started) << service->log();
        registerActionsScenes();
        Alert::setModalHandler([this](Alert& alert) {
            alerts.push_back(alert.messageText().toStdString());
            return Alert::firstButtonReturn;
        });
        auto client = XPCClient::shared();
        ASSERT_TRUE(waitFor([&] { return client->connected() && client->proxy(); }, 15)) << service->log();
        store = LocalMap::shared();
        ASSERT_TRUE(store->actionArray);
        page = new VNTActionController();
        page->view()->resize(1000, 600);
        page->view()->show();
        QTest::qWait(50);
        ASSERT_TRUE(page->tableController);
    }
    void TearDown() override {
        if (page) {
            page->setMonitoring(false);
            QTest::qWait(100);
            delete page.data();
        }
        Alert::setModalHandler({});
        VNTActionController::setSavePanel({});
        if (service) {
            service->stop();
            if (HasFailure())
                std::cout << "---- service log\n" << service->log();
        }
    }
    int rows() { return page->tableController->model->rowCount(); }
    // The table's rows whose target contains `word`, as "action target".
    std::multiset<std::string> shownPairs(const std::string& word) {
        std::multiset<std::string> pairs;
        QXKATableController* table = page->tableController;
        for (int row = 0; row < rows(); ++row) {
            const std::string act = table->cellText(3, row).toStdString(), path = table->cellText(4, row).toStdString();
            if (path.find(word) != std::string::npos)
                pairs.insert(act + " " + path);
        }
        return pairs;
    }

    std::string run, watched;
    std::unique_ptr<e2e::Service> service;
    std::vector<std::string> alerts;
    std::shared_ptr<LocalMap> store;
    QPointer<VNTActionController> page;
};

} // namespace

TEST_F(PageE2E, RecordFilterExportStopAndClearOnTheRealService) {
    page->monBtn->performClick(0);
    ASSERT_TRUE(waitFor([&] { return !page->startPending(); }, 10)) << service->log();
    if (page->monBtn->tag != 1)
        GTEST_SKIP() << "the service could not start its monitor here"
                     << (alerts.empty() ? std::string() : ": " + alerts.front());
    EXPECT_EQ(page->monState->text(), "开启");

    // The fixture's file changes reach the table within the refresh (the service's live sources first).
    runFixture(watched, "first");
    const std::string a = watched + "/first-a.txt", b = watched + "/first-b.txt";
    // The fixture's names within this run's folder: tests running beside this one make paths of their own
    // with "first-" in them (the first-run test's bundle), which the service records too.
    const std::string word = watched + "/first-";
    auto sawAll = [&] {
        const auto shown = shownPairs(word);
        return shown.count("FILE_rename " + a) && shown.count("FILE_remove " + b);
    };
    ASSERT_TRUE(waitFor(sawAll, 30)) << "rows: " << rows() << "\n" << service->log();
    // What the table shows of the fixture is what the store holds, once the table's refresh has shown the
    // records that reached the store after the last ones looked for (a busy machine delays it past a fixed wait).
    waitFor([&] { return shownPairs(word) == storedPairs(*store, word); }, 30);
    EXPECT_EQ(shownPairs(word), storedPairs(*store, word));

    // A filter by the fixture's path word, in upper case, applies behind the progress sheet.
    page->filterBtn->performClick(0);
    FilterViewController* editor = page->filterController;
    ASSERT_TRUE(editor);
    const std::string upper = QString::fromStdString(word).toUpper().toStdString();
    editor->config->pathFileterModels.push_back(
        std::make_shared<ValueFilterModel>(ValueFilterModel{"path", upper, true, true}));
    bool sheetSeen = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] { sheetSeen = sheetSeen || page->progressSheet; });
    watch.start(1);
    editor->callback(editor);
    ASSERT_TRUE(waitFor([&] { return page->tableController->tableData->enable() && !page->progressSheet; }, 10));
    watch.stop();
    EXPECT_TRUE(sheetSeen);
    const std::multiset<std::string> expected = storedPairs(*store, word);
    ASSERT_TRUE(waitFor([&] { return rows() == int(expected.size()); }, 5)) << rows();
    EXPECT_EQ(shownPairs(word), expected);
    EXPECT_EQ(page->showActionCount->text().toLongLong(), int64_t(expected.size()));

    // The export holds the header and exactly the filtered rows, in table order.
    const std::string out = run + "/export.txt";
    VNTActionController::setSavePanel([&](QWidget*) { return QString::fromStdString(out); });
    QSignalSpy finished(page.data(), &VNTActionController::exportFinished);
    page->exportList();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(finished.takeFirst().at(0).toString(), QString());
    std::istringstream lines(readFile(out));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "时间,\t进程ID,\t进程名,\t动作,\t路径,\t参数");
    std::multiset<std::string> exported;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // time, pid, process, action, target, arguments
        std::vector<std::string> fields;
        size_t at = 0;
        for (int i = 0; i < 5; ++i) {
            const size_t next = line.find(",\t", at);
            ASSERT_NE(next, std::string::npos) << line;
            fields.push_back(line.substr(at, next - at));
            at = next + 2;
        }
        exported.insert(fields[3] + " " + fields[4]);
    }
    EXPECT_EQ(count, rows());
    EXPECT_EQ(exported, expected);
    EXPECT_TRUE(exported.count("FILE_rename " + a));

    // Record off: the fixture's second run adds nothing.
    page->monBtn->performClick(0);
    ASSERT_TRUE(waitFor([&] { return !store->save; }, 10));
    const int64_t stored = store->count();
    runFixture(watched, "second");
    QTest::qWait(1500);
    EXPECT_EQ(storedPairs(*store, watched + "/second-").size(), 0u);
    EXPECT_EQ(store->count(), stored);
    // Stopped, the counters agree with the store, the filter and the table.
    EXPECT_EQ(page->monState->text(), "停止");
    EXPECT_EQ(page->allActionCount->text().toLongLong(), store->count());
    EXPECT_EQ(page->showActionCount->text().toLongLong(), page->tableController->tableData->count());
    EXPECT_EQ(rows(), page->tableController->tableData->count());
    // None of these few records was lost on its way.
    EXPECT_EQ(page->lostActionCount->text(), "0");

    // Clear: the page and the store are empty.
    page->confirmClear();
    ASSERT_TRUE(waitFor([&] { return store->count() == 0 && rows() == 0; }, 5));
    EXPECT_EQ(page->allActionCount->text(), "0");
    EXPECT_EQ(page->showActionCount->text(), "0");
    EXPECT_TRUE(alerts.size() >= 1 && alerts.back() == "您确定要清空列表吗？");
}

// A burst of opens, then a stop at once: once the records that were on their way at the stop are in (within
// 5 s), the table and the counters show what the store holds, and the export writes exactly those rows.
TEST_F(PageE2E, ABurstThenAnImmediateStopEndsWithTheCountsOfTheExport) {
    page->monBtn->performClick(0);
    ASSERT_TRUE(waitFor([&] { return !page->startPending(); }, 10)) << service->log();
    if (page->monBtn->tag != 1)
        GTEST_SKIP() << "the service could not start its monitor here"
                     << (alerts.empty() ? std::string() : ": " + alerts.front());
    const std::string file = watched + "/burst";
    std::ofstream(file) << "x";
    constexpr int kOpens = 100000;
    const std::string script =
        "i=0; while [ $i -lt " + std::to_string(kOpens) + " ]; do : < '" + file + "'; i=$((i+1)); done";
    pid_t child = -1;
    std::string sh = "/bin/sh", c = "-c";
    char* argv[] = {sh.data(), c.data(), const_cast<char*>(script.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    page->monBtn->performClick(0);
    ASSERT_TRUE(waitFor([&] { return !store->save; }, 10)) << service->log();
    QXKATableController* table = page->tableController;
    auto caughtUp = [&] {
        const int64_t stored = store->count(), shown = table->tableData->count();
        return page->allActionCount->text().toLongLong() == stored &&
               page->showActionCount->text().toLongLong() == shown && rows() == shown;
    };
    ASSERT_TRUE(waitFor(caughtUp, 5)) << "总数 " << page->allActionCount->text().toStdString() << ", 显示 "
                                      << page->showActionCount->text().toStdString() << ", rows " << rows()
                                      << ", stored " << store->count();
    // Nothing more goes in after that.
    store->flushReceived();
    table->tableData->queue->sync([] {});
    QTest::qWait(100);
    EXPECT_TRUE(caughtUp());
    EXPECT_EQ(page->showActionCount->text().toLongLong(), store->count());
    int64_t opens = 0;
    for (int64_t i = 0; i < store->count(); ++i)
        if (const qxk_uvetra_moninfo* r = store->line(i))
            opens +=
                ActionPF::path(r->info) == file &&
                ActionPF::actionName(uint32_t(r->info.header.mon_type), r->info.header.act) == "FILE_open";
    std::printf("stored %lld records, %lld of the %d opens; lost %s\n", (long long)store->count(),
                (long long)opens, kOpens, page->lostActionCount->text().toStdString().c_str());

    const std::string out = run + "/burst-export.txt";
    VNTActionController::setSavePanel([&](QWidget*) { return QString::fromStdString(out); });
    QSignalSpy finished(page.data(), &VNTActionController::exportFinished);
    page->exportList();
    ASSERT_TRUE(finished.wait(60000));
    std::ifstream in(out);
    int64_t lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    EXPECT_EQ(lines - 1, page->showActionCount->text().toLongLong());
    EXPECT_EQ(lines - 1, page->allActionCount->text().toLongLong());
}

// With the service gone, the recorder cannot start: the switch stays stopped, and the user is told why.
TEST_F(PageE2E, WithTheServiceGoneTheRecorderStaysStoppedAndTheUserIsTold) {

    service->stop();
    ASSERT_TRUE(waitFor([] { return !XPCClient::shared()->connected(); }, 15));
    alerts.clear();
    page->monBtn->performClick(0);
    QTest::qWait(300);
    EXPECT_EQ(page->monBtn->tag, 0);
    EXPECT_EQ(page->monBtn->labelForSegment(0), "开始监控");
    EXPECT_EQ(page->monState->text(), "停止");
    EXPECT_FALSE(page->startPending());
    EXPECT_FALSE(page->timer);
    EXPECT_EQ(alerts, std::vector<std::string>{ServiceAlert::kMessage});
}
