// Passes over conntrack's ends that the queue readers share: every reader finds what the source held
// when it asked read before it goes on, however many ask at once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CatchUpPass.h"

namespace {

TEST(CatchUpPass, EveryCallerFindsWhatWasThereWhenItAskedRead) {
    ne::CatchUpPass gate;
    std::atomic<uint64_t> posted{0}; // events put into the source so far
    std::atomic<uint64_t> read{0};   // how far the passes have read (they run one at a time)
    std::atomic<uint64_t> passes{0}, calls{0}, missed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                const uint64_t mine = posted.fetch_add(1) + 1; // an event, then a packet that must follow it
                gate.run([&] {
                    read.store(posted.load());
                    ++passes;
                    std::this_thread::yield(); // handing on takes a while: others come meanwhile
                });
                ++calls;
                if (read.load() < mine)
                    ++missed;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(missed.load(), 0u);
    // Callers that came while a pass ran shared the next one.
    EXPECT_LT(passes.load(), calls.load());
}

} // namespace
