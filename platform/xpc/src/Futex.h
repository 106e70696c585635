#pragma once
// Waiting on a word of memory: a thread sleeps while the word holds a value, until another wakes it.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace xpc {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
inline uint32_t* futexWord(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

// Sleeps while `a` holds `value`, until woken (or `limit` passed, when given).
inline void futexWait(std::atomic<uint32_t>& a, uint32_t value, std::chrono::microseconds limit = {}) {
    timespec ts{time_t(limit.count() / 1000000), long(limit.count() % 1000000) * 1000};
    ::syscall(SYS_futex, futexWord(a), FUTEX_WAIT_PRIVATE, value, limit.count() > 0 ? &ts : nullptr, nullptr, 0);
}

inline void futexWakeAll(std::atomic<uint32_t>& a) {
    ::syscall(SYS_futex, futexWord(a), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace xpc
