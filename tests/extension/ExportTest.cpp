// The export's creation and release around the activity monitor's hooks, the app's callbacks it forwards
// while it lives, the check of the peer before its requests, and the one registered app.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "../xpc/E2EService.h"
#include "../xpc/NullApp.h"
#include "QXHipsDaemonXpcServer.h"
#include "QXXpcP.h"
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
class App : public NullApp {
  public:
    std::mutex m;
    std::condition_variable cv;
    int updates = 0, finishes = 0;
    void loadFinish() override {
        std::lock_guard<std::mutex> hold(m);
        ++finishes;
        cv.notify_all();
    }
    void updated() override {
        std::lock_guard<std::mutex> hold(m);
        ++updates;
    }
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

// A listener of `name` and an app's connection to it, exporting `app`, with the service's end of it.
struct LinkedApp {
    std::shared_ptr<xpc::Listener> listener;
    xpc::ConnectionPtr client, serverSide;

    // Answers whether the listener accepted the app's connection within 5 s.
    bool open(const std::string& name, const std::shared_ptr<App>& app) {
        listener = xpc::Listener::machService(name);
        listener->setDelegate([this](const xpc::ConnectionPtr& c) {
            c->setRemoteObjectInterface(TarvexP::interface());
            c->resume();
            std::lock_guard<std::mutex> hold(m_);
            serverSide = c;
            cv_.notify_all();
            return true;
        });
        if (!listener->resume())
            return false;
        client = xpc::Connection::machService(name);
        client->setExportedInterface(TarvexP::interface());
        client->setExportedObject(app);
        client->resume();
        std::unique_lock<std::mutex> hold(m_);
        return cv_.wait_for(hold, 5s, [&] { return serverSide != nullptr; });
    }
    void close() {
        client->invalidate();
        serverSide->invalidate();
        listener->invalidate();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
};

// The pipeline's attachment runs once per process, whichever test makes the first export and
// however often the tests are repeated.
int attached = 0;

TEST(TarvexExport, ForwardsProcessUpdatesWhileItLivesAndPausesTheMonitorWhenReleased) {
    char tmpl[] = "/tmp/tarvex-export-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    ns::Settings::shared().setSocketDir(dir + "/sock");
    auto app = std::make_shared<App>();
    LinkedApp link;
    ASSERT_TRUE(link.open("test.export", app));
    const xpc::ConnectionPtr serverSide = link.serverSide;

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
        // Nothing goes to the app before its registration's yes: it could not read it yet.
        center.post("ProcessManager_updated");
        EXPECT_EQ(app->updatesBefore(serverSide), before);
        e->answered->store(true);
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
    link.close();
    std::filesystem::remove_all(dir);
}

const char kMarker[] = "read through the service";

// This program as the trusted app, with a socket folder of the test's own; both undone at the end.
struct AsTheApp {
    AsTheApp() {
        char tmpl[] = "/tmp/tarvex-export-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        auto& settings = ns::Settings::shared();
        settings.setSocketDir(dir + "/sock");
        settings.setTrustedBundle(e2e::bundlePath());
    }
    ~AsTheApp() {
        ns::Settings::shared().setTrustedBundle(bundle);
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    const std::string bundle = ns::Settings::shared().trustedBundle();
    std::string dir;
};

// The check before a memory read or a signal looks at the peer again, but not through every
// process's descriptors: who holds the connection was looked at when it was admitted, and since
// then only the admitted pid can send on it. (On a busy machine each look took a fifth of a
// second, and a memory search sends one read per region.)
TEST(TarvexExport, RequestCheckDoesNotScanOtherProcesses) {
    if (geteuid() != 0 || !e2e::runningFromBundle())
        GTEST_SKIP() << "needs root: the peer check admits only root-owned programs";
    AsTheApp asTheApp;
    ASSERT_FALSE(asTheApp.dir.empty());
    LinkedApp link;
    ASSERT_TRUE(link.open("test.export-check", std::make_shared<App>()));
    const xpc::ConnectionPtr serverSide = link.serverSide;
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
    e->memDataForPid(child, uint64_t(uintptr_t(kMarker)), sizeof kMarker,
                     [&](std::optional<ns::Bytes> d) { read = d; });
    EXPECT_TRUE(signalled) << "the peer was refused";
    ASSERT_TRUE(read) << "the peer was refused";
    EXPECT_EQ(std::string(read->begin(), read->end()), std::string(kMarker, sizeof kMarker));
    EXPECT_EQ(scans.load(), 0);

    security::PeerCheck::setHoldersScanCounterForTesting(nullptr);
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    e.reset();
    server.addMon = nullptr;
    link.close();
}

// One app at a time: a connection whose acceptance has not ended yet (resumed, its app already
// registered on it) counts as registered for the next app that registers.
TEST(XpcServer, AnAppAdmittedWhileAnotherIsBeingAcceptedIsRefused) {
    if (geteuid() != 0 || !e2e::runningFromBundle())
        GTEST_SKIP() << "needs root: the peer check admits only root-owned programs";
    AsTheApp asTheApp;
    ASSERT_FALSE(asTheApp.dir.empty());
    auto& server = Server::shared();
    server.addMon = [] { ++attached; };

    // An answer to registWithType:cb: -- 1 yes, 2 no -- or 0 when the connection ended instead.
    struct Answer {
        std::promise<int> value;
        std::shared_future<int> future = value.get_future().share();
        std::once_flag once;
        void set(int v) {
            std::call_once(once, [&] { value.set_value(v); });
        }
        int wait() { return future.wait_for(10s) == std::future_status::ready ? future.get() : -1; }
    };
    auto first = std::make_shared<Answer>(), second = std::make_shared<Answer>();
    auto connect = [](const std::shared_ptr<Answer>& answer) {
        auto c = xpc::Connection::machService("test.one-app");
        c->setRemoteObjectInterface(QXXpcCommon::interface());
        c->setExportedInterface(TarvexP::interface());
        c->setExportedObject(std::make_shared<App>());
        c->setInvalidationHandler([answer] { answer->set(0); });
        c->resume();
        return c;
    };
    auto registerOn = [](const xpc::ConnectionPtr& c, const std::shared_ptr<Answer>& answer) {
        QXXpcCommonProxy(c->remoteObjectProxyWithErrorHandler([answer](const ns::Error&) {
            answer->set(0);
        })).registWithType(1, [answer](bool ok) { answer->set(ok ? 1 : 2); });
    };

    auto xpcServer = QXHipsDaemonXpcServer::share();
    std::atomic<int> accepted{0}, acceptancesDone{0};
    std::mutex m;
    xpc::ConnectionPtr firstApp;
    // The second connection's acceptance is held until its app registered, and the first app
    // registers in that time.
    xpcServer->resumedForTesting = [&](const xpc::ConnectionPtr&) {
        if (++accepted == 2 && second->wait() == 1) {
            std::lock_guard<std::mutex> hold(m);
            registerOn(firstApp, first);
            first->wait();
        }
        ++acceptancesDone; // the hook may go once both have passed here
    };
    auto listener = xpc::Listener::machService("test.one-app");
    listener->setDelegate(
        [xpcServer](const xpc::ConnectionPtr& c) { return xpcServer->shouldAcceptNewConnection(c); });
    ASSERT_TRUE(listener->resume());

    {
        std::lock_guard<std::mutex> hold(m);
        firstApp = connect(first);
    }
    ASSERT_TRUE(e2e::waitUntil([&] { return accepted == 1; }, 10));
    auto secondApp = connect(second);
    registerOn(secondApp, second);
    EXPECT_EQ(second->wait(), 1);
    EXPECT_EQ(first->wait(), 0) << "1 = both apps are registered";
    ASSERT_TRUE(e2e::waitUntil([&] { return acceptancesDone == 2; }, 10));

    secondApp->invalidate();
    firstApp->invalidate();
    listener->invalidate();
    xpcServer->resumedForTesting = nullptr;
    server.addMon = nullptr;
}

} // namespace
