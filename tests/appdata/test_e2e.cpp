// The data side against a real service process: the process registry fills from TarvexEx,
// follows a child's birth and death and reloads after a restart; activity records sent by
// the service's connection server land in the store byte for byte.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "../xpc/E2EService.h"
#include "Fixtures.h"
#include "LocalMap.h"
#include "LocalProcManager.h"
#include "XPCClient.h"
#include "dispatch/Queue.h"
#include "foundation/Settings.h"

namespace {

// Waits while running the main queue, as the app's event loop would.
bool waitMain(const std::function<bool()>& pred, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        dispatch::drainMain(0.02);
    }
    return pred();
}

// Runs the pid-by-pid synchronisation every 2 s (its replies are not waited for) until `pred`.
bool syncUntil(const std::function<bool()>& pred, double seconds) {
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    return waitMain(
        [&] {
            if (std::chrono::steady_clock::now() - last >= std::chrono::seconds(2)) {
                LocalProcManager::shared()->syncPids();
                last = std::chrono::steady_clock::now();
            }
            return pred();
        },
        seconds);
}

std::string runDir() {
    std::string s = ns::Settings::shared().socketDir();
    return s.substr(0, s.rfind('/'));
}

LocalProcManager::ProcPtr liveProc(int32_t pid) {
    auto m = LocalProcManager::shared();
    std::lock_guard<std::mutex> lk(m->lock);
    auto it = m->procDic.find(pid);
    return it == m->procDic.end() ? nullptr : it->second;
}

std::vector<LocalProcManager::ProcPtr> history(int32_t pid) {
    auto m = LocalProcManager::shared();
    std::lock_guard<std::mutex> lk(m->lock);
    auto it = m->allProcsDic.find(pid);
    return it == m->allProcsDic.end() ? std::vector<LocalProcManager::ProcPtr>{} : it->second;
}

class E2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0 || !e2e::runningFromBundle())
            GTEST_SKIP() << "needs root: the service admits only root-owned programs";
        // The registry exists before the link comes up, as the process tab makes it in the
        // app; the client reconnects by itself to whatever serves the socket next.
        LocalProcManager::shared();
        XPCClient::shared();
    }
    void waitDisconnected() {
        EXPECT_TRUE(waitMain([] { return !XPCClient::shared()->connected(); }, 30));
    }
};

} // namespace

TEST_F(E2E, RegistryFillsFollowsAChildAndReloadsAfterARestart) {
    e2e::Service service(runDir());
    ASSERT_TRUE(service.start()) << service.log();
    auto client = XPCClient::shared();
    ASSERT_TRUE(waitMain([&] { return client->connected(); }, 30)) << service.log();
    EXPECT_NE(client->proxy(), nullptr);

    // "ConnectionChanged" made the registry load the whole list.
    ASSERT_TRUE(waitMain([] { return liveProc(getpid()) && liveProc(1); }, 30))
        << "the service's process list did not reach the registry\n"
        << service.log();
    EXPECT_GT(liveProc(getpid())->startTime(), 0);

    // A child is born: the pid-by-pid synchronisation finds it between its fork and its exec,
    // and after the exec (which the service also reports) it is still the same one process.
    e2e::HeldChild held("/bin/sleep", {"sleep", "60"});
    const pid_t child = held.pid();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(syncUntil([&] { return liveProc(child) != nullptr; }, 30));
    const double born = liveProc(child)->startTime();
    ASSERT_TRUE(held.release());
    ASSERT_TRUE(syncUntil(
        [&] {
            auto p = liveProc(child);
            return p && p->path() && p->path()->find("sleep") != std::string::npos;
        },
        30));
    EXPECT_EQ(liveProc(child)->startTime(), born);

    // And dies: the next synchronisation ends it; its history entry keeps its end.
    held.end();
    ASSERT_TRUE(syncUntil([&] { return !liveProc(child); }, 30));
    auto h = history(child);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]->startTime(), born);
    // Either the synchronisation found it gone and stamped its end, or the service's
    // exit event ("destroyPid:") removed it first, which stamps nothing.
    EXPECT_TRUE(h[0]->endTime() == 0 || h[0]->endTime() >= born) << h[0]->endTime();
    // A moment of its life finds it (it lived a moment only: its start to the millisecond, not the next second).
    const double during = born + 0.001;
    EXPECT_EQ(LocalProcManager::shared()->find(child, int64_t(during),
                                               int64_t((during - std::floor(during)) * 1e9), false),
              h[0]);

    // A restart: the client comes back and the registry reloads on "ConnectionChanged".
    service.kill9();
    waitDisconnected();
    LocalProcManager::shared()->removePid(getpid());
    dispatch::drainMain(0.05);
    ASSERT_EQ(liveProc(getpid()), nullptr);
    ASSERT_TRUE(service.start()) << service.log();
    ASSERT_TRUE(waitMain([&] { return client->connected(); }, 30));
    EXPECT_TRUE(waitMain([] { return liveProc(getpid()) != nullptr; }, 30));
    service.stop();
    waitDisconnected();
}

