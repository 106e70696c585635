// The flow engine's table of flows: starting and stopping, adding, forgetting, passing and dropping flows,
// the provider's flow objects, and the threads that judge the flows waiting for a judge.

#include "networkextension/FlowEngine.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "FlowEngineInternals.h"
#include "networkextension/NWHostEndpoint.h"

namespace ne {

using namespace flowengine;

namespace {

// The calling thread judges the flows that it schedules itself (see FlowEngine::InlineJudging).
thread_local bool judgesInline = false;

std::string addressText(uint8_t family, const std::array<uint8_t, 16>& a) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family == 4 ? AF_INET : AF_INET6, a.data(), text, sizeof text);
    return text;
}

} // namespace

size_t SocketKeyHash::operator()(const SocketKey& k) const noexcept {
    // A word at a time: the tables are looked up several times for each packet, under the engine's lock.
    // (Keys that are equal are equal in every byte, the unused ones of an IPv4 address included.)
    auto word = [](const uint8_t* p) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        return w;
    };
    uint64_t h = uint64_t(k.family) << 40 | uint64_t(k.protocol) << 32 | uint64_t(k.localPort) << 16 | k.remotePort;
    auto mix = [&h](uint64_t w) {
        h = (h ^ w) * 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
    };
    mix(word(k.local.data()));
    mix(word(k.local.data() + 8));
    mix(word(k.remote.data()));
    mix(word(k.remote.data() + 8));
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    return size_t(h);
}

FlowEngine::FlowEngine(FlowKernel& kernel, FlowSource& source, Options options)
    : kernel_(kernel), source_(source), options_(std::move(options)) {
    std::random_device random;
    for (auto& b : uuidSeed_)
        b = uint8_t(random());
}

FlowEngine::~FlowEngine() {
    stop();
}

void FlowEngine::start() {
    std::lock_guard<Mutex> lk(m_);
    if (running_)
        return;
    running_ = true;
    for (size_t i = 0; i < std::max<size_t>(1, options_.workers); ++i)
        workers_.emplace_back([this] { workerLoop(); });
    sweeper_ = std::thread([this] { sweepLoop(); });
}

// Held packets are accepted, and their verdicts go out as the inner scope ends. The joins come
// after the lock is released, because the workers and the sweeper need it to see that running_ is
// false and leave.
void FlowEngine::stop() {
    {
        Flusher flusher;
        std::lock_guard<Mutex> lk(m_);
        running_ = false;
        while (!lru_.empty())
            remove(lru_.front(), true);
        ready_.clear();
        readyCount_.store(0, std::memory_order_relaxed);
    }
    workCv_.notify_all();
    sweepCv_.notify_all();
    for (auto& w : workers_)
        w.join();
    workers_.clear();
    if (sweeper_.joinable())
        sweeper_.join();
}

// Translates sending and receiving into conntrack's original and reply directions, which depend on
// who opened the connection: sending gives outOriginal on an outbound flow, outReply on an inbound
// one. A flow first seen in mid-connection has no known opener and gets every bit.
uint32_t FlowEngine::passBits(const Flow& f, bool send, bool recv) const {
    if (!f.known)
        return connmark::all;
    uint32_t bits = 0;
    if (send)
        bits |= f.outbound ? connmark::outOriginal : connmark::outReply;
    if (recv)
        bits |= f.outbound ? connmark::inReply : connmark::inOriginal;
    return bits;
}

// Answers a packet once; later calls do nothing. The bytes are subtracted only if the packet was
// in pending_, because peek() also answers packets that were never held.
void FlowEngine::answer(Held& h, Verdict v) {
    if (h.answered)
        return;
    h.answered = true;
    deferVerdict(h.queue, h.id, v, h.mark);
    if (pending_.erase(packetKey(h.queue, h.id)))
        pendingBytes_ -= h.payload.size();
}

void FlowEngine::admit(Flow& f, Held& h) {
    answer(h, Verdict::accept);
    f.admitted = true;
}

// The bare pointer in pending_ holds good because remove() answers every held packet, and so
// erases its entries, before the flow goes.
void FlowEngine::hold(Flow& f, std::shared_ptr<Held> h) {
    pendingBytes_ += h->payload.size();
    pending_[packetKey(h->queue, h->id)] = {h, &f};
    f.held.push_back(std::move(h));
}

// The flag stays set until process() has finished, so a flow stands in ready_ at most once and one
// thread judges it. Packets held meanwhile are found by the loop in process().
void FlowEngine::schedule(const FlowPtr& f) {
    if (f->scheduled)
        return;
    f->scheduled = true;
    ready_.push_back(f);
    readyCount_.store(ready_.size(), std::memory_order_relaxed);
    if (!judgesInline)
        workCv_.notify_one();
}

// Returns false when the table is full and none of the 32 least recently active flows can go; the
// search is bounded because it runs under the lock. onPacket() then lets a new flow's packet
// through unjudged.
bool FlowEngine::insert(const FlowPtr& f) {
    if (flows_.size() >= options_.maxFlows) {
        // Forget the least recently active flow that holds nothing and waits for nothing.
        FlowPtr victim;
        int looked = 0;
        for (auto it = lru_.rbegin(); it != lru_.rend() && looked < 32; ++it, ++looked) {
            const Flow& c = **it;
            if (c.held.empty() && !c.scheduled && c.state != State::deciding && c.state != State::paused) {
                victim = *it;
                break;
            }
        }
        if (!victim)
            return false;
        ++counters_.evicted;
        remove(victim, true);
    }
    flows_[f->key] = f;
    lru_.push_front(f);
    f->lru = lru_.begin();
    return true;
}

