// The flow engine's deadlines: packets that waited too long for a verdict and pauses that lasted too long
// are let go, checked by a thread of their own.

#include "networkextension/FlowEngine.h"

#include <algorithm>
#include <vector>

#include "FlowEngineInternals.h"

namespace ne {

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

} // namespace ne