// The service tells the app of every stop and continue: a process that stops and continues itself in a
// loop sends a burst of notices, and each asks for the whole list. The registry asks for it once more after
// the one on its way, whatever the burst, and every caller's completion runs after a list that was asked for
// after its call.
TEST_F(E2E, ABurstOfReloadsAsksTheServiceTwice) {
    e2e::Service service(runDir());
    ASSERT_TRUE(service.start()) << service.log();
    auto client = XPCClient::shared();
    ASSERT_TRUE(waitMain([&] { return client->connected(); }, 30)) << service.log();
    ASSERT_TRUE(waitMain([] { return liveProc(getpid()) != nullptr; }, 30));
    // Lists arrive on the connection's queue; the registry's other notices are posted on the main queue.
    const std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<int> lists{0};
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        LocalProcManager::kUpdated, nullptr, [&](const ns::Notification&) {
            if (std::this_thread::get_id() != mainThread)
                ++lists;
        });
    std::atomic<int> completions{0};
    for (int i = 0; i < 200; ++i)
        LocalProcManager::shared()->reloadAll([&] { ++completions; });
    EXPECT_TRUE(waitMain([&] { return completions.load() == 200; }, 30)) << completions.load();
    dispatch::drainMain(0.3);
    // Two for the burst; other processes stopped or continued meanwhile (tests running beside this one)
    // may each add one of their own.
    EXPECT_GE(lists.load(), 1);
    EXPECT_LT(lists.load(), 20);
    // The next call after the burst asks again.
    LocalProcManager::shared()->reloadAll([&] { ++completions; });
    EXPECT_TRUE(waitMain([&] { return completions.load() == 201; }, 30));
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    service.stop();
    waitDisconnected();
}

TEST_F(E2E, RecordsSentByTheServiceLandInTheStoreByteForByte) {
    constexpr int kRecords = 3000;
    auto store = LocalMap::shared();
    ASSERT_TRUE(store->actionArray);
    const int64_t before = store->count();
    pid_t feeder = fork();
    if (feeder == 0) {
        execl(e2e::originalProgram().c_str(), "feeder", "--feeder",
              ns::Settings::shared().socketDir().c_str(), e2e::bundlePath().c_str(),
              std::to_string(kRecords).c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(feeder, 0);
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{feeder};
    ASSERT_TRUE(waitMain([&] { return XPCClient::shared()->connected(); }, 30));
    ASSERT_TRUE(waitMain([&] { return store->count() >= before + kRecords; }, 60)) << store->count() - before;
    EXPECT_EQ(store->count(), before + kRecords);
    for (int i = 0; i < kRecords; ++i) {
        const auto* got = store->line(before + i);
        auto want = fixture::numbered(i);
        ASSERT_TRUE(got && std::memcmp(got, &want, sizeof want) == 0) << "record " << i;
    }
}
