#pragma once
// The judging half of the live flow source, apart from the kernel: it turns the packets that the
// kernel queues into socket flows for the running provider, holds them while the provider decides,
// applies its verdicts (allow, drop, pause until resumed, show the flow's first bytes in each
// direction), and tells the kernel which packets pass and which connections need no queueing any more.
//
// Nothing waits for ever: a packet whose verdict has not come within the verdict deadline passes and
// its flow with it, a paused flow passes at the pause deadline, and every table is bounded.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "networkextension/FlowSource.h"
#include "networkextension/NEFilterSocketFlow.h"
#include "networkextension/PacketParser.h"
#include "networkextension/SpinningMutex.h"

namespace ne {

// A flow as the local socket sees it: its own end and the remote end. Two local sockets of one
// connection (over the loopback) are two flows.
struct SocketKey {
    uint8_t family = 0;   // 4 or 6
    uint8_t protocol = 0; // 6 or 17
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    std::array<uint8_t, 16> local{};
    std::array<uint8_t, 16> remote{};
    bool operator==(const SocketKey&) const = default;
};
struct SocketKeyHash {
    size_t operator()(const SocketKey& k) const noexcept;
};

// Where a packet was queued: on its way out of a local socket or into one.
enum class Hook : uint8_t { input, output };

// Connection-mark bits that let a connection's packets pass without queueing, one per hook and
// conntrack direction. A flow that this host started sends in the original direction and receives in
// the reply direction; one that it accepted the other way round.
namespace connmark {
inline constexpr uint32_t outOriginal = 0x01000000;
inline constexpr uint32_t inReply = 0x02000000;
inline constexpr uint32_t inOriginal = 0x04000000;
inline constexpr uint32_t outReply = 0x08000000;
inline constexpr uint32_t all = outOriginal | inReply | inOriginal | outReply;
// Packet-mark bits of a verdict: the packet goes through the rules once more and passes (the rest of
// the table's rules run as for any packet); with the second bit its connection passes from now on, in
// the direction of this hook's packets (marked by the rules, before its next packet can come).
inline constexpr uint32_t passOnce = 0x00200000;
inline constexpr uint32_t passConnection = 0x00400000;
} // namespace connmark

enum class Verdict : uint8_t { drop, accept, acceptConnection };

// What the engine asks of the kernel.
class FlowKernel {
  public:
    virtual ~FlowKernel() = default;
    // `mark` is the packet's mark as it was queued.
    virtual void verdict(uint32_t queue, uint32_t packetId, Verdict verdict, uint32_t mark) = 0;
    // Sets `bits` on the connection of the local socket `key`: the one that the socket started when
    // `started` (its original direction runs local to remote), or the one that it accepted.
    // `either` looks the connection up both ways (a connection that was there before the filter).
    virtual void markConnection(const SocketKey& key, bool started, bool either, uint32_t bits) = 0;
    // The pid that owns the local socket, 0 when unknown.
    virtual int32_t socketOwner(const SocketKey& key) = 0;
    // Aborts the local TCP socket of a dropped flow, so that its program learns at once.
    virtual void abortSocket(const SocketKey& key) = 0;
};

class FlowEngine {
  public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        size_t maxFlows = 65536;
        size_t maxPending = 4096;             // packets held at once
        size_t maxPendingBytes = 16u << 20;   // payload kept for them
        size_t maxHeldPerFlow = 64;
        std::chrono::milliseconds verdictDeadline{3000};
        std::chrono::milliseconds pauseDeadline{30000};
        std::chrono::milliseconds dropMemory{30000}; // later packets of a dropped flow are dropped
        std::chrono::milliseconds sweepInterval{50};
        // A direction whose next bytes do not come within this time after a later segment (they were let
        // through unseen, or never come) is shown no further: it passes.
        std::chrono::milliseconds gapWait{1000};
        size_t workers = 4; // flows judged at once (one flow is only ever judged by one of them)
        int32_t selfPid = 0;                          // flows of this process pass unseen
        std::function<ns::Bytes(int32_t pid)> auditToken; // the owner's token for the flow object
    };
    struct Counters {
        uint64_t packets = 0;
        uint64_t malformed = 0;   // refused by the parser: passed
        uint64_t unsupported = 0; // neither TCP nor UDP, or a later fragment: passed
        uint64_t flows = 0;       // handed to the provider
        uint64_t ownFlows = 0;    // of this process: passed unseen
        uint64_t earlier = 0;     // connections open before the filter started (or forgotten since): passed
        uint64_t unjudged = 0;    // passed because a table was full
        uint64_t verdictTimeouts = 0;
        uint64_t pauseTimeouts = 0;
        uint64_t lateVerdicts = 0; // verdicts that came after their deadline, or for no paused flow
        uint64_t heldOverflow = 0; // packets beyond the per-flow bound
        uint64_t evicted = 0;      // flows forgotten to make room
        uint64_t closed = 0;       // close reports
        uint64_t otherEnds = 0;    // ends of another connection on a flow's ports: the flow was left alone
        uint64_t gaps = 0;         // segments dropped for starting beyond what was shown so far
        uint64_t gapsPassed = 0;   // directions that passed unseen from a gap that could not be filled
    };

