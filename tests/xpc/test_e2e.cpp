// The app's end of the link against the real service binary.

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "E2EService.h"
#include "QXKXpcPS.h"
#include "TarvexP.h"
#include "XPCClientBase.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Settings.h"
#include "security/PeerCheck.h"
#include "xpc/Message.h"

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


namespace {

std::string socketFile(const std::string& dir) { return dir + "/sock/" + kService; }

// The program's copy inside the trusted bundle: what the service admits.
std::string trustedProgram() { return e2e::bundlePath() + "/Contents/MacOS/Tarvex"; }

int connectRaw(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0); // inherited over an exec on purpose
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The messages of the next packet on a bare connection (a batch holds several); none at its end, on a
// timeout, for a part of a longer message or on bad framing.
std::vector<xpc::Message> readPacket(int fd, int ms) {
    static thread_local std::vector<uint8_t> buf(xpc::kMaxPacketPayload + 1);
    std::vector<xpc::Message> out;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return out;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 2) return out;
    const std::set<std::string> classes{"NSError", "QXKProcess"};
    static thread_local std::vector<uint8_t> unpacked;
    if (xpc::isBatch(buf[0])) {
        if (auto parts = xpc::splitBatchPacket(buf.data(), size_t(n), unpacked))
            for (auto& part : *parts)
                if (auto m = xpc::Message::decode(part.data, part.size, classes)) out.push_back(std::move(*m));
        return out;
    }
    if (buf[0] != 0) return out;
    if (auto m = xpc::Message::decode(buf.data() + 1, size_t(n - 1), classes)) out.push_back(std::move(*m));
    return out;
}

// The next message on a bare connection (the first of a batch); nothing at its end, on a timeout or bad framing.
std::optional<xpc::Message> readMessage(int fd, int ms = 5000) {
    auto messages = readPacket(fd, ms);
    if (messages.empty()) return std::nullopt;
    return std::move(messages.front());
}

// The reply to call `id`; the calls to the app that come before it (processes come and go on the machine
// while the app registers) are passed over.
std::optional<xpc::Message> readReply(int fd, uint64_t id, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
        for (auto& m : readPacket(fd, 1000))
            if (m.kind == xpc::Message::Reply && m.id == id) return std::move(m);
    return std::nullopt;
}

bool sendMessage(int fd, const xpc::Message& m) {
    for (auto& packet : xpc::packetize(m.encode()))
        if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != ssize_t(packet.size())) return false;
    return true;
}

int runChild(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child that runs `program` with `args` (argv[0] first) and, last, the descriptor it writes its one-byte
// result to: its pid and that byte (`none` when nothing came within `ms`). The child runs on; the caller
// ends it or waits for it.
struct Started {
    pid_t pid;
    char result;
};
Started startForResult(const std::string& program, std::vector<std::string> args, int ms, char none) {
    int result[2];
    if (pipe(result) != 0) return {-1, none};
    args.push_back(std::to_string(result[1]));
    // Everything the child needs is made before the fork.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(result[1]);
    char r = none;
    pollfd p{result[0], POLLIN, 0};
    if (pid > 0 && poll(&p, 1, ms) == 1 && read(result[0], &r, 1) != 1) r = none;
    close(result[0]);
    return {pid, r};
}

// The attacker of the exec race: connects, forks a child that keeps the connection, and becomes
// the trusted app by an exec. The child waits for that, then speaks on the connection as a client
// of ours would once admitted; it writes 1 to `resultFd` when the service answered it, else 0.
int execRace(const char* path, const char* trusted, int resultFd) {
    int fd = connectRaw(path);
    if (fd < 0) return 2;
    const pid_t parent = getpid();
    if (fork() == 0) {
        char result = 0;
        const std::string exe = "/proc/" + std::to_string(parent) + "/exe";
        for (int i = 0; i < 500; ++i) {
            char buf[4096];
            ssize_t n = readlink(exe.c_str(), buf, sizeof buf - 1);
            if (n > 0 && std::string(buf, size_t(n)) == trusted) break;
            usleep(10000);
        }
        auto first = readMessage(fd);
        if (first && first->kind == xpc::Message::Welcome &&
            sendMessage(fd, {xpc::Message::Call, "registWithType:cb:", 1, {Value(int64_t(1))}})) {
            auto answer = readMessage(fd);
            result = answer && answer->kind == xpc::Message::Reply;
        }
        (void)!write(resultFd, &result, 1);
        _exit(0);
    }
    execl(trusted, "Tarvex", "--hold", nullptr);
    return 2;
}

// What came on a bare connection for call `id`: 1 its reply, 0 the end of the connection (a goodbye, or
// the socket closed), 9 nothing within `limit`. Calls to the app that come first are passed over.
int replyOrEnd(int fd, uint64_t id, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) continue;
        char c;
        if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return 0;
        for (auto& m : readPacket(fd, 0)) {
            if (m.kind == xpc::Message::Goodbye) return 0;
            if (m.kind == xpc::Message::Reply && m.id == id) return 1;
        }
    }
    return 9;
}

