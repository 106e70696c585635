/*
 * Tracks permission events that await client verdicts, keyed by sequence number, and passes each
 * outcome to fanotify_. An event enters through hold(), delivering() then sets how many clients
 * must allow it, and respond() counts them down, while one denial settles it at once. Whatever is
 * left over is allowed by expire() or allowAll(). One mutex guards both the map and the calls to
 * fanotify_.
 */
#include "EsPendingAuths.h"

#include <algorithm>
#include <climits>
#include <iterator>

size_t EsPendingAuths::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

void EsPendingAuths::answer(int fd, bool allow) {
    std::lock_guard<std::mutex> lock(mutex_);
    fanotify_.answer(fd, allow);
}

void EsPendingAuths::hold(uint64_t seq, int fd, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    Pending pending;
    pending.fd = fd;
    pending.deadline = deadline;
    pending_.emplace(seq, std::move(pending));
}

bool EsPendingAuths::delivering(uint64_t seq, size_t clients) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(seq);
    if (it == pending_.end())
        return false; // answered at its deadline already
    // With nobody to ask, the event is allowed here, and false means no verdict is awaited.
    if (clients == 0) {
        answerLocked(it, true);
        return false;
    }
    it->second.waiting = static_cast<int>(clients);
    return true;
}

es_respond_result_t EsPendingAuths::respond(es_client_t* client, uint64_t seq, bool allow) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(seq);
    if (it == pending_.end())
        return ES_RESPOND_RESULT_NOT_FOUND;
    // A repeated reply must not count down twice: with two clients waiting, two allows from one
    // still leave waiting at 1.
    if (!it->second.answered.insert(client).second)
        return ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE;
    if (!allow) {
        answerLocked(it, false);
        return ES_RESPOND_RESULT_SUCCESS;
    }
    if (it->second.waiting > 0 && --it->second.waiting == 0)
        answerLocked(it, true);
    return ES_RESPOND_RESULT_SUCCESS;
}

void EsPendingAuths::expire() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Taken first, because answerLocked() erases the entry and invalidates its iterator.
        auto next = std::next(it);
        if (it->second.deadline <= now)
            answerLocked(it, true);
        it = next;
    }
}

int EsPendingAuths::msUntilNextDeadline() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty())
        return -1;
    auto earliest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                        return a.second.deadline < b.second.deadline;
                    })->second.deadline;
    // Rounded up so that a wait does not end early: 0.4 ms left gives 1, and a passed deadline
    // gives 0.
    auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(earliest - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

void EsPendingAuths::allowAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!pending_.empty())
        answerLocked(pending_.begin(), true);
}

// The caller holds mutex_; `it` is invalid afterwards.
void EsPendingAuths::answerLocked(std::map<uint64_t, Pending>::iterator it, bool allow) {
    fanotify_.answer(it->second.fd, allow);
    pending_.erase(it);
}
