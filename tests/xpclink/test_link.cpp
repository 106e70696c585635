// The connection layer in one process: a listener and clients on a private
// socket folder, with the app's and the service's real interfaces.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QXKXpcPS.h"
#include "QXXpcP.h"
#include "TarvexP.h"
#include "foundation/KeyedArchive.h"
#include "foundation/Settings.h"
#include "xpc/Listener.h"

using namespace std::chrono_literals;
using ns::Value;

namespace {

template <class T>
T waitFor(std::future<T>& f, std::chrono::milliseconds ms = 5000ms) {
    if (f.wait_for(ms) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
}

// A bare socket connected to the test service; with `welcomed`, once the service
// has admitted it (its Welcome read), as a client of ours waits.
int rawClient(bool welcomed = true) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, xpc::Connection::socketPath("test.service").c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    if (!welcomed) return fd;
    uint8_t buf[512];
    pollfd p{fd, POLLIN, 0};
    ssize_t n = poll(&p, 1, 5000) == 1 ? recv(fd, buf, sizeof buf, 0) : -1;
    auto m = n > 1 && buf[0] == 0 ? xpc::Message::decode(buf + 1, size_t(n - 1), {}) : std::nullopt;
    if (!m || m->kind != xpc::Message::Welcome) {
        close(fd);
        return -1;
    }
    return fd;
}

// The reason of the goodbye that refused a bare socket; "?" when none came.
std::string goodbyeReason(int fd) {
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
    std::atomic<int> calls{0};
    void tryNewEsClient(std::function<void(int32_t)> cb) override { ++calls, cb(4); }
    void isFilterRuning(std::function<void(bool)> cb) override { ++calls, cb(true); }
    void getAllProcs(std::function<void(Value::Array)> cb) override {
        ++calls, cb({Value(Value::Dict{{"pid", 1}, {"path", "/sbin/init"}})});
    }
    void allPids(std::function<void(ns::Bytes)> cb) override { ++calls, cb(ns::Bytes{1, 0, 0, 0}); }
    void procInfo(int32_t pid, std::function<void(OptData)> cb) override {
        ++calls, cb(pid == 1 ? OptData(ns::Bytes(96, 7)) : std::nullopt);
    }
    void procTaskInfo(int32_t, std::function<void(ns::Bytes)> cb) override { ++calls, cb(ns::Bytes(96, 0)); }
    void threadsForPid(int32_t, std::function<void(DataList)> cb) override { ++calls, cb({ns::Bytes(80, 1)}); }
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
        ++calls, cb(address == 0xFFFFFFFFFFFF0000ull && size < 4096 ? OptData(ns::Bytes(size, 9)) : std::nullopt);
    }
    void daemons(std::string home, std::function<void(OptData, OptError)> cb) override {
        ++calls, cb(ns::Bytes{'[', ']'}, std::nullopt);
    }
    void agents(std::string home, std::function<void(OptData, OptError)> cb) override {
        ++calls, cb(std::nullopt, ns::Error{"NSCocoaErrorDomain", 257, {}});
    }
    void plist(std::string path, bool enable, std::function<void(bool)> cb) override { ++calls, cb(enable); }
    void deletePlist(std::string path, std::function<void(bool)> cb) override { ++calls, cb(path == "/x.plist"); }
    void recorder(bool on, std::function<void(bool, OptError)> cb) override {
        ++calls, cb(on, on ? OptError() : OptError(ns::Error{"uvetra", -14, {{"message", "m"}}}));
    }
};

// The app side: records the service's calls.
class FakeApp : public TarvexPExported {
public:
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    ns::Bytes lastAction;
    void note(std::string s) {
        std::lock_guard<std::mutex> lk(m);
        seen.push_back(std::move(s));
        cv.notify_all();
    }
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
            std::lock_guard<std::mutex> lk(m);
            lastAction = d;
        }
        note("monAction " + std::to_string(d.size()));
    }
    void lostActions(uint64_t total) override { note("lostActions " + std::to_string(total)); }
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
        listener->setDelegate([this](const xpc::ConnectionPtr& c) {
            c->setExportedInterface(QXKXpcPS::interface());
            c->setExportedObject(service);
            c->setRemoteObjectInterface(TarvexP::interface());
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
        rmdir((dir + "/sock").c_str());
        rmdir(dir.c_str());
    }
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
        return waitServerSide();
    }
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

} // namespace

