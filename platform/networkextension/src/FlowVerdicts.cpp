// The provider's verdicts on flows: asking it about a new flow and about the data it is shown, applying
// allow, drop, pause and peek, and resuming a paused flow.

#include "networkextension/FlowEngine.h"

#include <algorithm>

#include "FlowEngineInternals.h"

namespace ne {

using namespace flowengine;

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

} // namespace ne
