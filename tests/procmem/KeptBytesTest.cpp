// A region's kept bytes: the buffers that hold them, and a large region read into one by several readers.

#include "MemBlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

namespace {

TEST(KeptBytes, EverySizeHoldsWhatIsWritten) {
    for (size_t size : {size_t(1), size_t(4095), KeptBytes::kOwnMappingFrom - 1, KeptBytes::kOwnMappingFrom,
                        (size_t(6) << 20) + 4096 + 5}) {
        SCOPED_TRACE(size);
        auto bytes = KeptBytes::make(size);
        ASSERT_TRUE(bytes);
        ASSERT_EQ(bytes->size(), size);
        // Large buffers start at a huge page boundary, or the kernel cannot back them with huge pages.
        if (size >= KeptBytes::kOwnMappingFrom) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes->data()) % KeptBytes::kHugePage, 0u);
        }
        std::memset(bytes->data(), 0xA5, size);
        EXPECT_EQ(bytes->data()[0], 0xA5);
        EXPECT_EQ(bytes->data()[size - 1], 0xA5);
        EXPECT_EQ(bytes->end() - bytes->begin(), std::ptrdiff_t(size));
    }
}

// A region of this process, larger than several windows and split among several readers, read through the
// same calls as another process's.
class OwnRegion : public ::testing::Test {
  protected:
    static constexpr size_t kSize = (size_t(70) << 20) + 8192;

    void SetUp() override {
        void* at = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(at, MAP_FAILED);
        base = static_cast<uint8_t*>(at);
    }
    // Bytes that differ from word to word, so that a window read to the wrong place shows.
    void fill(size_t upTo = kSize) {
        for (size_t i = 0; i < upTo; i += 8) {
            const uint64_t word = (i + 1) * 0x9E3779B97F4A7C15ull;
            std::memcpy(base + i, &word, 8);
        }
    }
    void TearDown() override {
        if (base)
            ::munmap(base, kSize);
    }

    // The region, or its first `size` bytes.
    MemBlock block(size_t size = kSize, MemBlock::RemoteRead remote = {}) const {
        ulumex_mmblock_info info{};
        info.address = reinterpret_cast<uint64_t>(base);
        info.size = uint32_t(size);
        info.prot = 1 | 2;
        return MemBlock(info, int32_t(::getpid()), std::move(remote));
    }
    void put(size_t offset, const std::string& text) { std::memcpy(base + offset, text.data(), text.size()); }

    uint8_t* base = nullptr;
};

TEST_F(OwnRegion, KeptBytesEqualTheRegionAndAreSearched) {
    fill();
    // Markers across a window's end, across the end of a reader's share (whole windows, five of them here)
    // and at the region's very end.
    put(MemBlock::kWindow - 3, "MARK-WINDOW");
    put(5 * MemBlock::kWindow - 4, "MARK-READER");
    put(kSize - 8, "MARK-END");
    MemBlock region = block();
    MemBlock::Data kept = region.readOwn();
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), kSize);
    EXPECT_EQ(std::memcmp(kept->data(), base, kSize), 0);
    EXPECT_EQ(region.readOwn(), kept); // read once
    for (const std::string word : {"MARK-WINDOW", "MARK-READER", "MARK-END"})
        EXPECT_EQ(region.contains(ns::Bytes(word.begin(), word.end())), std::optional<bool>(true)) << word;
    const std::string absent = "MARK-NOWHERE";
    EXPECT_EQ(region.contains(ns::Bytes(absent.begin(), absent.end())), std::optional<bool>(false));
}

TEST_F(OwnRegion, TheFirstSearchFindsAWordAcrossEveryBorder) {
    // The first search looks at each window as it is read, by several readers: 40 MiB go to two readers of
    // five windows each. A word at the region's start, across a window's end, across the border of the two
    // readers' runs on either side, and at the very end is found on the first read.
    constexpr size_t size = size_t(40) << 20;
    fill(size);
    const std::string word = "MARK-BORDER";
    const ns::Bytes pattern(word.begin(), word.end());
    for (size_t at : {size_t(0), MemBlock::kWindow - 3, 5 * MemBlock::kWindow - 1, 5 * MemBlock::kWindow - 10,
                      size - word.size()}) {
        SCOPED_TRACE(at);
        std::string before(base + at, base + at + word.size());
        put(at, word);
        MemBlock region = block(size);
        EXPECT_EQ(region.find(pattern), std::optional<bool>(true));
        EXPECT_TRUE(region.data());
        put(at, before);
    }
    // Nowhere: not found, asked again of the kept bytes still not, while other bytes of the region are; the
    // kept bytes are the region's.
    MemBlock region = block(size);
    const std::string absent = "MARK-NOWHERE";
    EXPECT_EQ(region.find(ns::Bytes(absent.begin(), absent.end())), std::optional<bool>(false));
    MemBlock::Data kept = region.data();
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::memcmp(kept->data(), base, size), 0);
    EXPECT_EQ(region.contains(ns::Bytes(absent.begin(), absent.end())), std::optional<bool>(false));
    EXPECT_EQ(region.contains(ns::Bytes(base + size / 3, base + size / 3 + 12)), std::optional<bool>(true));
}

