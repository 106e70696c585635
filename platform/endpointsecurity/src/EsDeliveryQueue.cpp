#include "EsDeliveryQueue.h"

#include <algorithm>

namespace {

// What the library may lose first when the queue is full: the records of these types are not
// marked never-drop there either. Exits are kept: the process table needs every one.
bool mayDropFirst(es_event_type_t type) {
    switch (type) {
    case ES_EVENT_TYPE_NOTIFY_OPEN:
    case ES_EVENT_TYPE_NOTIFY_READDIR:
    case ES_EVENT_TYPE_NOTIFY_CLOSE:
    case ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN:
    case ES_EVENT_TYPE_NOTIFY_KEXTUNLOAD:
        return true;
    default:
        return false;
    }
}

} // namespace

void EsDeliveryQueue::push(Messages& batch) {
    if (batch.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& msg : batch) {
        // A full queue loses first what the library would lose first; AUTH messages are never lost.
        size_t limit = mayDropFirst(msg->event_type) ? limit_ : 2 * limit_;
        if (msg->action_type == ES_ACTION_TYPE_NOTIFY && queue_.size() >= limit) {
            dropped_.fetch_add(1);
            lost_.push_back(msg->event_type);
            continue;
        }
        if (msg->seq_num == 0)
            msg->seq_num = nextSeq_.fetch_add(1);
        queue_.push_back(std::move(msg));
        ++kept_;
    }
    batch.clear();
    cv_.notify_one();
}

size_t EsDeliveryQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

EsDeliveryQueue::Room EsDeliveryQueue::roomFor(bool backlog, size_t tracedRun, size_t fileRun) {
    std::lock_guard<std::mutex> lock(mutex_);
    Room room;
    room.traced = !backlog || queue_.size() + tracedRun <= limit_;
    room.files = queue_.size() + fileRun <= limit_;
    roomWanted_ = !room.traced || !room.files;
    return room;
}

EsDeliveryQueue::Take EsDeliveryQueue::take(Messages& run, size_t most, std::chrono::milliseconds idle,
                                            const std::atomic<bool>& stopping, bool& wakeReader) {
    wakeReader = false;
    // Up to a bounded run is taken at once: one lock and at most one wake-up for all of it.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, idle, [&] { return stopping || !queue_.empty(); }))
        return Take::Idle;
    if (stopping)
        return Take::Stopped;
    size_t count = std::min(queue_.size(), most);
    run.clear();
    run.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        run.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    if (roomWanted_ && queue_.size() <= limit_ / 2) {
        // The reader waits to read the next run of traced records.
        roomWanted_ = false;
        wakeReader = true;
    }
    return Take::Run;
}

void EsDeliveryQueue::wakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
    deliveredCv_.notify_all();
}

uint64_t EsDeliveryQueue::kept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
}

void EsDeliveryQueue::delivered(uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_ += count;
    if (deliveredWaiters_ > 0)
        deliveredCv_.notify_all();
}

bool EsDeliveryQueue::waitDelivered(uint64_t upTo, std::chrono::steady_clock::time_point deadline,
                                    const std::atomic<bool>& stopping) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++deliveredWaiters_;
    deliveredCv_.wait_until(lock, deadline, [&] { return delivered_ >= upTo || stopping; });
    --deliveredWaiters_;
    return delivered_ >= upTo;
}

std::vector<es_event_type_t> EsDeliveryQueue::takeLost() {
    std::vector<es_event_type_t> lost;
    std::lock_guard<std::mutex> lock(mutex_);
    lost.swap(lost_);
    return lost;
}

void EsDeliveryQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // What is forgotten counts as delivered: nobody waits for it.
    delivered_ += queue_.size();
    queue_.clear();
    lost_.clear();
}