    FlowEngine(FlowKernel& kernel, FlowSource& source, Options options);
    ~FlowEngine();
    FlowEngine(const FlowEngine&) = delete;
    FlowEngine& operator=(const FlowEngine&) = delete;

    // Starts the worker that asks the provider and the sweeper that enforces the deadlines.
    void start();
    // Lets every held packet pass, forgets every flow and stops the threads.
    void stop();

    // A queued packet: `fresh` when conntrack saw it open a connection. Any single thread.
    // Conntrack reports the end of a connection before the first packet of a later one on the same ports
    // is queued, and that end must reach the engine first: the caller hands over every end reported
    // before a packet that opens a connection was read, then the packet.
    // `connection` is conntrack's id of the packet's connection, when the kernel gives it.
    void onPacket(uint32_t queue, uint32_t packetId, Hook hook, bool fresh, const uint8_t* data, size_t length,
                  uint32_t mark = 0, std::optional<uint32_t> connection = std::nullopt);
    // The kernel forgot a connection (tuples as conntrack reports them, ports in host byte order);
    // byte counts in each conntrack direction when the kernel accounts them. A flow whose first packet
    // is still held is not touched: its connection is not in conntrack's table yet, so the end is that
    // of an earlier connection on the same ports (which the kernel ends when a new one reuses them).
    // With conntrack's id of the connection, a flow whose first packet gave another id is not touched
    // either: that end can come after the flow was let go, when the earlier connection's flow is no
    // longer known (forgotten at the table's bound, or from before the filter started).
    struct Tuple {
        uint8_t family = 0;
        uint8_t protocol = 0;
        std::array<uint8_t, 16> src{};
        std::array<uint8_t, 16> dst{};
        uint16_t sport = 0;
        uint16_t dport = 0;
    };
    void onConnectionClosed(const Tuple& original, const Tuple& reply, uint64_t originalBytes,
                            uint64_t replyBytes, std::optional<uint32_t> connection = std::nullopt);
    // Judges the flows that wait for it on the calling thread, until none waits: a reader of the kernel's
    // queues calls this after handing packets over, so that a new flow's first packet does not wait for a
    // worker to wake up (the workers take what the readers leave).
    void runReady();
    // While one lives, the calling thread is a reader that calls runReady() after each batch of packets
    // it hands over: the flows that its packets make ready wait for it instead of waking a worker. The
    // sweeper wakes the workers for flows that are left waiting (every reader busy with a slow judge).
    class InlineJudging {
      public:
        InlineJudging();
        ~InlineJudging();
        InlineJudging(const InlineJudging&) = delete;
        InlineJudging& operator=(const InlineJudging&) = delete;
    };
    // The provider resumed a paused flow.
    void onResume(const std::shared_ptr<NEFilterFlow>& flow, std::shared_ptr<NEFilterVerdict> verdict);
    // Enforces the deadlines now (the sweeper does this every sweep interval).
    void sweep();

    size_t flowCount() const;
    size_t pendingCount() const;
    Counters counters() const;

  private:
    enum class State { deciding, peeking, paused, passed, dropped };
    struct Held {
        uint32_t queue = 0;
        uint32_t id = 0;
        uint32_t mark = 0;
        bool fresh = false;
        Hook hook = Hook::output;
        Clock::time_point at;
        uint32_t seq = 0;
        uint8_t tcpFlags = 0;
        ns::Bytes payload;
        bool answered = false;
        bool delivered = false; // shown to the provider, which paused on it
    };
    struct Direction {
        bool passed = false;
        bool seqKnown = false;
        uint32_t nextSeq = 0;
        uint64_t budget = 0;
        uint64_t seen = 0;
        bool unseen = false;    // data of it was let through without being shown (a full table)
        uint32_t unseenEnd = 0; // and where the last such data ended
        std::chrono::steady_clock::time_point gapSince{}; // the first segment dropped for the gap that is open
    };
    struct Flow {
        SocketKey key;
        bool outbound = false;
        State state = State::deciding;
        std::shared_ptr<NEFilterSocketFlow> object; // null for connections that predate the filter
        bool report = false;
        bool scheduled = false;
        // A judge has begun to ask the provider about it. A new flow that the verdict deadline passed before any
        // judge was free is still asked when one takes it.
        bool asked = false;
        bool removed = false;
        bool known = true; // false: a connection that predates the filter
        bool admitted = false; // a packet of it passed: its connection is in conntrack's table
        bool synKnown = false; // its first packet was a SYN (no ACK), whose sequence number is synSeq
        uint32_t synSeq = 0;
        std::optional<uint32_t> connection; // conntrack's id of its connection, when the kernel gave it
        // A resume that came while the provider was still being asked: applied if its answer pauses.
        std::optional<std::shared_ptr<NEFilterVerdict>> early;
        Clock::time_point since; // of the state
        Clock::time_point lastMark;
        Direction send, recv;
        std::vector<std::shared_ptr<Held>> held; // in their order; a few at most (maxHeldPerFlow)
        std::list<std::shared_ptr<Flow>>::iterator lru;
    };
    using FlowPtr = std::shared_ptr<Flow>;