// Connects to the service and registers as the app on a descriptor that an exec keeps; -1 when the
// service did not admit and register it.
int registeredApp(const char* path) {
    int fd = connectRaw(path);
    if (fd < 0) return -1;
    auto welcome = readMessage(fd, 30000);
    if (!welcome || welcome->kind != xpc::Message::Welcome ||
        !sendMessage(fd, {xpc::Message::Call, "registWithType:cb:", 1, {Value(int64_t(1))}})) {
        close(fd);
        return -1;
    }
    auto registered = readReply(fd, 1, std::chrono::seconds(30));
    if (!registered || registered->arguments.empty() || !registered->arguments[0].toBool()) {
        close(fd);
        return -1;
    }
    return fd;
}

// The registered app, then, on the same connection, the program it runs next: `program` empty for none
// (the app asks itself). `mode` "ask": one request is made (isFilterRuning:); the result is 1 when it
// was answered, 0 when the connection ended instead. "silent": nothing is asked; the result is 1 when
// the connection is still there after 10 s, 0 when it ended. 2: the app was not registered.
void afterExec(int fd, const std::string& mode, int resultFd) {
    char result = 9;
    if (mode == "silent") {
        pollfd p{fd, POLLRDHUP, 0};
        result = poll(&p, 1, 10000) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) ? 0 : 1;
    } else if (sendMessage(fd, {xpc::Message::Call, "isFilterRuning:", 2, {}})) {
        result = char(replyOrEnd(fd, 2, std::chrono::seconds(10)));
    }
    (void)!write(resultFd, &result, 1);
}

int appThatExecs(const char* path, const char* program, const char* mode, int resultFd) {
    const int fd = registeredApp(path);
    if (fd < 0) {
        char result = 2;
        (void)!write(resultFd, &result, 1);
        return 0;
    }
    if (!*program) {
        afterExec(fd, mode, resultFd);
        return 0;
    }
    execl(program, "next", "--after-exec", std::to_string(fd).c_str(), mode, std::to_string(resultFd).c_str(),
          nullptr);
    return 2;
}

