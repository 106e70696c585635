// Reuse of released blocks: sizes never mixed, the bound kept, blocks passed between threads and
// given back when a thread ends.

#include "BlockCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Every block the caches get from or give back to the allocator, with its size.
std::mutex allocationsMutex;
std::map<void*, size_t> live;
size_t releasedCount = 0;

void* trackedAllocate(size_t size) {
    void* block = std::malloc(size);
    std::lock_guard<std::mutex> lock(allocationsMutex);
    live[block] = size;
    return block;
}

void trackedRelease(void* block) {
    {
        std::lock_guard<std::mutex> lock(allocationsMutex);
        live.erase(block);
        ++releasedCount;
    }
    std::free(block);
}

size_t sizeOf(void* block) {
    std::lock_guard<std::mutex> lock(allocationsMutex);
    auto it = live.find(block);
    return it == live.end() ? 0 : it->second;
}

TEST(BlockCache, MoreCachesThanAThreadKeepsApartNeverMixSizes) {
    // Six caches (more than one thread keeps stashes for), used in turn from one thread.
    // Static: a cache outlives the threads that use it (this one ends before static objects go).
    static BlockCache a(16, 64, &trackedAllocate, &trackedRelease), b(48, 64, &trackedAllocate, &trackedRelease),
        c(100, 64, &trackedAllocate, &trackedRelease), d(256, 64, &trackedAllocate, &trackedRelease),
        e(1552, 64, &trackedAllocate, &trackedRelease), f(2192, 64, &trackedAllocate, &trackedRelease);
    BlockCache* caches[] = {&a, &b, &c, &d, &e, &f};
    for (int round = 0; round < 3; ++round) {
        std::vector<std::pair<BlockCache*, void*>> taken;
        for (BlockCache* cache : caches)
            for (int i = 0; i < 40; ++i)
                taken.emplace_back(cache, cache->take());
        for (auto& [cache, block] : taken) {
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(sizeOf(block), cache->size());
        }
        for (auto& [cache, block] : taken)
            cache->give(block);
    }
}

TEST(BlockCache, BlocksMadeOnOneThreadAreReusedAfterAnotherFreesThemWithinTheBound) {
    constexpr size_t kKept = 400;
    static BlockCache shared(512, kKept, &trackedAllocate, &trackedRelease);
    BlockCache* cache = &shared;
    auto takeAndFreeElsewhere = [&](size_t count, std::set<void*>& seen) {
        std::vector<void*> blocks;
        for (size_t i = 0; i < count; ++i) {
            blocks.push_back(cache->take());
            ASSERT_EQ(sizeOf(blocks.back()), 512u);
            seen.insert(blocks.back());
        }
        // Another thread frees them and ends; what it kept for itself goes back with it.
        std::thread([&] {
            for (void* b : blocks)
                cache->give(b);
        }).join();
    };
    std::set<void*> seen;
    for (int round = 0; round < 20; ++round)
        takeAndFreeElsewhere(300, seen);
    // Within the bound every round after the first reuses what the one before freed.
    EXPECT_LT(seen.size(), 2 * 300u);

    // Beyond the bound the rest goes back to the allocator.
    size_t releasedBefore;
    {
        std::lock_guard<std::mutex> lock(allocationsMutex);
        releasedBefore = releasedCount;
    }
    takeAndFreeElsewhere(1000, seen);
    std::lock_guard<std::mutex> lock(allocationsMutex);
    size_t kept = 0;
    for (const auto& [block, size] : live)
        kept += size == 512 ? 1 : 0;
    EXPECT_LE(kept, kKept + 64); // the shared list, and the few this thread holds
    EXPECT_GE(releasedCount - releasedBefore, 1000 - kKept - 64);
}

// Memory the allocator holds for the caches now, and how often it was asked for some.
struct Held {
    size_t bytes = 0, blocks = 0, released = 0;
};
Held held() {
    std::lock_guard<std::mutex> lock(allocationsMutex);
    Held h;
    for (const auto& [block, size] : live)
        h.bytes += size;
    h.blocks = live.size();
    h.released = releasedCount;
    return h;
}

// Whether a block lies in memory the allocator gave a cache and that it still holds.
bool heldByACache(const void* block) {
    std::lock_guard<std::mutex> lock(allocationsMutex);
    auto it = live.upper_bound(const_cast<void*>(block));
    if (it == live.begin())
        return false;
    --it;
    return static_cast<const char*>(block) < static_cast<const char*>(it->first) + it->second;
}

