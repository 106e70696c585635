#include "networkextension/FlowEngine.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "networkextension/NWHostEndpoint.h"

namespace ne {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kAck = 0x10;
// Passed connections whose mark has not taken yet are marked again at most this often.
constexpr auto kRemarkInterval = std::chrono::milliseconds(20);

// What the kernel is told, kept while the engine's lock is held and done once it is released: a
// verdict runs the rest of the packet's way through the network stack on the calling thread, which must
// not hold up every other flow.
struct Action {
    enum Kind : uint8_t { verdict, mark, abort } kind;
    Verdict v = Verdict::accept;
    bool started = false, either = false;
    uint32_t queue = 0, id = 0, value = 0;
    SocketKey key;
    FlowKernel* kernel = nullptr;
};
thread_local std::vector<Action> outbox;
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

void FlowEngine::deferVerdict(uint32_t queue, uint32_t id, Verdict v, uint32_t mark) {
    Action a{Action::verdict};
    a.v = v;
    a.queue = queue;
    a.id = id;
    a.value = mark;
    a.kernel = &kernel_;
    outbox.push_back(a);
}

void FlowEngine::deferMark(const SocketKey& key, bool started, bool either, uint32_t bits) {
    Action a{Action::mark};
    a.key = key;
    a.started = started;
    a.either = either;
    a.value = bits;
    a.kernel = &kernel_;
    outbox.push_back(a);
}

void FlowEngine::deferAbort(const SocketKey& key) {
    Action a{Action::abort};
    a.key = key;
    a.kernel = &kernel_;
    outbox.push_back(a);
}

// Flushes the calling thread's actions when it leaves the scope (after the lock declared later is
// released).
struct FlowEngine::Flusher {
    ~Flusher() { FlowEngine::flush(); }
};

void FlowEngine::flush() {
    std::vector<Action> due;
    due.swap(outbox);
    for (const Action& a : due) {
        switch (a.kind) {
        case Action::verdict:
            a.kernel->verdict(a.queue, a.id, a.v, a.value);
            break;
        case Action::mark:
            a.kernel->markConnection(a.key, a.started, a.either, a.value);
            break;
        case Action::abort:
            a.kernel->abortSocket(a.key);
            break;
        }
    }
    if (outbox.empty()) {
        due.clear();
        outbox.swap(due); // keeps the storage
    }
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

void FlowEngine::hold(Flow& f, std::shared_ptr<Held> h) {
    pendingBytes_ += h->payload.size();
    pending_[packetKey(h->queue, h->id)] = {h, &f};
    f.held.push_back(std::move(h));
}

void FlowEngine::schedule(const FlowPtr& f) {
    if (f->scheduled)
        return;
    f->scheduled = true;
    ready_.push_back(f);
    readyCount_.store(ready_.size(), std::memory_order_relaxed);
    if (!judgesInline)
        workCv_.notify_one();
}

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
        const bool first = h->fresh && f.known && !h->answered;
        answer(*h, first ? Verdict::acceptConnection : Verdict::accept);
        marked = marked || first;
    }
    f.held.clear();
    if (!marked)
        deferMark(f.key, f.outbound, !f.known, passBits(f, true, true));
    f.lastMark = now;
}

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
    if (bits == 0 || (!force && now - f.lastMark < kRemarkInterval))
        return;
    deferMark(f.key, f.outbound, !f.known, bits);
    f.lastMark = now;
}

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
    obj->socketFamily = f.key.family == 4 ? 2 : 30;
    obj->socketType = f.key.protocol == kTcp ? 1 : 2;
    obj->socketProtocol = f.key.protocol;
    return obj;
}

