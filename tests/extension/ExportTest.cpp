// The export's creation and release around the activity monitor's hooks, and the app's callbacks it forwards
// while it lives.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "Server.h"
#include "TarvexExport.h"
#include "TarvexP.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Settings.h"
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
    static int attached = 0; // once per process, also over repeated runs
    auto& server = Server::shared();
    server.addMon = [&] { ++attached; };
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

} // namespace
