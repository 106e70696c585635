// The calls that the service sends right behind its yes to a registration reach the app: they are read with
// the interfaces that the client switches to in the reply's block, however they come (each in a packet of its
// own while the client's queue is still busy, or in one packet with the reply).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../xpc/NullApp.h"
#include "QXKXpcPS.h"
#include "XPCClientBase.h"
#include "foundation/Settings.h"
#include "xpc/Message.h"

using namespace std::chrono_literals;
using ns::Value;

namespace {

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// The app's end: the pids of the processes it was told of, in the order they came.
struct ProcApp : NullApp {
    std::mutex m;
    std::vector<int64_t> pids;
    void createNewProc(const Value& p) override {
        std::lock_guard<std::mutex> lk(m);
        pids.push_back(p["pid"].toInt());
    }
    std::vector<int64_t> seen() {
        std::lock_guard<std::mutex> lk(m);
        return pids;
    }
};

// A service spoken by hand on a bare socket, so that the test says how its messages are cut into packets.
class BareService : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvex-reg-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        ns::Settings::shared().setSocketDir(dir);
        listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = xpc::Connection::socketPath("bare.service");
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listenFd, 4), 0);
    }
    void TearDown() override {
        if (peer >= 0) close(peer);
        close(listenFd);
        unlink(xpc::Connection::socketPath("bare.service").c_str());
        rmdir(dir.c_str());
    }
    void send(const ns::Bytes& packet) {
        ASSERT_EQ(::send(peer, packet.data(), packet.size(), MSG_NOSIGNAL), ssize_t(packet.size()));
        sent += packet.size();
    }
    static ns::Bytes single(const xpc::Message& m) {
        ns::Bytes p{0};
        m.encode(p);
        return p;
    }
    // Takes the client's connection, welcomes it and reads its registration: the id its reply must carry.
    uint64_t admitAndReadRegistration() {
        pollfd p{listenFd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return 0;
        peer = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        sent = 0;
        send(single(xpc::Message{xpc::Message::Welcome, {}, 0, {}}));
        pollfd q{peer, POLLIN, 0};
        uint8_t buf[4096];
        const ssize_t n = poll(&q, 1, 10000) == 1 ? recv(peer, buf, sizeof buf, 0) : -1;
        if (n < 2) return 0;
        // What waited for the Welcome goes out batched.
        std::vector<uint8_t> unpacked;
        auto parts = xpc::isBatch(buf[0]) ? xpc::splitBatchPacket(buf, size_t(n), unpacked)
                                          : std::vector<xpc::Span>{{buf + 1, size_t(n - 1)}};
        if (!parts || parts->size() != 1) return 0;
        auto m = xpc::Message::decode(parts->front().data, parts->front().size, {});
        if (!m || m->kind != xpc::Message::Call || m->selector != "registWithType:cb:") return 0;
        return m->id;
    }
    std::string dir;
    int listenFd = -1, peer = -1;
    size_t sent = 0;
};

} // namespace

TEST_F(BareService, CallsRightBehindTheRegistrationsReplyAreReadWithTheInterfacesItsBlockSet) {
    constexpr int kCalls = 8, kRounds = 15;
    struct Case {
        const char* how;
        bool queueBusy;  // the client's queue is held until it has read everything
        bool onePacket;  // the reply and the calls in one batch packet
    } cases[] = {
        {"the queue busy, each in a packet of its own", true, false},
        {"the queue idle, all in one packet", false, true},
        {"the queue busy, all in one packet", true, true},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(c.how) + ", round " + std::to_string(round));
            auto app = std::make_shared<ProcApp>();
            auto client = std::make_shared<XPCClientBase>();
            client->setServerName("bare.service");
            client->setType(QXClientType::mainApp);
            client->setRemoteObjectInterface(QXKXpcPS::interface());
            client->setExportedInterface(TarvexP::interface());
            client->setExportedObject(app);
            client->connect();
            const uint64_t id = admitAndReadRegistration();
            ASSERT_NE(id, 0u);
            auto conn = client->connection();
            ASSERT_TRUE(conn);
            std::atomic<bool> release{!c.queueBusy};
            if (c.queueBusy)
                conn->queue()->async([&release] {
                    while (!release) std::this_thread::sleep_for(100us);
                });

            // The yes, and right behind it calls that only the interfaces of a registered app allow.
            const xpc::Message yes{xpc::Message::Reply, {}, id, {Value(true)}};
            std::vector<ns::Bytes> messages{yes.encode()};
            for (int pid = 1; pid <= kCalls; ++pid) {
                const Value process = Value::object("QXKProcess", {{"pid", pid}});
                messages.push_back(xpc::Message{xpc::Message::Call, "createNewProc:", 0, {process}}.encode());
            }
            if (c.onePacket) {
                send(xpc::batchPacket(messages));
            } else {
                for (auto& m : messages) {
                    m.insert(m.begin(), uint8_t(0));
                    send(m);
                }
            }
            // Held until the client has read it all, so that its reader meets the calls before the queue
            // has run the reply's block.
            EXPECT_TRUE(waitUntil([&] { return conn->bytesReceived() >= sent; }));
            release = true;

            std::vector<int64_t> expected;
            for (int pid = 1; pid <= kCalls; ++pid) expected.push_back(pid);
            EXPECT_TRUE(waitUntil([&] { return app->seen().size() >= size_t(kCalls); }));
            EXPECT_EQ(app->seen(), expected);
            EXPECT_TRUE(waitUntil([&] { return client->connected(); }));
            client->shutDown();
            close(peer);
            peer = -1;
            if (HasFailure()) return;
        }
    }
}