void FlowEngine::onPacket(uint32_t queue, uint32_t packetId, Hook hook, bool fresh, const uint8_t* data,
                          size_t length, uint32_t mark, std::optional<uint32_t> connection) {
    ParsedPacket p;
    const ParseResult parsed = parsePacket(data, length, p);
    SocketKey key;
    key.family = p.family;
    key.protocol = p.protocol;
    const bool out = hook == Hook::output;
    std::memcpy(key.local.data(), out ? p.src : p.dst, 16);
    std::memcpy(key.remote.data(), out ? p.dst : p.src, 16);
    key.localPort = out ? p.sport : p.dport;
    key.remotePort = out ? p.dport : p.sport;
    Flusher flusher;
    Lock lk(m_);
    ++counters_.packets;
    if (parsed != ParseResult::ok) {
        ++(parsed == ParseResult::unsupported ? counters_.unsupported : counters_.malformed);
        deferVerdict(queue, packetId, Verdict::accept, mark);
        return;
    }
    if (!running_) {
        deferVerdict(queue, packetId, Verdict::accept, mark);
        return;
    }
    const auto now = Clock::now();

    auto fill = [&](Held& h) {
        h.queue = queue;
        h.id = packetId;
        h.mark = mark;
        h.fresh = fresh;
        h.hook = hook;
        h.at = now;
        h.seq = p.seq;
        h.tcpFlags = p.tcpFlags;
        h.payload.assign(data + p.payloadOffset, data + p.payloadOffset + p.payloadLength);
    };
    auto makeHeld = [&] {
        auto h = std::make_shared<Held>();
        fill(*h);
        return h;
    };
    auto roomFor = [&](size_t bytes) {
        return pending_.size() < options_.maxPending && pendingBytes_ + bytes <= options_.maxPendingBytes;
    };

    FlowPtr f;
    if (auto it = flows_.find(key); it != flows_.end()) {
        f = it->second;
        const bool forgotten = f->state == State::dropped && now - f->since >= options_.dropMemory;
        // A connection that reuses the ports of one that passed before is a new flow.
        const bool syn = fresh && p.protocol == kTcp && (p.tcpFlags & (kSyn | kAck)) == kSyn;
        const bool reopened = syn && f->state == State::passed;
        // A dropped connection's SYN sent again is dropped again; a SYN with another initial sequence
        // number opens a new connection on the same ports (the old one's end may not have been read
        // yet), which is judged on its own.
        const bool restarted = syn && f->state == State::dropped && f->synKnown && p.seq != f->synSeq;
        if (forgotten || reopened || restarted) {
            remove(f, true);
            f.reset();
        }
    }
    if (!f) {
        auto created = std::make_shared<Flow>();
        created->key = key;
        created->outbound = out;
        created->connection = connection;
        created->since = now;
        if (!fresh) {
            // Open before the filter started (or forgotten since): it passes for good.
            ++counters_.earlier;
            created->known = false;
            created->admitted = true;
            created->state = State::passed;
            created->send.passed = created->recv.passed = true;
            insert(created);
            deferVerdict(queue, packetId, Verdict::accept, mark);
            deferMark(key, out, true, connmark::all);
            created->lastMark = now;
            return;
        }
        if (p.protocol == kTcp && (p.tcpFlags & (kSyn | kAck)) == kSyn) {
            created->synKnown = true;
            created->synSeq = p.seq;
        }
        if (!roomFor(p.payloadLength) || !insert(created)) {
            ++counters_.unjudged;
            deferVerdict(queue, packetId, Verdict::accept, mark);
            return;
        }
        hold(*created, makeHeld());
        schedule(created);
        return;
    }

    if (fresh && f->connection && connection != f->connection)
        // Another conntrack entry on the flow's ports (packets queued before the first was confirmed
        // each open one): which of them conntrack keeps is not known, so its end is told by the ports.
        f->connection.reset();
    lru_.splice(lru_.begin(), lru_, f->lru);
    switch (f->state) {
    case State::passed:
        if (fresh && f->known) { // a datagram before any answer: it marks the connection itself
            deferVerdict(queue, packetId, Verdict::acceptConnection, mark);
            return;
        }
        deferVerdict(queue, packetId, Verdict::accept, mark);
        remark(*f, now);
        return;
    case State::dropped:
        deferVerdict(queue, packetId, Verdict::drop, mark);
        return;
    case State::peeking:
        if ((out ? f->send : f->recv).passed) {
            deferVerdict(queue, packetId, Verdict::accept, mark);
            remark(*f, now);
            return;
        }
        if (p.payloadLength == 0 && f->held.empty()) {
            // Nothing to show (a handshake or a bare acknowledgement) and nothing before it: it passes
            // without waiting for a judge.
            Held passing; // answered at once: never held, so not allocated
            fill(passing);
            ns::Bytes none;
            uint64_t offset = 0;
            peek(*f, passing, now, none, offset);
            return;
        }
        [[fallthrough]];
    case State::deciding:
    case State::paused:
        if (f->held.size() >= options_.maxHeldPerFlow || !roomFor(p.payloadLength)) {
            ++counters_.heldOverflow;
            const bool paused = f->state == State::paused;
            deferVerdict(queue, packetId, paused ? Verdict::drop : Verdict::accept, mark);
            f->admitted = f->admitted || !paused;
            if (!paused && p.protocol == kTcp && p.payloadLength > 0) {
                // Its bytes reach the peer unseen and are not sent again: a later gap at them cannot fill.
                Direction& d = out ? f->send : f->recv;
                const uint32_t end = p.seq + ((p.tcpFlags & kSyn) ? 1 : 0) + uint32_t(p.payloadLength);
                if (!d.unseen || int32_t(end - d.unseenEnd) > 0)
                    d.unseenEnd = end;
                d.unseen = true;
            }
            return;
        }
        hold(*f, makeHeld());
        if (f->state == State::peeking)
            schedule(f);
        return;
    }
}

