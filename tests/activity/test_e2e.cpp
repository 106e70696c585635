// The activity pipeline end to end: the test build of the service, fed events through its feed
// socket, and the app's end of the link receiving process calls and activity records.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <climits>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <tuple>

#include "E2EService.h"
#include "NetfilterRules.h"
#include "NetnsSupport.h"
#include "OCUtil.h"
#include "QXKProcess.h"
#include "QXKXpcPS.h"
#include "RecordingApp.h"
#include "TarvexP.h"
#include "XPCClientBase.h"
#include "foundation/Settings.h"
#include "networkextension/FilterManager.h"
#include "networkextension/NEFilterNewFlowVerdict.h"
#include "qxk_uvetra_moninfo.h"

extern char** environ;

using namespace std::chrono_literals;
using ns::Value;

namespace {

const char* kService = "ZK81VW36TQ.group.cn.morvane.group.TarvexEx";
constexpr int32_t kPid = 5100001; // above the kernel's pid limit: never a real process

// The app's end: keeps what the service calls.
class App : public TarvexPExported {
  public:
    void sendMessage(const std::string&) override {}
    void onFilterStateChanged(QXKFilterState, int64_t) override {}
    void loadFinish() override {}
    void updated() override { ++updates; }
    void createNewProc(const Value& v) override {
        std::lock_guard<std::mutex> lk(m);
        if (auto p = QXKProcess::fromEncoded(v)) {
            created.push_back({p->pid(), p->path().value_or("")});
            createdProcs.push_back(p);
        }
    }
    void destroyProc(const Value&) override {}
    void destroyPid(int32_t pid) override {
        std::lock_guard<std::mutex> lk(m);
        destroyed.push_back(pid);
    }
    void monAction(const ns::Bytes& b) override {
        std::lock_guard<std::mutex> lk(m);
        actions.push_back(b);
    }
    bool wasCreated(int32_t pid) {
        std::lock_guard<std::mutex> lk(m);
        for (auto& c : created)
            if (c.first == pid)
                return true;
        return false;
    }
    // The last process posted for the pid whose path holds `part`.
    std::shared_ptr<QXKProcess> createdProc(int32_t pid, const std::string& part) {
        std::lock_guard<std::mutex> lk(m);
        for (auto it = createdProcs.rbegin(); it != createdProcs.rend(); ++it)
            if ((*it)->pid() == pid && (*it)->path().value_or("").find(part) != std::string::npos)
                return *it;
        return nullptr;
    }
    bool wasDestroyed(int32_t pid) {
        std::lock_guard<std::mutex> lk(m);
        return std::find(destroyed.begin(), destroyed.end(), pid) != destroyed.end();
    }
    // The records received for the pid.
    std::vector<qxk_uvetra_moninfo> records(int32_t pid, std::vector<size_t>* sizes = nullptr) {
        std::lock_guard<std::mutex> lk(m);
        std::vector<qxk_uvetra_moninfo> out;
        for (auto& b : actions) {
            if (sizes)
                sizes->push_back(b.size());
            if (auto r = OCUtil::qxk_uvetra_moninfoFromData(b); r && r->info.header.pid == pid)
                out.push_back(*r);
        }
        return out;
    }
    std::mutex m;
    std::vector<std::pair<int32_t, std::string>> created;
    std::vector<std::shared_ptr<QXKProcess>> createdProcs;
    std::vector<int32_t> destroyed;
    std::vector<ns::Bytes> actions;
    std::atomic<int> updates{0};
};

class Client : public XPCClientBase {
  public:
    static std::shared_ptr<Client> make() {
        auto c = std::make_shared<Client>();
        c->app = std::make_shared<App>();
        c->setServerName(kService);
        c->setType(QXClientType::mainApp);
        c->setRemoteObjectInterface(QXKXpcPS::interface());
        c->setExportedInterface(TarvexP::interface());
        c->setExportedObject(c->app);
        c->connect();
        return c;
    }
    bool waitConnected() {
        return e2e::waitUntil([&] { return connected() && status() == ClientStatus::connected; }, 30);
    }
    std::pair<bool, std::optional<ns::Error>> recorder(bool on) {
        std::promise<std::pair<bool, std::optional<ns::Error>>> done;
        auto f = done.get_future();
        auto conn = connection();
        if (!conn)
            return {false, std::nullopt};
        QXKXpcPSProxy p(conn->remoteObjectProxy());
        p.recorder(on, [&](bool ok, std::optional<ns::Error> e) { done.set_value({ok, std::move(e)}); });
        if (f.wait_for(10s) != std::future_status::ready)
            return {false, std::nullopt};
        return f.get();
    }
    // The service's whole process list, as records.
    std::vector<std::shared_ptr<QXKProcess>> allProcs() {
        std::promise<Value::Array> done;
        auto f = done.get_future();
        auto conn = connection();
        if (!conn)
            return {};
        QXKXpcPSProxy(conn->remoteObjectProxy()).getAllProcs([&](Value::Array a) { done.set_value(std::move(a)); });
        if (f.wait_for(30s) != std::future_status::ready)
            return {};
        std::vector<std::shared_ptr<QXKProcess>> out;
        for (auto& v : f.get())
            if (v.type() == Value::Type::Dict)
                out.push_back(QXKProcess::fromDictionary(v.dict()));
        return out;
    }
    void shutdown() {
        if (auto c = connection())
            c->invalidate();
    }
    std::shared_ptr<App> app;
};

// The service's feed socket.
class Feed {
  public:
    bool open(const std::string& path) {
        for (int i = 0; i < 200 && fd_ < 0; ++i) {
            int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                fd_ = s;
                break;
            }
            close(s);
            usleep(20000);
        }
        return fd_ >= 0;
    }
    ~Feed() {
        if (fd_ >= 0)
            close(fd_);
    }
    // Sends one line; the number of the answer.
    long send(const std::string& line) {
        std::string l = line + "\n";
        if (write(fd_, l.data(), l.size()) != ssize_t(l.size()))
            return -100;
        std::string reply;
        char ch;
        while (read(fd_, &ch, 1) == 1 && ch != '\n')
            reply.push_back(ch);
        if (reply.rfind("ok ", 0) != 0)
            return -100;
        return std::stol(reply.substr(3));
    }

  private:
    int fd_ = -1;
};