// The pointer comes by value because stop() passes a reference into lru_, and the flow must
// outlive its erasure from the tables.
void FlowEngine::remove(FlowPtr f, bool accept) {
    if (f->removed)
        return;
    for (auto& h : f->held)
        answer(*h, accept ? Verdict::accept : Verdict::drop);
    f->held.clear();
    auto it = flows_.find(f->key);
    if (it != flows_.end() && it->second == f)
        flows_.erase(it);
    lru_.erase(f->lru);
    if (f->object)
        byObject_.erase(f->object.get());
    f->removed = true;
}

void FlowEngine::pass(Flow& f, Clock::time_point now) {
    f.state = State::passed;
    f.admitted = true;
    f.since = now;
    f.send.passed = f.recv.passed = true;
    // A connection's first packet marks it on its way; otherwise conntrack is asked, after the verdicts
    // (the first packet has made it into conntrack's table by then).
    bool marked = false;
    for (auto& h : f.held) {
        // Only a fresh packet that is still unanswered can carry the mark. If none is held, or the
        // opener is unknown, deferMark() below has to do it.
        const bool first = h->fresh && f.known && !h->answered;
        answer(*h, first ? Verdict::acceptConnection : Verdict::accept);
        marked = marked || first;
    }
    f.held.clear();
    if (!marked)
        deferMark(f.key, f.outbound, !f.known, passBits(f, true, true));
    f.lastMark = now;
}

// The entry stays in the table, so onPacket() drops later packets at once, until dropMemory has
// passed since now or a SYN with another sequence number restarts the flow.
void FlowEngine::drop(Flow& f, Clock::time_point now) {
    f.state = State::dropped;
    f.since = now;
    for (auto& h : f.held)
        answer(*h, Verdict::drop);
    f.held.clear();
    if (f.key.protocol == kTcp)
        deferAbort(f.key);
}

void FlowEngine::remark(Flow& f, Clock::time_point now, bool force) {
    const uint32_t bits = passBits(f, f.send.passed, f.recv.passed);
    // With a mark at 0 ms, packets at 5 and 15 ms ask for nothing and one at 20 ms marks again.
    // Callers that have just passed a direction force it.
    if (bits == 0 || (!force && now - f.lastMark < kRemarkInterval))
        return;
    deferMark(f.key, f.outbound, !f.known, bits);
    f.lastMark = now;
}

// Runs without the engine's lock, so the serial is atomic. The identifier is 8 bytes of the
// engine's random seed, then 8 of the serial, which sets apart the flows of one engine.
std::shared_ptr<NEFilterSocketFlow> FlowEngine::makeFlow(const Flow& f, int32_t pid) {
    auto obj = std::make_shared<NEFilterSocketFlow>();
    std::memcpy(obj->identifier.data(), uuidSeed_.data(), 8);
    const uint64_t serial = uuidSerial_.fetch_add(1) + 1;
    std::memcpy(obj->identifier.data() + 8, &serial, 8);
    if (options_.auditToken)
        obj->sourceAppAuditToken = options_.auditToken(pid);
    obj->direction = f.outbound ? NETrafficDirectionOutbound : NETrafficDirectionInbound;
    obj->remoteEndpoint = NWHostEndpoint::endpointWithHostname(addressText(f.key.family, f.key.remote),
                                                               std::to_string(f.key.remotePort));
    obj->localEndpoint = NWHostEndpoint::endpointWithHostname(addressText(f.key.family, f.key.local),
                                                              std::to_string(f.key.localPort));
    // These are Darwin's AF_INET and AF_INET6; Linux numbers AF_INET6 as 10, so the system
    // header's constant would differ.
    obj->socketFamily = f.key.family == 4 ? 2 : 30;
    obj->socketType = f.key.protocol == kTcp ? 1 : 2;
    obj->socketProtocol = f.key.protocol;
    return obj;
}

FlowEngine::InlineJudging::InlineJudging() {
    judgesInline = true;
}

FlowEngine::InlineJudging::~InlineJudging() {
    judgesInline = false;
}

// Needs the lock held and ready_ not empty, and returns with the lock released, as the kernel
// calls in flush() must run without it.
void FlowEngine::runNext(Lock& lk) {
    FlowPtr f = std::move(ready_.front());
    ready_.pop_front();
    readyCount_.store(ready_.size(), std::memory_order_relaxed);
    process(f, lk);
    // Cleared under the same hold of the lock in which process() found nothing more to do, so a
    // packet that arrives next schedules the flow again.
    f->scheduled = false;
    lk.unlock();
    flush();
}

void FlowEngine::runReady() {
    // Most reads leave nothing waiting (their packets needed no judge, or another thread took the flow):
    // that is seen without the lock.
    while (readyCount_.load(std::memory_order_relaxed) != 0) {
        Lock lk(m_);
        if (!running_ || ready_.empty())
            return;
        runNext(lk);
    }
}

void FlowEngine::workerLoop() {
    Lock lk(m_);
    while (running_) {
        workCv_.wait(lk, [this] { return !running_ || !ready_.empty(); });
        if (!running_)
            break;
        runNext(lk);
        lk.lock();
    }
}

size_t FlowEngine::flowCount() const {
    std::lock_guard<Mutex> lk(m_);
    return flows_.size();
}

size_t FlowEngine::pendingCount() const {
    std::lock_guard<Mutex> lk(m_);
    // Counts the held packets still without a verdict, since answer() erases them.
    return pending_.size();
}

FlowEngine::Counters FlowEngine::counters() const {
    std::lock_guard<Mutex> lk(m_);
    return counters_;
}

} // namespace ne