// The app once more, registering with a connection of its own: the seconds the answer YES took;
// -1 when it was refused (or ended) instead, -2 when nothing came within `limit`. The connection is
// handed out in `out` (to be ended by the caller).
double registerOnce(std::chrono::seconds limit, xpc::ConnectionPtr& out) {
    struct Answer {
        std::promise<int> result;
        std::once_flag once;
        void set(int v) { std::call_once(once, [&] { result.set_value(v); }); }
    };
    auto answer = std::make_shared<Answer>();
    const auto start = std::chrono::steady_clock::now();
    out = xpc::Connection::machService(kService);
    out->setRemoteObjectInterface(QXXpcCommon::interface());
    out->setExportedInterface(TarvexP::interface());
    out->setExportedObject(std::make_shared<NullApp>());
    out->setInvalidationHandler([answer] { answer->set(0); });
    out->resume();
    QXXpcCommonProxy(out->remoteObjectProxyWithErrorHandler([answer](const ns::Error&) { answer->set(0); }))
        .registWithType(1, [answer](bool ok) { answer->set(ok ? 1 : 0); });
    auto f = answer->result.get_future();
    if (f.wait_for(limit) != std::future_status::ready) return -2;
    if (f.get() != 1) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The registered app, busy: sends requests that take the service a while without waiting for their
// answers, writes 1 to `readyFd` (0 when it was not registered), and waits to be killed.
int busyApp(const char* path, int readyFd) {
    const int fd = registeredApp(path);
    char registered = fd >= 0 ? 1 : 0;
    for (uint64_t id = 2; fd >= 0 && id < 22; ++id) sendMessage(fd, {xpc::Message::Call, "getAllProcs:", id, {}});
    (void)!write(readyFd, &registered, 1);
    for (;;) pause();
}

// How many times the service has let go of a registered app.
size_t appsReleased(const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find("TarvexExport deinit"); at != std::string::npos; at = log.find("TarvexExport deinit", at + 1))
        ++n;
    return n;
}

} // namespace

// The app with code preloaded from outside the bundle and the system's library folders is refused;
// the same program without it is admitted.
TEST_F(ServiceLink, AnAppWithPreloadedCodeIsRefused) {
    const struct {
        const char* preload;
        int exit;
    } cases[] = {{nullptr, 1}, {TARVEX_TEST_PRELOAD, 0}};
    for (const auto& c : cases) {
        const int rc = runChild([&] {
            setenv("TARVEX_SOCKET_DIR", (dir + "/sock").c_str(), 1);
            if (c.preload) {
                setenv("LD_PRELOAD", c.preload, 1);
                // The address sanitizer wants to be loaded first; here it is not.
                std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
                setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
            }
            execl(trustedProgram().c_str(), "probe", "--peer-probe", nullptr);
        });
        EXPECT_EQ(rc, c.exit) << (c.preload ? c.preload : "no preload") << ": 0 = refused, 1 = admitted";
    }
    EXPECT_NE(service->log().find("is neither in the bundle nor in a system library folder"), std::string::npos);
}

namespace {

bool copyProgram(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    return bool(out) && chmod(to.c_str(), 0755) == 0;
}

// The C library this program runs, as its memory map names it.
std::string ownCLibrary() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos && line.find("/libc.so") != std::string::npos) return line.substr(slash);
    }
    return {};
}

} // namespace

// In a mount namespace of its own, a process puts its own files where the bundle's program or a
// system library is: the paths the service reads for it name the installed files, yet the process
// runs others. It is refused; the trusted program as installed is still admitted. The mounts are
// made in the child's private namespace and go with it.
TEST_F(ServiceLink, AProgramMountedOverTheBundleInAnotherNamespaceIsRefused) {
    const std::string libc = ownCLibrary();
    ASSERT_FALSE(libc.empty());
    const std::string libcCopy = dir + "/libc-copy.so";
    ASSERT_TRUE(copyProgram(libc, libcCopy));
    enum class Over { nothing, program, library };
    const struct {
        Over over;
        int exit;
    } cases[] = {{Over::nothing, 1}, {Over::program, 0}, {Over::library, 0}};
    for (const auto& c : cases) {
        const int rc = runChild([&] {
            setenv("TARVEX_SOCKET_DIR", (dir + "/sock").c_str(), 1);
            if (c.over != Over::nothing) {
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    _exit(10);
                if (c.over == Over::program) {
                    const std::string folder = e2e::bundlePath() + "/Contents/MacOS";
                    if (mount("none", folder.c_str(), "tmpfs", 0, "mode=0755") != 0) _exit(11);
                    if (!copyProgram(e2e::originalProgram(), trustedProgram())) _exit(12);
                } else if (mount(libcCopy.c_str(), libc.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                    _exit(13);
                }
            }
            execl(trustedProgram().c_str(), "probe", "--peer-probe", nullptr);
        });
        EXPECT_EQ(rc, c.exit) << "case " << int(c.over) << ": 0 = refused, 1 = admitted, other = probe failed";
    }
    const std::string log = service->log();
    EXPECT_NE(log.find("is not the file at its path"), std::string::npos);
    EXPECT_NE(log.find("is in another mount namespace"), std::string::npos);
}

// A process connects, hands the connection to a child and becomes the trusted app by an exec: the
// child, still holding the connection, gets nothing from the service, whenever the service looked.
TEST_F(ServiceLink, AConnectionHandedToAChildAroundAnExecOfTheAppIsRefused) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto attacker = startForResult(e2e::originalProgram(),
                                             {"attacker", "--exec-race", socketFile(dir), trustedProgram()}, 20000, 9);
        ASSERT_GT(attacker.pid, 0);
        waitpid(attacker.pid, nullptr, 0);
        EXPECT_EQ(attacker.result, 0) << "attempt " << attempt << ": 1 = the child was admitted, other = no result";
    }
}