TEST_F(Link, EveryRequestRoundTripsItsArgumentAndReplyTypes) {
    auto app = std::make_shared<FakeApp>();
    auto c = client(app);
    std::vector<std::string> errors;
    std::mutex em;
    QXKXpcPSProxy p(c->remoteObjectProxyWithErrorHandler([&](const ns::Error& e) {
        std::lock_guard<std::mutex> lk(em);
        errors.push_back(e.description());
    }));
    std::promise<std::string> done;
    std::string log;
    // Chained so that the last reply ends the test; every value checks its type.
    p.tryNewEsClient([&](int32_t v) { log += "es" + std::to_string(v) + ","; });
    p.isFilterRuning([&](bool v) { log += v ? "run," : "stop,"; });
    p.getAllProcs([&](Value::Array a) { log += "procs" + std::to_string(a.size()) + a[0]["path"].string() + ","; });
    p.allPids([&](ns::Bytes b) { log += "pids" + std::to_string(b.size()) + ","; });
    p.procInfo(1, [&](QXKXpcPS::OptData d) { log += "info" + std::to_string(d ? d->size() : 0) + ","; });
    p.procInfo(2, [&](QXKXpcPS::OptData d) { log += d ? "bad," : "nil,"; });
    p.procTaskInfo(1, [&](ns::Bytes b) { log += "task" + std::to_string(b.size()) + ","; });
    p.threadsForPid(1, [&](QXKXpcPS::DataList l) { log += "thr" + std::to_string(l.at(0).size()) + ","; });
    p.cpu_usage(21, [&](int32_t v) { log += "cpu" + std::to_string(v) + ","; });
    p.cpu_time(1, [&](double v) { log += "time" + std::to_string(int(v * 10)) + ","; });
    p.mmblkInfoForPid(1, [&](QXKXpcPS::DataList l) { log += "mm" + std::to_string(l.at(0).size()) + ","; });
    p.fdsInfo(1, [&](QXKXpcPS::DataList l) { log += "fds" + std::to_string(l.size()) + ","; });
    p.sockfdInfo(1, [&](QXKXpcPS::DataList l) { log += "sock" + std::to_string(l.at(0).size()) + ","; });
    p.netList([&](Value::Array a) { log += "net" + std::to_string(a.size()) + ","; });
    p.proc_terminate(1, [&](int32_t v) { log += "term" + std::to_string(v) + ","; });
    p.proc_kill(1, 17, [&](bool v) { log += v ? "kill," : "nokill,"; });
    p.reload(1, [&](Value v) { log += "reload" + std::to_string(v["pid"].toInt()) + ","; });
    p.reload(3, [&](Value v) { log += v.isNull() ? "reloadnil," : "bad,"; });
    p.memDataForPid(1, 0xFFFFFFFFFFFF0000ull, 4000000000u,
                    [&](QXKXpcPS::OptData d) { log += d ? "bad," : "memnil,"; });
    p.memDataForPid(1, 0xFFFFFFFFFFFF0000ull, 3, [&](QXKXpcPS::OptData d) { log += "mem" + std::to_string(d->size()) + ","; });
    p.daemons("/root", [&](QXKXpcPS::OptData d, QXKXpcPS::OptError e) {
        log += std::string("dae") + (d ? "D" : "-") + (e ? "E" : "-") + ",";
    });
    p.agents("/root", [&](QXKXpcPS::OptData d, QXKXpcPS::OptError e) {
        log += std::string("age") + (d ? "D" : "-") + (e ? std::to_string(e->code) : "-") + ",";
    });
    p.plist("/a.plist", true, [&](bool v) { log += v ? "en," : "dis,"; });
    p.deletePlist("/x.plist", [&](bool v) { log += v ? "del," : "nodel,"; });
    p.recorder(false, [&](bool v, QXKXpcPS::OptError e) {
        log += std::string(v ? "rec" : "norec") + (e ? e->domain : "") + ",";
        done.set_value(log);
    });
    auto f = done.get_future();
    // memDataForPid with a size of 4 GB - 1 is answered with nil, not with 4 GB of bytes.
    EXPECT_EQ(waitFor(f),
              "es4,run,procs1/sbin/init,pids4,info96,nil,task96,thr80,cpu42,time15,mm1048,fds0,sock68,net0,"
              "term-3,kill,reload1,reloadnil,memnil,mem3,daeD-,age-257,en,del,norecuvetra,");
    EXPECT_EQ(service->calls.load(), 25);
    EXPECT_TRUE(errors.empty());
}

TEST_F(Link, EveryCallbackOfTheAppRoundTrips) {
    auto app = std::make_shared<FakeApp>();
    auto s = serverSideOf(client(app));
    ASSERT_TRUE(s);
    auto proxy = s->remoteObjectProxy();
    ASSERT_TRUE(proxy.conformsTo(TarvexP::kName));
    TarvexPProxy tp(proxy);
    ns::Bytes record(3152);
    for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(i * 7);
    tp.sendMessage("你好");
    tp.onFilterStateChanged(QXKFilterState(2), -1);
    tp.loadFinish();
    tp.updated();
    tp.createNewProc(Value::object("QXKProcess", {{"pid", 5}}));
    tp.destroyProc(Value::object("QXKProcess", {{"pid", 6}}));
    tp.destroyPid(7);
    tp.monAction(record);
    tp.lostActions(uint64_t(1) << 40);
    ASSERT_TRUE(app->waitCount(9));
    EXPECT_EQ(app->seen, (std::vector<std::string>{"sendMessage 你好", "onFilterStateChanged 2 -1", "loadFinish",
                                                   "updated", "createNewProc 5", "destroyProc 6", "destroyPid 7",
                                                   "monAction 3152", "lostActions 1099511627776"}));
    EXPECT_EQ(app->lastAction, record);
}

// A stream of activity records crosses the link packed and is restored exactly: every record arrives
// byte for byte and in order, file records that are mostly zeros among some with no zero run at all,
// and a file record takes under a quarter of its 3152 bytes on the way.
TEST_F(Link, AStreamOfRecordsArrivesByteForByteInAQuarterOfItsSize) {
    struct Keeper : FakeApp {
        std::vector<ns::Bytes> got;
        void monAction(const ns::Bytes& d) override {
            std::lock_guard<std::mutex> lk(m);
            got.push_back(d);
            cv.notify_all();
        }
    };
    auto app = std::make_shared<Keeper>();
    auto c = client(app);
    auto s = serverSideOf(c);
    ASSERT_TRUE(s);
    TarvexPProxy tp(s->remoteObjectProxy());
    const uint64_t before = c->bytesReceived();
    constexpr int kRecords = 20000;
    std::vector<ns::Bytes> sent;
    for (int i = 0; i < kRecords; ++i) {
        // A file record: class, type, time and pid in its header, its path at 80, its program's path at 2128.
        ns::Bytes r(3152, 0);
        const uint32_t head[] = {1, 2, uint32_t(1700000000 + i), 0, uint32_t(i * 7919)};
        std::memcpy(r.data(), head, sizeof head);
        const int32_t pid = 4000 + i % 13;
        std::memcpy(r.data() + 40, &pid, sizeof pid);
        const std::string path = "/home/user/project/build/" + std::string(size_t(i % 50), 'o') + std::to_string(i);
        std::memcpy(r.data() + 80, path.data(), path.size());
        std::memcpy(r.data() + 2128, "/usr/bin/opener", 15);
        if (i % 1000 == 999)
            for (size_t k = 0; k < r.size(); ++k) r[k] = uint8_t(k * 13 + i) | 1;
        sent.push_back(std::move(r));
        tp.monAction(sent.back());
    }
    {
        std::unique_lock<std::mutex> lk(app->m);
        ASSERT_TRUE(app->cv.wait_for(lk, 60s, [&] { return app->got.size() == size_t(kRecords); }))
            << app->got.size();
        for (int i = 0; i < kRecords; ++i) ASSERT_EQ(app->got[size_t(i)], sent[size_t(i)]) << "record " << i;
    }
    const double perRecord = double(c->bytesReceived() - before) / kRecords;
    EXPECT_LT(perRecord, 3152.0 / 4);
    std::printf("%.0f bytes a record over the link\n", perRecord);
}