TEST_F(OwnRegion, WhatTheAppCannotReadComesThroughTheRemoteReadIntoOneBuffer) {
    // One page the app cannot read in the second window: the remote read (the service's view of the same
    // bytes) fills the buffer the app's own read began, and no second buffer is made; a search finds a word
    // there.
    constexpr size_t size = 2 * MemBlock::kWindow + 8192;
    fill(size);
    put(size / 2, "MARK-REMOTE");
    std::vector<uint8_t> service(base, base + size);
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    ASSERT_EQ(::mprotect(base + MemBlock::kWindow, page, PROT_NONE), 0);
    int asked = 0;
    auto remote = [&](int32_t, uint64_t address, void* buffer, size_t length) {
        ++asked;
        const uint64_t offset = address - reinterpret_cast<uint64_t>(base);
        if (offset + length > service.size())
            return false;
        std::memcpy(buffer, service.data() + offset, length);
        return true;
    };
    for (bool search : {false, true}) {
        SCOPED_TRACE(search);
        MemBlock region = block(size, remote);
        asked = 0;
        const uint64_t made = KeptBytes::made();
        if (search) {
            EXPECT_EQ(region.find(ns::Bytes{'M', 'A', 'R', 'K', '-', 'R', 'E', 'M'}), std::optional<bool>(true));
        } else {
            EXPECT_TRUE(region.readKept());
        }
        EXPECT_EQ(KeptBytes::made() - made, 1u);
        EXPECT_EQ(asked, 1);
        MemBlock::Data kept = region.data();
        ASSERT_TRUE(kept);
        EXPECT_EQ(std::memcmp(kept->data(), service.data(), size), 0);
    }
    // Without a remote read the region has no bytes.
    MemBlock alone = block(size);
    EXPECT_FALSE(alone.readKept());
    ASSERT_EQ(::mprotect(base + MemBlock::kWindow, page, PROT_READ | PROT_WRITE), 0);
}

TEST_F(OwnRegion, AnUnreadablePageInAnyShareKeepsNothing) {
    // One page that cannot be read, in the last share and in an earlier one: no half-read bytes are kept.
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    for (size_t offset : {kSize - page, 6 * MemBlock::kWindow}) {
        SCOPED_TRACE(offset);
        ASSERT_EQ(::mprotect(base + offset, page, PROT_NONE), 0);
        MemBlock region = block();
        EXPECT_FALSE(region.readOwn());
        EXPECT_FALSE(region.data());
        ASSERT_EQ(::mprotect(base + offset, page, PROT_READ | PROT_WRITE), 0);
    }
}

TEST(MemBlock, ContainsStopsWhenItsSearchEnded) {
    // A region too large to keep that the app cannot read itself: every window comes through the remote
    // read. The search that asked ends during the first one; no window is read after it.
    constexpr size_t size = size_t(512) << 20;
    void* at = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(at, MAP_FAILED);
    ulumex_mmblock_info info{};
    info.address = reinterpret_cast<uint64_t>(at);
    info.size = uint32_t(size);
    info.prot = 1;
    std::atomic<bool> ended{false};
    int asked = 0;
    MemBlock region(info, int32_t(::getpid()), [&](int32_t, uint64_t, void* buffer, size_t length) {
        ++asked;
        std::memset(buffer, 0, length);
        ended = true;
        return true;
    });
    ASSERT_FALSE(region.keepable());
    EXPECT_EQ(region.contains(ns::Bytes{'M', 'A', 'R', 'K'}, &ended), std::nullopt);
    EXPECT_EQ(asked, 1);
    ::munmap(at, size);
}

} // namespace