class Activity : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0 || !e2e::runningFromBundle())
            GTEST_SKIP() << "needs root: the service's peer check admits only root-owned programs";
        dir = e2e::makeTempDir("activity");
        ns::Settings::shared().setSocketDir(dir + "/sock");
    }
    void startService(bool fed = true, const std::string& env = "") {
        service = std::make_unique<e2e::Service>(dir);
        // A further variable besides the feed's goes through the environment that the service inherits.
        if (fed && !env.empty())
            setenv("TARVEX_ES_FEED", (dir + "/feed").c_str(), 1);
        const bool started = service->start(fed && env.empty() ? "TARVEX_ES_FEED=" + dir + "/feed" : env);
        unsetenv("TARVEX_ES_FEED");
        ASSERT_TRUE(started) << service->log();
        if (fed) {
            ASSERT_TRUE(feed.open(dir + "/feed"));
        }
    }
    void TearDown() override {
        for (auto& c : clients)
            c->shutdown();
        clients.clear();
        if (service) {
            service->stop();
            if (HasFailure())
                std::cout << "---- service log\n" << service->log();
        }
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            (void)!system(cmd.c_str());
        }
    }
    std::shared_ptr<Client> client() {
        auto c = Client::make();
        clients.push_back(c);
        return c;
    }
    // Two network namespaces of the test's own, and the service with the content filter on real flows
    // in the first, its rules in place, for an app that records; skipped where the machine cannot.
    void startWithLiveFilter(netest::NetnsPair& net, std::shared_ptr<Client>& c);
    std::string dir;
    std::unique_ptr<e2e::Service> service;
    Feed feed;
    std::vector<std::shared_ptr<Client>> clients;
};

std::string path(const qxk_uvetra_moninfo& r) {
    return std::string(r.procPath);
}

} // namespace

TEST_F(Activity, RecordingForwardsExecAndExitWithTheirPathAndStopsWhenOff) {
    startService();
    auto c = client();
    ASSERT_TRUE(c->waitConnected());
    auto [ok, err] = c->recorder(true);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(err);

    ASSERT_EQ(feed.send("exec " + std::to_string(kPid) + " 1 /opt/fed/bin/alpha --one"), 1);
    ASSERT_TRUE(e2e::waitUntil([&] { return c->app->wasCreated(kPid); }, 30));
    ASSERT_TRUE(e2e::waitUntil([&] { return !c->app->records(kPid).empty(); }, 30));
    std::vector<size_t> sizes;
    auto recs = c->app->records(kPid, &sizes);
    for (auto s : sizes)
        EXPECT_EQ(s, 3152u);
    bool sawCreate = false;
    for (auto& r : recs)
        if (r.info.header.mon_type == MT_execmon && r.info.header.act == EXEC_create) {
            sawCreate = true;
            EXPECT_EQ(path(r), "/opt/fed/bin/alpha");
            EXPECT_STREQ(r.info.execmon.create.path, "/opt/fed/bin/alpha");
        }
    EXPECT_TRUE(sawCreate);

    // A stop signal names its target.
    ASSERT_EQ(feed.send("signal " + std::to_string(kPid) + " 1 17"), 1);
    ASSERT_TRUE(e2e::waitUntil([&] { return c->app->updates.load() >= 1; }, 30));

    ASSERT_EQ(feed.send("exit " + std::to_string(kPid) + " 0"), 1);
    ASSERT_TRUE(e2e::waitUntil([&] { return c->app->wasDestroyed(kPid); }, 30));
    auto has = [&](int32_t pid, uint32_t act) {
        for (auto& r : c->app->records(pid))
            if (r.info.header.mon_type == MT_execmon && r.info.header.act == act)
                return true;
        return false;
    };
    ASSERT_TRUE(e2e::waitUntil([&] { return has(kPid, EXEC_destroy); }, 30));
    for (auto& r : c->app->records(kPid))
        if (r.info.header.act == EXEC_destroy && r.info.header.mon_type == MT_execmon) {
            EXPECT_EQ(path(r), "/opt/fed/bin/alpha");
        }

    // Off: process calls go on, records stop.
    auto off = c->recorder(false);
    EXPECT_TRUE(off.first);
    ASSERT_EQ(feed.send("exec " + std::to_string(kPid + 1) + " 1 /opt/fed/bin/beta"), 1);
    ASSERT_TRUE(e2e::waitUntil([&] { return c->app->wasCreated(kPid + 1); }, 30));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(c->app->records(kPid + 1).empty());
}

TEST_F(Activity, DisconnectSilencesTheMonitorAndANewAppRestartsItOnTheLibrarysState) {
    startService();
    auto a = client();
    ASSERT_TRUE(a->waitConnected());
    ASSERT_TRUE(a->recorder(true).first);
    ASSERT_EQ(feed.send("exec " + std::to_string(kPid + 10) + " 1 /opt/fed/bin/kept"), 1);
    ASSERT_TRUE(e2e::waitUntil([&] { return a->app->wasCreated(kPid + 10); }, 30));

    a->shutdown();
    ASSERT_TRUE(
        e2e::waitUntil([&] { return service->log().find("TarvexExport deinit") != std::string::npos; }, 30));
    // Let anything already queued drain, then nothing more reaches the service's monitor.
    std::this_thread::sleep_for(200ms);
    const long before = feed.send("count");
    ASSERT_EQ(feed.send("exec " + std::to_string(kPid + 11) + " 1 /opt/fed/bin/unseen"), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(feed.send("count"), before);

    auto b = client();
    ASSERT_TRUE(b->waitConnected());
    ASSERT_TRUE(b->recorder(true).first);
    ASSERT_EQ(feed.send("exec " + std::to_string(kPid + 12) + " 1 /opt/fed/bin/after"), 1);
    ASSERT_TRUE(e2e::waitUntil([&] { return b->app->wasCreated(kPid + 12); }, 30));
    EXPECT_FALSE(b->app->wasCreated(kPid + 11));
    // The library kept its process table across the pause: the exit of a process started before
    // it is still known.
    ASSERT_EQ(feed.send("exit " + std::to_string(kPid + 10) + " 0"), 1);
    EXPECT_TRUE(e2e::waitUntil([&] { return b->app->wasDestroyed(kPid + 10); }, 30));
}

TEST_F(Activity, FailingLibraryInitReachesTheAppAsItsErrorAndARetryRecovers) {
    startService();
    ASSERT_EQ(feed.send("newclient 5"), 0);
    auto c = client();
    ASSERT_TRUE(c->waitConnected());
    auto [ok, err] = c->recorder(true);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain, "uvetra");
    EXPECT_LT(err->code, 0);
    EXPECT_EQ(err->userInfo["message"].string(), "uvetra initialization failure");
    EXPECT_EQ(err->userInfo["function"].string(), "uvetra_init");

    ASSERT_EQ(feed.send("newclient 0"), 0);
    auto again = c->recorder(true);
    EXPECT_TRUE(again.first);
    EXPECT_FALSE(again.second);
    ASSERT_GE(feed.send("exec " + std::to_string(kPid + 20) + " 1 /opt/fed/bin/late"), 1);
    EXPECT_TRUE(e2e::waitUntil([&] { return !c->app->records(kPid + 20).empty(); }, 30));
}