TEST_F(Link, InterfacesHoldExactlyTheirSelectors) {
    EXPECT_EQ(QXKXpcPS::interface()->selectorNames().size(), 22u);
    EXPECT_EQ(TarvexP::interface()->selectorNames().size(), 9u); // the 8 calls and lostActions:
    EXPECT_TRUE(QXXpcCommon::interface()->conformsTo("QXXpcP"));
    EXPECT_FALSE(QXXpcP::interface()->conformsTo("QXXpcCommon"));
    EXPECT_EQ(QXXpcCommon::interface()->selectorNames(),
              (std::vector<std::string>{"isConnected:", "registWithType:cb:"}));
}

TEST_F(Link, BadMessagesAreRefusedAndNeverReachAHandler) {
    auto app = std::make_shared<FakeApp>();
    auto c = client(app);
    // Wrong argument types and unknown selectors are stopped at the sender already...
    std::promise<ns::Error> err;
    auto proxy = c->remoteObjectProxyWithErrorHandler([&](const ns::Error& e) { err.set_value(e); });
    proxy.send("cpu_usage:cb:", {Value("not a pid")}, [](const xpc::Arguments&) {});
    auto ef = err.get_future();
    EXPECT_EQ(waitFor(ef).code, ns::kXPCConnectionInvalid);

    // ...and at the receiver, for a peer that sends them anyway.
    int fd = rawClient();
    ASSERT_GE(fd, 0);
    auto sendRaw = [&](const ns::Bytes& b) {
        for (auto& p : xpc::packetize(b)) ASSERT_EQ(send(fd, p.data(), p.size(), 0), ssize_t(p.size()));
    };
    auto call = [&](std::string sel, xpc::Arguments args, uint64_t id) {
        sendRaw(xpc::Message{xpc::Message::Call, std::move(sel), id, std::move(args)}.encode());
    };
    call("cpu_usage:cb:", {Value("x")}, 1);                            // wrong type
    call("cpu_usage:cb:", {Value(int64_t(1) << 40)}, 2);               // out of range for a pid
    call("cpu_usage:cb:", {}, 3);                                       // missing argument
    call("noSuchSelector:", {}, 4);                                     // unknown selector
    call("cpu_usage:cb:", {Value(1)}, 0);                              // reply block missing
    call("cpu_usage:cb:", {Value::object("Evil", {})}, 5);             // class not allowed
    sendRaw(ns::Bytes{0, 'g', 'a', 'r', 'b', 'a', 'g', 'e'});           // not an archive
    uint8_t badFlags[] = {0x80, 1, 2, 3};
    send(fd, badFlags, sizeof badFlags, 0);                              // bad framing
    uint8_t shortBatch[] = {xpc::kPacketBatch, 9, 0, 0, 0, 1, 2};
    send(fd, shortBatch, sizeof shortBatch, 0);                          // a batch entry past its end
    // A batch: its bad message is refused, the good ones around it are answered in order.
    auto good = [](uint64_t id) {
        return xpc::Message{xpc::Message::Call, "cpu_usage:cb:", id, {Value(21)}}.encode();
    };
    auto batch = xpc::batchPacket({good(97), ns::Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e'}, good(98)});
    ASSERT_EQ(send(fd, batch.data(), batch.size(), 0), ssize_t(batch.size()));
    call("cpu_usage:cb:", {Value(21)}, 99);                             // a good one last
    // The replies may come one to a packet or several together.
    std::vector<uint64_t> ids;
    uint8_t buf[70000];
    std::vector<uint8_t> unpacked;
    while (ids.size() < 3) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 1);
        std::vector<xpc::Span> parts{{buf + 1, size_t(n - 1)}};
        if (xpc::isBatch(buf[0])) {
            auto split = xpc::splitBatchPacket(buf, size_t(n), unpacked);
            ASSERT_TRUE(split);
            parts = *split;
        }
        for (auto& part : parts) {
            auto reply = xpc::Message::decode(part.data, part.size, {});
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->kind, xpc::Message::Reply);
            EXPECT_EQ(reply->arguments.at(0).toInt(), 42);
            ids.push_back(reply->id);
        }
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{97, 98, 99}));
    EXPECT_EQ(service->calls.load(), 3);
    close(fd);
}

