// The info panel: what it shows for a process and for none, the graphs' windows (same pid kept, new pid
// anew, samples scaled and clipped, no sample without a divisor, no sample for a process no longer shown),
// pause and resume through the service with failures said as failures (the record shown after them a copy
// of the registry's), the refusal to pause or quit the app itself, no actions offered for init and the
// service, and quitting a real child through the sheet's answers, also after a step of the wall clock; with
// the real service, the CPU graph of a spinning child at the share of the machine that /proc counts for it
// (one processor's at most).

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>

#include "../uikit/DarkPalette.h"
#include "../xpc/E2EService.h"
#include "Alert.h"
#include "DisplayServer.h"
#include "FakeProxy.h"
#include "KEPLabel.h"
#include "LayoutView.h"
#include "OCUtil.h"
#include "ProcTestSupport.h"
#include "ProcessIdentity.h"
#include "QXKProcessInfoController.h"
#include "SVGImageButton.h"
#include "UsageView.h"
#include "ViewAppearance.h"
#include "kernel/ProcFs.h"

using namespace proctest;

namespace {

// The alerts the panel shows, answered with `answer`.
struct AlertRecorder {
    struct Shown {
        QString message, informative;
        QStringList buttons;
    };
    std::vector<Shown> shown;
    int answer = 1002;
    AlertRecorder() {
        Alert::setModalHandler([this](Alert& alert) {
            shown.push_back({alert.messageText(), alert.informativeText(), alert.buttonTitles()});
            return answer;
        });
    }
    ~AlertRecorder() { Alert::setModalHandler(nullptr); }
};

// Records the objects (pids) of a notification.
struct PidRecorder {
    std::vector<int32_t> pids;
    ns::NotificationCenter::Token token;
    explicit PidRecorder(const char* name) {
        token = ns::NotificationCenter::defaultCenter().addObserver(
            name, nullptr, [this](const ns::Notification& n) {
                if (const auto* pid = std::any_cast<int32_t>(&n.object))
                    pids.push_back(*pid);
            });
    }
    ~PidRecorder() { ns::NotificationCenter::defaultCenter().removeObserver(token); }
};

struct Panel {
    QXKProcessInfoController panel;
    Panel() {
        panel.view()->resize(300, 320);
        panel.view()->show();
        panel.timer->stop(); // the tests poll by hand
    }
    // Polls once and waits for both replies to be handled on the main queue.
    void pollAndWait(FakeProxy& fake) {
        const int before = fake.replies.load();
        panel.poll();
        ASSERT_TRUE(QTest::qWaitFor([&] { return fake.replies.load() >= before + 2; }, 30000));
        QTest::qWait(20);
        QCoreApplication::processEvents();
    }
};

// Pids that no process can have: above the kernel's limit of 2^22 pids. A made-up process must never be one
// running on the machine, which may be a copy of this very program, and the app never pauses or quits a
// process running its own executable (pid_max is 32768 here: any small pid is soon taken by someone).
constexpr int32_t kUnusedPid = (1 << 22) + 31337;
constexpr int32_t kOtherUnusedPid = kUnusedPid + 1;

// The start of a running process as its listed record carries it.
double startOf(pid_t pid) {
    const kern::proc_bsdinfo bi = OCUtil::proc_bsdinfo(pid);
    return double(bi.pbi_start_tvsec) + double(bi.pbi_start_tvusec) / 1000000.0;
}

// A child running another program (one running this test's program would be one of the app's own); returned
// once it has exec'd (its end of a close-on-exec pipe closes then).
pid_t startSleeper() {
    int execd[2];
    if (pipe2(execd, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "600", nullptr);
        _exit(127);
    }
    close(execd[1]);
    char ignored;
    while (read(execd[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    close(execd[0]);
    return child;
}

QXKXpcPS::OptData residentData(uint64_t bytes) {
    ulumex_proc_info info{};
    info.mem_resident = bytes;
    return OCUtil::dataWithUlumex_proc_info(&info);
}

} // namespace

TEST(InfoPanel, ShowsTheProcessAndClearsWhatItLacks) {
    Panel p;
    QXKProcessInfoController& c = p.panel;
    // Nothing selected: empty labels, disabled buttons, empty graphs.
    EXPECT_FALSE(c.pauseBtn->isEnabled());
    EXPECT_FALSE(c.stopBtn->isEnabled());
    EXPECT_EQ(c.memUsage, std::vector<double>(60, -1.0));
    EXPECT_EQ(c.cpuView->datas(), std::vector<double>(60, -1.0));

    auto bash = proc(4242, 1, "bash", "amy");
    bash->setStat(2);
    c.setProc(bash);
    EXPECT_EQ(c.pidCLbl->stringValue(), "4242");
    EXPECT_EQ(c.userCLbl->stringValue(), "amy");
    EXPECT_FALSE(c.icon->pixmap().isNull());
    EXPECT_TRUE(c.pauseBtn->isEnabled());
    EXPECT_EQ(c.pauseImage(), "暂停进程");
    EXPECT_TRUE(c.stopBtn->isEnabled());

    // A sleeping process may pause too; a stopped one offers resume; a zombie neither.
    bash->setStat(3);
    c.refresh();
    EXPECT_TRUE(c.pauseBtn->isEnabled());
    EXPECT_EQ(c.pauseImage(), "暂停进程");
    bash->setStat(4);
    c.refresh();
    EXPECT_EQ(c.pauseImage(), "启动进程");
    EXPECT_TRUE(c.pauseBtn->isEnabled());
    bash->setStat(5);
    c.refresh();
    EXPECT_FALSE(c.pauseBtn->isEnabled());

    // Without user or path the previous process's values go.
    auto bare = proc(4243, 1, "kworker");
    bare->setUname(std::nullopt);
    bare->setPath(std::nullopt);
    c.setProc(bare);
    EXPECT_EQ(c.pidCLbl->stringValue(), "4243");
    EXPECT_EQ(c.userCLbl->stringValue(), "");
    EXPECT_TRUE(c.icon->pixmap().isNull());

    c.setProc(nullptr);
    EXPECT_EQ(c.pidCLbl->stringValue(), "");
    EXPECT_FALSE(c.stopBtn->isEnabled());
    EXPECT_EQ(c.pid, 0);
}

TEST(InfoPanel, SamplesScaleClipAndBelongToTheProcessShown) {
    FakeProxyScope scope;
    FakeProxy& fake = *scope.fake;
    Panel p;
    QXKProcessInfoController& c = p.panel;
    c.physical_memory = 1000;
    c.ncpu = 12;
    fake.onProcInfo = [](int32_t pid) { return pid == 10 ? residentData(250) : residentData(4000); };
    fake.onCpu = [](int32_t pid) { return pid == 10 ? 600 : 5000; };

    c.setProc(proc(10, 1, "a"));
    p.pollAndWait(fake);
    EXPECT_EQ(c.memUsage.size(), 60u);
    EXPECT_DOUBLE_EQ(c.memUsage.back(), 0.25);
    EXPECT_DOUBLE_EQ(c.cpuUsage.back(), 0.5); // 600 over 12 CPUs
    EXPECT_EQ(c.memView->datas(), c.memUsage);

    // The same process again keeps its samples.
    c.setProc(proc(10, 1, "a"));
    EXPECT_DOUBLE_EQ(c.memUsage.back(), 0.25);

    // A reply that arrives after another process was selected is dropped.
    fake.delay(10, 300);
    c.poll();
    c.setProc(proc(11, 1, "b"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.replies.load() >= 4; }, 30000));
    QTest::qWait(50);
    EXPECT_EQ(c.memUsage, std::vector<double>(60, -1.0));
    EXPECT_EQ(c.cpuUsage, std::vector<double>(60, -1.0));

    // Figures above the whole are kept and drawn at the top (the view clips at 1).
    p.pollAndWait(fake);
    EXPECT_DOUBLE_EQ(c.memUsage.back(), 4.0);

    // No memory size, no CPU count: no sample, never a NaN or an infinity.
    c.physical_memory = 0;
    c.ncpu = 0;
    const std::vector<double> before = c.memUsage, cpuBefore = c.cpuUsage;
    p.pollAndWait(fake);
    EXPECT_EQ(c.memUsage, before);
    EXPECT_EQ(c.cpuUsage, cpuBefore);

    // A process whose memory cannot be read: the memory graph stands, the CPU graph moves.
    c.physical_memory = 1000;
    c.ncpu = 12;
    fake.onProcInfo = [](int32_t) { return QXKXpcPS::OptData(); };
    p.pollAndWait(fake);
    EXPECT_EQ(c.memUsage, before);
    EXPECT_NE(c.cpuUsage, cpuBefore);

    // No process: both windows empty, nothing asked.
    const size_t asked = fake.calls().size();
    c.setProc(nullptr);
    c.poll();
    EXPECT_EQ(fake.calls().size(), asked);
    EXPECT_EQ(c.cpuUsage, std::vector<double>(60, -1.0));
}

TEST(InfoPanel, PauseAndResumeGoThroughTheServiceAndFailuresShow) {
    FakeProxyScope scope;
    FakeProxy& fake = *scope.fake;
    AlertRecorder alerts;
    PidRecorder updated(LocalProcManager::kOneUpdated);
    Panel p;
    QXKProcessInfoController& c = p.panel;
    // The service stops the process; its reload then says so.
    uint32_t state = 2;
    fake.onKill = [&](int32_t, int32_t sig) {
        state = sig == 17 ? 4 : 2;
        return true;
    };
    fake.onReload = [&](int32_t pid) {
        auto r = proc(pid, 1, "sleeper");
        r->setStat(state);
        return r->encodedObject();
    };
    auto sleeper = proc(kUnusedPid, 1, "sleeper");
    sleeper->setStat(2);
    LocalProcManager::shared()->update(sleeper);
    c.setProc(sleeper);
    c.pauseBtn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.pauseImage() == "启动进程"; }, 30000));
    EXPECT_EQ(fake.count("proc_kill " + std::to_string(kUnusedPid) + " 17"), 1u);
    EXPECT_EQ(updated.pids, std::vector<int32_t>{kUnusedPid});

    // The panel keeps a copy of the reloaded record: the periodic sync rewrites the live record in place
    // under the registry's lock on the connection's queue, while the panel reads its own without the lock.
    auto registry = LocalProcManager::shared();
    std::shared_ptr<QXKProcess> live;
    {
        std::lock_guard<std::mutex> hold(registry->lock);
        live = registry->procDic[kUnusedPid];
    }
    ASSERT_TRUE(live && c.proc());
    EXPECT_NE(c.proc(), live);
    auto synced = proc(kUnusedPid, 1, "sleeper", "nobody");
    synced->setStat(4);
    registry->update(synced);
    ASSERT_EQ(live->uname(), "nobody");
    c.refresh();
    EXPECT_EQ(c.userCLbl->stringValue(), "root");
    EXPECT_EQ(c.pauseImage(), "启动进程");
    c.pauseBtn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.pauseImage() == "暂停进程"; }, 30000));
    EXPECT_EQ(fake.count("proc_kill " + std::to_string(kUnusedPid) + " 19"), 1u);
    EXPECT_TRUE(alerts.shown.empty());

    // The service says no: a sheet says so and the button stays as it was.
    fake.onKill = [](int32_t, int32_t) { return false; };
    c.pauseBtn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alerts.shown.empty(); }, 30000));
    EXPECT_EQ(alerts.shown[0].message, "警告！");
    EXPECT_EQ(alerts.shown[0].informative, "sleeper挂起失败");
    EXPECT_EQ(c.pauseImage(), "暂停进程");
    LocalProcManager::shared()->removePid(kUnusedPid);
}