// The installed service's live backend: a program that this test starts reaches the app.
TEST_F(Activity, LiveProgramStartReachesTheAppAsARecord) {
    if (OCUtil::tryNewEsClient() != 0)
        GTEST_SKIP() << "the process event source is not available here";
    startService(false);
    auto c = client();
    ASSERT_TRUE(c->waitConnected());
    auto [ok, err] = c->recorder(true);
    ASSERT_TRUE(ok) << (err ? err->description() : "");
    pid_t child = -1;
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ), 0);
    ASSERT_GT(child, 0);
    int st = 0;
    waitpid(child, &st, 0);
    auto seen = [&] {
        for (auto& r : c->app->records(child))
            if (r.info.header.mon_type == MT_execmon && r.info.header.act == EXEC_create)
                return true;
        return false;
    };
    EXPECT_TRUE(e2e::waitUntil(seen, 30));
}

// One process keeps one identity: a child listed between its fork and its exec reaches the app
// at its exec as the same process (same pid and start time) that the listings show.
TEST_F(Activity, AnExecReachesTheAppAsTheProcessItsListingShowed) {
    if (OCUtil::tryNewEsClient() != 0)
        GTEST_SKIP() << "the process event source is not available here";
    startService(false);
    auto c = client();
    ASSERT_TRUE(c->waitConnected());
    auto [ok, err] = c->recorder(true); // the monitor runs
    ASSERT_TRUE(ok) << (err ? err->description() : "");
    e2e::HeldChild held("/bin/sleep", {"sleep", "30"});
    const pid_t child = held.pid();
    ASSERT_GT(child, 0);

    std::shared_ptr<QXKProcess> listed;
    for (auto& p : c->allProcs())
        if (p->pid() == child)
            listed = p;
    ASSERT_TRUE(listed) << "the child is not in the process list";
    EXPECT_EQ(listed->path().value_or("").find("sleep"), std::string::npos) << "listed after its exec";

    ASSERT_TRUE(held.release());
    std::shared_ptr<QXKProcess> execd;
    ASSERT_TRUE(e2e::waitUntil([&] { return (execd = c->app->createdProc(child, "sleep")) != nullptr; }, 30));
    EXPECT_TRUE(execd->isEqual(listed.get())) << std::fixed << execd->startTime() << " vs " << listed->startTime();
    std::shared_ptr<QXKProcess> relisted;
    for (auto& p : c->allProcs())
        if (p->pid() == child)
            relisted = p;
    ASSERT_TRUE(relisted);
    EXPECT_TRUE(relisted->isEqual(execd.get()));
    EXPECT_EQ(relisted->path(), execd->path());
}

namespace {

std::string ownProgram() {
    char buf[PATH_MAX] = {};
    return readlink("/proc/self/exe", buf, sizeof buf - 1) > 0 ? std::string(buf) : std::string();
}

std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The scripted activity's files, in the folder the service watches.
struct ScriptFiles {
    explicit ScriptFiles(const std::string& folder)
        : made(folder + "/made"), moved(folder + "/moved"), linked(folder + "/linked") {}
    std::string made, moved, linked;
};

// What one expected record is: its process, kind, the object it names, and its fields.
struct Expected {
    std::string what;
    int32_t pid;
    int32_t monType;
    uint32_t act;
    std::function<bool(const uvetra_moninfo&)> names; // picks the record among those of its kind
    std::function<void(const uvetra_moninfo&)> fields;
    std::string program; // the program the record names as its process
};

// A program started with its standard input and output on pipes.
struct Scripted {
    netest::Child child;
    int in = -1;
};
// Starts a program with its standard input and output (its errors too when `errorsToo`) on pipes. In
// the child, `mayExec` runs first and the program runs only when it says so; the test has threads, so
// it makes system calls only.
Scripted spawnPiped(const std::vector<std::string>& argv, bool errorsToo, const std::function<bool()>& mayExec) {
    Scripted s;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return s;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return s;
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (errorsToo)
            dup2(out[1], 2);
        if (mayExec())
            execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return s;
    }
    s.child.pid = pid;
    s.child.out = out[0];
    s.in = in[1];
    return s;
}

// Starts a program as another user.
Scripted spawnAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv) {
    return spawnPiped(argv, false,
                      [uid, gid] { return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0; });
}

const qxk_uvetra_moninfo* findRecord(const std::vector<qxk_uvetra_moninfo>& records, const Expected& e) {
    for (const auto& r : records)
        if (r.info.header.pid == e.pid && r.info.header.mon_type == e.monType && r.info.header.act == e.act &&
            (!e.names || e.names(r.info)))
            return &r;
    return nullptr;
}

} // namespace

// Run by the scripted-activity test as a program of its own (single-threaded): file changes in
// `folder`, a child that runs sleep, and a forked child that ends it with a signal once a byte
// arrives on the standard input and ends itself at the next. Prints the two children's pids, one a
// line, and ends with status 3.
int runActivityScript(const char* folder) {
    umask(0);
    const ScriptFiles f(folder);
    int fd = ::open(f.made.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
    if (fd < 0 || ::write(fd, "data", 4) != 4)
        return 10;
    ::close(fd);
    if (::rename(f.made.c_str(), f.moved.c_str()) != 0 || ::link(f.moved.c_str(), f.linked.c_str()) != 0 ||
        ::chmod(f.moved.c_str(), 0600) != 0 || ::chown(f.moved.c_str(), getuid(), getgid()) != 0 ||
        ::truncate(f.moved.c_str(), 2) != 0 || ::setxattr(f.moved.c_str(), "user.tarvex", "v", 1, 0) != 0 ||
        ::unlink(f.linked.c_str()) != 0)
        return 11;
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        execl("/bin/sleep", "/bin/sleep", "30", nullptr);
        _exit(127);
    }
    if (sleeper <= 0)
        return 12;
    const std::string exe = "/proc/" + std::to_string(sleeper) + "/exe";
    for (int i = 0; i < 5000; ++i) {
        char buf[PATH_MAX] = {};
        if (readlink(exe.c_str(), buf, sizeof buf - 1) > 0 && std::strstr(buf, "sleep"))
            break;
        usleep(1000);
    }
    // The child is told once it runs sleep; the signal goes when the test has seen it start.
    std::printf("%d\n", int(sleeper));
    std::fflush(stdout);
    char go = 0;
    if (::read(0, &go, 1) != 1)
        return 14;
    // The forked child sends the signal and ends when a second byte arrives.
    const pid_t signaller = fork();
    if (signaller == 0)
        _exit(::kill(sleeper, SIGUSR1) == 0 && ::read(0, &go, 1) == 1 ? 7 : 8);
    if (signaller <= 0)
        return 13;
    std::printf("%d\n", int(signaller));
    std::fflush(stdout);
    int st = 0;
    waitpid(signaller, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 7)
        return 15;
    waitpid(sleeper, &st, 0);
    return 3;
}