TEST_F(Link, AReplyBlockAnswersOnce) {
    struct Twice : QXXpcCommonExported {
        void isConnected(std::function<void(bool)> cb) override {
            cb(true);
            cb(false);
        }
        void registWithType(int64_t, std::function<void(bool)>) override {} // never answers
    };
    listener->setDelegate([this](const xpc::ConnectionPtr& c) {
        c->setExportedInterface(QXXpcCommon::interface());
        c->setExportedObject(std::make_shared<Twice>());
        std::lock_guard<std::mutex> lk(m);
        serverSide.push_back(c);
        c->resume();
        return true;
    });
    auto c = xpc::Connection::machService("test.service");
    c->setRemoteObjectInterface(QXXpcCommon::interface());
    c->resume();
    clients.push_back(c);
    std::atomic<int> replies{0};
    std::promise<void> first;
    QXXpcCommonProxy(c->remoteObjectProxy()).isConnected([&](bool v) {
        EXPECT_TRUE(v);
        if (++replies == 1) first.set_value();
    });
    auto ff = first.get_future();
    ASSERT_EQ(ff.wait_for(5s), std::future_status::ready);
    // A second, later round trip proves no stray reply arrived in between.
    std::promise<void> second;
    QXXpcCommonProxy(c->remoteObjectProxy()).isConnected([&](bool) { second.set_value(); });
    auto sf = second.get_future();
    ASSERT_EQ(sf.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(replies.load(), 1);
}

TEST_F(Link, ARefusedPeerSeesAnInvalidationAndItsCallsFail) {
    listener->setDelegate([](const xpc::ConnectionPtr&) { return false; });
    auto c = xpc::Connection::machService("test.service");
    c->setRemoteObjectInterface(QXKXpcPS::interface());
    std::promise<void> invalid;
    c->setInvalidationHandler([&] { invalid.set_value(); });
    c->setInterruptionHandler([] { ADD_FAILURE() << "a refusal is no interruption"; });
    c->resume();
    clients.push_back(c);
    std::promise<int64_t> error;
    QXKXpcPSProxy(c->remoteObjectProxyWithErrorHandler([&](const ns::Error& e) { error.set_value(e.code); }))
        .isFilterRuning([](bool) { ADD_FAILURE() << "refused peer got a reply"; });
    auto ef = error.get_future();
    EXPECT_EQ(waitFor(ef), ns::kXPCConnectionInvalid);
    auto inf = invalid.get_future();
    EXPECT_EQ(inf.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(c->isInvalidated());
    EXPECT_EQ(service->calls.load(), 0);
}

TEST_F(Link, NoServiceMeansInvalidation) {
    auto c = xpc::Connection::machService("absent.service");
    std::promise<void> invalid;
    c->setInvalidationHandler([&] { invalid.set_value(); });
    c->resume();
    auto inf = invalid.get_future();
    EXPECT_EQ(inf.wait_for(5s), std::future_status::ready);
}

TEST(BatchFraming, SplitsWhatItJoinedAndRefusesBadFraming) {
    std::vector<ns::Bytes> messages{{1}, ns::Bytes(300, 2), {3, 4, 5}};
    auto packet = xpc::batchPacket(messages);
    ASSERT_EQ(packet.at(0), xpc::kPacketBatch);
    auto parts = xpc::splitBatch(packet.data() + 1, packet.size() - 1);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(ns::Bytes(parts->at(i).data, parts->at(i).data + parts->at(i).size), messages[i]);

    const std::vector<ns::Bytes> bad{
        {},                          // nothing in it
        {1, 0, 0},                   // a length cut short
        {0, 0, 0, 0},                // an empty message
        {5, 0, 0, 0, 1, 2},          // a message past the end
        {1, 0, 0, 0, 7, 0xff},       // a good one, then a cut length
        {0xff, 0xff, 0xff, 0xff, 1}, // a length far past the end
    };
    for (const auto& b : bad) EXPECT_FALSE(xpc::splitBatch(b.data(), b.size())) << b.size() << " bytes";
}

namespace {
std::optional<ns::Bytes> unpack(const ns::Bytes& coded, size_t capacity = xpc::kMaxUnpackedPayload) {
    ns::Bytes out(capacity);
    auto n = xpc::unpackZeroRuns(coded.data(), coded.size(), out.data(), out.size());
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}
} // namespace

// Zero-run coding restores exactly what it packed: runs shorter than, at and past the shortest
// coded run, at either end, between single bytes, longer than one coded token, and at random.
TEST(ZeroRuns, RestoreExactlyWhatTheyPacked) {
    std::vector<ns::Bytes> samples{{}, {0}, {1}, ns::Bytes(7, 0), ns::Bytes(8, 0), ns::Bytes(300, 0),
                                   ns::Bytes(70000, 0), ns::Bytes(129, 5), ns::Bytes(257, 0xff)};
    for (size_t run : {7u, 8u, 9u, 15u, 16u, 17u, 134u, 135u, 136u, 263u, 16500u}) {
        for (size_t at : {0u, 1u, 3u, 8u}) {
            ns::Bytes b(at, 0x41);
            b.insert(b.end(), run, 0);
            b.push_back(0x42);
            samples.push_back(b);
            b.pop_back(); // the run at the end
            samples.push_back(b);
        }
    }
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245 + 12345, seed >> 16; };
    for (int i = 0; i < 300; ++i) {
        ns::Bytes b;
        while (b.size() < 4000) {
            const size_t n = next() % 300;
            if (next() % 2)
                b.insert(b.end(), n, 0);
            else
                for (size_t k = 0; k < n; ++k) b.push_back(uint8_t(next() % 3)); // zeros among the rest
        }
        samples.push_back(b);
    }
    for (const auto& b : samples) {
        ns::Bytes coded{0xAA}; // appended after what is there
        xpc::packZeroRuns(b.data(), b.size(), coded);
        ASSERT_EQ(coded.at(0), 0xAA);
        coded.erase(coded.begin());
        EXPECT_LE(coded.size(), b.size() + b.size() / 128 + 2);
        auto back = unpack(coded);
        ASSERT_TRUE(back) << b.size() << " bytes";
        EXPECT_EQ(*back, b) << b.size() << " bytes";
    }
    // A long run costs a few bytes.
    ns::Bytes coded;
    xpc::packZeroRuns(samples[6].data(), samples[6].size(), coded);
    EXPECT_LE(coded.size(), 4u);
}

// Coded input that is cut short, malformed, or restores to more than the room given is refused,
// whatever it claims: a small packet never makes its reader hold more than one payload.
TEST(ZeroRuns, RefuseWhatIsCutMalformedOrTooLong) {
    const std::vector<ns::Bytes> bad{
        {0x05, 1, 2},                         // fewer bytes than the token says
        {0xFF},                               // a long run without its number
        {0xFF, 0x80, 0x80},                   // its number cut short
        {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, // a number longer than any payload
        {0xFF, 0xFF, 0xFF, 0x7F},             // a run past the room (some 2 MB)
    };
    for (const auto& b : bad) EXPECT_FALSE(unpack(b)) << b.size() << " bytes";
    // Exactly the room restores; one byte past it does not.
    ns::Bytes full(1000, 0), coded;
    xpc::packZeroRuns(full.data(), full.size(), coded);
    EXPECT_TRUE(unpack(coded, 1000));
    EXPECT_FALSE(unpack(coded, 999));
    // A packed batch restores as its messages, and one that restores past a payload is no batch.
    std::vector<ns::Bytes> messages{ns::Bytes(3152, 0), {1, 2, 3}, ns::Bytes(100000, 0)};
    messages[0][40] = 9;
    auto packet = xpc::batchPacket(messages, true);
    EXPECT_EQ(packet.at(0), xpc::kPacketBatch | xpc::kPacketPacked);
    EXPECT_LT(packet.size(), 100u);
    std::vector<uint8_t> unpacked;
    auto parts = xpc::splitBatchPacket(packet.data(), packet.size(), unpacked);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(ns::Bytes(parts->at(i).data, parts->at(i).data + parts->at(i).size), messages[i]);
    auto tooLong = xpc::batchPacket({ns::Bytes(xpc::kMaxUnpackedPayload, 0)}, true);
    EXPECT_LT(tooLong.size(), 16u);
    EXPECT_FALSE(xpc::splitBatchPacket(tooLong.data(), tooLong.size(), unpacked));
    EXPECT_LE(unpacked.size(), xpc::kMaxUnpackedPayload);
}

// A burst from the service to a peer that is not reading yet: the first message,
// too long for the socket to take at once, is finished before anything else
// goes, and the short ones after it travel several to a packet; every message
// whole and in order. After a pause, a long message alone still goes out whole.
TEST_F(Link, ABurstToABusyPeerIsBatchedInOrder) {
    int fd = rawClient();
    ASSERT_GE(fd, 0);
    auto server = waitServerSide();
    ASSERT_TRUE(server);
    TarvexPProxy toApp(server->remoteObjectProxy());
    auto sizeOf = [](uint32_t i) -> size_t { return i == 0 || i == 200 ? 2000000 : 1000; };
    auto send = [&](uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) {
            ns::Bytes d(sizeOf(i), uint8_t(i));
            std::memcpy(d.data(), &i, sizeof i);
            toApp.monAction(d);
        }
    };
    uint32_t next = 0, batches = 0;
    xpc::Reassembler ras;
    std::vector<uint8_t> buf(xpc::kMaxPacketPayload + 1), unpacked;
    auto readUpTo = [&](uint32_t n) {
        while (next < n) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1) << "stalled after " << next << " messages";
            ssize_t got = recv(fd, buf.data(), buf.size(), 0);
            ASSERT_GT(got, 1);
            std::vector<xpc::Span> parts;
            ns::Bytes whole;
            if (xpc::isBatch(buf[0])) {
                ASSERT_TRUE(ras.empty());
                auto split = xpc::splitBatchPacket(buf.data(), size_t(got), unpacked);
                ASSERT_TRUE(split);
                parts = *split;
                ++batches;
            } else {
                auto r = ras.add(buf.data(), size_t(got));
                ASSERT_NE(r, xpc::Reassembler::Result::Error);
                if (r == xpc::Reassembler::Result::NeedMore) continue;
                whole = ras.take();
                parts.push_back({whole.data(), whole.size()});
            }
            for (auto& part : parts) {
                auto m = xpc::Message::decode(part.data, part.size, {});
                ASSERT_TRUE(m);
                ASSERT_EQ(m->selector, "monAction:");
                const ns::Bytes& d = m->arguments.at(0).bytes();
                ASSERT_EQ(d.size(), sizeOf(next));
                uint32_t i = 0;
                std::memcpy(&i, d.data(), sizeof i);
                ASSERT_EQ(i, next);
                ASSERT_EQ(d.back(), uint8_t(i));
                ++next;
            }
        }
    };
    send(0, 200);
    readUpTo(200);
    EXPECT_GT(batches, 0u);
    std::this_thread::sleep_for(50ms); // the stream is over
    send(200, 201);
    readUpTo(201);
    close(fd);
}

