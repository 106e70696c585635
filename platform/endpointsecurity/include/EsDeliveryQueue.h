#pragma once
// The messages the live backend's reader passes on to its delivery thread. Notifications beyond the
// limit are lost (what the library would lose first goes first, at the limit; the rest at twice
// it), AUTH messages never are; each message kept gets its global sequence number here, and the
// types of those lost are kept for the clients' gaps. The reader, before it reads a run, asks
// whether there is room for it; when there is not, it is woken once the queue has half emptied.

#include "EndpointSecurity.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class EsDeliveryQueue {
  public:
    using Messages = std::vector<std::unique_ptr<es_message_t>>;

    explicit EsDeliveryQueue(size_t limit) : limit_(limit) {}

    // Appends the batch's messages in their order and empties the batch.
    void push(Messages& batch);
    size_t size() const;
    // A global sequence number for a message that is numbered before it is queued.
    uint64_t nextSeq() { return nextSeq_.fetch_add(1); }
    // Notifications lost to the full queue, ever.
    uint64_t dropped() const { return dropped_.load(); }

    // Whether a run of `tracedRun` traced records (only while records wait: `backlog`) and a pass of
    // `fileRun` file events fit; when either does not, the reader wants to be woken once there is room.
    struct Room {
        bool traced = true;
        bool files = true;
    };
    Room roomFor(bool backlog, size_t tracedRun, size_t fileRun);

    enum class Take { Run, Idle, Stopped };
    // Waits up to `idle` for messages (or for `stopping`), and moves up to `most` of them into `run`.
    // Sets `wakeReader` when the reader waits for the room that the run made.
    Take take(Messages& run, size_t most, std::chrono::milliseconds idle, const std::atomic<bool>& stopping,
              bool& wakeReader);
    // Wakes a delivery thread waiting in take() (to see that it is stopping), and whoever waits in
    // waitDelivered().
    void wakeAll();
    // The messages kept so far, counted from the first (each is delivered in that order).
    uint64_t kept() const;
    // The delivery thread has delivered `count` more messages (their run has ended).
    void delivered(uint64_t count);
    // Waits until the first `upTo` messages kept have been delivered; false when `deadline` passed first
    // or `stopping` was set.
    bool waitDelivered(uint64_t upTo, std::chrono::steady_clock::time_point deadline,
                       const std::atomic<bool>& stopping);
    // The types of the notifications lost since the last call, one entry per message.
    std::vector<es_event_type_t> takeLost();
    // Forgets every message waiting, and the losses not yet taken.
    void clear();

  private:
    const size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<es_message_t>> queue_;
    std::vector<es_event_type_t> lost_; // lost to the full queue, not yet taken
    bool roomWanted_ = false;           // the reader waits for the queue to make room
    uint64_t kept_ = 0;                 // messages ever kept
    uint64_t delivered_ = 0; // of those, the ones delivered: kept_ - delivered_ wait or are delivered now
    std::condition_variable deliveredCv_;
    int deliveredWaiters_ = 0;
    std::atomic<uint64_t> nextSeq_{1};
    std::atomic<uint64_t> dropped_{0};
};