// Activity of processes that the test starts, on this machine's live event sources: every record
// that the app receives is compared field by field with what the test knows was done.
TEST_F(Activity, ScriptedLiveActivityReachesTheAppAsRecordsOfWhatHappened) {
    if (OCUtil::tryNewEsClient() != 0)
        GTEST_SKIP() << "the process event source is not available here";
    // The script runs as user nobody, in a folder of its own that the service watches.
    const passwd* nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody here";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const std::string folder = dir + "/script";
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
    startService(false, "TARVEX_WATCH_ROOTS=" + folder);
    auto c = client();
    ASSERT_TRUE(c->waitConnected());
    auto [ok, err] = c->recorder(true);
    ASSERT_TRUE(ok) << (err ? err->description() : "");
    const std::string program = ownProgram();
    ASSERT_FALSE(program.empty());
    const int32_t self = getpid();
    // Kernel tracing starts with the subscription, in the background: a truncation, which only it
    // sees, tells that it runs.
    const std::string probe = folder + "/probe";
    std::ofstream(probe) << "probe";
    const bool tracing = e2e::waitUntil(
        [&] {
            if (::truncate(probe.c_str(), 1) != 0)
                return false;
            for (auto& r : c->app->records(self))
                if (r.info.header.mon_type == MT_filemon && r.info.header.act == FILE_truncate &&
                    probe == r.info.filemon.path)
                    return true;
            std::this_thread::sleep_for(100ms);
            return false;
        },
        30);
    ASSERT_TRUE(tracing) << "no truncation was told";

    Scripted started = spawnAs(uid, gid, {program, "--activity-script", folder});
    netest::Child& script = started.child;
    ASSERT_GT(script.pid, 0);
    const int32_t scriptPid = script.pid;
    const int32_t sleeper = std::atoi(netest::readLine(script, 20000).c_str());
    // The app learns of the child (its identity is read while it runs) before the child is ended.
    const bool seenStarting =
        sleeper > 0 && e2e::waitUntil([&] { return c->app->createdProc(sleeper, "sleep") != nullptr; }, 30);
    EXPECT_EQ(write(started.in, "x", 1), 1);
    const int32_t signaller = std::atoi(netest::readLine(script, 20000).c_str());
    // The signal's record is read while its sender still runs (a record read after the end of a
    // process that was never seen starting names no program).
    const bool signalSeen = signaller > 0 && e2e::waitUntil(
                                                 [&] {
                                                     for (auto& r : c->app->records(signaller))
                                                         if (r.info.header.mon_type == MT_procmon &&
                                                             r.info.header.act == PROC_signal)
                                                             return true;
                                                     return false;
                                                 },
                                                 30);
    EXPECT_EQ(write(started.in, "x", 1), 1);
    close(started.in);
    ASSERT_EQ(netest::finish(script), 3);
    ASSERT_GT(sleeper, 0);
    ASSERT_GT(signaller, 0);
    EXPECT_TRUE(seenStarting);
    EXPECT_TRUE(signalSeen);

    const ScriptFiles f(folder);
    const std::string sleepProgram = resolved("/bin/sleep");
    const std::string scriptLine = program + " --activity-script " + folder;
    auto path = [](const std::string& p) {
        return [p](const uvetra_moninfo& r) { return p == r.filemon.path; };
    };
    const std::vector<Expected> expected = {
        {"script launch", scriptPid, MT_execmon, EXEC_create, nullptr,
         [&](const uvetra_moninfo& r) {
             EXPECT_EQ(r.execmon.create.ppid, self);
             EXPECT_EQ(std::string(r.execmon.create.path), program);
             EXPECT_EQ(std::string(r.execmon.create.cmdln), scriptLine);
         },
         program},
        {"script exec by its parent", self, MT_procmon, PROC_exec,
         [&](const uvetra_moninfo& r) { return r.procmon.exec.target_pid == scriptPid; },
         [&](const uvetra_moninfo& r) {
             EXPECT_EQ(std::string(r.procmon.exec.path), program);
             EXPECT_EQ(std::string(r.procmon.exec.cmdln), scriptLine);
         },
         program},
        {"create", scriptPid, MT_filemon, FILE_touch, path(f.made),
         [&](const uvetra_moninfo& r) {
             EXPECT_EQ(r.filemon.directory, 0);
             // The kind of file; its permissions are read from the file after the event, when
             // it may have been renamed and changed.
             EXPECT_EQ(r.filemon.u.mode & 0170000u, 0100000u);
         },
         program},
        {"open for writing", scriptPid, MT_filemon, FILE_open, path(f.made),
         [&](const uvetra_moninfo& r) { EXPECT_EQ(r.filemon.u.flags & 3u, 2u); }, program},
        {"written and closed", scriptPid, MT_filemon, FILE_modified, path(f.made),
         [&](const uvetra_moninfo& r) { EXPECT_EQ(r.filemon.directory, 0); }, program},
        {"rename", scriptPid, MT_filemon, FILE_rename, path(f.made),
         [&](const uvetra_moninfo& r) { EXPECT_EQ(std::string(r.filemon.u.dest_fn), f.moved); }, program},
        {"hard link", scriptPid, MT_filemon, FILE_mklink, path(f.moved),
         [&](const uvetra_moninfo& r) { EXPECT_EQ(std::string(r.filemon.u.link_fn), f.linked); }, program},
        {"chmod", scriptPid, MT_filemon, FILE_chmod, path(f.moved),
         [&](const uvetra_moninfo& r) { EXPECT_EQ(r.filemon.u.mode, 0600u); }, program},
        {"chown", scriptPid, MT_filemon, FILE_chown, path(f.moved),
         [&](const uvetra_moninfo& r) {
             EXPECT_EQ(r.filemon.u.owner.uid, uid);
             EXPECT_EQ(r.filemon.u.owner.gid, gid);
         },
         program},
        {"truncate", scriptPid, MT_filemon, FILE_truncate, path(f.moved),
         [&](const uvetra_moninfo& r) { EXPECT_EQ(r.filemon.directory, 0); }, program},
        {"extended attribute", scriptPid, MT_filemon, FILE_setatr, path(f.moved),
         [&](const uvetra_moninfo& r) { EXPECT_STREQ(r.filemon.u.attr_name, "user.tarvex"); }, program},
        {"unlink", scriptPid, MT_filemon, FILE_remove, path(f.linked),
         [&](const uvetra_moninfo& r) { EXPECT_EQ(r.filemon.directory, 0); }, program},
        {"child launch", sleeper, MT_execmon, EXEC_create, nullptr,
         [&](const uvetra_moninfo& r) {
             EXPECT_EQ(r.execmon.create.ppid, scriptPid);
             EXPECT_EQ(std::string(r.execmon.create.path), sleepProgram);
             EXPECT_EQ(std::string(r.execmon.create.cmdln), "/bin/sleep 30");
         },
         sleepProgram},
        // A forked child that runs no program of its own is its parent's program.
        {"signal from a forked child", signaller, MT_procmon, PROC_signal,
         [&](const uvetra_moninfo& r) { return r.procmon.signal.target_pid == sleeper; },
         [&](const uvetra_moninfo& r) { EXPECT_EQ(r.procmon.signal.sig, 30); }, // the user signal 1
         program},
        {"exit by the signal", sleeper, MT_execmon, EXEC_destroy, nullptr,
         [&](const uvetra_moninfo& r) {
             EXPECT_EQ(std::string(r.execmon.destroy.path), sleepProgram);
             EXPECT_EQ(r.execmon.destroy.stat, 30); // a wait status: killed by the user signal 1
         },
         sleepProgram},
        {"exit with a status", scriptPid, MT_execmon, EXEC_destroy, nullptr,
         [&](const uvetra_moninfo& r) {
             EXPECT_EQ(std::string(r.execmon.destroy.path), program);
             EXPECT_EQ(r.execmon.destroy.stat, 3 << 8);
         },
         program},
    };
    auto all = [&] {
        std::lock_guard<std::mutex> lk(c->app->m);
        std::vector<qxk_uvetra_moninfo> out;
        for (auto& b : c->app->actions)
            if (auto r = OCUtil::qxk_uvetra_moninfoFromData(b))
                out.push_back(*r);
        return out;
    };
    e2e::waitUntil(
        [&] {
            const auto records = all();
            return std::all_of(expected.begin(), expected.end(),
                               [&](const Expected& e) { return findRecord(records, e) != nullptr; });
        },
        30);
    const auto records = all();
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.what);
        const qxk_uvetra_moninfo* r = findRecord(records, e);
        if (!r) {
            ADD_FAILURE() << "no record";
            continue;
        }
        e.fields(r->info);
        EXPECT_EQ(std::string(r->procPath), e.program.substr(0, 255));
        EXPECT_EQ(r->info.header.notify_only, 0);
        EXPECT_EQ(r->info.header.denied, 0);
    }
    // The forked child ran no program: the library never knew it as a process, and its end is no record.
    for (const auto& r : records)
        EXPECT_FALSE(r.info.header.pid == signaller && r.info.header.mon_type == MT_execmon)
            << "act " << r.info.header.act;

    // The app is told of the launches, with the process's identity.
    for (auto [pid, parent, prog] :
         {std::tuple{scriptPid, self, program}, std::tuple{sleeper, scriptPid, sleepProgram}}) {
        SCOPED_TRACE(pid);
        std::shared_ptr<QXKProcess> p;
        ASSERT_TRUE(e2e::waitUntil([&] { return (p = c->app->createdProc(pid, "")) != nullptr; }, 30));
        EXPECT_EQ(p->path().value_or(""), prog);
        EXPECT_EQ(p->ppid(), parent);
        EXPECT_EQ(p->uid(), uid);
        EXPECT_TRUE(e2e::waitUntil([&] { return c->app->wasDestroyed(pid); }, 30));
    }
}

