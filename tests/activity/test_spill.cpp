// The spill file of the budget kept for the app: packed records come back in order; memory of a block
// goes back as soon as it is taken; the limit charges only what waits, and the disk holds no more than
// that and a block; a file that cannot be made leaves the memory share working and is tried again.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "SpillFile.h"

using namespace std::chrono_literals;

namespace {

// A record of `size` bytes numbered `i`: mostly zeros, as activity records are.
ns::Bytes numbered(uint32_t i, size_t size = 600) {
    ns::Bytes r(size, 0);
    for (size_t k = 0; k < 4; ++k)
        r[k] = uint8_t(i >> (8 * k));
    for (size_t k = 64; k < 64 + (i % 50); ++k)
        r[k] = uint8_t(k + i);
    return r;
}

uint32_t numberOf(const ns::Bytes& r) {
    return uint32_t(r[0]) | uint32_t(r[1]) << 8 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 24;
}

struct Folder {
    std::string path;
    Folder() {
        char t[] = "/tmp/tarvex-spill-XXXXXX";
        path = mkdtemp(t);
    }
    ~Folder() { (void)!system(("rm -rf '" + path + "'").c_str()); }
};

// Puts a record, giving the writer time to move blocks to the file when the memory share is full (records
// that come faster than the disk takes them are refused); false when it is refused all the same.
bool putPatiently(SpillFile& spill, const ns::Bytes& record, uint64_t share) {
    for (int i = 0; i < 2000; ++i) {
        if (spill.put(record))
            return true;
        if (spill.memoryBytes() + record.size() + 16 <= share)
            return false; // refused by the limit, not for want of memory
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Takes the oldest block and checks that its records continue the numbering from `next`.
size_t takeInOrder(SpillFile& spill, uint32_t& next) {
    auto b = spill.take();
    if (!b)
        return 0;
    EXPECT_EQ(b->error, 0);
    size_t n = 0;
    EXPECT_TRUE(SpillFile::forEachRecord(*b->packed, [&](ns::Bytes&& r) {
        EXPECT_EQ(numberOf(r), next) << "out of order";
        EXPECT_EQ(r, numbered(next));
        ++next;
        ++n;
    }));
    EXPECT_EQ(n, b->count);
    return n;
}

// The block's room a test allows for on disk, beside what waits.
constexpr uint64_t kShare = 64 << 10;
constexpr uint64_t kBlock = kShare / 4;
constexpr uint64_t kPage = 4096;

} // namespace

// A backlog of half the limit held for twenty times the limit's volume: nothing is refused (the limit
// charges what waits, not what was ever written), records come back in order and byte for byte, and the
// disk holds no more than what waits and one block.
TEST(SpillFile, ASteadyBacklogInsideTheLimitLosesNothingAndTheDiskHoldsOnlyWhatWaits) {
    Folder folder;
    constexpr uint64_t kLimit = 512 << 10;
    SpillFile spill(folder.path, kShare, kLimit);
    uint32_t put = 0, next = 0;
    uint64_t volume = 0, peakDisk = 0;
    bool sawDisk = false;
    while (volume < 20 * kLimit) {
        while (spill.waitingBytes() < kLimit / 2) {
            ASSERT_TRUE(putPatiently(spill, numbered(put), kShare))
                << "record " << put << " refused with " << spill.waitingBytes() << " bytes waiting";
            volume += numbered(put).size();
            ++put;
        }
        // Let the writer move what is beyond half the share to the file.
        for (int i = 0; i < 200 && spill.memoryBytes() > kShare / 2 + kBlock; ++i)
            std::this_thread::sleep_for(1ms);
        const uint64_t disk = spill.diskBytes();
        sawDisk = sawDisk || disk > 0;
        peakDisk = std::max(peakDisk, disk);
        // Each block in the file starts on a page of its own: its last page is partly empty (a
        // thousandth of a service's block, a quarter of these small ones).
        const uint64_t waiting = spill.waitingBytes();
        EXPECT_LE(disk, waiting + kBlock + (waiting / kBlock + 1) * kPage) << "after " << volume << " bytes";
        ASSERT_GT(takeInOrder(spill, next), 0u);
    }
    EXPECT_TRUE(sawDisk) << "the file was never used";
    while (takeInOrder(spill, next) > 0) {
    }
    EXPECT_EQ(next, put);
    EXPECT_EQ(spill.records(), 0u);
    EXPECT_EQ(spill.waitingBytes(), 0u);
    EXPECT_EQ(spill.memoryBytes(), 0u);
    EXPECT_LE(peakDisk, kLimit / 2 + 2 * kBlock + (kLimit / 2 / kBlock + 2) * kPage);
}

// Memory of a block goes back as soon as it is taken, also one the writer has not written (it leaves
// the writer's list), over many rounds of falling behind and catching up.
TEST(SpillFile, MemoryOfATakenBlockGoesBackAtOnce) {
    Folder folder;
    SpillFile spill(folder.path, kShare, 64 << 20);
    uint32_t put = 0, next = 0;
    for (int round = 0; round < 60; ++round) {
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(spill.put(numbered(put++)));
        while (takeInOrder(spill, next) > 0) {
        }
        ASSERT_EQ(spill.memoryBytes(), 0u) << "round " << round;
        ASSERT_EQ(spill.waitingBytes(), 0u) << "round " << round;
    }
    EXPECT_EQ(next, put);
}

// Blocks taken while the writer makes the file (the first time it has one to write) are not written: a fresh
// file each round, emptied as soon as the writer is woken.
TEST(SpillFile, BlocksTakenWhileTheFileIsMadeAreNotWritten) {
    Folder folder;
    for (int round = 0; round < 200; ++round) {
        SpillFile spill(folder.path, kShare, 64 << 20);
        uint32_t put = 0, next = 0;
        while (spill.memoryBytes() <= kShare / 2 + kBlock)
            ASSERT_TRUE(spill.put(numbered(put++))) << "round " << round;
        while (takeInOrder(spill, next) > 0) {
        }
        ASSERT_EQ(next, put) << "round " << round;
        ASSERT_EQ(spill.memoryBytes(), 0u) << "round " << round;
    }
}

// Without a file (its folder is missing) the memory share still takes packed records, and no more; once
// the folder is there, a reset tries the file again and the whole limit works.
TEST(SpillFile, AFailedFileLeavesTheMemoryShareWorkingAndIsTriedAgainAfterAReset) {
    Folder folder;
    const std::string missing = folder.path + "/later";
    constexpr uint64_t kLimit = 1 << 20;
    SpillFile spill(missing, kShare, kLimit);
    auto fill = [&](uint32_t& put) {
        for (int misses = 0; misses < 20;) {
            if (spill.put(numbered(put))) {
                ++put;
                misses = 0;
            } else {
                // Refused: perhaps only until the writer has moved blocks to the file.
                ++misses;
                std::this_thread::sleep_for(5ms);
            }
        }
    };
    uint32_t put = 0, next = 0;
    fill(put);
    EXPECT_GT(spill.waitingBytes(), kShare / 2) << "the memory share took little";
    EXPECT_LE(spill.waitingBytes(), kShare);
    while (takeInOrder(spill, next) > 0) {
    }
    EXPECT_EQ(next, put) << "what the memory share took came back";

    ASSERT_EQ(mkdir(missing.c_str(), 0700), 0);
    EXPECT_EQ(spill.reset(), 0u);
    put = next = 0;
    fill(put);
    EXPECT_GT(spill.waitingBytes(), kLimit - kBlock) << "the file took little after its folder came";
    EXPECT_GT(spill.diskBytes(), 0u);
    while (takeInOrder(spill, next) > 0) {
    }
    EXPECT_EQ(next, put);
}
