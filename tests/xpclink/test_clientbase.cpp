// The client base's state machine against an in-process service that admits it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "../xpc/NullApp.h"
#include "QXKXpcPS.h"
#include "TarvexP.h"
#include "XPCClientBase.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Settings.h"
#include "xpc/Listener.h"

using namespace std::chrono_literals;

namespace {

// Calls pred on the caller's thread every 10 ms, so pred must bear being run many times. The last
// look after the deadline catches a condition that came true during the final sleep.
bool waitUntil(const std::function<bool()>& pred, double seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// Admits every registration of type 1 and switches the connection to the app's protocols.
struct Registrar : QXXpcCommonExported {
    // Weak because the connection is given this object as its exported object; a strong pointer
    // back could keep both alive for ever.
    std::weak_ptr<xpc::Connection> conn;
    void isConnected(std::function<void(bool)> cb) override { cb(true); }
    void registWithType(int64_t type, std::function<void(bool)> cb) override {
        auto c = conn.lock();
        if (type != 1 || !c) return cb(false);
        // Both interfaces change before the yes goes out. The client takes that answer as its
        // registration, so its next call must already find the app's protocols here.
        c->setRemoteObjectInterface(TarvexP::interface());
        c->setExportedInterface(QXKXpcPS::interface());
        cb(true);
    }
};

class ClientBase : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvex-cb-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        ns::Settings::shared().setSocketDir(dir + "/sock");
        listener = xpc::Listener::machService("cb.service");
        listener->setDelegate([this](const xpc::ConnectionPtr& c) {
            // One registrar for each connection, since it switches the interfaces of its own
            // connection only.
            auto r = std::make_shared<Registrar>();
            r->conn = c;
            c->setExportedObject(r);
            c->setExportedInterface(QXXpcCommon::interface());
            c->setRemoteObjectInterface(QXXpcP::interface());
            c->resume();
            // Counts connections, which lets a test tell a client that stayed connected from one
            // that reconnected.
            ++accepted;
            std::lock_guard<std::mutex> lk(m);
            server.push_back(c);
            return true;
        });
        ASSERT_TRUE(listener->resume());
        token = ns::NotificationCenter::defaultCenter().addObserver(
            XPCClientBase::ConnectionChanged(), nullptr, [this](const ns::Notification&) {
                std::lock_guard<std::mutex> lk(m);
                // Stores the client's state at the moment of the post, so {true} means one post,
                // made when the client was already marked connected.
                posts.push_back(client && client->connected());
            });
    }
    void TearDown() override {
        // The observer uses this fixture, so it goes first: what the invalidations below set off
        // is then no longer recorded.
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        // The connection can be null here, as it is after a test that shut its client down.
        if (client)
            if (auto c = client->connection()) c->invalidate();
        client.reset();
        std::lock_guard<std::mutex> lk(m);
        for (auto& c : server) c->invalidate();
        listener->invalidate();
    }
    // Sets everything before connect(). On return the connection exists but registration may still
    // be under way, so tests wait for connected().
    void makeClient(xpc::ExportedObjectPtr app = nullptr) {
        client = std::make_shared<XPCClientBase>();
        client->setServerName("cb.service");
        client->setType(QXClientType::mainApp);
        client->setRemoteObjectInterface(QXKXpcPS::interface());
        client->setExportedInterface(TarvexP::interface());
        client->setExportedObject(app ? app : std::make_shared<NullApp>());
        client->connect();
    }
    std::vector<bool> seen() {
        std::lock_guard<std::mutex> lk(m);
        return posts;
    }
    std::string dir;
    std::shared_ptr<xpc::Listener> listener;
    std::shared_ptr<XPCClientBase> client;
    std::atomic<int> accepted{0};
    // Guards posts and server, which callbacks fill while the test runs.
    std::mutex m;
    std::vector<bool> posts;
    std::vector<xpc::ConnectionPtr> server;
    ns::NotificationCenter::Token token{};
};

} // namespace