namespace {

bool filterRunning(Client& c) {
    std::promise<bool> done;
    auto f = done.get_future();
    auto conn = c.connection();
    if (!conn)
        return false;
    QXKXpcPSProxy(conn->remoteObjectProxy()).isFilterRuning([&](bool r) { done.set_value(r); });
    return f.wait_for(5s) == std::future_status::ready && f.get();
}

void writeFilterPreferences(const std::string& dir, bool enabled) {
    ne::FilterPreferences prefs;
    prefs.enabled = enabled;
    prefs.providerConfiguration = ne::FilterProviderConfiguration{true, false};
    prefs.localizedDescription = "Tarvex";
    prefs.grade = ne::FilterGrade::inspector;
    ASSERT_FALSE(ne::FilterManager::writePreferences(dir + "/prefs/content-filter.json", prefs));
}

void Activity::startWithLiveFilter(netest::NetnsPair& net, std::shared_ptr<Client>& c) {
    if (!netest::canUseNamespaces() || ne::NetfilterRules::program(4).empty())
        GTEST_SKIP() << "live flows need root with CAP_NET_ADMIN, the ip program and iptables";
    std::string why;
    ASSERT_TRUE(net.create(&why)) << why;
    writeFilterPreferences(dir, true);
    // Process events come from the feed (the kernel's process connector speaks only to the host's
    // namespace); the flows are live.
    startService(true, "TARVEX_LIVE_FLOWS=1");
    c = client();
    ASSERT_TRUE(c->waitConnected());
    ASSERT_TRUE(e2e::waitUntil([&] { return filterRunning(*c); }, 30));
    ASSERT_TRUE(c->recorder(true).first);
    const std::string iptables = ne::NetfilterRules::program(4);
    ASSERT_TRUE(e2e::waitUntil(
        [&] { return netest::run({iptables, "-w", "-t", "security", "-S", ne::NetfilterRules::kOutChain}) == 0; }, 30))
        << service->log();
}

} // namespace

TEST_F(Activity, EnabledFilterRunsTheProviderAndItsFlowsBecomeRecords) {
    writeFilterPreferences(dir, true);
    startService();
    auto c = client();
    ASSERT_TRUE(c->waitConnected());
    ASSERT_TRUE(e2e::waitUntil([&] { return filterRunning(*c); }, 30));
    ASSERT_TRUE(c->recorder(true).first);

    const int32_t self = getpid();
    using K = ne::NEFilterNewFlowVerdict::Kind;
    const long loop = feed.send("flow 127.0.0.1 8080 " + std::to_string(self));
    EXPECT_EQ(loop, long(K::allow));
    const long judged = feed.send("flow 198.51.100.1 443 " + std::to_string(self));
    EXPECT_TRUE(judged == long(K::allow) || judged == long(K::filterData)) << judged;
    auto connects = [&](uint16_t port) {
        int n = 0;
        for (auto& r : c->app->records(self))
            if (r.info.header.mon_type == MT_netmon && r.info.header.act == NET_connect &&
                r.info.netmon.u.conn.rport == port)
                ++n;
        return n;
    };
    ASSERT_TRUE(e2e::waitUntil([&] { return connects(443) == 1; }, 30));
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    for (auto& r : c->app->records(self))
        if (r.info.header.mon_type == MT_netmon) {
            EXPECT_EQ(path(r), std::string(exe).substr(0, 255));
        }
    EXPECT_EQ(connects(8080), 0);

    writeFilterPreferences(dir, false);
    EXPECT_TRUE(e2e::waitUntil([&] { return !filterRunning(*c); }, 30));
    EXPECT_EQ(feed.send("flow 198.51.100.1 443 " + std::to_string(self)), -1);
}