template <class V> bool FlowEngine::settle(Flow& f, const std::shared_ptr<V>& v, Clock::time_point now) {
    if (v && v->shouldReport)
        f.report = true;
    using K = typename V::Kind;
    if (!v || v->kind == K::allow) {
        pass(f, now);
    } else if (v->kind == K::drop) {
        drop(f, now);
    } else if (v->kind == K::pause) {
        f.state = State::paused;
        f.since = now;
    } else {
        return false;
    }
    return true;
}

void FlowEngine::applyNewFlowVerdict(Flow& f, const std::shared_ptr<NEFilterNewFlowVerdict>& v) {
    const auto now = Clock::now();
    if (!settle(f, v, now)) {
        f.state = State::peeking;
        f.since = now;
        f.send.budget = v->filterOutbound ? v->peekOutboundBytes : 0;
        f.recv.budget = v->filterInbound ? v->peekInboundBytes : 0;
        f.send.passed = f.send.budget == 0;
        f.recv.passed = f.recv.budget == 0;
        if (f.send.passed && f.recv.passed)
            pass(f, now);
        else if (f.send.passed || f.recv.passed)
            remark(f, now, true);
    }
}

void FlowEngine::applyDataVerdict(Flow& f, Held& h, const std::shared_ptr<NEFilterDataVerdict>& v) {
    const auto now = Clock::now();
    if (!settle(f, v, now)) {
        f.state = State::peeking;
        admit(f, h);
        Direction& d = h.hook == Hook::output ? f.send : f.recv;
        if (d.seen >= d.budget) {
            d.passed = true;
            if (f.send.passed && f.recv.passed)
                pass(f, now);
            else
                remark(f, now, true);
        }
    }
}

ns::Bytes FlowEngine::takeChunk(Flow& f, Direction& d, const Held& h, uint64_t& offset) {
    size_t start = 0;
    const size_t length = h.payload.size();
    if (f.key.protocol == kTcp) {
        const uint32_t first = h.seq + ((h.tcpFlags & kSyn) ? 1 : 0);
        if (!d.seqKnown) {
            d.seqKnown = true;
            d.nextSeq = first;
        }
        const uint32_t end = first + uint32_t(length);
        if (int32_t(end - d.nextSeq) <= 0)
            return {}; // nothing that was not seen already
        if (int32_t(d.nextSeq - first) > 0)
            start = d.nextSeq - first;
        d.nextSeq = end;
    }
    const uint64_t room = d.budget > d.seen ? d.budget - d.seen : 0;
    const size_t n = size_t(std::min<uint64_t>(length - start, room));
    offset = d.seen;
    d.seen += n;
    return ns::Bytes(h.payload.begin() + long(start), h.payload.begin() + long(start + n));
}