TEST(QXClientTypeRaw, OnlyZeroToThreeMakeAType) {
    // -1 and 4 lie just outside the range. INT64_MIN has 32 zero low bits, so a check made after
    // cutting the number to 32 bits would wrongly take it for 0.
    struct Case {
        int64_t raw;
        bool ok;
    } cases[] = {{-1, false}, {0, true}, {1, true}, {2, true}, {3, true}, {4, false}, {INT64_MIN, false}};
    for (auto c : cases) EXPECT_EQ(QXClientTypeFromRaw(c.raw).has_value(), c.ok) << c.raw;
    EXPECT_EQ(*QXClientTypeFromRaw(1), QXClientType::mainApp);
}

TEST_F(ClientBase, RegistersOncePostsOnceAndSwitchesItsSide) {
    EXPECT_EQ(XPCClientBase().status(), XPCClientBase::ClientStatus::ini);
    makeClient();
    // The client marks itself connected, then posts the change: wait for both.
    ASSERT_TRUE(waitUntil([&] { return client->connected() && !seen().empty(); }, 30));
    EXPECT_EQ(seen(), std::vector<bool>{true});
    auto conn = client->connection();
    // Registration has switched both directions: the proxy now speaks the service's protocol and
    // the app's is exported.
    EXPECT_TRUE(conn->remoteObjectProxy().conformsTo(QXKXpcPS::kName));
    EXPECT_EQ(conn->exportedInterface()->name(), TarvexP::kName);
    // connect() with a connection in place does nothing.
    client->connect();
    // Gives a second connection time to reach the listener, or the count below would prove
    // nothing.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client->connection(), conn);
    EXPECT_EQ(accepted.load(), 1);
}

TEST_F(ClientBase, ALateInvalidationOfAnOldConnectionLeavesTheCurrentOneAlone) {
    makeClient();
    ASSERT_TRUE(waitUntil([&] { return client->connected(); }));
    auto current = client->connection();
    // Never resumed: it only stands for a connection that is not the client's current one.
    auto stale = xpc::Connection::machService("cb.service");
    client->handleInvalidation(stale);
    std::this_thread::sleep_for(1300ms); // past the reconnect delay
    EXPECT_EQ(client->connection(), current);
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->status(), XPCClientBase::ClientStatus::connected);
    EXPECT_EQ(accepted.load(), 1); // no second reconnect loop
    EXPECT_EQ(seen(), std::vector<bool>{true});
}

TEST_F(ClientBase, AnInvalidationWhileNotConnectedPostsNothingAndReconnectsOnce) {
    listener->setDelegate([this](const xpc::ConnectionPtr& c) {
        ++accepted;
        return false; // refused: every try ends in an invalidation
    });
    // Taken before the first try, so the elapsed time covers every try counted.
    const auto start = std::chrono::steady_clock::now();
    makeClient();
    // One try per reconnect period, never more: a second reconnect loop would double the tries with each
    // invalidation. A loaded machine can only delay tries, so the bound holds whenever it is read.
    ASSERT_TRUE(waitUntil([&] { return accepted.load() >= 3; }, 30));
    // The count is read before the clock. A try that falls between the two adds time but no count,
    // so it cannot break the bound.
    const int tries = accepted.load();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // The 1 is the first try, made without a delay; each later one needs a full delay. After 2.5
    // delays the division is cut to 2, so at most 3 tries are allowed.
    EXPECT_LE(tries, 1 + int(elapsed.count() / XPCClientBase::kReconnectDelay)) << elapsed.count() << " s";
    EXPECT_FALSE(client->connected());
    EXPECT_TRUE(seen().empty());
}