namespace {

// The app as its own process (the test program, run from the bundle so that the service admits
// it): registers, switches recording on, says "ready" and then only reads. A test can stop it and
// kill it like a real app.
pid_t spawnApp(const std::string& socketDir) {
    int out[2];
    if (pipe(out) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execl("/proc/self/exe", "app", "--app-child", socketDir.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    // The link's own lines come first.
    std::string line;
    char ch;
    bool ready = false;
    while (!ready && read(out[0], &ch, 1) == 1) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        ready = line == "ready";
        line.clear();
    }
    close(out[0]);
    if (ready)
        return pid;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

void endApp(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Processes start and end as fast as the feed takes them, for `d`.
void churn(Feed& feed, std::chrono::milliseconds d, int32_t& next) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        const std::string pid = std::to_string(next++);
        feed.send("exec " + pid + " 1 /opt/fed/bin/churn --round");
        feed.send("exit " + pid + " 0");
    }
}

} // namespace

int runAppChild(const char* socketDir) {
    ns::Settings::shared().setSocketDir(socketDir);
    auto c = Client::make();
    if (!c->waitConnected() || !c->recorder(true).first)
        return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        pause();
}

// An app stopped while processes come and go, then killed: the next app still registers, every
// time. (The service's delivery thread used to hold the app's export while it waited on the stopped
// app; when the connection went, the export's release on that thread waited for a lock that the
// same thread held.)
TEST_F(Activity, AStoppedThenKilledAppUnderChurnNeverHoldsUpTheNextRegistration) {
    startService();
    int32_t next = kPid + 1000;
    for (int round = 0; round < 20; ++round) {
        pid_t app = spawnApp(dir + "/sock");
        ASSERT_GT(app, 0) << "round " << round;
        ::kill(app, SIGSTOP);
        churn(feed, 100ms, next);
        endApp(app);
        auto c = Client::make();
        const bool registered = c->waitConnected();
        c->shutdown();
        c.reset();
        ASSERT_TRUE(registered) << "round " << round;
    }
}

// An app that reads nothing while processes come and go: the service neither waits for it nor
// keeps what it cannot send. It drops the app after a few seconds, and another app gets in.
TEST_F(Activity, AStoppedAppIsDroppedAndTheServiceMemoryStaysBounded) {
    startService();
    pid_t app = spawnApp(dir + "/sock");
    ASSERT_GT(app, 0);
    int32_t warm = kPid + 100000;
    churn(feed, 200ms, warm); // the service's memory settles
    const long before = e2e::residentKb(service->pid());
    ::kill(app, SIGSTOP);
    auto other = client(); // refused while the stopped app holds the registration
    int32_t next = kPid + 200000;
    long peak = before;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!other->connected() && std::chrono::steady_clock::now() < end) {
        churn(feed, 50ms, next);
        peak = std::max(peak, e2e::residentKb(service->pid()));
    }
    const bool dropped = other->connected();
    endApp(app);
    EXPECT_TRUE(dropped) << "the stopped app kept its registration";
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // Without a sanitizer: under one, the service's resident memory is as much the sanitizer's (shadow
    // memory, freed memory it holds back, guard zones) and grows with how slowly the machine runs: over
    // 96 MB more on two busy processors, where the service's own grew by 10 MB (the outbox's 8 and
    // little else).
    EXPECT_LT(peak - before, 48 * 1024) << "kB more while the app was stopped, " << (next - kPid - 200000)
                                        << " processes";
#endif
    EXPECT_NE(service->log().find("has read nothing for"), std::string::npos);
#if !defined(__SANITIZE_THREAD__) // too slow there to fill the outbox before the stall limit drops the app
    EXPECT_NE(service->log().find("dropping messages"), std::string::npos);
#endif
}

namespace {

// The netmon records of a pid, of one type.
std::vector<qxk_uvetra_moninfo> netRecords(Client& c, int32_t pid, uint32_t act) {
    std::vector<qxk_uvetra_moninfo> out;
    for (auto& r : c.app->records(pid))
        if (r.info.header.mon_type == MT_netmon && r.info.header.act == act)
            out.push_back(r);
    return out;
}

// SYNs sent again in the calling thread's network namespace (TcpExt TCPSynRetrans), -1 when unknown.
long tcpSynRetransmits() {
    std::ifstream in("/proc/thread-self/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "TCPSynRetrans") return std::stol(value);
    }
    return -1;
}

bool sameAddress(const ip_addr& a, const std::string& text) {
    uint8_t bytes[4];
    return a.type == 0 && inet_pton(AF_INET, text.c_str(), bytes) == 1 && std::memcmp(a.u.ipv4, bytes, 4) == 0;
}

} // namespace

// The service's content filter on real connections, inside two namespaces that the test creates: the
// service runs in the first, programs connect out of it and into it, and the app receives their
// records. A service killed while a connection waits in its queue leaves the namespace's traffic
// flowing.
TEST_F(Activity, LiveConnectionsBecomeRecordsAndAKilledServiceLeavesTrafficFlowing) {
    netest::NetnsPair net;
    std::shared_ptr<Client> c;
    ASSERT_NO_FATAL_FAILURE(startWithLiveFilter(net, c));
    if (IsSkipped())
        return;
    const std::string peer = NETFLOW_PEER;

    netest::Child srv = netest::spawn({peer, "serve", net.addrB, "8080", "2"}, net.b);
    ASSERT_EQ(netest::readLine(srv), "ready");
    netest::Child cli = netest::spawn({peer, "connect", net.addrB, "8080", "20", "3000"});
    const int32_t connector = cli.pid;
    EXPECT_EQ(netest::readLine(cli), "ok 20");
    netest::finish(cli);

    netest::Child recv = netest::spawn({peer, "udp-recv", net.addrB, "5353"}, net.b);
    ASSERT_EQ(netest::readLine(recv), "ready");
    netest::Child send = netest::spawn({peer, "udp-send", net.addrB, "5353", "hello"});
    const int32_t sender = send.pid;
    netest::finish(send);
    EXPECT_EQ(netest::readLine(recv), "hello");
    netest::finish(recv);

    netest::Child local = netest::spawn({peer, "serve", net.addrA, "9090", "1"});
    ASSERT_EQ(netest::readLine(local), "ready");
    const int32_t acceptor = local.pid;
    netest::Child remote = netest::spawn({peer, "connect", net.addrA, "9090", "5", "3000"}, net.b);
    EXPECT_EQ(netest::readLine(remote), "ok 5");
    netest::finish(remote);
    netest::finish(local);

    ASSERT_TRUE(e2e::waitUntil([&] { return !netRecords(*c, connector, NET_connect).empty(); }, 30)) << service->log();
    auto connect = netRecords(*c, connector, NET_connect)[0];
    EXPECT_TRUE(sameAddress(connect.info.netmon.u.conn.raddr, net.addrB));
    EXPECT_EQ(connect.info.netmon.u.conn.rport, 8080);
    EXPECT_TRUE(sameAddress(connect.info.netmon.u.conn.laddr, net.addrA));
    EXPECT_NE(connect.info.netmon.u.conn.lport, 0);
    EXPECT_EQ(connect.info.netmon.tcp, 1);

    ASSERT_TRUE(e2e::waitUntil([&] { return !netRecords(*c, sender, NET_send).empty(); }, 30));
    auto sent = netRecords(*c, sender, NET_send)[0];
    EXPECT_TRUE(sameAddress(sent.info.netmon.u.data.raddr, net.addrB));
    EXPECT_EQ(sent.info.netmon.u.data.rport, 5353);
    EXPECT_EQ(sent.info.netmon.u.data.payload_len, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.info.netmon.u.data.payload), 5), "hello");
    EXPECT_EQ(sent.info.netmon.tcp, 0);

    ASSERT_TRUE(e2e::waitUntil([&] { return !netRecords(*c, acceptor, NET_accept).empty(); }, 30));
    auto accepted = netRecords(*c, acceptor, NET_accept)[0];
    EXPECT_EQ(accepted.info.netmon.u.conn.lport, 9090);
    EXPECT_TRUE(sameAddress(accepted.info.netmon.u.conn.raddr, net.addrB));

    // Hung, then killed, while a connection waits in its queue: the connection still gets through
    // (its next attempt passes the rules' bypass), and so does every later one.
    ASSERT_EQ(::kill(service->pid(), SIGSTOP), 0);
    netest::Child waiting = netest::spawn({peer, "connect", net.addrB, "8080", "3", "8000"});
    std::this_thread::sleep_for(300ms);
    service->kill9();
    EXPECT_EQ(netest::readLine(waiting, 8000), "ok 3");
    netest::finish(waiting);
    netest::Child after = netest::spawn({peer, "serve", net.addrB, "8081", "1"}, net.b);
    ASSERT_EQ(netest::readLine(after), "ready");
    // With nobody reading the queue its rules pass packets at once: no connection waits for its SYN to be
    // sent again.
    const long synRetransmits = tcpSynRetransmits();
    ASSERT_GE(synRetransmits, 0);
    netest::Child quick = netest::spawn({peer, "connect", net.addrB, "8081", "3", "3000"});
    EXPECT_EQ(netest::readLine(quick), "ok 3");
    EXPECT_EQ(tcpSynRetransmits(), synRetransmits) << "a first packet waited in a queue nobody reads";
    netest::finish(quick);
    netest::finish(after);
    netest::finish(srv);
}

