#pragma once

#include "dispatch/Queue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

// Progress of long work handed to another queue (the main queue) at a bounded rate: post() may be called for
// every record from any thread; it keeps only the latest value and schedules a delivery only when none is
// pending and the last one is at least `minInterval` old. A value that arrives meanwhile replaces the one
// waiting, so the receiver always gets the newest fraction. The owner shows the end itself (its completion).
class CoalescedProgress : public std::enable_shared_from_this<CoalescedProgress> {
  public:
    using Sink = std::function<void(double)>;

    static std::shared_ptr<CoalescedProgress> make(dispatch::QueuePtr target, Sink sink,
                                                   std::chrono::milliseconds minInterval =
                                                       std::chrono::milliseconds(30)) {
        return std::shared_ptr<CoalescedProgress>(new CoalescedProgress(std::move(target), std::move(sink),
                                                                        minInterval));
    }

    void post(double value) {
        latest_.store(value, std::memory_order_relaxed);
        const int64_t now = nowMs();
        if (now - lastDelivery_.load(std::memory_order_relaxed) < interval_.count())
            return;
        if (pending_.exchange(true, std::memory_order_acq_rel))
            return;
        lastDelivery_.store(now, std::memory_order_relaxed);
        auto self = shared_from_this();
        target_->async([self] {
            self->pending_.store(false, std::memory_order_release);
            self->deliveries_.fetch_add(1, std::memory_order_relaxed);
            if (self->sink_)
                self->sink_(self->latest_.load(std::memory_order_relaxed));
        });
    }

    // Deliveries made so far.
    uint64_t deliveries() const { return deliveries_.load(); }

  private:
    CoalescedProgress(dispatch::QueuePtr target, Sink sink, std::chrono::milliseconds minInterval)
        : target_(std::move(target)), sink_(std::move(sink)), interval_(minInterval) {}

    static int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    const dispatch::QueuePtr target_;
    const Sink sink_;
    const std::chrono::milliseconds interval_;
    std::atomic<double> latest_{0};
    std::atomic<bool> pending_{false};
    std::atomic<int64_t> lastDelivery_{INT64_MIN / 2};
    std::atomic<uint64_t> deliveries_{0};
};