    struct Flusher;
    static uint64_t packetKey(uint32_t queue, uint32_t id) { return (uint64_t(queue) << 32) | id; }
    // Kernel calls are kept while the lock is held and made by flush() once it is released.
    void deferVerdict(uint32_t queue, uint32_t id, Verdict v, uint32_t mark);
    void deferMark(const SocketKey& key, bool started, bool either, uint32_t bits);
    void deferAbort(const SocketKey& key);
    static void flush();
    uint32_t passBits(const Flow& f, bool send, bool recv) const;
    void answer(Held& h, Verdict v);                             // lock held
    void admit(Flow& f, Held& h);                                // lock held: h passes
    void hold(Flow& f, std::shared_ptr<Held> h);                 // lock held
    void schedule(const FlowPtr& f);                             // lock held
    bool insert(const FlowPtr& f);                               // lock held
    void remove(FlowPtr f, bool accept); // lock held; f by value: it may be the table's own reference
    void pass(Flow& f, Clock::time_point now);                   // lock held
    void drop(Flow& f, Clock::time_point now);                   // lock held
    void remark(Flow& f, Clock::time_point now, bool force = false); // lock held
    // Allow, drop and pause, which new-flow and data verdicts share: false for any other verdict.
    template <class V> bool settle(Flow& f, const std::shared_ptr<V>& v, Clock::time_point now);
    void applyNewFlowVerdict(Flow& f, const std::shared_ptr<NEFilterNewFlowVerdict>& v);
    void applyDataVerdict(Flow& f, Held& h, const std::shared_ptr<NEFilterDataVerdict>& v);
    void resume(const FlowPtr& f, std::shared_ptr<NEFilterVerdict> verdict); // lock held; f is paused
    void resumeEarly(const FlowPtr& f); // lock held: after an answer, the resume that came before it
    ns::Bytes takeChunk(Flow& f, Direction& d, const Held& h, uint64_t& offset);
    // A packet of a peeking flow passes at once when it has nothing new for the provider (true);
    // otherwise `chunk` is what to show it, at `offset`. Lock held.
    bool peek(Flow& f, Held& h, Clock::time_point now, ns::Bytes& chunk, uint64_t& offset);
    std::shared_ptr<NEFilterSocketFlow> makeFlow(const Flow& f, int32_t pid); // without the lock
    // The engine's lock: taken by every reader for a little work per packet.
    using Mutex = SpinningMutex;
    using Lock = std::unique_lock<Mutex>;
    void process(const FlowPtr& f, Lock& lock);
    void runNext(Lock& lock); // ready_ is not empty; returns with the lock released
    void workerLoop();
    void sweepLoop();

    FlowKernel& kernel_;
    FlowSource& source_;
    Options options_;

    mutable Mutex m_;
    std::condition_variable_any workCv_;
    std::condition_variable_any sweepCv_;
    bool running_ = false;
    std::unordered_map<SocketKey, FlowPtr, SocketKeyHash> flows_;
    std::list<FlowPtr> lru_; // most recent first
    std::unordered_map<const NEFilterFlow*, FlowPtr> byObject_;
    std::unordered_map<uint64_t, std::pair<std::shared_ptr<Held>, Flow*>> pending_;
    size_t pendingBytes_ = 0;
    std::deque<FlowPtr> ready_;
    std::atomic<size_t> readyCount_{0}; // ready_'s size, for a look without the lock
    const Flow* readyAtSweep_ = nullptr; // the first flow of ready_ at the last sweep
    Counters counters_;
    std::array<uint8_t, 8> uuidSeed_{};
    std::atomic<uint64_t> uuidSerial_{0};
    std::vector<std::thread> workers_;
    std::thread sweeper_;
};

} // namespace ne
