// The export's creation and release around the activity monitor's hooks.

#include <gtest/gtest.h>

#include <vector>

#include "Server.h"
#include "TarvexExport.h"
#include "foundation/NotificationCenter.h"

namespace {

TEST(TarvexExport, ReleasePausesTheMonitorEvenAfterAFailedRestart) {
    std::vector<std::string> calls;
    static int attached = 0; // once per process, also over repeated runs
    auto& server = Server::shared();
    server.addMon = [&] { ++attached; };
    server.onStartMonitor = [&](bool fresh) { calls.push_back(fresh ? "start" : "restart-failed"); };
    server.onPauseMonitor = [&] { calls.push_back("pause"); };

    for (int round = 0; round < 2; ++round) {
        calls.clear();
        auto e = QXHipsDaemonXpcServer::TarvexExport::make(nullptr);
        EXPECT_EQ(e->notifications.size(), 3u);
        EXPECT_TRUE(e->monStart);
        e->startMon(); // a restart whose monitor stays failed
        e.reset();
        EXPECT_EQ(calls, (std::vector<std::string>{"start", "restart-failed", "pause"}));
        // The observers went with the export: a post reaches no one.
        ns::NotificationCenter::defaultCenter().post("ProcessManager_updated");
    }
    EXPECT_EQ(attached, 1);
    server.addMon = nullptr;
    server.onStartMonitor = nullptr;
    server.onPauseMonitor = nullptr;
}

} // namespace
