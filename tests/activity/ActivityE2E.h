#pragma once
// What the end-to-end tests of the activity pipeline share: the test build of the service, fed events
// through its feed socket, and the app's end of the link receiving process calls and activity records. One
// fixture for all the test files of the program (gtest takes a suite's fixture to be one class).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "E2EService.h"
#include "NetnsSupport.h"
#include "OCUtil.h"
#include "QXKProcess.h"
#include "QXKXpcPS.h"
#include "TarvexP.h"
#include "XPCClientBase.h"
#include "foundation/Settings.h"
#include "qxk_uvetra_moninfo.h"

namespace activity_e2e {

using namespace std::chrono_literals;
using ns::Value;

inline constexpr const char* kService = "ZK81VW36TQ.group.cn.morvane.group.TarvexEx";
inline constexpr int32_t kPid = 5100001; // above the kernel's pid limit: never a real process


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

inline std::string path(const qxk_uvetra_moninfo& r) {
    return std::string(r.procPath);
}

inline std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// A program started with its standard input and output on pipes.
struct Scripted {
    netest::Child child;
    int in = -1;
};
// Starts a program with its standard input and output (its errors too when `errorsToo`) on pipes. In
// the child, `mayExec` runs first and the program runs only when it says so; the test has threads, so
// it makes system calls only.
inline Scripted spawnPiped(const std::vector<std::string>& argv, bool errorsToo, const std::function<bool()>& mayExec) {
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

// Kernel tracing starts with the recording's subscription, in the background: waits until a truncation in
// `folder` (which only tracing sees) by this process reaches the app.
inline bool waitForTracing(Client& c, const std::string& folder) {
    const std::string probe = folder + "/probe";
    if (!(std::ofstream(probe) << "probe"))
        return false;
    return e2e::waitUntil(
        [&] {
            if (::truncate(probe.c_str(), 1) != 0)
                return false;
            for (auto& r : c.app->records(getpid()))
                if (r.info.header.mon_type == MT_filemon && r.info.header.act == FILE_truncate &&
                    probe == r.info.filemon.path)
                    return true;
            std::this_thread::sleep_for(100ms);
            return false;
        },
        30);
}

} // namespace activity_e2e
