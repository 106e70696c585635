// The app's end of the link against the real service binary: the app's client registers, one app at a
// time is admitted, and the client reconnects after the service comes back.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "E2EPeers.h"
#include "QXXpcP.h"
#include "ServiceLinkFixture.h"
#include "foundation/NotificationCenter.h"

using namespace std::chrono_literals;
using namespace servicelink;
using ns::Value;

namespace {

// Counts "ConnectionChanged" posts with the connected flag of the client at that moment.
struct ChangeLog {
    std::mutex m;
    std::vector<bool> seen;
    ns::NotificationCenter::Token token;
    explicit ChangeLog(std::function<bool()> connected) {
        token = ns::NotificationCenter::defaultCenter().addObserver(
            XPCClientBase::ConnectionChanged(), nullptr, [this, connected](const ns::Notification&) {
                std::lock_guard<std::mutex> lk(m);
                seen.push_back(connected());
            });
    }
    ~ChangeLog() { ns::NotificationCenter::defaultCenter().removeObserver(token); }
    std::vector<bool> get() {
        std::lock_guard<std::mutex> lk(m);
        return seen;
    }
};

} // namespace

TEST_F(ServiceLink, RegistersAndAnswersEveryRequestWithItsTypes) {
    std::shared_ptr<TestClient> c;
    ChangeLog changes([&] { return c && c->connected(); });
    c = client();
    // The flag is set and posted before the status follows it.
    ASSERT_TRUE(e2e::waitUntil(
        [&] { return c->connected() && c->status() == XPCClientBase::ClientStatus::connected; }, 30));
    EXPECT_EQ(changes.get(), std::vector<bool>{true});
    auto conn = c->connection();
    ASSERT_TRUE(conn);
    auto remote = conn->remoteObjectProxy();
    ASSERT_TRUE(remote.conformsTo(QXKXpcPS::kName));
    EXPECT_EQ(conn->exportedInterface()->name(), TarvexP::kName);

    std::atomic<int> errors{0};
    QXKXpcPSProxy p(conn->remoteObjectProxyWithErrorHandler([&](const ns::Error&) { ++errors; }));
    std::atomic<int> replies{0};
    auto count = [&](auto&&...) { ++replies; };
    p.tryNewEsClient(count);
    p.isFilterRuning([&](bool running) {
        EXPECT_FALSE(running);
        ++replies;
    });
    p.getAllProcs(count);
    p.allPids(count);
    p.procInfo(1, count);
    p.procTaskInfo(1, [&](ns::Bytes b) {
        EXPECT_EQ(b.size(), 96u);
        ++replies;
    });
    p.threadsForPid(1, count);
    p.cpu_usage(1, count);
    p.cpu_time(1, count);
    p.mmblkInfoForPid(1, count);
    p.fdsInfo(1, count);
    p.sockfdInfo(1, count);
    p.netList(count);
    p.proc_terminate(0, count);
    p.proc_kill(0, 17, count);
    p.reload(1, count);
    p.memDataForPid(1, 0, 16, count);
    p.daemons("/root", count);
    p.agents("/root", count);
    p.plist("/nonexistent.plist", true, count);
    p.deletePlist("/nonexistent.plist", count);
    p.recorder(false, count);
    EXPECT_TRUE(e2e::waitUntil([&] { return replies == 22; }, 30)) << replies;
    EXPECT_EQ(errors.load(), 0);
}

TEST_F(ServiceLink, OtherClientTypesAreAnsweredNo) {
    for (auto type : {QXClientType(0), QXClientType(2)}) {
        auto c = client(type);
        ASSERT_TRUE(e2e::waitUntil([&] { return c->status() == XPCClientBase::ClientStatus::registerFailed; }, 30));
        EXPECT_FALSE(c->connected());
        // The connection stays at its first stage and still answers the probe.
        std::promise<bool> probe;
        QXXpcCommonProxy(c->connection()->remoteObjectProxy()).isConnected([&](bool v) { probe.set_value(v); });
        auto f = probe.get_future();
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(f.get());
        c->shutdown();
    }
}

TEST_F(ServiceLink, ASecondAppIsRefusedAndTheFirstKeepsWorking) {
    auto first = client();
    ASSERT_TRUE(e2e::waitUntil([&] { return first->connected(); }, 30));
    auto second = client();
    // Refused without an answer: it is invalidated and keeps trying every second.
    ASSERT_TRUE(e2e::waitUntil([&] { return second->status() == XPCClientBase::ClientStatus::invalidate; }, 30));
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(second->connected());
    EXPECT_TRUE(first->connected());
    std::promise<bool> r;
    QXKXpcPSProxy(first->connection()->remoteObjectProxy()).isFilterRuning([&](bool v) { r.set_value(v); });
    auto f = r.get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);

    // Once the first app is gone, the second gets in on one of its next tries.
    first->shutdown();
    EXPECT_TRUE(e2e::waitUntil([&] { return second->connected(); }, 30));
}

