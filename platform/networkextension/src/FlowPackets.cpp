// A queued packet's way into the flow engine: the flow it belongs to (a new one judged, an old one's
// verdict applied at once) and whether it waits for a judge.

#include "networkextension/FlowEngine.h"

#include <cstring>

#include "FlowEngineInternals.h"

namespace ne {

using namespace flowengine;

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

} // namespace ne
