// The activity page: its recording states against a fake service proxy, the refresh and counters, clearing,
// applying filters behind the progress sheet (with records arriving meanwhile), the coalesced progress and
// the export.

#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <sys/mount.h>
#include <unistd.h>

#include "ActionsScenes.h"
#include "Alert.h"
#include "CoalescedProgress.h"
#include "ExportFile.h"
#include "FakeProxy.h"
#include "FilterViewController.h"
#include "LocalMap.h"
#include "NSSegmentedControl.h"
#include "PorgressViewController.h"
#include "QXKATableController.h"
#include "ServiceAlert.h"
#include "SplitViewController.h"
#include "Storyboard.h"
#include "VNTActionController.h"
#include "../MenuCorner.h"
#include "TestDirs.h"
#include "ViewFixtures.h"
#include "XPCClientBase.h"
#include "foundation/Settings.h"

namespace {

using views::settle;
using views::waitFor;

// Stands in for the permission guide; counts how often the page opened it.
int gGuidesOpened = 0;
class GuideStub : public ViewController {
  public:
    GuideStub() { ++gGuidesOpened; }
};

class PageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registerActionsScenes();
        Storyboard::registerScene(QStringLiteral("Guide"), QStringLiteral("GFDAController"),
                                  [] { return static_cast<ViewController*>(new GuideStub()); });
        gGuidesOpened = 0;
        proxy = std::make_shared<views::FakeProxy>();
        VNTActionController::setProxySource([this] { return withProxy ? proxy : nullptr; });
        Alert::setModalHandler([this](Alert& alert) {
            alerts.push_back(alert.messageText());
            alertButtons = alert.buttonTitles();
            return alertResponse;
        });
        store = LocalMap::shared();
        ASSERT_TRUE(store->actionArray);
        store->save = true;
        store->clear(nullptr);
        page = new VNTActionController();
        page->view()->resize(1000, 600);
        page->view()->show();
        settle();
        ASSERT_TRUE(page->tableController);
        filter = page->tableController->tableData;
    }
    void TearDown() override {
        delete page.data();
        Alert::setModalHandler({});
        VNTActionController::setProxySource({});
        VNTActionController::setSavePanel({});
        store->clear(nullptr);
        store->save = true;
        for (QWidget* w : QApplication::topLevelWidgets())
            w->close();
        settle();
    }
    void click(NSSegmentedControl* control) {
        control->performClick(0);
        settle();
    }
    void append(std::initializer_list<qxk_uvetra_moninfo> records) {
        for (const auto& r : records)
            store->append(r);
        filter->queue->sync([] {});
    }
    int rows() { return page->tableController->model->rowCount(); }

    std::shared_ptr<views::FakeProxy> proxy;
    bool withProxy = true;
    std::vector<QString> alerts;
    QStringList alertButtons;
    int alertResponse = Alert::firstButtonReturn;
    std::shared_ptr<LocalMap> store;
    std::shared_ptr<Filter> filter;
    QPointer<VNTActionController> page;
};

ns::Error error(const std::string& domain, int64_t code, const std::string& text = "") {
    ns::Error e{domain, code, {}};
    if (!text.empty())
        e.userInfo["NSLocalizedDescription"] = ns::Value(text);
    return e;
}

// The main window's menu button lies over the top-right corner of the page: the bar's controls (the export
// button at its right end) stay clear of it, at any width.
TEST_F(PageTest, TheBarKeepsClearOfTheMenuButtonsCorner) {
    for (int width : {1344, 1000, 760}) {
        const auto under = menucorner::widgetsUnderTheMenuButton(page->view(), width);
        EXPECT_GE(under.nearTop, 10) << "the bar's buttons, counters and export button";
        for (const QString& w : under.widgets)
            ADD_FAILURE() << "width " << width << ": " << w.toStdString();
    }
}