TEST(InfoPanel, NeverPausesOrQuitsTheAppItself) {
    FakeProxyScope scope;
    FakeProxy& fake = *scope.fake;
    AlertRecorder alerts;
    alerts.answer = 1001;
    Panel p;
    QXKProcessInfoController& c = p.panel;
    // Known by pid, whatever its record says of user or bundle...
    auto self = proc(getpid(), 1, "Tarvex", "root", startOf(getpid()));
    self->setStat(2);
    EXPECT_FALSE(c.canSuspend(*self));
    c.setProc(self);
    c.pauseBtn->click();
    c.stopBtn->click();
    // ...and by executable under another pid.
    auto twin = proc(999999, 1, "twin");
    twin->setPath(ProcessIdentity::executableOf(getpid()));
    EXPECT_FALSE(c.canSuspend(*twin));
    auto windowServer = proc(999998, 1, "WindowServer", "_windowserver");
    EXPECT_FALSE(c.canSuspend(*windowServer));
    EXPECT_TRUE(c.canSuspend(*proc(kOtherUnusedPid, 1, "bash")));
    QTest::qWait(50);
    EXPECT_TRUE(fake.calls().empty());
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[0].message, "警告！");
    EXPECT_EQ(alerts.shown[0].informative, "Tarvex不能被挂起");
    EXPECT_EQ(alerts.shown[0].buttons, QStringList{"确定"});
    EXPECT_EQ(alerts.shown[1].informative, "Tarvex不能被退出");

    // A stopped protected process can still be resumed.
    self->setStat(4);
    c.refresh();
    c.pauseBtn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.replies.load() >= 1; }, 30000));
    EXPECT_EQ(fake.calls(), std::vector<std::string>{"proc_kill " + std::to_string(getpid()) + " 19"});
}