// Everything the service sent before it invalidated reaches the app, in order,
// the long messages (several packets each) among the short ones; then the app's
// connection is invalidated.
TEST_F(Link, WhatWasSentBeforeAnInvalidationArrivesInOrder) {
    struct Ordered : TarvexPExported {
        std::mutex m;
        std::condition_variable cv;
        std::vector<uint32_t> seen;
        bool slow = true;
        void monAction(const ns::Bytes& d) override {
            bool wait;
            {
                std::lock_guard<std::mutex> lk(m);
                wait = std::exchange(slow, false);
            }
            if (wait) std::this_thread::sleep_for(100ms); // the socket fills meanwhile
            uint32_t i = UINT32_MAX;
            if (d.size() >= 8 && d.back() == uint8_t(d.size())) std::memcpy(&i, d.data(), sizeof i);
            std::lock_guard<std::mutex> lk(m);
            seen.push_back(i);
            cv.notify_all();
        }
        void sendMessage(const std::string&) override {}
        void onFilterStateChanged(QXKFilterState, int64_t) override {}
        void loadFinish() override {}
        void updated() override {}
        void createNewProc(const Value&) override {}
        void destroyProc(const Value&) override {}
        void destroyPid(int32_t) override {}
    };
    auto app = std::make_shared<Ordered>();
    auto c = xpc::Connection::machService("test.service");
    c->setRemoteObjectInterface(QXKXpcPS::interface());
    c->setExportedInterface(TarvexP::interface());
    c->setExportedObject(app);
    std::promise<void> invalid;
    c->setInvalidationHandler([&] { invalid.set_value(); });
    c->resume();
    clients.push_back(c);
    std::promise<void> up;
    QXKXpcPSProxy(c->remoteObjectProxy()).isFilterRuning([&](bool) { up.set_value(); });
    auto uf = up.get_future();
    waitFor(uf);
    auto server = waitServerSide();
    ASSERT_TRUE(server);
    TarvexPProxy toApp(server->remoteObjectProxy());
    const uint32_t n = 3000;
    for (uint32_t i = 0; i < n; ++i) {
        const size_t size = i % 500 == 7 ? 200001 : 3152 + i % 3; // some span several packets
        ns::Bytes d(size, 0);
        std::memcpy(d.data(), &i, sizeof i);
        d.back() = uint8_t(size);
        toApp.monAction(d);
    }
    server->invalidate();
    auto inf = invalid.get_future();
    // Generous: under the thread sanitizer on a loaded machine the app takes a few hundred messages a second.
    EXPECT_EQ(inf.wait_for(60s), std::future_status::ready);
    std::unique_lock<std::mutex> lk(app->m);
    ASSERT_EQ(app->seen.size(), n);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(app->seen[i], i);
}


// One-way calls to a peer that reads nothing: a sender that must not wait drops them when the
// outbox is full, counts them and goes on at once; after kStallLimit of nothing read the
// connection goes.
TEST_F(Link, APeerThatReadsNothingLosesCallsAndThenItsConnection) {
    int fd = rawClient();
    ASSERT_GE(fd, 0);
    auto server = waitServerSide();
    ASSERT_TRUE(server);
    std::promise<void> gone;
    server->setInvalidationHandler([&] { gone.set_value(); });
    TarvexPProxy toApp(server->remoteObjectProxy().withoutWaiting());
    const ns::Bytes record(3152, 7);
    // Twice what the outbox and the socket hold together (the kernel counts twice what it was asked).
    const int n = 2 * int((xpc::Connection::kMaxQueuedBytes + 2 * size_t(xpc::Connection::kSendBuffer)) / record.size());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) toApp.monAction(record);
    EXPECT_LT(std::chrono::steady_clock::now() - start, xpc::Connection::kStallLimit) << "the sender waited";
    EXPECT_GT(server->droppedMessages(), uint64_t(n / 3));
    EXPECT_LT(server->droppedMessages(), uint64_t(n));
    auto gf = gone.get_future();
    EXPECT_EQ(gf.wait_for(xpc::Connection::kStallLimit + 3s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, xpc::Connection::kStallLimit);
    close(fd);
}