// Replies that the peer does not read wait for it by their size, not their count, and a peer that
// reads nothing loses its connection. (Forty unread 64 MiB memory reads once held 2.5 GB.)
TEST_F(ServiceLink, UnreadLargeRepliesAreBoundedByBytes) {
    // Memory freed under the address sanitizer is kept a while; keep that small here.
    service->stop();
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=16").c_str(), 1);
    ASSERT_TRUE(service->start());
    setenv("ASAN_OPTIONS", asan.c_str(), 1);

    constexpr uint32_t kBlock = 64u << 20;
    std::vector<uint8_t> block(kBlock, 0x33);
    int fd = connectRaw(socketFile(dir));
    ASSERT_GE(fd, 0);
    auto welcome = readMessage(fd, 30000);
    ASSERT_TRUE(welcome && welcome->kind == xpc::Message::Welcome);
    ASSERT_TRUE(sendMessage(fd, {xpc::Message::Call, "registWithType:cb:", 1, {Value(int64_t(1))}}));
    auto registered = readReply(fd, 1, 30s);
    ASSERT_TRUE(registered && !registered->arguments.empty() && registered->arguments.at(0).toBool())
        << (registered ? "refused" : "no reply");

    const long before = e2e::residentKb(service->pid());
    for (uint64_t i = 0; i < 40; ++i)
        ASSERT_TRUE(sendMessage(fd, {xpc::Message::Call, "memDataForPid:address:size:cb:", 2 + i,
                                     {Value(int32_t(getpid())), Value(uint64_t(uintptr_t(block.data()))),
                                      Value(kBlock)}}));
    long peak = before;
    bool dropped = false;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!dropped && std::chrono::steady_clock::now() < end) {
        peak = std::max(peak, e2e::residentKb(service->pid()));
        std::this_thread::sleep_for(20ms);
        pollfd p{fd, POLLRDHUP, 0};
        dropped = poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
    }
    close(fd);
    EXPECT_TRUE(dropped) << "the peer that read nothing kept its connection";
#if !defined(__SANITIZE_THREAD__) // its shadow memory grows with what the service touches
    EXPECT_LT(peak - before, 512 * 1024) << "kB held for the unread replies";
#endif
}

// Waits until the number of threads of `pid` has not changed for half a second (up to 30 s).
static void settleThreads(pid_t pid) {
    int last = e2e::taskCount(pid);
    auto stable = std::chrono::steady_clock::now();
    for (const auto end = stable + 30s; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
        const int now = e2e::taskCount(pid);
        if (now != last) {
            last = now;
            stable = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stable >= 500ms) {
            return;
        }
    }
}