// The service never signals init or itself: for them both buttons are greyed out, in every state, and no
// question or signal comes of a press.
TEST(InfoPanel, InitOffersNoActions) {
    FakeProxyScope scope;
    FakeProxy& fake = *scope.fake;
    fake.onKill = [](int32_t, int32_t) { return true; };
    AlertRecorder alerts;
    Panel p;
    QXKProcessInfoController& c = p.panel;
    auto init = proc(1, 0, "process_api");
    for (uint32_t state : {2u, 3u, 4u}) {
        init->setStat(state);
        c.setProc(init);
        EXPECT_FALSE(c.pauseBtn->isEnabled()) << state;
        EXPECT_FALSE(c.stopBtn->isEnabled()) << state;
        c.togglePause();
        c.confirmQuit();
    }
    // The next process offers them again.
    auto bash = proc(kUnusedPid, 1, "bash");
    bash->setStat(2);
    c.setProc(bash);
    EXPECT_TRUE(c.pauseBtn->isEnabled());
    EXPECT_TRUE(c.stopBtn->isEnabled());
    QTest::qWait(50);
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_TRUE(fake.calls().empty());
}

TEST(InfoPanel, QuitAsksAndEndsTheProcess) {
    FakeProxyScope scope;
    FakeProxy& fake = *scope.fake;
    AlertRecorder alerts;
    PidRecorder deleted(LocalProcManager::kDeleteUpdate);
    Panel p;
    QXKProcessInfoController& c = p.panel;
    const pid_t child = startSleeper();
    ASSERT_GT(child, 0);
    auto record = proc(child, getpid(), "child", "root", startOf(child));
    record->setStat(2);
    c.setProc(record);

    // Cancel: nothing.
    alerts.answer = 1002;
    c.stopBtn->click();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "退出进程");
    EXPECT_EQ(alerts.shown[0].informative, "您确定要退出child吗？");
    EXPECT_EQ(alerts.shown[0].buttons, (QStringList{"退出", "强制退出", "取消"}));
    EXPECT_TRUE(deleted.pids.empty());
    EXPECT_EQ(kill(child, 0), 0);

    // Force quit: the app ends its own child itself and tells the registry.
    alerts.answer = 1001;
    c.stopBtn->click();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(deleted.pids, std::vector<int32_t>{child});
    EXPECT_TRUE(fake.calls().empty());

    // A pid the app cannot end itself goes to the service; its refusal shows, its success is told.
    auto gone = proc(child, getpid(), "child");
    c.setProc(gone);
    alerts.answer = 1000;
    fake.onTerminate = [](int32_t) { return 1; };
    c.stopBtn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return alerts.shown.size() == 4; }, 30000));
    EXPECT_EQ(alerts.shown[3].informative, "child退出失败");
    fake.onTerminate = [](int32_t) { return 0; };
    c.stopBtn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return deleted.pids.size() == 2; }, 30000));
    EXPECT_EQ(fake.count("proc_terminate " + std::to_string(child)), 2u);
}