TEST_F(PageTest, AStartAnswerSetsTheRecordingState) {
    using Answer = views::FakeProxy::Answer;
    struct Case {
        const char* name;
        bool withProxy;
        std::optional<Answer> answer;
        std::vector<bool> calls;
        bool recording; // tag 1, "停止监控", "开启"
        bool timer;
        int guides;
        std::vector<QString> alerts;
    };
    const Case cases[] = {
        {"confirmed", true, Answer{true, {}}, {true}, true, true, 0, {}},
        {"refused", true, Answer{false, {}}, {true, false}, false, false, 0, {}},
        {"not permitted", true, Answer{false, error(VNTActionController::kEsErrorDomain, 4)}, {true, false}, false,
         false, 1, {}},
        {"other error", true, Answer{false, error("NSCocoaErrorDomain", 4, "服务出错")}, {true, false}, false, false,
         0, {QStringLiteral("服务出错")}},
        {"other code", true, Answer{false, error(VNTActionController::kEsErrorDomain, 2, "无法监控")}, {true, false},
         false, false, 0, {QStringLiteral("无法监控")}},
        // The switch follows the service's answer: without one, or without a service, it stays stopped (and the
        // user is told why there is none).
        {"no reply", true, std::nullopt, {true}, false, false, 0, {}},
        {"no proxy", false, Answer{true, {}}, {}, false, false, 0, {QString::fromUtf8(ServiceAlert::kMessage)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        alerts.clear();
        SetUp();
        withProxy = c.withProxy;
        proxy->startAnswer = c.answer;
        click(page->monBtn);
        settle();
        EXPECT_EQ(proxy->recorderCalls, c.calls);
        EXPECT_EQ(page->monBtn->tag == 1, c.recording);
        EXPECT_EQ(page->monBtn->labelForSegment(0), c.recording ? "停止监控" : "开始监控");
        EXPECT_EQ(page->monBtn->selectedSegment(), c.recording ? 0 : -1);
        EXPECT_EQ(page->monState->text(), c.recording ? "开启" : "停止");
        EXPECT_EQ(bool(page->timer), c.timer);
        EXPECT_EQ(gGuidesOpened, c.guides);
        EXPECT_EQ(alerts, c.alerts);
    }
}

TEST_F(PageTest, ConnectionChangesAndStopsEndRecording) {
    click(page->monBtn);
    ASSERT_TRUE(page->timer);
    // A connection change while recording stops it; while stopped it sends nothing.
    ns::NotificationCenter::defaultCenter().post(XPCClientBase::ConnectionChanged());
    settle();
    EXPECT_EQ(proxy->recorderCalls, (std::vector<bool>{true, false}));
    EXPECT_EQ(page->monBtn->labelForSegment(0), "开始监控");
    EXPECT_FALSE(store->save);
    EXPECT_FALSE(page->timer);
    ns::NotificationCenter::defaultCenter().post(XPCClientBase::ConnectionChanged());
    settle();
    EXPECT_EQ(proxy->recorderCalls.size(), 2u);

    // A refused stop leaves the store saving and the timer running, the button showing stopped.
    click(page->monBtn);
    proxy->stopAnswer = false;
    click(page->monBtn);
    EXPECT_EQ(proxy->recorderCalls, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(page->monBtn->tag, 0);
    EXPECT_TRUE(store->save);
    EXPECT_TRUE(page->timer);
}

// After a stop, a new start's first records reach the store from the service's connection before the page
// has taken the start reply on the main thread: they are kept.
TEST_F(PageTest, ARecordDeliveredRightAfterTheStartReplyIsKept) {
    click(page->monBtn);
    click(page->monBtn);
    ASSERT_FALSE(store->save);
    const int64_t before = store->count();
    proxy->afterStartAnswer = [this] { store->append(views::execRecord()); };
    click(page->monBtn);
    EXPECT_EQ(proxy->recorderCalls, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(store->count(), before + 1);
    EXPECT_TRUE(store->save);
}

// A stop whose reply is taken after a new start (a double click on the button) leaves the new recording saving.
TEST_F(PageTest, AStopAnsweredAfterTheNextStartLeavesItSaving) {
    click(page->monBtn);
    page->monBtn->performClick(0); // stop, its reply still on its way to the main thread
    page->monBtn->performClick(0); // start again
    settle();
    EXPECT_EQ(proxy->recorderCalls, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(page->monBtn->tag, 1);
    EXPECT_TRUE(store->save);
    const int64_t before = store->count();
    store->append(views::execRecord());
    EXPECT_EQ(store->count(), before + 1);
}

TEST_F(PageTest, RecordsShowAtTheNextTickWithTheirCountsAndThePlaceholderOnlyWhileStoppedAndEmpty) {
    EXPECT_TRUE(page->tableController->didNotStart->isVisible());
    click(page->monBtn);
    EXPECT_FALSE(page->tableController->didNotStart->isVisible());
    append({views::execRecord(), views::renameRecord(), views::connectRecord()});
    EXPECT_TRUE(page->needUpdate());
    EXPECT_EQ(rows(), 0);
    ASSERT_TRUE(waitFor([&] { return rows() == 3; }, 1000));
    EXPECT_FALSE(page->needUpdate());
    EXPECT_EQ(page->allActionCount->text(), "3");
    EXPECT_EQ(page->showActionCount->text(), "3");
    // Stopped with rows: no placeholder; cleared: the placeholder again.
    click(page->monBtn);
    page->updateCounters();
    EXPECT_FALSE(page->tableController->didNotStart->isVisible());
    page->confirmClear();
    ASSERT_TRUE(waitFor([&] { return rows() == 0; }));
    EXPECT_EQ(store->count(), 0);
    EXPECT_EQ(page->allActionCount->text(), "0");
    EXPECT_TRUE(page->tableController->didNotStart->isVisible());
}

TEST_F(PageTest, ClearAsksOnlyWhenTheStoreHoldsRecordsAndEmptiesStoreAndFilter) {
    page->confirmClear();
    EXPECT_TRUE(alerts.empty());

    // A filtered list that shows nothing still asks, since the store holds records.
    append({views::execRecord(), views::renameRecord()});
    auto none = std::make_shared<FilterCongure>();
    none->actions.clear();
    ASSERT_TRUE(none->isActive());
    filter->setConfigure(none);
    filter->refilter(nullptr, nullptr);
    filter->setEnable(true);
    filter->queue->sync([] {});
    page->refreshTable(false);
    EXPECT_EQ(page->showActionCount->text(), "0");
    alertResponse = Alert::firstButtonReturn + 1;
    page->confirmClear();
    ASSERT_EQ(alerts, std::vector<QString>{QStringLiteral("您确定要清空列表吗？")});
    EXPECT_EQ(alertButtons, (QStringList{QStringLiteral("确定"), QStringLiteral("取消")}));
    settle();
    EXPECT_EQ(store->count(), 2);

    alertResponse = Alert::firstButtonReturn;
    page->confirmClear();
    ASSERT_TRUE(waitFor([&] { return store->count() == 0; }));
    // The filter forgot its matches with the store: a new matching record is its one row.
    none->actions = FilterCongure::allActions();
    none->pathFileterModels.push_back(std::make_shared<ValueFilterModel>(ValueFilterModel{"path", "grep", true, true}));
    ASSERT_TRUE(none->isActive());
    filter->setConfigure(none);
    filter->refilter(nullptr, nullptr);
    append({views::renameRecord(), views::execRecord()});
    EXPECT_EQ(filter->count(), 1);
    ASSERT_NE(filter->line(0), nullptr);
    EXPECT_EQ(filter->line(0)->info.header.pid, 1234);
}

TEST_F(PageTest, ApplyingAFilterClosesThePaneAndRefiltersBehindTheSheetKeepingArrivals) {
    append({views::execRecord(), views::renameRecord(), views::connectRecord()});
    click(page->monBtn);
    click(page->filterBtn);
    ASSERT_TRUE(page->filterController);
    ASSERT_EQ(page->splitController->splitViewItems().size(), 2u);
    EXPECT_EQ(page->filterBtn->labelForSegment(0), "隐藏过滤");

    // The default configuration filters nothing: the filter goes off at once, without a sheet.
    page->filterController->callback(page->filterController);
    EXPECT_EQ(page->splitController->splitViewItems().size(), 1u);
    EXPECT_EQ(page->filterBtn->labelForSegment(0), "执行过滤");
    settle();
    EXPECT_FALSE(page->progressSheet);
    EXPECT_FALSE(filter->enable());

    // A path word: the pane closes first, then the refilter runs behind the sheet. The filter's queue is held
    // so that records arrive while the pass waits and while it runs.
    click(page->filterBtn);
    FilterViewController* editor = page->filterController;
    ASSERT_TRUE(editor);
    editor->config->pathFileterModels.push_back(
        std::make_shared<ValueFilterModel>(ValueFilterModel{"path", "/usr/bin/GREP", true, true}));
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    filter->queue->async([&] {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return go; });
    });
    editor->callback(editor);
    EXPECT_EQ(page->splitController->splitViewItems().size(), 1u);
    settle();
    ASSERT_TRUE(page->progressSheet);
    EXPECT_TRUE(page->progressSheet->view()->isVisible());
    EXPECT_FALSE(page->timer);
    store->append(views::execRecord());
    std::thread feeder([&] {
        for (int i = 0; i < 200; ++i)
            store->append(i % 2 ? views::execRecord() : views::renameRecord());
    });
    {
        std::lock_guard<std::mutex> lk(m);
        go = true;
    }
    cv.notify_all();
    feeder.join();
    ASSERT_TRUE(waitFor([&] { return !page->progressSheet && filter->enable(); }));
    EXPECT_TRUE(page->timer);
    filter->queue->sync([] {});
    ASSERT_TRUE(waitFor([&] { return rows() == 102; }, 2000)) << rows();
    // Each matching record once, in store order.
    std::set<const qxk_uvetra_moninfo*> seen;
    for (int64_t i = 0; i < filter->count(); ++i) {
        const qxk_uvetra_moninfo* r = filter->line(i);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->info.header.pid, 1234);
        EXPECT_TRUE(seen.insert(r).second);
    }
    EXPECT_EQ(page->showActionCount->text(), "102");
    EXPECT_EQ(page->allActionCount->text(), "204");
}

TEST(CoalescedProgressTest, DeliversTheLatestValueAtABoundedRate) {
    std::vector<double> got;
    auto progress = CoalescedProgress::make(dispatch::mainQueue(), [&](double v) { got.push_back(v); },
                                            std::chrono::milliseconds(0));
    // While one delivery waits, later values replace its value instead of adding deliveries.
    std::thread worker([&] {
        for (int i = 1; i <= 100000; ++i)
            progress->post(i / 100000.0);
    });
    worker.join();
    settle();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.back(), 1.0);

    // With an interval, a flood over a quarter second brings few deliveries.
    got.clear();
    auto paced = CoalescedProgress::make(dispatch::mainQueue(), [&](double v) { got.push_back(v); },
                                         std::chrono::milliseconds(30));
    std::atomic<bool> done{false};
    std::thread flood([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        double v = 0;
        while (std::chrono::steady_clock::now() < end)
            paced->post(v += 1e-9);
        done = true;
    });
    while (!done)
        settle(5);
    flood.join();
    settle();
    EXPECT_GE(got.size(), 2u);
    EXPECT_LE(got.size(), 12u);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(PageTest, ExportReplacesTheChosenFileWithTheHeaderAndTheShownLines) {
    const std::string dir = ns::Settings::shared().tmpRoot() + "/export";
    QDir().mkpath(QString::fromStdString(dir));
    const std::string path = dir + "/list.txt";
    std::ofstream(path) << "an old list that is longer than the new one\n" << std::string(4096, 'x');
    VNTActionController::setSavePanel([&](QWidget*) { return QString::fromStdString(path); });
    QSignalSpy finished(page.data(), &VNTActionController::exportFinished);

    // An empty list: the header alone.
    page->exportList();
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_EQ(finished.takeFirst().at(0).toString(), QString());
    const std::string header = "时间,\t进程ID,\t进程名,\t动作,\t路径,\t参数\n";
    EXPECT_EQ(readFile(path), header);

    append({views::execRecord(), views::connectRecord()});
    page->refreshTable(false);
    page->exportList();
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_EQ(finished.takeFirst().at(0).toString(), QString());
    EXPECT_EQ(readFile(path), header +
                                  "14:3:7:5,\t1234,\tbash,\tEXEC_create,\t/usr/bin/grep,\t\"cmdln:grep -r foo\"\n"
                                  "23:59:59:42,\t4242,\tcurl,\tNET_connect,\t93.184.216.34:443,\t\"tcp:true,local:"
                                  "[10.0.0.2:50000],remote:[93.184.216.34:443]\"\n");
    EXPECT_FALSE(page->progressSheet);
    EXPECT_TRUE(alerts.empty());
    // Nothing of the writing is left beside the file.
    EXPECT_EQ(QDir(QString::fromStdString(dir)).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // A cancelled panel writes nothing.
    VNTActionController::setSavePanel([](QWidget*) { return std::nullopt; });
    page->exportList();
    EXPECT_FALSE(finished.wait(400));
}

// A source that gains a record every time its count is read, as records arriving while an export runs.
class GrowingSource : public LineData {
  public:
    explicit GrowingSource(int64_t total) {
        for (int32_t pid = 1; pid <= total; ++pid) {
            records.push_back(views::execRecord());
            records.back().info.header.pid = pid;
        }
    }
    int64_t count() override { return shown < int64_t(records.size()) ? shown++ : shown; }
    const qxk_uvetra_moninfo* line(int64_t index) override {
        return index >= 0 && index < shown ? &records[size_t(index)] : nullptr;
    }
    void clear(std::function<void(bool)> completion) override {
        if (completion)
            completion(false);
    }
    std::weak_ptr<DataUpdate> nextUpdate() const override { return {}; }
    void setNextUpdate(std::weak_ptr<DataUpdate>) override {}

    std::vector<qxk_uvetra_moninfo> records;
    int64_t shown = 1;
};

TEST_F(PageTest, AnExportWritesTheRecordsThatArriveWhileItRuns) {
    const std::string path = ns::Settings::shared().tmpRoot() + "/growing.txt";
    GrowingSource source(300);
    ExportFile file;
    std::vector<double> progress;
    ASSERT_TRUE(file.open(path));
    ASSERT_TRUE(VNTActionController::writeExport(source, QXKATableController::defaultColumns(), file,
                                                 [&](double v) { progress.push_back(v); }));
    ASSERT_TRUE(file.commit()) << file.error();
    std::istringstream lines(readFile(path));
    std::string line;
    std::getline(lines, line); // the header
    int32_t pid = 0;
    while (std::getline(lines, line)) {
        ++pid;
        EXPECT_EQ(line.substr(line.find(",\t") + 2, std::to_string(pid).size() + 1), std::to_string(pid) + ",")
            << line;
    }
    EXPECT_EQ(pid, 300);
    EXPECT_EQ(progress, std::vector<double>{1.0});
    // A new file gets the mode of any new file under the process's mask, which stays as it was.
    const mode_t mask = ::umask(027);
    const std::string fresh = ns::Settings::shared().tmpRoot() + "/fresh.txt";
    ExportFile second;
    ASSERT_TRUE(second.open(fresh));
    ASSERT_TRUE(second.commit()) << second.error();
    EXPECT_EQ(::umask(mask), mode_t(027));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode_t(0640));
}

TEST_F(PageTest, AFailedExportKeepsTheOldFileAndShowsWhy) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount small file systems";
    const std::string base = ns::Settings::shared().tmpRoot() + "/exportfail";
    // Enough rows for well over 1 MiB of text.
    for (int i = 0; i < 12000; ++i)
        store->append(i % 2 ? views::connectRecord() : views::execRecord());
    page->refreshTable(false);
    struct Case {
        const char* name;
        bool readOnly;
        const char* reason;
    };
    for (const Case& c : {Case{"full", false, "No space left on device"}, Case{"read-only", true, "Read-only file system"}}) {
        SCOPED_TRACE(c.name);
        const std::string mnt = base + "-" + c.name;
        QDir().mkpath(QString::fromStdString(mnt));
        testdirs::SmallTmpfs small(mnt);
        if (!small.mounted)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        const std::string path = mnt + "/list.txt";
        const std::string old = "the list exported yesterday\n";
        std::ofstream(path) << old;
        if (c.readOnly) {
            ASSERT_EQ(mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);
        }
        VNTActionController::setSavePanel([&](QWidget*) { return QString::fromStdString(path); });
        QSignalSpy finished(page.data(), &VNTActionController::exportFinished);
        alerts.clear();
        page->exportList();
        ASSERT_TRUE(finished.wait(10000));
        const QString error = finished.takeFirst().at(0).toString();
        EXPECT_TRUE(error.contains(QString::fromStdString(path))) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();
        EXPECT_EQ(alerts, std::vector<QString>{error});
        EXPECT_FALSE(page->progressSheet);
        EXPECT_EQ(readFile(path), old);
        EXPECT_EQ(QDir(QString::fromStdString(mnt)).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }
}

} // namespace