// What a client sends before the service has admitted it is not taken: the connection is refused
// with its reason. An empty packet is no end of the connection, and a packet sent by another
// process (one that was handed the socket) ends it.
TEST_F(Link, OnlyTheAdmittedPeerSpeaksAndOnlyAfterItsWelcome) {
    listener->setDelegate([this](const xpc::ConnectionPtr& c) {
        std::this_thread::sleep_for(100ms); // the early packet is there by now
        c->setExportedInterface(QXKXpcPS::interface());
        c->setExportedObject(service);
        std::lock_guard<std::mutex> lk(m);
        serverSide.push_back(c);
        c->resume();
        return true;
    });
    auto call = [](uint64_t id) { return xpc::Message{xpc::Message::Call, "cpu_usage:cb:", id, {Value(21)}}; };
    auto sendCall = [&](int fd, uint64_t id) {
        for (auto& p : xpc::packetize(call(id).encode())) ASSERT_EQ(send(fd, p.data(), p.size(), 0), ssize_t(p.size()));
    };
    auto next = [](int fd) -> std::optional<xpc::Message> {
        uint8_t buf[4096];
        pollfd p{fd, POLLIN, 0};
        ssize_t n = poll(&p, 1, 5000) == 1 ? recv(fd, buf, sizeof buf, 0) : -1;
        if (n < 2 || buf[0] != 0) return std::nullopt;
        return xpc::Message::decode(buf + 1, size_t(n - 1), {});
    };

    int early = rawClient(false);
    ASSERT_GE(early, 0);
    sendCall(early, 1);
    auto bye = next(early);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->kind, xpc::Message::Goodbye);
    ASSERT_EQ(bye->arguments.size(), 1u);
    EXPECT_EQ(bye->arguments[0].string(), "it spoke before it was admitted");
    close(early);

    int fd = rawClient();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "", 0, 0), 0);
    sendCall(fd, 2);
    auto reply = next(fd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, xpc::Message::Reply);
    EXPECT_EQ(reply->id, 2u);

    pid_t child = fork();
    if (child == 0) {
        auto m = call(3).encode();
        m.insert(m.begin(), uint8_t(0));
        _exit(send(fd, m.data(), m.size(), 0) == ssize_t(m.size()) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto after = next(fd);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->kind, xpc::Message::Goodbye);
    EXPECT_EQ(service->calls.load(), 1);
    close(fd);
}