TEST(InfoPanel, QuitRefusesAProcessThatIsNoLongerTheOneShown) {
    // The record shown is of an earlier process under the child's pid: it started at another time. Neither
    // quit, force quit nor pause reaches the child, and each says it failed.
    FakeProxyScope scope;
    FakeProxy& fake = *scope.fake;
    AlertRecorder alerts;
    Panel p;
    QXKProcessInfoController& c = p.panel;
    const pid_t child = startSleeper();
    ASSERT_GT(child, 0);
    auto earlier = proc(child, getpid(), "child", "root", startOf(child) - 5);
    earlier->setStat(2);
    c.setProc(earlier);
    for (int answer : {1000, 1001}) {
        alerts.answer = answer;
        c.stopBtn->click();
    }
    c.pauseBtn->click();
    QTest::qWait(50);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
    ASSERT_EQ(alerts.shown.size(), 5u); // each question, and each refusal
    EXPECT_EQ(alerts.shown[1].informative, "child退出失败");
    EXPECT_EQ(alerts.shown[3].informative, "child退出失败");
    EXPECT_EQ(alerts.shown[4].informative, "child挂起失败");
    EXPECT_TRUE(fake.calls().empty());
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

TEST(InfoPanel, AStepOfTheWallClockLeavesTheProcessShownItsOwn) {
    // The records came before the wall clock was stepped (a resume, a time sync), so the start the listings
    // give the child now is built on another boot time. The child's own record still pauses and quits it; the
    // record of an earlier process under its pid is still refused, also where the step makes its start equal
    // to today's figure.
    FakeProxyScope scope;
    FakeProxy& fake = *scope.fake;
    fake.onKill = [](int32_t, int32_t) {
        return true;
    }; // nothing is sent: that the panel asks is what counts
    AlertRecorder alerts;
    Panel p;
    QXKProcessInfoController& c = p.panel;
    struct Undo {
        pid_t child = -1;
        ~Undo() {
            kern::procfs::stepWallClockForTesting(0);
            if (child > 0) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
        }
    } undo;
    const pid_t child = startSleeper();
    ASSERT_GT(child, 0);
    undo.child = child;
    const double born = startOf(child);
    auto registry = LocalProcManager::make();
    auto earlier = proc(child, getpid(), "child", "root", born - 5);
    auto own = proc(child, getpid(), "child", "root", born);
    for (const auto& record : {earlier, own}) {
        record->setStat(2);
        registry->update(record);
    }
    const std::string pause = "proc_kill " + std::to_string(child) + " 17";
    size_t paused = 0;
    for (int64_t step : {5, -5}) {
        kern::procfs::stepWallClockForTesting(step);
        ASSERT_NEAR(startOf(child), born + double(step), 1.0) << step;
        c.setProc(own);
        c.pauseBtn->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return fake.replies.load() >= int(fake.calls().size()); }, 30000));
        EXPECT_EQ(fake.count(pause), ++paused) << step;
        EXPECT_TRUE(alerts.shown.empty()) << step;

        c.setProc(earlier);
        c.pauseBtn->click();
        alerts.answer = 1001;
        c.stopBtn->click();
        ASSERT_EQ(alerts.shown.size(), 3u) << step; // the refusal, the question, the refusal
        EXPECT_EQ(alerts.shown[0].informative, "child挂起失败") << step;
        EXPECT_EQ(alerts.shown[2].informative, "child退出失败") << step;
        alerts.shown.clear();
        EXPECT_EQ(fake.count(pause), paused) << step;
        EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << step;
    }
    // Force quit: the app ends the child itself.
    c.setProc(own);
    c.stopBtn->click();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    undo.child = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(alerts.shown.size(), 1u);
}