bool FlowEngine::peek(Flow& f, Held& h, Clock::time_point now, ns::Bytes& chunk, uint64_t& offset) {
    const bool out = h.hook == Hook::output;
    Direction& d = out ? f.send : f.recv;
    Direction& other = out ? f.recv : f.send;
    if (d.passed) {
        admit(f, h);
        return true;
    }
    const uint32_t first = h.seq + ((h.tcpFlags & kSyn) ? 1 : 0);
    if (f.key.protocol == kTcp && d.seqKnown && !h.payload.empty() && int32_t(first - d.nextSeq) > 0) {
        // It starts beyond what was shown so far: shown now, the provider would take it for the bytes
        // that it has not seen yet. It is dropped, and TCP sends it again after the ones before it;
        // unless those were let through unseen (nothing sends them again) or do not come in time: then
        // this direction is shown no further and passes, as a full table lets packets pass.
        if (d.gapSince == Clock::time_point{})
            d.gapSince = now;
        const bool cannotFill = d.unseen && int32_t(first - d.unseenEnd) <= 0;
        if (!cannotFill && now - d.gapSince < options_.gapWait) {
            ++counters_.gaps;
            answer(h, Verdict::drop);
            return true;
        }
        ++counters_.gapsPassed;
        d.passed = true;
        admit(f, h);
        if (other.passed)
            pass(f, now);
        else
            remark(f, now, true);
        return true;
    }
    chunk = takeChunk(f, d, h, offset);
    if (!chunk.empty()) {
        d.gapSince = {};
        return false;
    }
    // Nothing new to show: the budget is spent, or the packet carries no data. A direction that has sent
    // and now only acknowledges what the other one sends passes once the other one has; one that has
    // sent nothing yet (a handshake's answer, an acknowledgement before a reply) is still to be shown.
    const bool spent = d.seen >= d.budget;
    const bool bare = f.key.protocol == kTcp && h.payload.empty() && !(h.tcpFlags & kSyn) && d.seen > 0 &&
                      other.passed;
    admit(f, h);
    if (spent || bare) {
        d.passed = true;
        if (other.passed)
            pass(f, now);
        else
            remark(f, now, true);
    }
    return true;
}

void FlowEngine::process(const FlowPtr& f, Lock& lk) {
    while (!f->removed) {
        if (f->state == State::deciding || (!f->asked && f->known)) {
            // A new flow that the deadline passed while it waited for a judge is still shown to the provider,
            // so that the connection is known; its answer can no longer hold the packets.
            f->asked = true;
            lk.unlock();
            flush();
            // The key and direction never change: the owner is looked up, the flow object made and the
            // provider asked, all without the lock.
            const int32_t pid = kernel_.socketOwner(f->key);
            const bool own = options_.selfPid != 0 && pid == options_.selfPid;
            auto object = own ? nullptr : makeFlow(*f, pid);
            auto provider = own ? nullptr : source_.provider();
            if (object) {
                // Known by its object before the provider is asked: a provider that pauses the flow may
                // resume it from another thread before it has answered.
                lk.lock();
                if (f->removed)
                    break;
                f->object = object;
                byObject_[object.get()] = f;
                lk.unlock();
            }
            auto v = provider ? provider->handleNewFlow(object) : nullptr;
            lk.lock();
            if (f->removed)
                break;
            if (own) {
                if (f->state == State::deciding) {
                    ++counters_.ownFlows;
                    pass(*f, Clock::now());
                }
                continue;
            }
            ++counters_.flows;
            if (f->state != State::deciding) {
                // Passed at the deadline: the answer still asks for the flow's report, and a pause is over
                // before it began, which the provider is told (it would hold the flow for nothing).
                ++counters_.lateVerdicts;
                if (v && v->shouldReport)
                    f->report = true;
                resumeEarly(f);
                if (v && v->kind == NEFilterNewFlowVerdict::Kind::pause && provider) {
                    lk.unlock();
                    flush();
                    provider->handlePauseLapsed(object);
                    lk.lock();
                }
                continue;
            }
            applyNewFlowVerdict(*f, v);
            resumeEarly(f);
            continue;
        }
        const auto answered = std::find_if(f->held.begin(), f->held.end(),
                                           [](const std::shared_ptr<Held>& h) { return !h->answered; });
        f->held.erase(f->held.begin(), answered);
        if (f->held.empty() || f->state == State::paused)
            break;
        const auto now = Clock::now();
        if (f->state == State::passed) {
            pass(*f, now);
            continue;
        }
        if (f->state == State::dropped) {
            for (auto& h : f->held)
                answer(*h, Verdict::drop);
            f->held.clear();
            continue;
        }
        auto h = f->held.front();
        const bool out = h->hook == Hook::output;
        uint64_t offset = 0;
        ns::Bytes chunk;
        if (peek(*f, *h, now, chunk, offset))
            continue;
        h->delivered = true;
        auto object = f->object;
        auto provider = source_.provider();
        lk.unlock();
        flush();
        std::shared_ptr<NEFilterDataVerdict> v;
        if (provider && object)
            v = out ? provider->handleOutboundDataFromFlow(object, offset, chunk)
                    : provider->handleInboundDataFromFlow(object, offset, chunk);
        lk.lock();
        if (f->removed)
            break;
        if (h->answered || f->state != State::peeking) {
            ++counters_.lateVerdicts;
            resumeEarly(f);
            continue;
        }
        applyDataVerdict(*f, *h, v);
        resumeEarly(f);
    }
}