TEST(BlockCache, ABurstBeyondTheBoundIsKeptUntilBurstsStopThenOnlyTheBoundStays) {
    constexpr size_t kSize = 4000, kKept = 100, kMost = 2000;
    // A quiet period long enough that a loaded machine never makes one between two bursts here.
    constexpr auto kQuiet = std::chrono::milliseconds(2000);
    static BlockCache cache(kSize, kKept, kMost, kQuiet, &trackedAllocate, &trackedRelease);
    const Held before = held();
    // Taken on a thread of their own and given back on another (each then ends), like messages made by
    // a reader and freed by a delivery thread. (Fresh threads: this one holds stashes of other caches.)
    auto burst = [&](size_t count) {
        std::vector<void*> blocks;
        std::thread([&] {
            for (size_t i = 0; i < count; ++i) {
                blocks.push_back(cache.take());
                ASSERT_NE(blocks.back(), nullptr);
                std::memset(blocks.back(), int(i), kSize); // each block is whole and its own
            }
        }).join();
        ASSERT_EQ(blocks.size(), count);
        std::vector<void*> sorted = blocks;
        std::sort(sorted.begin(), sorted.end(), std::less<void*>());
        for (size_t i = 1; i < sorted.size(); ++i)
            ASSERT_GE(static_cast<char*>(sorted[i]) - static_cast<char*>(sorted[i - 1]), ptrdiff_t(kSize));
        std::thread([&] {
            for (void* b : blocks)
                cache.give(b);
        }).join();
    };

    burst(1500);
    const Held afterFirst = held();
    EXPECT_GE(afterFirst.bytes - before.bytes, 1500 * kSize);
    EXPECT_LT(afterFirst.blocks - before.blocks, 1500u / 10) << "made in slabs, not block by block";
    // The next bursts find the memory of the first: nothing is asked of the allocator or given back.
    for (int round = 0; round < 3; ++round)
        burst(1500);
    EXPECT_EQ(held().blocks, afterFirst.blocks);
    EXPECT_EQ(held().released, afterFirst.released);

    // Beyond the larger bound, blocks come one by one and go back when released.
    burst(3000);
    const Held afterFlood = held();
    EXPECT_LE(cache.slabbed(), kMost);
    EXPECT_LE(afterFlood.bytes - before.bytes, (kMost + 100) * kSize);
    EXPECT_GE(afterFlood.released - afterFirst.released, 3000 - kMost - 100);

    // A block in use keeps its slab through the quiet period.
    void* inUse = nullptr;
    std::thread([&] { inUse = cache.take(); }).join();
    ASSERT_NE(inUse, nullptr);

    // Once no more than the steady bound was in use for the quiet period, the slabs beyond it go,
    // also when nothing is taken or given any more.
    std::this_thread::sleep_for(kQuiet + std::chrono::milliseconds(200));
    cache.trim();
    EXPECT_LE(cache.slabbed(), 2 * kKept + 64);
    EXPECT_GE(cache.slabbed(), kKept);
    EXPECT_LT(held().bytes - before.bytes, afterFirst.bytes - before.bytes);
    EXPECT_TRUE(heldByACache(inUse));
    std::memset(inUse, 0x5a, kSize);
    std::thread([&] { cache.give(inUse); }).join();
    // And a burst after that still gets whole blocks.
    burst(1500);
}

TEST(BlockCache, TheSlabsOfTheSteadyBoundAreAllowedWhateverTheLargerBoundSays) {
    // A larger bound below what the steady bound's slabs hold still keeps the steady bound.
    static BlockCache cache(4000, 100, 101, std::chrono::milliseconds(60000), &trackedAllocate, &trackedRelease);
    std::vector<void*> blocks;
    std::thread([&] {
        for (int i = 0; i < 100; ++i)
            blocks.push_back(cache.take());
    }).join();
    const size_t releasedBefore = held().released;
    std::thread([&] {
        for (void* b : blocks)
            cache.give(b);
    }).join();
    EXPECT_EQ(held().released, releasedBefore) << "the 100 blocks of the steady bound are kept";
    EXPECT_GE(cache.slabbed(), 100u);
}

TEST(BlockCache, KeepingNoneGivesEveryBlockBack) {
    BlockCache cache(64, 0, &trackedAllocate, &trackedRelease);
    void* a = cache.take();
    ASSERT_EQ(sizeOf(a), 64u);
    cache.give(a);
    EXPECT_EQ(sizeOf(a), 0u);
}

} // namespace
