#pragma once
// Helpers for the tests that drive libuvetra: a recording monitor client and the library's start.

#include "uvetra.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace estest {

// Starts the library once per test process (on the backend installed at that moment).
int32_t startLibrary();

// A monitor client that keeps a copy of every record it receives (at most its class's size).
class RecordSink {
  public:
    RecordSink() { EXPECT_EQ(uvetra_amclnt_creat(&handle_, &RecordSink::callback, this), 0); }
    ~RecordSink() {
        uint64_t zero[4] = {};
        uvetra_amclnt_set_broadcast_masks(handle_, zero);
        uvetra_amclnt_destroy(handle_);
    }
    RecordSink(const RecordSink&) = delete;
    RecordSink& operator=(const RecordSink&) = delete;

    int setMasks(uint64_t exec, uint64_t file, uint64_t proc, uint64_t net) {
        uint64_t masks[4] = {exec, file, proc, net};
        std::memcpy(masks_, masks, sizeof masks);
        return uvetra_amclnt_set_broadcast_masks(handle_, masks);
    }
    const uint64_t* masks() const { return masks_; }
    uvetra_amclnt* handle() const { return handle_; }

    bool waitFor(const std::function<bool(const uvetra_moninfo&)>& pred, uvetra_moninfo* out = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const uvetra_moninfo& r : records_)
                if (pred(r)) {
                    if (out)
                        std::memcpy(out, &r, sizeof r);
                    return true;
                }
            return false;
        });
    }
    std::vector<uvetra_moninfo> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }

    std::function<int(const uvetra_moninfo*)> answer; // the verdict of a policy owner; default allow

  private:
    static int callback(const uvetra_moninfo* info, void* context, unsigned) {
        auto* self = static_cast<RecordSink*>(context);
        uvetra_moninfo copy;
        std::memset(&copy, 0, sizeof copy);
        std::memcpy(&copy, info, uvetra_moninfo_size(info->header.mon_type));
        int verdict = self->answer ? self->answer(info) : 0;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->records_.push_back(copy);
        self->cv_.notify_all();
        return verdict;
    }

    uvetra_amclnt* handle_ = nullptr;
    uint64_t masks_[4] = {};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<uvetra_moninfo> records_;
};

// Waits until every record queued before the call has been delivered: the worker delivers in
// order, so a signal record pushed through the feed now arrives after them. The sink keeps its
// masks and gains the signal type.
void fence(RecordSink& sink);

inline bool isRecord(const uvetra_moninfo& r, int32_t monType, uint32_t act) {
    return r.header.mon_type == monType && r.header.act == act;
}

} // namespace estest