void FlowEngine::resumeEarly(const FlowPtr& f) {
    if (!f->early)
        return;
    auto verdict = std::move(*f->early);
    f->early.reset();
    if (f->state == State::paused)
        resume(f, std::move(verdict));
    else
        ++counters_.lateVerdicts; // it resumed a flow that was not paused
}

void FlowEngine::resume(const FlowPtr& f, std::shared_ptr<NEFilterVerdict> verdict) {
    if (auto dv = std::dynamic_pointer_cast<NEFilterDataVerdict>(verdict)) {
        // The verdict is on the packet that the provider paused at.
        auto h = std::find_if(f->held.begin(), f->held.end(),
                              [](const std::shared_ptr<Held>& c) { return c->delivered && !c->answered; });
        if (h != f->held.end()) {
            auto paused = *h;
            applyDataVerdict(*f, *paused, dv);
        } else {
            f->state = State::peeking;
        }
    } else {
        applyNewFlowVerdict(*f, std::dynamic_pointer_cast<NEFilterNewFlowVerdict>(verdict));
    }
    schedule(f);
}

void FlowEngine::onResume(const std::shared_ptr<NEFilterFlow>& flow, std::shared_ptr<NEFilterVerdict> verdict) {
    Flusher flusher;
    std::lock_guard<Mutex> lk(m_);
    auto it = flow ? byObject_.find(flow.get()) : byObject_.end();
    if (it == byObject_.end()) {
        ++counters_.lateVerdicts;
        return;
    }
    FlowPtr f = it->second;
    if (f->state != State::paused) {
        // A provider that pauses may resume before it has answered (from another thread): the verdict
        // waits for the answer, and applies if that was the pause.
        const bool asked = f->state == State::deciding ||
                           (f->state == State::peeking &&
                            std::any_of(f->held.begin(), f->held.end(), [](const std::shared_ptr<Held>& c) {
                                return c->delivered && !c->answered;
                            }));
        if (asked && !f->early)
            f->early = std::move(verdict);
        else
            ++counters_.lateVerdicts;
        return;
    }
    resume(f, std::move(verdict));
}

