#pragma once
// What the flow engine's source files share: TCP's numbers that it reads, how often it marks again, and the
// guard that makes the kernel calls kept under the engine's lock once it is released.

#include <chrono>
#include <cstdint>

#include "networkextension/FlowEngine.h"

namespace ne::flowengine {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kAck = 0x10;
// Passed connections whose mark has not taken yet are marked again at most this often.
constexpr auto kRemarkInterval = std::chrono::milliseconds(20);

} // namespace ne::flowengine

namespace ne {

// Flushes the calling thread's kernel calls when it leaves the scope (declared before the lock, so after
// the lock is released).
struct FlowEngine::Flusher {
    ~Flusher() { FlowEngine::flush(); }
};

} // namespace ne
