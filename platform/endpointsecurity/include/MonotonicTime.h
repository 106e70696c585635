#pragma once
// The time on the monotonic clock (CLOCK_MONOTONIC), in nanoseconds: the clock of the kernel's
// tracing records and process events.

#include <cstdint>
#include <ctime>

inline uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