void FlowEngine::onConnectionClosed(const Tuple& original, const Tuple& reply, uint64_t originalBytes,
                                    uint64_t replyBytes, std::optional<uint32_t> connection) {
    struct Closed {
        std::shared_ptr<NEFilterSocketFlow> object;
        uint64_t in, out;
    };
    std::vector<Closed> closed;
    {
        Flusher flusher;
        std::lock_guard<Mutex> lk(m_);
        // The socket that started the connection sends in the original direction; the one that
        // accepted it sends in the reply direction (whose source is its own, translated address).
        const Tuple* sides[2] = {&original, &reply};
        for (int i = 0; i < 2; ++i) {
            SocketKey key;
            key.family = sides[i]->family;
            key.protocol = sides[i]->protocol;
            key.local = sides[i]->src;
            key.remote = sides[i]->dst;
            key.localPort = sides[i]->sport;
            key.remotePort = sides[i]->dport;
            auto it = flows_.find(key);
            if (it == flows_.end())
                continue;
            FlowPtr f = it->second;
            if (!f->admitted)
                continue;
            if (connection && f->connection && *connection != *f->connection) {
                ++counters_.otherEnds;
                continue;
            }
            if (f->object && f->report) {
                const uint64_t sent = i == 0 ? originalBytes : replyBytes;
                const uint64_t received = i == 0 ? replyBytes : originalBytes;
                closed.push_back({f->object, received, sent});
            }
            remove(f, true);
        }
        counters_.closed += closed.size();
    }
    auto provider = source_.provider();
    if (!provider)
        return;
    for (auto& c : closed) {
        NEFilterReport r;
        r.flow = c.object;
        r.event = NEFilterReportEventFlowClosed;
        r.bytesInboundCount = c.in;
        r.bytesOutboundCount = c.out;
        provider->handleReport(r);
    }
}

void FlowEngine::sweep() {
    // Paused flows let go at the deadline: the provider is told, so that it holds them no longer.
    std::vector<std::shared_ptr<NEFilterSocketFlow>> lapsed;
    {
        Flusher flusher;
        std::lock_guard<Mutex> lk(m_);
        const auto now = Clock::now();
        std::vector<Flow*> late;
        for (auto& [key, entry] : pending_) {
            Flow* f = entry.second;
            const bool due = f->state == State::paused ? now - f->since >= options_.pauseDeadline
                                                       : now - entry.first->at >= options_.verdictDeadline;
            if (due && std::find(late.begin(), late.end(), f) == late.end())
                late.push_back(f);
        }
        for (Flow* f : late) {
            const bool paused = f->state == State::paused;
            ++(paused ? counters_.pauseTimeouts : counters_.verdictTimeouts);
            if (paused && f->object)
                lapsed.push_back(f->object);
            pass(*f, now);
        }
        // A flow that has waited since the last sweep waits for readers that are busy judging: the workers
        // take it.
        const Flow* first = ready_.empty() ? nullptr : ready_.front().get();
        if (first && first == readyAtSweep_)
            workCv_.notify_all();
        readyAtSweep_ = first;
    }
    if (lapsed.empty())
        return;
    if (auto provider = source_.provider())
        for (auto& object : lapsed)
            provider->handlePauseLapsed(object);
}

FlowEngine::InlineJudging::InlineJudging() {
    judgesInline = true;
}

FlowEngine::InlineJudging::~InlineJudging() {
    judgesInline = false;
}

void FlowEngine::runNext(Lock& lk) {
    FlowPtr f = std::move(ready_.front());
    ready_.pop_front();
    readyCount_.store(ready_.size(), std::memory_order_relaxed);
    process(f, lk);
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

void FlowEngine::sweepLoop() {
    Lock lk(m_);
    while (running_) {
        sweepCv_.wait_for(lk, options_.sweepInterval, [this] { return !running_; });
        if (!running_)
            break;
        lk.unlock();
        sweep();
        lk.lock();
    }
}

size_t FlowEngine::flowCount() const {
    std::lock_guard<Mutex> lk(m_);
    return flows_.size();
}

size_t FlowEngine::pendingCount() const {
    std::lock_guard<Mutex> lk(m_);
    return pending_.size();
}

FlowEngine::Counters FlowEngine::counters() const {
    std::lock_guard<Mutex> lk(m_);
    return counters_;
}

} // namespace ne
