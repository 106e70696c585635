// The app's end of the link against the real service binary.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>

#include "E2EService.h"
#include "QXKXpcPS.h"
#include "TarvexP.h"
#include "XPCClientBase.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Settings.h"

using namespace std::chrono_literals;
using ns::Value;

namespace {

const char* kService = "ZK81VW36TQ.group.cn.morvane.group.TarvexEx";

class NullApp : public TarvexPExported {
public:
    void sendMessage(const std::string&) override {}
    void onFilterStateChanged(QXKFilterState, int64_t) override {}
    void loadFinish() override {}
    void updated() override {}
    void createNewProc(const Value&) override {}
    void destroyProc(const Value&) override {}
    void destroyPid(int32_t) override {}
    void monAction(const ns::Bytes&) override {}
};

class TestClient : public XPCClientBase {
public:
    static std::shared_ptr<TestClient> make(QXClientType type = QXClientType::mainApp) {
        auto c = std::make_shared<TestClient>();
        c->setServerName(kService);
        c->setType(type);
        c->setRemoteObjectInterface(QXKXpcPS::interface());
        c->setExportedInterface(TarvexP::interface());
        c->setExportedObject(std::make_shared<NullApp>());
        c->connect();
        return c;
    }
    void shutdown() {
        // Tests end a client by dropping it; its connection goes with it.
        if (auto c = connection()) c->invalidate();
    }
};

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

class ServiceLink : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || !e2e::runningFromBundle())
            GTEST_SKIP() << "needs root: the service's peer check admits only root-owned programs";
        dir = e2e::makeTempDir("e2e");
        ns::Settings::shared().setSocketDir(dir + "/sock");
        service = std::make_unique<e2e::Service>(dir);
        ASSERT_TRUE(service->start()) << service->log();
    }
    void TearDown() override {
        for (auto& c : clients) c->shutdown();
        clients.clear();
        if (service) {
            service->stop();
            if (HasFailure()) std::cout << "---- service log\n" << service->log();
        }
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            (void)!system(cmd.c_str());
        }
    }
    std::shared_ptr<TestClient> client(QXClientType t = QXClientType::mainApp) {
        auto c = TestClient::make(t);
        clients.push_back(c);
        return c;
    }
    std::string dir;
    std::unique_ptr<e2e::Service> service;
    std::vector<std::shared_ptr<TestClient>> clients;
};

} // namespace

TEST_F(ServiceLink, RegistersAndAnswersEveryRequestWithItsTypes) {
    std::shared_ptr<TestClient> c;
    ChangeLog changes([&] { return c && c->connected(); });
    c = client();
    // The flag is set and posted before the status follows it.
    ASSERT_TRUE(e2e::waitUntil(
        [&] { return c->connected() && c->status() == XPCClientBase::ClientStatus::connected; }, 5));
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
    EXPECT_TRUE(e2e::waitUntil([&] { return replies == 22; }, 10)) << replies;
    EXPECT_EQ(errors.load(), 0);
}

TEST_F(ServiceLink, OtherClientTypesAreAnsweredNo) {
    for (auto type : {QXClientType(0), QXClientType(2)}) {
        auto c = client(type);
        ASSERT_TRUE(e2e::waitUntil([&] { return c->status() == XPCClientBase::ClientStatus::registerFailed; }, 5));
        EXPECT_FALSE(c->connected());
        // The connection stays at its first stage and still answers the probe.
        std::promise<bool> probe;
        QXXpcCommonProxy(c->connection()->remoteObjectProxy()).isConnected([&](bool v) { probe.set_value(v); });
        auto f = probe.get_future();
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(f.get());
        c->shutdown();
    }
}

TEST_F(ServiceLink, ASecondAppIsRefusedAndTheFirstKeepsWorking) {
    auto first = client();
    ASSERT_TRUE(e2e::waitUntil([&] { return first->connected(); }, 5));
    auto second = client();
    // Refused without an answer: it is invalidated and keeps trying every second.
    ASSERT_TRUE(e2e::waitUntil([&] { return second->status() == XPCClientBase::ClientStatus::invalidate; }, 5));
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(second->connected());
    EXPECT_TRUE(first->connected());
    std::promise<bool> r;
    QXKXpcPSProxy(first->connection()->remoteObjectProxy()).isFilterRuning([&](bool v) { r.set_value(v); });
    auto f = r.get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);

    // Once the first app is gone, the second gets in on one of its next tries.
    first->shutdown();
    EXPECT_TRUE(e2e::waitUntil([&] { return second->connected(); }, 5));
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
            5));
        std::this_thread::sleep_for(1200ms);
        int connected = 0;
        for (auto& a : apps) connected += a->connected();
        EXPECT_EQ(connected, 1) << "round " << round;
        for (auto& a : apps) a->shutdown();
        std::this_thread::sleep_for(200ms);
    }
}

TEST_F(ServiceLink, ReconnectsAfterTheServiceIsKilledAndRestarted) {
    std::shared_ptr<TestClient> c;
    ChangeLog changes([&] { return c && c->connected(); });
    c = client();
    ASSERT_TRUE(e2e::waitUntil([&] { return c->connected(); }, 5));
    service->kill9();
    ASSERT_TRUE(e2e::waitUntil([&] { return !c->connected(); }, 5));
    // Invalidated, and from then on trying again every second.
    EXPECT_NE(c->status(), XPCClientBase::ClientStatus::connected);
    ASSERT_TRUE(service->start());
    auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(e2e::waitUntil([&] { return c->connected(); }, 5));
    auto took = std::chrono::steady_clock::now() - restarted;
    EXPECT_LT(took, 2500ms); // one reconnect period and a little
    EXPECT_EQ(changes.get(), (std::vector<bool>{true, false, true}));
    // And it works.
    std::promise<bool> r;
    QXKXpcPSProxy(c->connection()->remoteObjectProxy()).isFilterRuning([&](bool v) { r.set_value(v); });
    auto f = r.get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
}

TEST_F(ServiceLink, APeerThatFailsTheCheckIsRefused) {
    // The same program, run from outside the trusted bundle.
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TARVEX_SOCKET_DIR", (dir + "/sock").c_str(), 1);
        unsetenv("TARVEX_E2E_BUNDLE");
        execl(e2e::originalProgram().c_str(), "probe", "--peer-probe", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "0 = refused, 1 = admitted, other = probe failed";
    EXPECT_NE(service->log().find("refused peer"), std::string::npos);
}

// The probe: tries to register once; exit 0 when refused.
static int peerProbe() {
    auto conn = xpc::Connection::machService(kService);
    conn->setRemoteObjectInterface(QXXpcCommon::interface());
    std::promise<int> result;
    std::once_flag once;
    conn->setInvalidationHandler([&] { std::call_once(once, [&] { result.set_value(0); }); });
    conn->resume();
    QXXpcCommonProxy(conn->remoteObjectProxyWithErrorHandler([&](const ns::Error&) {
        std::call_once(once, [&] { result.set_value(0); });
    })).registWithType(1, [&](bool ok) { std::call_once(once, [&] { result.set_value(ok ? 1 : 3); }); });
    auto f = result.get_future();
    if (f.wait_for(5s) != std::future_status::ready) return 4;
    return f.get();
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--peer-probe") return peerProbe();
    int rc = e2e::prepare(argc, argv);
    if (rc >= 0) return rc;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
