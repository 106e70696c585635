#pragma once
// The flow engine's tests' fixture: a kernel that records what it is told, a scripted provider, and
// helpers that queue packets and end connections.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "PacketBuilder.h"
#include "ScriptedProvider.h"
#include "networkextension/FlowEngine.h"
#include "networkextension/NWHostEndpoint.h"

namespace enginetest {

using namespace ne;
using namespace netest;
using namespace std::chrono_literals;

// Keeps every verdict, mark and abort; socket owners come from a table.
class RecordingKernel : public FlowKernel {
  public:
    void verdict(uint32_t queue, uint32_t id, Verdict v, uint32_t) override {
        std::lock_guard<std::mutex> lk(m);
        verdicts[(uint64_t(queue) << 32) | id] = v != Verdict::drop;
        passed += v == Verdict::acceptConnection;
        ++answered;
        cv.notify_all();
    }
    void markConnection(const SocketKey& key, bool started, bool either, uint32_t bits) override {
        std::lock_guard<std::mutex> lk(m);
        marks.push_back({key, started, either, bits});
        cv.notify_all();
    }
    int32_t socketOwner(const SocketKey& key) override {
        std::lock_guard<std::mutex> lk(m);
        return key.localPort == 7777 ? ownerOf7777 : owner;
    }
    void abortSocket(const SocketKey&) override {
        std::lock_guard<std::mutex> lk(m);
        ++aborts;
    }
    // The verdict on a packet: 1 accepted, 0 dropped, -1 none (yet).
    int verdictOn(uint32_t id, uint32_t queue = 1, std::chrono::milliseconds wait = 2s) {
        std::unique_lock<std::mutex> lk(m);
        const uint64_t key = (uint64_t(queue) << 32) | id;
        cv.wait_for(lk, wait, [&] { return verdicts.count(key) != 0; });
        auto it = verdicts.find(key);
        return it == verdicts.end() ? -1 : it->second ? 1 : 0;
    }
    // The bits marked so far, once they are `expected` (or at the timeout).
    uint32_t markedBits(uint32_t expected) {
        std::unique_lock<std::mutex> lk(m);
        auto bits = [&] {
            uint32_t b = 0;
            for (auto& mk : marks)
                b |= mk.bits;
            return b;
        };
        cv.wait_for(lk, 2s, [&] { return bits() == expected; });
        return bits();
    }
    int passedCount() {
        std::lock_guard<std::mutex> lk(m);
        return passed;
    }
    int abortCount() {
        std::lock_guard<std::mutex> lk(m);
        return aborts;
    }
    struct Mark {
        SocketKey key;
        bool started, either;
        uint32_t bits;
    };
    std::mutex m;
    std::condition_variable cv;
    std::map<uint64_t, bool> verdicts;
    std::vector<Mark> marks;
    int32_t owner = 4242;
    int32_t ownerOf7777 = 4242;
    int aborts = 0;
    int passed = 0; // first packets that marked their connection on their way
    size_t answered = 0;
};

inline constexpr uint32_t kNew = 1, kData = 2;

// Kernel calls follow their verdicts a moment later: waits for the predicate (up to 30 seconds, which a
// sanitized build on a busy machine may need).
inline bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 3000 && !pred(); ++i)
        std::this_thread::sleep_for(10ms);
    return pred();
}

class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        provider = std::make_shared<ScriptedProvider>();
        source.startProvider(provider);
    }
    void start(FlowEngine::Options o = {}) {
        o.selfPid = 99;
        o.auditToken = [](int32_t pid) {
            const audit_token_t t = audit_token_for_pid(pid);
            return ns::Bytes(reinterpret_cast<const uint8_t*>(&t), reinterpret_cast<const uint8_t*>(&t) + sizeof t);
        };
        if (o.verdictDeadline == FlowEngine::Options{}.verdictDeadline)
            o.verdictDeadline = 2s;
        engine = std::make_unique<FlowEngine>(kernel, source, o);
        engine->start();
    }
    void TearDown() override {
        releaseHang();
        if (engine)
            engine->stop();
        source.stopProvider();
    }
    // Queues a packet on the hook; fresh packets go to the new-flow queue.
    void queue(uint32_t id, Hook hook, bool fresh, const std::vector<uint8_t>& p) {
        engine->onPacket(fresh ? kNew : kData, id, hook, fresh, p.data(), p.size());
    }
    void releaseHang() {
        if (!released) {
            released = true;
            hang.set_value();
        }
    }
    std::promise<void> hang; // a provider that hangs waits for it
    bool released = false;
    RecordingKernel kernel;
    FlowSource source;
    std::shared_ptr<ScriptedProvider> provider;
    std::unique_ptr<FlowEngine> engine;
};

inline const auto kOut = Hook::output;
inline const auto kIn = Hook::input;

// Conntrack's end of the IPv4 TCP connection that `src`:`sport` started to `dst`:`dport`.
// `connection`: conntrack's id of it, when the kernel gives one.
inline void endConnection(FlowEngine& engine, const char* src, const char* dst, uint16_t sport, uint16_t dport,
                   uint64_t originalBytes, uint64_t replyBytes, std::optional<uint32_t> connection = std::nullopt) {
    FlowEngine::Tuple orig, reply;
    orig.family = reply.family = 4;
    orig.protocol = reply.protocol = 6;
    inet_pton(AF_INET, src, orig.src.data());
    inet_pton(AF_INET, dst, orig.dst.data());
    reply.src = orig.dst;
    reply.dst = orig.src;
    orig.sport = reply.dport = sport;
    orig.dport = reply.sport = dport;
    engine.onConnectionClosed(orig, reply, originalBytes, replyBytes, connection);
}

} // namespace enginetest