TEST_F(ClientBase, AnswerNoLeavesTheConnectionAtItsFirstStage) {
    // Built by hand because makeClient() registers as mainApp, which the registrar admits. Type 2
    // is answered with false.
    client = std::make_shared<XPCClientBase>();
    client->setServerName("cb.service");
    client->setType(QXClientType(2));
    client->connect();
    ASSERT_TRUE(waitUntil([&] { return client->status() == XPCClientBase::ClientStatus::registerFailed; }));
    EXPECT_FALSE(client->connected());
    ASSERT_TRUE(client->connection());
    // The refused client keeps its connection, and its proxy still speaks the registration
    // protocol.
    EXPECT_TRUE(client->connection()->remoteObjectProxy().conformsTo(QXXpcCommon::kName));
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(accepted.load(), 1); // no retry
    EXPECT_TRUE(seen().empty());
}

TEST_F(ClientBase, RepliesAfterTheClientIsGoneChangeNothing) {
    // The service answers late, after the client is gone.
    struct LateRegistrar : Registrar {
        void registWithType(int64_t type, std::function<void(bool)> cb) override {
            // The thread holds its own copy of the reply block, so the answer can go out after
            // this handler has returned.
            std::thread([cb] {
                std::this_thread::sleep_for(150ms);
                cb(true);
            }).detach();
        }
    };
    listener->setDelegate([this](const xpc::ConnectionPtr& c) {
        auto r = std::make_shared<LateRegistrar>();
        r->conn = c;
        c->setExportedObject(r);
        c->setExportedInterface(QXXpcCommon::interface());
        c->setRemoteObjectInterface(QXXpcP::interface());
        c->resume();
        std::lock_guard<std::mutex> lk(m);
        server.push_back(c);
        return true;
    });
    makeClient();
    // Held here so that the connection outlives the client and the late answer still has somewhere
    // to arrive.
    auto conn = client->connection();
    std::weak_ptr<XPCClientBase> weak = client;
    client.reset(); // freed before its registration is answered
    // Twice the registrar's 150 ms, so the answer has normally been sent by now. The expired
    // pointer then shows that neither the connection nor the waiting reply block keeps the client
    // alive.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(seen().empty());
    // TearDown reaches a connection through its client, which is gone, so the test ends this one
    // itself.
    conn->invalidate();
}

TEST_F(ClientBase, ShuttingDownWaitsForTheCallInProgressAndNothingFollows) {
    // An app whose handling of the service's call is held until the test lets it go.
    struct HeldApp : NullApp {
        std::atomic<int> calls{0};
        std::atomic<bool> release{false}, ended{false};
        void destroyPid(int32_t) override {
            // Counted on entry and ended set on the way out: calls == 1 with ended false means the
            // handler is still running.
            ++calls;
            while (!release) std::this_thread::sleep_for(1ms);
            ended = true;
        }
    };
    auto app = std::make_shared<HeldApp>();
    makeClient(app);
    ASSERT_TRUE(waitUntil([&] { return client->connected(); }));
    xpc::ConnectionPtr service;
    {
        std::lock_guard<std::mutex> lk(m);
        service = server.at(0);
    }
    TarvexPProxy(service->remoteObjectProxy()).destroyPid(7);
    ASSERT_TRUE(waitUntil([&] { return app->calls == 1; }));

    std::atomic<bool> returned{false}, endedWhenReturned{false};
    // shutDown() blocks until the handler ends, and this test is what releases the handler, so the
    // call needs a thread of its own.
    std::thread quitting([&] {
        client->shutDown();
        // Read straight after shutDown() returns, to catch whether the handler had finished by
        // then.
        endedWhenReturned = app->ended.load();
        returned = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned.load()) << "returned while the service's call was still running";
    app->release = true;
    quitting.join();
    EXPECT_TRUE(endedWhenReturned.load());

    // Nothing the service sends later is handled, and the client never connects again.
    TarvexPProxy(service->remoteObjectProxy()).destroyPid(8);
    // Long enough for both the second call and a reconnect to show themselves.
    std::this_thread::sleep_for(std::chrono::duration<double>(XPCClientBase::kReconnectDelay) + 300ms);
    EXPECT_EQ(app->calls.load(), 1);
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_FALSE(client->connection());
    EXPECT_FALSE(client->connected());
    // Shutting down is final: even an explicit connect() makes no new connection.
    client->connect();
    EXPECT_FALSE(client->connection());
}
