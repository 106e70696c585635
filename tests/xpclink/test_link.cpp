// The connection layer in one process: calls and replies of the app's and the service's real interfaces,
// what a receiver refuses, and replies in their place among the other messages, for callers that wait for them
// and callers that do not.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "LinkFixture.h"
#include "QXXpcP.h"

using namespace linktest;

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
    p.plist("/a.plist", true, [&](bool v, QXKXpcPS::OptError) { log += v ? "en," : "dis,"; });
    p.deletePlist("/x.plist", [&](bool v, QXKXpcPS::OptError) { log += v ? "del," : "nodel,"; });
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
    tp.droppedActions(12345);
    ASSERT_TRUE(app->waitCount(10));
    EXPECT_EQ(app->seen, (std::vector<std::string>{"sendMessage 你好", "onFilterStateChanged 2 -1", "loadFinish",
                                                   "updated", "createNewProc 5", "destroyProc 6", "destroyPid 7",
                                                   "monAction 3152", "lostActions 1099511627776",
                                                   "droppedActions 12345"}));
    EXPECT_EQ(app->lastAction, record);
}

TEST_F(Link, InterfacesHoldExactlyTheirSelectors) {
    EXPECT_EQ(QXKXpcPS::interface()->selectorNames().size(), 22u);
    // The 8 calls, lostActions: and droppedActions:.
    EXPECT_EQ(TarvexP::interface()->selectorNames().size(), 10u);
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