// Another user floods the socket with connections while the app registers. As it is, the folder
// keeps that user out; let past the folder, the user is refused as each connection is accepted,
// with its reason and without a thread. The app gets in either way.
TEST_F(ServiceLink, AFloodByAnotherUserDoesNotHoldUpTheApp) {
    struct stat st {};
    ASSERT_EQ(stat((dir + "/sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, security::PeerCheck::administratorsGroup() == gid_t(-1) ? 0700u : 0750u);
    chmod(dir.c_str(), 0711); // the test's folder is no obstacle: the socket's folder is
    int appsEnded = 0;
    for (bool pastTheFolder : {false, true}) {
        // The service is done with the last round's app first: its end, which starts and ends threads of the
        // service, is no part of this round's count.
        ASSERT_TRUE(e2e::waitUntil(
            [&] {
                const std::string log = service->log();
                int ended = 0;
                for (size_t at = log.find("TarvexExport deinit"); at != std::string::npos;
                     at = log.find("TarvexExport deinit", at + 1))
                    ++ended;
                return ended >= appsEnded;
            },
            30))
            << service->log();
        settleThreads(service->pid());
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t flooder = fork();
        if (flooder == 0) {
            close(report[0]);
            e2e::floodAsNobody(socketFile(dir).c_str(), pastTheFolder, 3000, 2500, report[1]);
            _exit(0);
        }
        close(report[1]);
        // The service's threads while the flood alone is on. The app's connection that follows has threads
        // of its own (more of them when a slow machine makes it try again): they are not the flood's, and are
        // not counted.
        const int threadsBefore = e2e::taskCount(service->pid());
        int threadsPeak = threadsBefore;
        for (const auto floodOnly = std::chrono::steady_clock::now() + 1200ms;
             std::chrono::steady_clock::now() < floodOnly;) {
            threadsPeak = std::max(threadsPeak, e2e::taskCount(service->pid()));
            std::this_thread::sleep_for(5ms);
        }
        auto c = TestClient::make();
        bool connected = false;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!connected && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
            connected = c->connected();
        }
        c->shutdown();
        c.reset();
        appsEnded += connected ? 1 : 0;
        e2e::FloodReport r{};
        EXPECT_EQ(read(report[0], &r, sizeof r), ssize_t(sizeof r));
        close(report[0]);
        waitpid(flooder, nullptr, 0);
        EXPECT_TRUE(connected) << (pastTheFolder ? "past the folder" : "kept out by the folder");
        EXPECT_GT(r.attempts, 500) << "the flood was not on";
        if (!pastTheFolder) {
            EXPECT_EQ(r.refusedByFolder, r.attempts);
        } else {
            EXPECT_GT(r.connected, 500);
            EXPECT_TRUE(r.toldWhy) << "no refusal naming the user";
        }
        EXPECT_LT(threadsPeak, threadsBefore + 8);
    }
}


// The admitted app runs an exec, keeping its connection: another program, or its own again (which could
// come back with code preloaded). The next request on the connection, of any kind, is refused and the
// connection ends; a program that asks nothing loses it all the same. The app that runs no exec is
// answered.
TEST_F(ServiceLink, AnAppThatRunsAnotherProgramLosesItsConnection) {
    const struct {
        std::string program;
        const char* mode;
        char result;
    } cases[] = {
        {"", "ask", 1},
        {e2e::originalProgram(), "ask", 0},
        {trustedProgram(), "ask", 0},
        {e2e::originalProgram(), "silent", 0},
    };
    for (const auto& c : cases) {
        const std::string what = (c.program.empty() ? std::string("no exec") : c.program) + ", " + c.mode;
        const size_t released = appsReleased(service->log());
        const auto app =
            startForResult(trustedProgram(), {"Tarvex", "--exec-app", socketFile(dir), c.program, c.mode}, 60000, 8);
        ASSERT_GT(app.pid, 0);
        waitpid(app.pid, nullptr, 0);
        const char r = app.result;
        EXPECT_EQ(r, c.result) << what << ": 1 = answered, 0 = the connection ended, 2 = not registered, "
                                         "9 = neither, 8 = no result";
        // The place of the registered app is free again for the next case.
        if (r != 2) {
            ASSERT_TRUE(e2e::waitUntil([&] { return appsReleased(service->log()) > released; }, 30)) << what;
        }
    }
    const std::string log = service->log();
    EXPECT_NE(log.find("refused a call of isFilterRuning: from peer"), std::string::npos) << log;
    EXPECT_NE(log.find("has run an exec"), std::string::npos) << log;
}

// The app's own user floods the socket with connections of another program, 5,000 of them open at a
// time, while the app starts: none of them waits in the app's way, and the app is registered at its first
// try, every time. (How long that takes is a figure of bench_flood.)
TEST_F(ServiceLink, AFloodByTheAppsOwnUserDoesNotShutTheAppOut) {
    constexpr int kOpen = 5000, kRounds = 20;
    const auto flooder = startForResult(e2e::originalProgram(),
                                        {"flooder", "--flood", socketFile(dir), std::to_string(kOpen)}, 60000, 0);
    ASSERT_GT(flooder.pid, 0);
    const bool flooding = flooder.result == 1;
    int registered = 0;
    for (int round = 0; flooding && round < kRounds; ++round) {
        const size_t released = appsReleased(service->log());
        xpc::ConnectionPtr app;
        const double took = registerOnce(std::chrono::seconds(30), app);
        EXPECT_GE(took, 0) << "round " << round << ": -1 refused, -2 no answer";
        registered += took >= 0;
        app->invalidate();
        if (took >= 0) {
            ASSERT_TRUE(e2e::waitUntil([&] { return appsReleased(service->log()) > released; }, 30));
        }
    }
    kill(flooder.pid, SIGKILL);
    waitpid(flooder.pid, nullptr, 0);
    ASSERT_TRUE(flooding) << "the flood did not start";
    EXPECT_EQ(registered, kRounds);
    EXPECT_NE(service->log().find("is no program of the installed bundle"), std::string::npos);
}

// An app is killed while the service works on its requests, and the next app registers 100 ms later:
// the one that has ended holds the place of the registered app no longer.
TEST_F(ServiceLink, AnAppRegisteringJustAfterTheLastWasKilledIsRegistered) {
    constexpr int kRounds = 20;
    int registered = 0;
    size_t registrations = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto app = startForResult(trustedProgram(), {"Tarvex", "--busy-app", socketFile(dir)}, 60000, 0);
        ASSERT_GT(app.pid, 0);
        kill(app.pid, SIGKILL);
        waitpid(app.pid, nullptr, 0);
        ASSERT_EQ(app.result, 1) << "round " << round << ": the app was not registered";
        std::this_thread::sleep_for(100ms);
        xpc::ConnectionPtr next;
        const double took = registerOnce(std::chrono::seconds(30), next);
        EXPECT_GE(took, 0) << "round " << round << ": -1 refused, -2 no answer";
        registered += took >= 0;
        registrations += took >= 0 ? 2 : 1;
        next->invalidate();
        // Both apps are let go before the next round.
        ASSERT_TRUE(e2e::waitUntil([&] { return appsReleased(service->log()) >= registrations; }, 60))
            << "round " << round;
    }
    EXPECT_EQ(registered, kRounds);
}

// The probe: tries to register once; exit 0 when refused.
static int peerProbe() {
    auto conn = xpc::Connection::machService(kService);
    conn->setRemoteObjectInterface(QXXpcCommon::interface());
    // The handlers may still run on the connection's queue after the answer is taken: they share the answer.
    struct Answer {
        std::promise<int> result;
        std::once_flag once;
        void set(int v) { std::call_once(once, [&] { result.set_value(v); }); }
    };
    auto answer = std::make_shared<Answer>();
    conn->setInvalidationHandler([answer] { answer->set(0); });
    conn->resume();
    QXXpcCommonProxy(conn->remoteObjectProxyWithErrorHandler([answer](const ns::Error&) { answer->set(0); }))
        .registWithType(1, [answer](bool ok) { answer->set(ok ? 1 : 3); });
    auto f = answer->result.get_future();
    if (f.wait_for(30s) != std::future_status::ready) return 4;
    return f.get();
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