// A shown panel with nothing new to show does no work: the frames of its two graphs are styled once per
// change of size or appearance, not again and again (each restyling asked for another pass, which kept the
// window's thread busy for as long as the process page was shown); they follow the appearance.
TEST(InfoPanel, AnIdlePanelStaysIdle) {
    struct Counter : QObject {
        int events = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::StyleChange || e->type() == QEvent::LayoutRequest ||
                e->type() == QEvent::Paint)
                ++events;
            return false;
        }
    };
    Panel p;
    QCoreApplication::processEvents();
    QTest::qWait(100);
    Counter counter;
    for (LayoutView* box : {p.panel.memCView.data(), p.panel.cpuCView.data()})
        box->installEventFilter(&counter);
    QTest::qWait(300);
    EXPECT_EQ(counter.events, 0);
    // A change of size restyles and draws them again, once.
    p.panel.view()->resize(320, 340);
    QTest::qWait(100);
    const int afterResize = counter.events;
    EXPECT_GT(afterResize, 0);
    QTest::qWait(300);
    EXPECT_EQ(counter.events, afterResize);
    // And they follow a change of appearance, both ways.
    for (bool dark : {true, false}) {
        testui::setAppearance(dark);
        QTest::qWait(100);
        for (LayoutView* box : {p.panel.memCView.data(), p.panel.cpuCView.data()}) {
            EXPECT_EQ(ViewAppearance::layerBackgroundColor(box), QColor(dark ? "#1e1e1e" : "#ffffff"))
                << dark;
            EXPECT_EQ(ViewAppearance::layerBorderColor(box), QColor(dark ? "#505052" : "#d0d0d0")) << dark;
            EXPECT_EQ(box->grab().toImage().pixelColor(box->width() / 2, 0),
                      QColor(dark ? "#505052" : "#d0d0d0"));
        }
    }
}