// The listener refuses by credentials at once, caps the connections waiting for admission, and
// lets its folder be reached by its group only.
TEST_F(Link, TheListenerRefusesEarlyAndCapsWhatWaits) {
    struct stat st {};
    ASSERT_EQ(stat((dir + "/sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    listener->setUserFilter([](uid_t uid, std::string* why) {
        *why = "user " + std::to_string(uid) + " may not";
        return false;
    });
    int refused = rawClient(false);
    EXPECT_EQ(goodbyeReason(refused), "user " + std::to_string(geteuid()) + " may not");
    close(refused);

    listener->setUserFilter(nullptr);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    listener->setDelegate([released](const xpc::ConnectionPtr& c) {
        released.wait();
        c->resume();
        return true;
    });
    std::vector<int> waiting;
    for (int i = 0; i < xpc::Listener::kMaxPendingPerUser + 1; ++i) waiting.push_back(rawClient(false));
    EXPECT_EQ(goodbyeReason(waiting.back()), "too many connections wait for admission");
    release.set_value();
    for (int fd : waiting) close(fd);
}

// The program filter refuses as the connection is accepted, with its reason: however many come, none of
// them waits for the delegate or takes the place of one that may.
TEST_F(Link, TheProgramFilterRefusesBeforeAnythingWaits) {
    std::atomic<int> delegated{0};
    listener->setDelegate([&](const xpc::ConnectionPtr& c) {
        ++delegated;
        c->resume();
        return true;
    });
    std::atomic<bool> ours{false};
    listener->setProgramFilter([&](pid_t pid, std::string* why) {
        if (ours) return true;
        *why = "pid " + std::to_string(pid) + " runs another program";
        return false;
    });
    std::vector<int> refused;
    for (int i = 0; i < xpc::Listener::kMaxPending + 8; ++i) refused.push_back(rawClient(false));
    for (int fd : refused) {
        EXPECT_EQ(goodbyeReason(fd), "pid " + std::to_string(getpid()) + " runs another program");
        close(fd);
    }
    EXPECT_EQ(delegated.load(), 0);
    ours = true;
    int admitted = rawClient();
    EXPECT_GE(admitted, 0);
    EXPECT_EQ(delegated.load(), 1);
    close(admitted);
}

// A call that the connection's call check refuses is not run, and the connection ends; the calls before
// it were answered.
TEST_F(Link, ACallTheCheckRefusesEndsTheConnection) {
    std::atomic<int> checked{0};
    listener->setDelegate([&](const xpc::ConnectionPtr& c) {
        c->setExportedInterface(QXKXpcPS::interface());
        c->setExportedObject(service);
        c->setCallCheck([&](std::string* why) {
            if (++checked <= 2) return true;
            *why = "it runs another program";
            return false;
        });
        c->resume();
        return true;
    });
    auto app = std::make_shared<FakeApp>();
    auto c = client(app);
    auto ended = std::make_shared<std::promise<void>>();
    c->setInvalidationHandler([ended] { ended->set_value(); });
    QXKXpcPSProxy p(c->synchronousRemoteObjectProxyWithErrorHandler(nullptr));
    int answered = 0;
    for (int i = 0; i < 2; ++i) p.cpu_usage(21, [&](int32_t v) { answered += v == 42; });
    EXPECT_EQ(answered, 2);
    std::atomic<int> errors{0};
    QXKXpcPSProxy(c->synchronousRemoteObjectProxyWithErrorHandler([&](const ns::Error&) { ++errors; }))
        .cpu_usage(21, [&](int32_t) { ++answered; });
    EXPECT_EQ(errors.load(), 1);
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(service->calls.load(), 2);
    auto f = ended->get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
}

// Out of descriptors, the listener waits rather than spins, and accepts again once there are some.
TEST_F(Link, TheListenerBacksOffWhenOutOfDescriptors) {
    std::promise<void> admitted;
    std::atomic<bool> once{false};
    listener->setDelegate([&](const xpc::ConnectionPtr& c) {
        c->resume();
        if (!once.exchange(true)) admitted.set_value();
        return true;
    });
    int client = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // The listener's own processor time: other threads of this program (a sanitizer recycling what
    // earlier tests freed) may run meanwhile. Its stat file is opened before the descriptors run out.
    // The listener of an earlier test may still be ending: its thread goes a moment after its join.
    std::vector<std::filesystem::path> listeners;
    for (int tries = 0; tries < 100; ++tries) {
        listeners.clear();
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == "xpc-listener") listeners.push_back(task.path());
        }
        if (listeners.size() == 1) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(listeners.size(), 1u) << "listener threads";
    const int listenerStat = open((listeners[0] / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(listenerStat, 0);
    auto cpu = [listenerStat] {
        char buf[1024] = {};
        const ssize_t n = pread(listenerStat, buf, sizeof buf - 1, 0);
        const char* rest = n > 0 ? std::strrchr(buf, ')') : nullptr;
        unsigned long utime = 0, stime = 0;
        // After the name: state and eleven more fields, then utime and stime in clock ticks.
        if (!rest || std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
            return -1.0;
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    };
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int d; (d = dup(0)) >= 0;) filler.push_back(d);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, xpc::Connection::socketPath("test.service").c_str());
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const double before = cpu();
    std::this_thread::sleep_for(500ms);
    const double after = cpu();
    for (int d : filler) close(d);
    setrlimit(RLIMIT_NOFILE, &old);
    close(listenerStat);
    ASSERT_GE(before, 0.0);
    EXPECT_LT(after - before, 0.2) << "s of the listener's processor time while the accept failed";
    auto af = admitted.get_future();
    EXPECT_EQ(af.wait_for(5s), std::future_status::ready);
    close(client);
}

namespace {
// A service whose cpu_usage: first sends the app what the test asks for (numbered destroyPid
// calls, and for some requests a record long enough to span several packets), then answers
// twice the pid. proc_terminate: never answers, and ends the connection when asked to.
class TalkingService : public FakeService {
public:
    std::mutex m;
    xpc::ConnectionPtr server;
    int perRequest = 0;
    int next = 0;
    bool dropOnTerminate = false;
    void cpu_usage(int32_t pid, std::function<void(int32_t)> cb) override {
        std::unique_lock<std::mutex> lk(m);
        if (server) {
            TarvexPProxy toApp(server->remoteObjectProxy());
            for (int i = 0; i < perRequest; ++i) toApp.destroyPid(next++);
            if (pid % 7 == 3) toApp.monAction(ns::Bytes(150000, uint8_t(pid)));
        }
        lk.unlock();
        cb(pid * 2);
    }
    void proc_terminate(int32_t, std::function<void(int32_t)>) override {
        std::lock_guard<std::mutex> lk(m);
        if (dropOnTerminate && server) server->invalidate();
    }
};

// An app that takes its time with some calls, so that the service's sends back up.
class SlowApp : public FakeApp {
public:
    bool slow = false;
    void destroyPid(int32_t pid) override {
        if (slow && pid % 16 == 0) std::this_thread::sleep_for(1ms);
        FakeApp::destroyPid(pid);
    }
};
} // namespace

// What the service sends the app while it handles a request reaches the app before the reply,
// in order and whole: with replies handed over on the connection's queue and with a caller that
// waits (and reads its reply itself, or is handed it by the reader thread), with an app that
// keeps up and one that falls behind so that the service's sends queue up while it still hears
// requests (a reply must not then overtake what waits in the outbox).
TEST_F(Link, RepliesKeepTheirPlaceBehindWhatWasSentBeforeThem) {
    struct Case {
        bool waiting, slowApp;
    };
    for (const Case& k : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::string(k.waiting ? "waiting caller" : "reply on the queue") +
                     (k.slowApp ? ", slow app" : ""));
        auto talking = std::make_shared<TalkingService>();
        service = talking;
        auto app = std::make_shared<SlowApp>();
        app->slow = k.slowApp;
        auto c = client(app);
        std::promise<void> up;
        QXKXpcPSProxy(c->remoteObjectProxy()).isFilterRuning([&](bool) { up.set_value(); });
        auto uf = up.get_future();
        waitFor(uf);
        {
            std::lock_guard<std::mutex> lk(talking->m);
            talking->server = waitServerSide(clients.size());
            talking->perRequest = 40;
            ASSERT_TRUE(talking->server);
        }
        auto record = [&](std::string s) { app->note(std::move(s)); };
        const int calls = 30;
        std::atomic<int> errors{0};
        auto onError = [&](const ns::Error&) { ++errors; };
        if (k.waiting) {
            QXKXpcPSProxy p(c->synchronousRemoteObjectProxyWithErrorHandler(onError));
            for (int i = 0; i < calls; ++i) {
                bool answered = false;
                p.cpu_usage(i, [&](int32_t v) {
                    record("reply " + std::to_string(v / 2));
                    answered = true;
                });
                ASSERT_TRUE(answered) << "call " << i << " returned before its reply";
                std::lock_guard<std::mutex> lk(app->m);
                ASSERT_EQ(app->seen.back(), "reply " + std::to_string(i)) << "something came after the reply";
            }
        } else {
            QXKXpcPSProxy p(c->remoteObjectProxyWithErrorHandler(onError));
            for (int i = 0; i < calls; ++i) p.cpu_usage(i, [&](int32_t v) { record("reply " + std::to_string(v / 2)); });
        }
        // The service's own pid numbers, the long records and the replies, in the order sent.
        std::vector<std::string> expected;
        int pid = 0;
        for (int i = 0; i < calls; ++i) {
            for (int j = 0; j < 40; ++j) expected.push_back("destroyPid " + std::to_string(pid++));
            if (i % 7 == 3) expected.push_back("monAction 150000");
            expected.push_back("reply " + std::to_string(i));
        }
        ASSERT_TRUE(app->waitCount(expected.size()));
        EXPECT_EQ(errors.load(), 0);
        std::lock_guard<std::mutex> lk(app->m);
        ASSERT_EQ(app->seen.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(app->seen[i], expected[i]) << "at " << i;
    }
}

// Several threads wait for replies on one connection at once, beside calls answered on the
// queue and what the service sends between: every caller gets its own reply, none waits for
// ever, and the app's calls keep their order.
TEST_F(Link, WaitingCallersOnOneConnectionEachGetTheirOwnReply) {
    auto talking = std::make_shared<TalkingService>();
    service = talking;
    auto app = std::make_shared<FakeApp>();
    auto c = client(app);
    QXKXpcPSProxy(c->synchronousRemoteObjectProxyWithErrorHandler(nullptr)).isFilterRuning([](bool) {});
    {
        std::lock_guard<std::mutex> lk(talking->m);
        talking->server = waitServerSide();
        talking->perRequest = 2;
        ASSERT_TRUE(talking->server);
    }
    const int threads = 3, calls = 150;
    std::atomic<int> wrong{0}, queued{0};
    std::vector<std::future<void>> callers;
    for (int t = 0; t < threads; ++t)
        callers.push_back(std::async(std::launch::async, [&, t] {
            QXKXpcPSProxy p(c->synchronousRemoteObjectProxyWithErrorHandler([&](const ns::Error&) { ++wrong; }));
            for (int i = 0; i < calls; ++i) {
                const int pid = 1000 * (t + 1) + i * 7; // never 3 mod 7: no long records here
                int32_t got = -1;
                p.cpu_usage(pid, [&](int32_t v) { got = v; });
                if (got != 2 * pid) ++wrong;
            }
        }));
    callers.push_back(std::async(std::launch::async, [&] {
        QXKXpcPSProxy p(c->remoteObjectProxy());
        for (int i = 0; i < calls; ++i) p.cpu_usage(7 * i, [&](int32_t) { ++queued; });
    }));
    for (auto& f : callers) ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "a caller waits for ever";
    const size_t sent = size_t(2 * (threads + 1) * calls);
    ASSERT_TRUE(app->waitCount(sent));
    EXPECT_EQ(wrong.load(), 0);
    for (int i = 0; i < 500 && queued.load() < calls; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(queued.load(), calls);
    std::lock_guard<std::mutex> lk(app->m);
    for (size_t i = 0; i < sent; ++i) ASSERT_EQ(app->seen[i], "destroyPid " + std::to_string(i)) << "at " << i;
}

// A waiting call that can get no reply returns once its error handler ran: on a connection not
// yet resumed, on the connection's own queue (where it would wait for itself), and when the
// service drops the connection instead of answering.
TEST_F(Link, AWaitingCallWithoutAReplyReturnsWithItsError) {
    auto talking = std::make_shared<TalkingService>();
    talking->dropOnTerminate = true;
    service = talking;
    auto call = [](const xpc::ConnectionPtr& c) {
        std::vector<int64_t> codes;
        bool replied = false;
        QXKXpcPSProxy(c->synchronousRemoteObjectProxyWithErrorHandler([&](const ns::Error& e) {
            codes.push_back(e.code);
        })).proc_terminate(1, [&](int32_t) { replied = true; });
        EXPECT_FALSE(replied);
        return codes;
    };
    auto suspended = xpc::Connection::machService("test.service");
    suspended->setRemoteObjectInterface(QXKXpcPS::interface());
    EXPECT_EQ(call(suspended), std::vector<int64_t>{ns::kXPCConnectionInvalid});

    auto app = std::make_shared<FakeApp>();
    auto c = client(app);
    QXKXpcPSProxy(c->synchronousRemoteObjectProxyWithErrorHandler(nullptr)).isFilterRuning([](bool) {});
    std::promise<std::vector<int64_t>> onQueue;
    c->queue()->async([&] { onQueue.set_value(call(c)); });
    auto qf = onQueue.get_future();
    EXPECT_EQ(waitFor(qf), std::vector<int64_t>{ns::kXPCConnectionInvalid});

    {
        std::lock_guard<std::mutex> lk(talking->m);
        talking->server = waitServerSide();
        ASSERT_TRUE(talking->server);
    }
    auto dropped = std::async(std::launch::async, [&] { return call(c); });
    ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(dropped.get(), std::vector<int64_t>{ns::kXPCConnectionInvalid});
}

// A message is written straight from its fields: byte for byte the archive of the dictionary it
// stands for (so that the object count, and with it the reference size, is right, also past 255
// objects), and read back to the same fields.
TEST(MessageCoding, WritesTheArchiveOfItsDictionaryAndReadsItBack) {
    Value::Array many;
    for (int i = 0; i < 300; ++i) many.push_back(Value(i % 2 ? Value(uint64_t(i) << 40) : Value("s" + std::to_string(i))));
    const Value object = Value::object("QXKProcess", {{"pid", 7}, {"$odd", Value()}, {"path", "/bin/sh"}});
    const std::vector<xpc::Message> table = {
        {xpc::Message::Call, "isFilterRuning:", 3, {}},
        {xpc::Message::Call, "procInfo:cb:", 0, {Value(int64_t(-5)), Value(ns::Bytes(70000, 1)), object}},
        {xpc::Message::Call, "a:", 1ull << 63, {Value(Value::Dict{{"$k", Value()}, {"x", Value::date(2.5)}}), Value(1.25)}},
        {xpc::Message::Reply, {}, 9, many},
        {xpc::Message::Reply, {}, 0, {Value(), Value(true), Value(std::numeric_limits<uint64_t>::max())}},
        {xpc::Message::Goodbye, {}, 0, {Value("就这样")}},
        {xpc::Message::Welcome, {}, 0, {}},
    };
    for (const auto& m : table) {
        SCOPED_TRACE(m.selector + " kind " + std::to_string(int(m.kind)) + " args " + std::to_string(m.arguments.size()));
        Value::Dict d{{"t", int64_t(m.kind)}, {"i", m.id}, {"a", Value::Array(m.arguments)}};
        if (m.kind == xpc::Message::Call) d["s"] = m.selector;
        const ns::Bytes bytes = m.encode();
        EXPECT_EQ(bytes, ns::KeyedArchive::archive(Value(d)));
        ns::Bytes behind{1, 2, 3};
        m.encode(behind);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), behind.begin() + 3));
        auto back = xpc::Message::decode(bytes.data(), bytes.size(), {"QXKProcess"});
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind, m.kind);
        EXPECT_EQ(back->selector, m.selector);
        EXPECT_EQ(back->id, m.id);
        EXPECT_EQ(Value(back->arguments), Value(m.arguments));
    }
    // A dictionary that is no message, and one whose keys are escaped, are refused.
    std::string why;
    const ns::Bytes notMessage = ns::KeyedArchive::archive(Value(Value::Dict{{"$t", 1}, {"a", Value::Array{}}}));
    EXPECT_FALSE(xpc::Message::decode(notMessage.data(), notMessage.size(), {}, &why));
    const ns::Bytes list = ns::KeyedArchive::archive(Value(Value::Array{Value(1)}));
    EXPECT_FALSE(xpc::Message::decode(list.data(), list.size(), {}, &why));
    EXPECT_EQ(why, "message is not a dictionary");
}