namespace {

// What the network records of one process must say about one flow.
struct FlowExpected {
    std::string what;
    int32_t pid;
    uint32_t open; // NET_connect or NET_accept
    int64_t tcp;
    std::string localAddr; // the ends as the process sees them
    uint16_t localPort;
    std::string remoteAddr;
    uint16_t remotePort;
    std::string sent, received; // every byte that went each way
};

// An address of a record against its text, IPv4 or IPv6.
bool sameEnd(const ip_addr& a, const std::string& text) {
    uint8_t bytes[16];
    if (text.find(':') == std::string::npos)
        return sameAddress(a, text);
    return a.type == 1 && inet_pton(AF_INET6, text.c_str(), bytes) == 1 &&
           std::memcmp(a.u.ipv6.addr, bytes, 16) == 0;
}

// The bytes of a process's send or receive records, joined in their order.
std::string payloadOf(const std::vector<qxk_uvetra_moninfo>& records, uint32_t act, uint64_t* total) {
    std::string bytes;
    *total = 0;
    for (const auto& r : records) {
        if (r.info.header.mon_type != MT_netmon || r.info.header.act != act)
            continue;
        const auto& d = r.info.netmon.u.data;
        *total += d.payload_len;
        bytes.append(reinterpret_cast<const char*>(d.payload),
                     std::min<size_t>(d.payload_len, sizeof d.payload));
    }
    return bytes;
}

// Starts a program in the test's namespace, held before its exec until the service has been told
// of its start through the feed (the kernel's process events do not reach the namespace), so that
// its records name its program even when they are read after its end.
netest::Child startTold(Feed& feed, const std::vector<std::string>& argv) {
    // The program runs once the byte that follows the service's news of its start has come.
    Scripted s = spawnPiped(argv, true, [] {
        char b;
        return read(0, &b, 1) == 1;
    });
    if (s.child.pid <= 0)
        return s.child;
    std::string line = "exec " + std::to_string(s.child.pid) + " " + std::to_string(getpid());
    for (const auto& a : argv)
        line += " " + a;
    EXPECT_GE(feed.send(line), 1) << line;
    EXPECT_EQ(write(s.in, "x", 1), 1);
    close(s.in);
    return s.child;
}

} // namespace