TEST(InfoPanel, UsageViewDrawsTheWindow) {
    UsageView view;
    view.resize(120, 40);
    view.strokeColor = QColor(255, 0, 0);
    view.fillColor = QColor(0, 0, 255);
    // Empty window: nothing shows.
    view.setDatas(std::vector<double>(60, -1.0));
    QImage empty = view.grab().toImage();
    EXPECT_EQ(empty.pixelColor(60, 20).alpha(), 0);
    // A full window: the area is filled up to the top; NaN draws as no sample.
    std::vector<double> full(60, 2.0);
    full[0] = std::nan("");
    view.setDatas(full);
    QImage drawn = view.grab().toImage();
    EXPECT_EQ(drawn.pixelColor(60, 20), QColor(0, 0, 255));
    EXPECT_EQ(drawn.pixelColor(60, 2).blue(), 255);
}

TEST(InfoPanel, TheDisplayServerIsThePeerOfItsSocket) {
    // A socket standing in for a display's: its listener (this process) is the display server.
    const std::string dir = e2e::makeTempDir("display");
    const std::string path = dir + "/wayland-7";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    EXPECT_EQ(DisplayServer::pidOf(path.c_str(), nullptr, nullptr), getpid());
    EXPECT_EQ(DisplayServer::pidOf("wayland-7", nullptr, dir.c_str()),
              getpid()); // relative to the runtime folder
    EXPECT_EQ(DisplayServer::pidOf("wayland-8", nullptr, dir.c_str()), std::nullopt);
    EXPECT_EQ(DisplayServer::pidOf(nullptr, "otherhost:0", nullptr), std::nullopt); // not of this machine
    EXPECT_EQ(DisplayServer::pidOf(nullptr, ":x", nullptr), std::nullopt);
    close(listener);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(E2E, TheServiceOffersNoActions) {
    if (geteuid() != 0 || !e2e::runningFromBundle())
        GTEST_SKIP() << "needs root: the service admits only root-owned programs";
    e2e::Service service(serviceRunDir());
    ASSERT_TRUE(startAndConnect(service));
    AlertRecorder alerts;
    Panel p;
    QXKProcessInfoController& c = p.panel;
    // The service by its pid, and by its program under another pid (its keeper runs the same one).
    auto self = proc(service.pid(), 1, "TarvexEx");
    auto keeper = proc(kUnusedPid, 1, "TarvexEx");
    keeper->setPath(TARVEX_EX_PATH);
    for (const auto& record : {self, keeper}) {
        record->setStat(2);
        c.setProc(record);
        EXPECT_FALSE(c.pauseBtn->isEnabled()) << record->pid();
        EXPECT_FALSE(c.stopBtn->isEnabled()) << record->pid();
        c.confirmQuit();
    }
    // The service's program as its own record gives it, which is all an app without root can know of it (it
    // cannot read where a root process's program lies).
    auto listed = proc(service.pid(), 1, "TarvexEx");
    listed->setPath("/Applications/Elsewhere.app/TarvexEx");
    LocalProcManager::shared()->update(listed);
    auto keeperOfListed = proc(kUnusedPid, 1, "TarvexEx");
    keeperOfListed->setPath("/Applications/Elsewhere.app/TarvexEx");
    keeperOfListed->setStat(2);
    c.setProc(keeperOfListed);
    EXPECT_FALSE(c.pauseBtn->isEnabled());
    EXPECT_FALSE(c.stopBtn->isEnabled());
    LocalProcManager::shared()->removePid(service.pid());
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(kill(service.pid(), 0), 0);
    // Another program is offered both.
    auto other = proc(kUnusedPid, 1, "bash");
    other->setStat(2);
    c.setProc(other);
    EXPECT_TRUE(c.pauseBtn->isEnabled());
    EXPECT_TRUE(c.stopBtn->isEnabled());
    service.stop();
}

TEST(E2E, TheCpuGraphOfASpinningChildShowsOneProcessorsShare) {
    if (geteuid() != 0 || !e2e::runningFromBundle())
        GTEST_SKIP() << "needs root: the service admits only root-owned programs";
    // One thread spinning on one processor, in a program of its own.
    e2e::HeldChild spinner("/bin/sh", {"sh", "-c", "while :; do :; done"});
    ASSERT_GT(spinner.pid(), 0);
    ASSERT_TRUE(spinner.release());

    e2e::Service service(serviceRunDir());
    ASSERT_TRUE(startAndConnect(service));

    Panel p;
    QXKProcessInfoController& c = p.panel;
    ASSERT_GT(c.ncpu, 0);
    c.setProc(proc(spinner.pid(), getpid(), "sh"));
    // The spinner's processor time so far, in seconds, as /proc counts it, and when it was read.
    auto processorTime = [&] {
        std::ifstream file("/proc/" + std::to_string(spinner.pid()) + "/stat");
        std::string line;
        std::getline(file, line);
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        std::string skip;
        for (int field = 3; field < 14; ++field)
            rest >> skip;
        double user = 0, system = 0;
        rest >> user >> system;
        return std::make_pair((user + system) / double(sysconf(_SC_CLK_TCK)),
                              std::chrono::steady_clock::now());
    };
    // The library's rate covers at least half a second: samples a second apart, after the first ones.
    c.timer->start(1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.samplesDrawn() >= 6; }, 30000)) << service.log();
    const auto [before, from] = processorTime();
    const uint64_t drawn = c.samplesDrawn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.samplesDrawn() >= drawn + 16; }, 60000)) << service.log();
    const auto [after, to] = processorTime();
    c.timer->stop();
    // The spinner's share of the machine is at most one processor of ncpu, 1 / ncpu of the graph's height; a
    // loaded machine gives it less. The graph shows, over these seconds, the share that /proc counted.
    const double share = 1.0 / c.ncpu;
    const double counted = (after - before) / std::chrono::duration<double>(to - from).count() / c.ncpu;
    const size_t n = size_t(c.samplesDrawn() - drawn) / 2;
    ASSERT_GE(n, 4u);
    const double shown =
        std::accumulate(c.cpuUsage.end() - std::ptrdiff_t(n), c.cpuUsage.end(), 0.0) / double(n);
    EXPECT_LE(c.cpuUsage.back(), share * 1.1) << "with " << c.ncpu << " processors";
    EXPECT_GT(counted, 0);
    EXPECT_GE(shown, counted * 0.5) << "counted " << counted << " with " << c.ncpu << " processors";
    EXPECT_LE(shown, counted * 1.5) << "counted " << counted << " with " << c.ncpu << " processors";
    spinner.end();
}
