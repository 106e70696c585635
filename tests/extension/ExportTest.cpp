// The export's creation and release around the activity monitor's hooks, the app's callbacks it forwards
// while it lives, and the check of the peer before its requests.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "../xpc/E2EService.h"
#include "Server.h"
#include "TarvexExport.h"
#include "TarvexP.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Settings.h"
#include "security/PeerCheck.h"
#include "xpc/Listener.h"

using namespace std::chrono_literals;

namespace {

// The app's end: counts the service's "updated" calls and notes the "loadFinish" that closes a batch.
class App : public TarvexPExported {
  public:
    std::mutex m;
    std::condition_variable cv;
    int updates = 0, finishes = 0;
    void sendMessage(const std::string&) override {}
    void onFilterStateChanged(QXKFilterState, int64_t) override {}
    void loadFinish() override {
        std::lock_guard<std::mutex> hold(m);
        ++finishes;
        cv.notify_all();
    }
    void updated() override {
        std::lock_guard<std::mutex> hold(m);
        ++updates;
    }
    void createNewProc(const ns::Value&) override {}
    void destroyProc(const ns::Value&) override {}
    void destroyPid(int32_t) override {}
    void monAction(const ns::Bytes&) override {}
    // The updates that reached the app before the next "loadFinish" sent on the same connection (calls on
    // one connection arrive in order).
    int updatesBefore(const xpc::ConnectionPtr& serverSide) {
        int target;
        {
            std::lock_guard<std::mutex> hold(m);
            target = finishes + 1;
        }
        TarvexPProxy(serverSide->remoteObjectProxy()).loadFinish();
        std::unique_lock<std::mutex> hold(m);
        cv.wait_for(hold, 5s, [&] { return finishes >= target; });
        return updates;
    }
};

// The pipeline's attachment runs once per process, whichever test makes the first export and
// however often the tests are repeated.
int attached = 0;

TEST(TarvexExport, ForwardsProcessUpdatesWhileItLivesAndPausesTheMonitorWhenReleased) {
    char tmpl[] = "/tmp/tarvex-export-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    ns::Settings::shared().setSocketDir(dir + "/sock");
    std::mutex m;
    std::condition_variable cv;
    xpc::ConnectionPtr serverSide;
    auto listener = xpc::Listener::machService("test.export");
    listener->setDelegate([&](const xpc::ConnectionPtr& c) {
        c->setRemoteObjectInterface(TarvexP::interface());
        c->resume();
        std::lock_guard<std::mutex> hold(m);
        serverSide = c;
        cv.notify_all();
        return true;
    });
    ASSERT_TRUE(listener->resume());
    auto app = std::make_shared<App>();
    auto client = xpc::Connection::machService("test.export");
    client->setExportedInterface(TarvexP::interface());
    client->setExportedObject(app);
    client->resume();
    // The service's end is there once the listener accepted the connection.
    {
        std::unique_lock<std::mutex> hold(m);
        ASSERT_TRUE(cv.wait_for(hold, 5s, [&] { return serverSide != nullptr; }));
    }

    std::vector<std::string> calls;
    auto& server = Server::shared();
    server.addMon = [] { ++attached; };
    server.onStartMonitor = [&](bool fresh) { calls.push_back(fresh ? "start" : "restart-failed"); };
    server.onPauseMonitor = [&] { calls.push_back("pause"); };
    auto& center = ns::NotificationCenter::defaultCenter();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        calls.clear();
        const int before = app->updatesBefore(serverSide);
        const size_t observers = center.observerCount("ProcessManager_updated");
        auto e = QXHipsDaemonXpcServer::TarvexExport::make(serverSide);
        EXPECT_EQ(center.observerCount("ProcessManager_updated"), observers + 1);
        EXPECT_EQ(e->notifications.size(), 3u);
        EXPECT_TRUE(e->monStart);
        center.post("ProcessManager_updated");
        EXPECT_EQ(app->updatesBefore(serverSide), before + 1);
        e->startMon(); // a restart whose monitor stays failed
        e.reset();
        EXPECT_EQ(calls, (std::vector<std::string>{"start", "restart-failed", "pause"}));
        // The observers went with the export: a post reaches the app no more.
        EXPECT_EQ(center.observerCount("ProcessManager_updated"), observers);
        center.post("ProcessManager_updated");
        EXPECT_EQ(app->updatesBefore(serverSide), before + 1);
    }
    EXPECT_EQ(attached, 1);
    server.addMon = nullptr;
    server.onStartMonitor = nullptr;
    server.onPauseMonitor = nullptr;
    client->invalidate();
    serverSide->invalidate();
    listener->invalidate();
    std::filesystem::remove_all(dir);
}