// Live connections of programs that the test starts, in two namespaces that it creates: TCP
// connections out (over IPv4 and IPv6) and in, and UDP questions out and in. Every record of theirs that the app
// receives is compared with the ends, the direction, the protocol and the bytes of the traffic.
TEST_F(Activity, LiveTrafficRecordsNameTheEndsTheBytesAndTheProcess) {
    netest::NetnsPair net;
    std::shared_ptr<Client> c;
    ASSERT_NO_FATAL_FAILURE(startWithLiveFilter(net, c));
    if (IsSkipped())
        return;
    const std::string peer = resolved(NETFLOW_PEER);

    netest::Child server = netest::spawn({peer, "serve", net.addrB, "8080", "1"}, net.b);
    ASSERT_EQ(netest::readLine(server), "ready");
    netest::Child connector = startTold(feed, {peer, "connect", net.addrB, "8080", "3000", "3000", "40124"});
    const int32_t connectorPid = connector.pid;
    EXPECT_EQ(netest::readLine(connector), "ok 3000");
    netest::finish(connector);
    netest::finish(server);

    netest::Child acceptor = startTold(feed, {peer, "serve", net.addrA, "9090", "1"});
    ASSERT_EQ(netest::readLine(acceptor), "ready");
    const int32_t acceptorPid = acceptor.pid;
    netest::Child remote = netest::spawn({peer, "connect", net.addrA, "9090", "5", "3000", "40125"}, net.b);
    EXPECT_EQ(netest::readLine(remote), "ok 5");
    netest::finish(remote);
    netest::finish(acceptor);

    netest::Child echo = netest::spawn({peer, "udp-echo", net.addrB, "5353"}, net.b);
    ASSERT_EQ(netest::readLine(echo), "ready");
    netest::Child asker = startTold(feed, {peer, "udp-ask", net.addrB, "5353", "hello", "40126"});
    const int32_t askerPid = asker.pid;
    EXPECT_EQ(netest::readLine(asker), "hello");
    netest::finish(asker);
    netest::finish(echo);

    netest::Child server6 = netest::spawn({peer, "serve", net.addr6B, "8082", "1"}, net.b);
    ASSERT_EQ(netest::readLine(server6), "ready");
    netest::Child connector6 = startTold(feed, {peer, "connect", net.addr6B, "8082", "700", "3000", "40127"});
    const int32_t connector6Pid = connector6.pid;
    EXPECT_EQ(netest::readLine(connector6), "ok 700");
    netest::finish(connector6);
    netest::finish(server6);

    netest::Child answerer = startTold(feed, {peer, "udp-echo", net.addrA, "5354"});
    ASSERT_EQ(netest::readLine(answerer), "ready");
    const int32_t answererPid = answerer.pid;
    netest::Child questioner = netest::spawn({peer, "udp-ask", net.addrA, "5354", "ping", "40128"}, net.b);
    EXPECT_EQ(netest::readLine(questioner), "ping");
    netest::finish(questioner);
    netest::finish(answerer);

    const std::vector<FlowExpected> expected = {
        {"TCP out", connectorPid, NET_connect, 1, net.addrA, 40124, net.addrB, 8080, std::string(3000, 'x'),
         "3000"},
        {"TCP in", acceptorPid, NET_accept, 1, net.addrA, 9090, net.addrB, 40125, "5", std::string(5, 'x')},
        {"UDP question", askerPid, NET_connect, 0, net.addrA, 40126, net.addrB, 5353, "hello", "hello"},
        {"TCP out over IPv6", connector6Pid, NET_connect, 1, net.addr6A, 40127, net.addr6B, 8082,
         std::string(700, 'x'), "700"},
        {"UDP answer", answererPid, NET_accept, 0, net.addrA, 5354, net.addrB, 40128, "ping", "ping"},
    };
    auto complete = [&](const FlowExpected& e) {
        const auto records = c->app->records(e.pid);
        uint64_t sent = 0, received = 0;
        payloadOf(records, NET_send, &sent);
        payloadOf(records, NET_recv, &received);
        return !netRecords(*c, e.pid, e.open).empty() && sent >= e.sent.size() &&
               received >= e.received.size();
    };
    if (!e2e::waitUntil([&] { return std::all_of(expected.begin(), expected.end(), complete); }, 30)) {
        // The service says on its way out what its filter let pass without asking.
        service->stop();
        ADD_FAILURE() << "not every flow gave its records; the service's log:\n" << service->log();
    }
    const std::string& peerProgram = peer;
    for (const FlowExpected& e : expected) {
        SCOPED_TRACE(e.what);
        const auto opens = netRecords(*c, e.pid, e.open);
        ASSERT_EQ(opens.size(), 1u);
        const auto& conn = opens[0].info.netmon.u.conn;
        EXPECT_EQ(opens[0].info.netmon.tcp, e.tcp);
        EXPECT_TRUE(sameEnd(conn.laddr, e.localAddr));
        EXPECT_EQ(conn.lport, e.localPort);
        EXPECT_TRUE(sameEnd(conn.raddr, e.remoteAddr));
        EXPECT_EQ(conn.rport, e.remotePort);
        const auto records = c->app->records(e.pid);
        for (const auto& r : records) {
            EXPECT_EQ(std::string(r.procPath), peerProgram);
            if (r.info.header.mon_type != MT_netmon)
                continue; // the start the feed told
            if (r.info.header.act == NET_send || r.info.header.act == NET_recv) {
                EXPECT_EQ(r.info.netmon.tcp, e.tcp);
                EXPECT_TRUE(sameEnd(r.info.netmon.u.data.raddr, e.remoteAddr));
                EXPECT_EQ(r.info.netmon.u.data.rport, e.remotePort);
            }
        }
        uint64_t sent = 0, received = 0;
        const std::string sentBytes = payloadOf(records, NET_send, &sent);
        const std::string receivedBytes = payloadOf(records, NET_recv, &received);
        EXPECT_EQ(sent, e.sent.size());
        EXPECT_EQ(received, e.received.size());
        // Each record keeps at most the first bytes of its chunk.
        EXPECT_EQ(sentBytes, e.sent.substr(0, sentBytes.size()));
        EXPECT_EQ(receivedBytes, e.received.substr(0, receivedBytes.size()));
        EXPECT_FALSE(sentBytes.empty());
        EXPECT_FALSE(receivedBytes.empty());
    }
}

namespace {

// The app's data side recording from the service of a test, its store in the test's folder.
bool startRecordingApp(recording::RecordingApp& app, const std::string& dir) {
    mkdir((dir + "/tmp").c_str(), 0700);
    return app.start(dir + "/sock", dir + "/tmp");
}

} // namespace

// The real service and the app's data side (its client and its store): every open of a burst reaches
// the store as one record, none lost; and so does every open of a burst in whose middle the app reads
// nothing for 2 s (what it could not take waited for it in the service).
TEST_F(Activity, EveryOpenOfABurstReachesTheStoreAlsoWhenTheAppStallsForTwoSeconds) {
    if (OCUtil::tryNewEsClient() != 0)
        GTEST_SKIP() << "the live event sources are not available here";
    startService(false);
    recording::RecordingApp app;
    ASSERT_TRUE(startRecordingApp(app, dir)) << service->log();
    const std::string file = dir + "/opened";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    constexpr int64_t kOpens = 20000;
    {
        recording::Opener opener(file, kOpens, 0);
        ASSERT_GT(opener.pid(), 0);
        ASSERT_GE(opener.run(), 0);
        const auto c = app.waitFor(opener.pid(), file, kOpens);
        EXPECT_EQ(c.opens, kOpens);
        EXPECT_EQ(c.lost, 0u);
    }
    {
        // Two seconds of opens; the app stops reading a moment after they begin, for 2 s.
        recording::Opener opener(file, kOpens, kOpens / 2);
        ASSERT_GT(opener.pid(), 0);
        std::thread stall([&] {
            std::this_thread::sleep_for(300ms);
            app.pause();
            std::this_thread::sleep_for(2s);
            app.resume();
        });
        const double took = opener.run();
        stall.join();
        ASSERT_GE(took, 0);
        const auto c = app.waitFor(opener.pid(), file, kOpens);
        EXPECT_EQ(c.opens, kOpens);
        EXPECT_EQ(c.lost, 0u);
    }
    EXPECT_EQ(service->log().find("has read nothing for"), std::string::npos) << "the app lost its connection";
}

// Events that the event source could not deliver (its queue overflowed) reach the app as its count
// of records lost since recording started; recording again starts the count again from 0.
TEST_F(Activity, EventsTheSourceLostReachTheAppAsItsLostCount) {
    startService();
    recording::RecordingApp app;
    ASSERT_TRUE(startRecordingApp(app, dir)) << service->log();
    auto lost = [&] { return app.count(0, "/").value_or(recording::StoreCount{}).lost; };
    ASSERT_GE(feed.send("lose 1234"), 1);
    EXPECT_TRUE(e2e::waitUntil([&] { return lost() == 1234; }, 30)) << lost();
    ASSERT_GE(feed.send("lose 66"), 1);
    EXPECT_TRUE(e2e::waitUntil([&] { return lost() == 1300; }, 30)) << lost();
    ASSERT_TRUE(app.recorder(false));
    ASSERT_TRUE(app.recorder(true));
    EXPECT_TRUE(e2e::waitUntil([&] { return lost() == 0; }, 30)) << lost();
    ASSERT_GE(feed.send("lose 7"), 1);
    EXPECT_TRUE(e2e::waitUntil([&] { return lost() == 7; }, 30)) << lost();
}
