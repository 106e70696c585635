/*
 * Joins a listener named test.service and its clients in one process over a real socket in a fresh
 * temporary folder. SetUp points the process's settings at that folder before the listener
 * resumes, and clients and bare sockets come after it. A request goes from a client's proxy to the
 * fake service, which counts it and calls its reply block before returning; calls the other way
 * leave through the connections kept in serverSide, and the fake app records them as strings.
 * Handlers can run on other threads, so tests wait with a future, waitCount or waitServerSide
 * before reading results.
 */
#pragma once
// What the link tests share: a listener and clients on a private socket folder, with the app's and the
// service's real interfaces, and bare sockets that speak to the service as a peer of any kind would.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QXKXpcPS.h"
#include "TarvexP.h"
#include "foundation/Settings.h"
#include "xpc/Listener.h"

namespace linktest {

using namespace std::chrono_literals;
using ns::Value;

// Takes the value out, so it serves once per future. A wait that runs out throws, which ends the
// test as failed where a bare get() could block for ever.
template <class T>
T waitFor(std::future<T>& f, std::chrono::milliseconds ms = 5000ms) {
    if (f.wait_for(ms) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
}

// The link's stall limit for one test.
struct StallLimit {
    // The limit is set through a static call, so it holds beyond one connection. Keep a single
    // StallLimit alive at a time: the destructor puts back kStallLimit, not the value that was in
    // force before.
    explicit StallLimit(std::chrono::milliseconds limit) { xpc::Connection::setStallLimitForTesting(limit); }
    ~StallLimit() { xpc::Connection::setStallLimitForTesting(xpc::Connection::kStallLimit); }
};

// A bare socket connected to the test service; with `welcomed`, once the service
// has admitted it (its Welcome read), as a client of ours waits.
inline int rawClient(bool welcomed = true) {
    // A SOCK_SEQPACKET socket keeps packet boundaries, so the one recv below yields one whole
    // packet.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, xpc::Connection::socketPath("test.service").c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    if (!welcomed) return fd;
    uint8_t buf[512];
    pollfd p{fd, POLLIN, 0};
    ssize_t n = poll(&p, 1, 5000) == 1 ? recv(fd, buf, sizeof buf, 0) : -1;
    // Byte 0 is the packet's header and the message starts at byte 1. A timeout, an empty read or
    // a header other than 0 leaves m empty, and the caller gets -1.
    auto m = n > 1 && buf[0] == 0 ? xpc::Message::decode(buf + 1, size_t(n - 1), {}) : std::nullopt;
    if (!m || m->kind != xpc::Message::Welcome) {
        close(fd);
        return -1;
    }
    // The caller owns the descriptor from here and closes it.
    return fd;
}

// The reason of the goodbye that refused a bare socket; "?" when none came.
inline std::string goodbyeReason(int fd) {
    // Reads a single packet, so the goodbye must be the next one waiting: a welcome still unread
    // gives "?". The socket stays open.
    uint8_t buf[4096];
    pollfd p{fd, POLLIN, 0};
    ssize_t n = poll(&p, 1, 5000) == 1 ? recv(fd, buf, sizeof buf, 0) : -1;
    auto m = n > 1 ? xpc::Message::decode(buf + 1, size_t(n - 1), {}) : std::nullopt;
    return m && m->kind == xpc::Message::Goodbye && m->arguments.size() == 1 ? m->arguments[0].string()
                                                                              : std::string("?");
}

// The service side: answers every request with values that show their types.
class FakeService : public QXKXpcPSExported {
public:
    // Raised before the reply block is called, so a test that has its reply already sees that
    // request counted.
    std::atomic<int> calls{0};
    void tryNewEsClient(std::function<void(int32_t)> cb) override { ++calls, cb(4); }
    void isFilterRuning(std::function<void(bool)> cb) override { ++calls, cb(true); }
    void getAllProcs(std::function<void(Value::Array)> cb) override {
        ++calls, cb({Value(Value::Dict{{"pid", 1}, {"path", "/sbin/init"}})});
    }
    void allPids(std::function<void(ns::Bytes)> cb) override { ++calls, cb(ns::Bytes{1, 0, 0, 0}); }
    void procInfo(int32_t pid, std::function<void(OptData)> cb) override {
        // Pid 1 gets bytes and other pids get nullopt, so both states of the optional cross the
        // link.
        ++calls, cb(pid == 1 ? OptData(ns::Bytes(96, 7)) : std::nullopt);
    }
    void procTaskInfo(int32_t, std::function<void(ns::Bytes)> cb) override { ++calls, cb(ns::Bytes(96, 0)); }
    void threadsForPid(int32_t, std::function<void(DataList)> cb) override { ++calls, cb({ns::Bytes(80, 1)}); }
    // The reply depends on the argument, so it can be matched to its request: 21 comes back as 42.
    void cpu_usage(int32_t pid, std::function<void(int32_t)> cb) override { ++calls, cb(pid * 2); }
    void cpu_time(int32_t, std::function<void(double)> cb) override { ++calls, cb(1.5); }
    void mmblkInfoForPid(int32_t, std::function<void(DataList)> cb) override { ++calls, cb({ns::Bytes(1048, 2)}); }
    void fdsInfo(int32_t, std::function<void(DataList)> cb) override { ++calls, cb({}); }
    void sockfdInfo(int32_t, std::function<void(DataList)> cb) override { ++calls, cb({ns::Bytes(68, 3)}); }
    void netList(std::function<void(Value::Array)> cb) override { ++calls, cb({}); }
    void proc_terminate(int32_t, std::function<void(int32_t)> cb) override { ++calls, cb(-3); }
    void proc_kill(int32_t pid, int32_t sig, std::function<void(bool)> cb) override { ++calls, cb(sig == 17); }
    void reload(int32_t pid, std::function<void(Value)> cb) override {
        ++calls, cb(pid == 1 ? Value::object("QXKProcess", {{"pid", pid}}) : Value());
    }
    void memDataForPid(int32_t, uint64_t address, uint32_t size, std::function<void(OptData)> cb) override {
        // The address has its top bits set, so it matches only if all 64 bits arrive. A size of 3
        // gives 3 bytes; 4000000000 gives nullopt without allocating anything.
        ++calls, cb(address == 0xFFFFFFFFFFFF0000ull && size < 4096 ? OptData(ns::Bytes(size, 9)) : std::nullopt);
    }
    void daemons(std::string home, std::function<void(OptData, OptError)> cb) override {
        ++calls, cb(ns::Bytes{'[', ']'}, std::nullopt);
    }
    void agents(std::string home, std::function<void(OptData, OptError)> cb) override {
        ++calls, cb(std::nullopt, ns::Error{"NSCocoaErrorDomain", 257, {}});
    }
    void plist(std::string path, bool enable, std::function<void(bool, OptError)> cb) override { ++calls, cb(enable, std::nullopt); }
    void deletePlist(std::string path, std::function<void(bool, OptError)> cb) override { ++calls, cb(path == "/x.plist", std::nullopt); }
    void recorder(bool on, std::function<void(bool, OptError)> cb) override {
        // Switching off gives false with an error that has a negative code and a filled
        // dictionary; switching on gives true and no error.
        ++calls, cb(on, on ? OptError() : OptError(ns::Error{"uvetra", -14, {{"message", "m"}}}));
    }
};

// The app side: records the service's calls.
class FakeApp : public TarvexPExported {
public:
    // Guards seen and lastAction, which handlers write while the test waits.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    ns::Bytes lastAction;
    void note(std::string s) {
        std::lock_guard<std::mutex> lk(m);
        seen.push_back(std::move(s));
        cv.notify_all();
    }
    // True once at least n calls are recorded, false after 5 s. More may still follow, so a test
    // that needs an exact number checks the size too.
    bool waitCount(size_t n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, 5s, [&] { return seen.size() >= n; });
    }
    void sendMessage(const std::string& t) override { note("sendMessage " + t); }
    void onFilterStateChanged(QXKFilterState s, int64_t r) override {
        note("onFilterStateChanged " + std::to_string(uint64_t(s)) + " " + std::to_string(r));
    }
    void loadFinish() override { note("loadFinish"); }
    void updated() override { note("updated"); }
    void createNewProc(const Value& p) override { note("createNewProc " + std::to_string(p["pid"].toInt())); }
    void destroyProc(const Value& p) override { note("destroyProc " + std::to_string(p["pid"].toInt())); }
    void destroyPid(int32_t pid) override { note("destroyPid " + std::to_string(pid)); }
    void monAction(const ns::Bytes& d) override {
        {
            // The lock ends before note(), which takes the same non-recursive mutex. Storing the
            // bytes first means that whoever sees the "monAction" entry also finds lastAction set.
            std::lock_guard<std::mutex> lk(m);
            lastAction = d;
        }
        note("monAction " + std::to_string(d.size()));
    }
    void lostActions(uint64_t total) override { note("lostActions " + std::to_string(total)); }
    void droppedActions(uint64_t total) override { note("droppedActions " + std::to_string(total)); }
};

class Link : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvex-link-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        ns::Settings::shared().setSocketDir(dir + "/sock");
        service = std::make_shared<FakeService>();
        listener = xpc::Listener::machService("test.service");
        // Reads service when a connection arrives, so a test can put its own service object there
        // before it makes its client.
        listener->setDelegate([this](const xpc::ConnectionPtr& c) {
            c->setExportedInterface(QXKXpcPS::interface());
            c->setExportedObject(service);
            c->setRemoteObjectInterface(TarvexP::interface());
            // The connection is in the list and has its interfaces before resume(), so no request
            // can be handled on one that is only half set up.
            std::lock_guard<std::mutex> lk(m);
            serverSide.push_back(c);
            c->resume();
            return true;
        });
        ASSERT_TRUE(listener->resume());
    }
    void TearDown() override {
        for (auto& c : clients) c->invalidate();
        {
            std::lock_guard<std::mutex> lk(m);
            for (auto& c : serverSide) c->invalidate();
        }
        listener->invalidate();
        // rmdir removes only empty folders, so the inner one goes first, once the listener is
        // invalidated.
        rmdir((dir + "/sock").c_str());
        rmdir(dir.c_str());
    }
    // Resumes last, when both interfaces and the app are in place, and keeps the connection for
    // TearDown to invalidate. The clients list has no lock, so call this from the test's thread.
    xpc::ConnectionPtr client(std::shared_ptr<FakeApp> app) {
        auto c = xpc::Connection::machService("test.service");
        c->setRemoteObjectInterface(QXKXpcPS::interface());
        c->setExportedInterface(TarvexP::interface());
        c->setExportedObject(app);
        c->resume();
        clients.push_back(c);
        return c;
    }
    // The service's end of a new client's connection, once a request has gone both ways over it.
    xpc::ConnectionPtr serverSideOf(const xpc::ConnectionPtr& c) {
        std::promise<bool> ready;
        QXKXpcPSProxy(c->remoteObjectProxy()).isFilterRuning([&](bool) { ready.set_value(true); });
        auto rf = ready.get_future();
        waitFor(rf);
        // Returns the first accepted connection, so c has to be the test's first client.
        return waitServerSide();
    }
    // n counts from 1: clients.size() asks for the newest. Looks 500 times, 10 ms apart, and
    // returns nullptr after about 5 s; the lock is let go between looks so that the delegate can
    // add to the list.
    xpc::ConnectionPtr waitServerSide(size_t n = 1) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> lk(m);
                if (serverSide.size() >= n) return serverSide[n - 1];
            }
            std::this_thread::sleep_for(10ms);
        }
        return nullptr;
    }
    std::string dir;
    std::shared_ptr<FakeService> service;
    std::shared_ptr<xpc::Listener> listener;
    std::mutex m;
    std::vector<xpc::ConnectionPtr> serverSide, clients;
};

} // namespace linktest