const char kMarker[] = "read through the service";

// The check before a memory read or a signal looks at the peer again, but not through every
// process's descriptors: who holds the connection was looked at when it was admitted, and since
// then only the admitted pid can send on it. (On a busy machine each look took a fifth of a
// second, and a memory search sends one read per region.)
TEST(TarvexExport, RequestCheckDoesNotScanOtherProcesses) {
    if (geteuid() != 0 || !e2e::runningFromBundle())
        GTEST_SKIP() << "needs root: the peer check admits only root-owned programs";
    char tmpl[] = "/tmp/tarvex-export-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    auto& settings = ns::Settings::shared();
    const std::string bundle = settings.trustedBundle();
    settings.setSocketDir(dir + "/sock");
    settings.setTrustedBundle(e2e::bundlePath()); // this program is the app
    std::mutex m;
    std::condition_variable cv;
    xpc::ConnectionPtr serverSide;
    auto listener = xpc::Listener::machService("test.export-check");
    listener->setDelegate([&](const xpc::ConnectionPtr& c) {
        c->setRemoteObjectInterface(TarvexP::interface());
        c->resume();
        std::lock_guard<std::mutex> hold(m);
        serverSide = c;
        cv.notify_all();
        return true;
    });
    ASSERT_TRUE(listener->resume());
    auto client = xpc::Connection::machService("test.export-check");
    client->setExportedInterface(TarvexP::interface());
    client->setExportedObject(std::make_shared<App>());
    client->resume();
    {
        std::unique_lock<std::mutex> hold(m);
        ASSERT_TRUE(cv.wait_for(hold, 5s, [&] { return serverSide != nullptr; }));
    }
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);

    std::atomic<int> scans{0};
    security::PeerCheck::setHoldersScanCounterForTesting(&scans);
    std::string why;
    EXPECT_TRUE(security::PeerCheck::isTrustedPeer(QXHipsDaemonXpcServer::peerOf(*serverSide), &why)) << why;
    EXPECT_EQ(scans.load(), 1) << "the admission's check looks for other holders";

    auto& server = Server::shared();
    server.addMon = [] { ++attached; };
    auto e = QXHipsDaemonXpcServer::TarvexExport::make(serverSide);
    scans = 0;
    bool signalled = false;
    std::optional<ns::Bytes> read;
    e->proc_kill(child, 0, [&](bool ok) { signalled = ok; });
    e->memDataForPid(child, uint64_t(uintptr_t(kMarker)), sizeof kMarker, [&](std::optional<ns::Bytes> d) { read = d; });
    EXPECT_TRUE(signalled) << "the peer was refused";
    ASSERT_TRUE(read) << "the peer was refused";
    EXPECT_EQ(std::string(read->begin(), read->end()), std::string(kMarker, sizeof kMarker));
    EXPECT_EQ(scans.load(), 0);

    security::PeerCheck::setHoldersScanCounterForTesting(nullptr);
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    e.reset();
    server.addMon = nullptr;
    client->invalidate();
    serverSide->invalidate();
    listener->invalidate();
    settings.setTrustedBundle(bundle);
    std::filesystem::remove_all(dir);
}

} // namespace
