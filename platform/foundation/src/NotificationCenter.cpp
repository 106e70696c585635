/*
 * Delivers named notifications to registered blocks, at once or on the observer's queue. The lock
 * guards the list only and is not held while a block runs, so a block may itself add, remove or
 * post. Copies of an entry share one removed flag, which is how a removal reaches deliveries
 * already under way.
 */
#include "foundation/NotificationCenter.h"

#include <algorithm>
#include <atomic>

namespace ns {

// Never destroyed, so it stays usable during program exit.
NotificationCenter& NotificationCenter::defaultCenter() {
    static auto* c = new NotificationCenter;
    return *c;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, dispatch::QueuePtr queue,
                                                          Block block) {
    std::lock_guard<std::mutex> lk(m_);
    Token t = next_++;
    entries_.push_back(Entry{t, name, std::move(queue), std::make_shared<Block>(std::move(block)),
                             std::make_shared<std::atomic<bool>>(false)});
    return t;
}

// An unknown token is ignored.
void NotificationCenter::removeObserver(Token token) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.token == token; });
    if (it != entries_.end()) {
        *it->removed = true;
        // The flag is set first, as post() may hold copies that outlive this entry.
        entries_.erase(it);
    }
}

size_t NotificationCenter::observerCount(const std::string& name) const {
    std::lock_guard<std::mutex> lk(m_);
    return size_t(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; }));
}

void NotificationCenter::post(const std::string& name, std::any object, Value::Dict userInfo) {
    std::vector<Entry> targets;
    {
        std::lock_guard<std::mutex> lk(m_);
        for (auto& e : entries_)
            if (e.name == name) targets.push_back(e);
    }
    if (targets.empty()) return;
    auto note = std::make_shared<const Notification>(Notification{name, std::move(object), std::move(userInfo)});
    for (auto& e : targets) {
        // Without a queue, or when already on it, the block runs before post() returns.
        if (!e.queue || e.queue->isCurrent()) {
            if (!*e.removed) (*e.block)(*note);
        } else {
            // A block removed before its turn is skipped.
            e.queue->async([block = e.block, removed = e.removed, note, this] {
                // Uses the center's lock, so the center must outlive the blocks it has queued.
                bool gone;
                {
                    std::lock_guard<std::mutex> lk(m_);
                    gone = *removed;
                }
                if (!gone) (*block)(*note);
            });
        }
    }
}

} // namespace ns