TEST_F(ServiceLink, TwoAppsRegisteringAtOnceAdmitExactlyOne) {
    for (int round = 0; round < 3; ++round) {
        std::vector<std::shared_ptr<TestClient>> apps;
        std::vector<std::thread> ts;
        std::mutex m;
        for (int i = 0; i < 4; ++i)
            ts.emplace_back([&] {
                auto c = TestClient::make();
                std::lock_guard<std::mutex> lk(m);
                apps.push_back(c);
            });
        for (auto& t : ts) t.join();
        ASSERT_TRUE(e2e::waitUntil(
            [&] {
                int n = 0;
                for (auto& a : apps) n += a->connected();
                return n >= 1;
            },
            30));
        std::this_thread::sleep_for(1200ms);
        int connected = 0;
        for (auto& a : apps) connected += a->connected();
        EXPECT_EQ(connected, 1) << "round " << round;
        for (auto& a : apps) a->shutdown();
        std::this_thread::sleep_for(200ms);
    }
}

// Stands in for the service at its socket while the service is down: takes each connection and closes it at
// once, noting when it came.
class AttemptCounter {
public:
    explicit AttemptCounter(std::string path) : path_(std::move(path)) {
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0)
            return;
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) != 1) continue;
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                close(c);
                std::lock_guard<std::mutex> lk(m_);
                at_.push_back(std::chrono::steady_clock::now());
            }
        });
    }
    ~AttemptCounter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool listening() const { return thread_.joinable(); }
    std::vector<std::chrono::steady_clock::time_point> attempts() {
        std::lock_guard<std::mutex> lk(m_);
        return at_;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<std::chrono::steady_clock::time_point> at_;
};

TEST_F(ServiceLink, ReconnectsAfterTheServiceIsKilledAndRestarted) {
    std::shared_ptr<TestClient> c;
    ChangeLog changes([&] { return c && c->connected(); });
    c = client();
    ASSERT_TRUE(e2e::waitUntil([&] { return c->connected(); }, 30));
    service->kill9();
    ASSERT_TRUE(e2e::waitUntil([&] { return !c->connected(); }, 30));
    // Invalidated, and from then on trying again every second: never sooner, and on its own.
    EXPECT_NE(c->status(), XPCClientBase::ClientStatus::connected);
    {
        AttemptCounter down(dir + "/sock/" + kService);
        ASSERT_TRUE(down.listening());
        // One try can connect twice: the stand-in closes the connection the client's call just opened, and
        // the call's connection then tries again at once. Connections within 100 ms count as one try.
        auto tries = [&] {
            std::vector<std::chrono::steady_clock::time_point> t;
            for (auto a : down.attempts())
                if (t.empty() || a - t.back() >= 100ms)
                    t.push_back(a);
            return t;
        };
        ASSERT_TRUE(e2e::waitUntil([&] { return tries().size() >= 4; }, 30));
        auto at = tries();
        auto shortest = at[1] - at[0];
        for (size_t i = 1; i + 1 < at.size(); ++i) {
            EXPECT_GE(at[i + 1] - at[i], 900ms) << "attempt " << i + 1;
            shortest = std::min(shortest, at[i + 1] - at[i]);
        }
        // The load of the machine may hold up one try, not every one.
        EXPECT_LT(shortest, 2500ms) << "one reconnect period and a little";
    }
    ASSERT_TRUE(service->start());
    // The flag is set before its change is posted: wait for the post itself.
    ASSERT_TRUE(e2e::waitUntil([&] { return c->connected() && changes.get().size() >= 3; }, 30));
    EXPECT_EQ(changes.get(), (std::vector<bool>{true, false, true}));
    // And it works.
    std::promise<bool> r;
    QXKXpcPSProxy(c->connection()->remoteObjectProxy()).isFilterRuning([&](bool v) { r.set_value(v); });
    auto f = r.get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--peer-probe") return peerProbe();
    if (argc > 1 && std::string(argv[1]) == "--hold") {
        sleep(1); // the trusted app, holding what it was handed
        return 0;
    }
    if (argc > 4 && std::string(argv[1]) == "--exec-race") return execRace(argv[2], argv[3], std::atoi(argv[4]));
    if (argc > 5 && std::string(argv[1]) == "--exec-app") return appThatExecs(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    if (argc > 4 && std::string(argv[1]) == "--after-exec") {
        afterExec(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
        return 0;
    }
    if (argc > 4 && std::string(argv[1]) == "--flood")
        return e2e::floodKeepingOpen(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc > 3 && std::string(argv[1]) == "--busy-app") return busyApp(argv[2], std::atoi(argv[3]));
    int rc = e2e::prepare(argc, argv);
    if (rc >= 0) return rc;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
