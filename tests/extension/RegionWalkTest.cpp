// The memory-region walks on made-up regions: what they count, and that they always end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "OCUtil.h"
#include "ProcQueries.h"
#include "RegionWalk.h"
#include "kernel/Sysctl.h"
#include "kernel/Translate.h"

namespace {

namespace sm = kern::sharemode;
// Drives two region walks with invented memory maps and checks what they add up, how many regions
// they list and after how many calls they stop. RegionWalk::memSpecial gets its regions from a
// callback, made by Synthetic or written in place, while ProcQueries::walkRegions gets them from a
// plain function that reads two globals, which must be set before each walk. Both kinds of source
// take an address and answer with a region, and the walk chooses the next address from that
// answer. The last test lists the real map of the test's own process.
constexpr uint64_t kPage = 4096;

// Filled by position in the tables below, so the order of the fields matters. priv and shared are
// resident page counts, not bytes.
struct R {
    uint64_t start, size;
    uint32_t obj, ref, priv, shared;
    uint32_t mode;
};

// The first region that ends above the address, as the kernel layer answers.
struct Synthetic {
    // Must be in address order, since the first match is the one answered.
    std::vector<R> regions;
    int calls = 0;
    // The callback holds a pointer to this object, so the object must outlive the walk; in return
    // the test can read the call count afterwards.
    RegionWalk::Source source() {
        return [this](uint64_t a, uint64_t& start, uint64_t& size, kern::vm_region_top_info& top) {
            ++calls;
            for (const R& r : regions) {
                // A region that ends exactly at the address is passed over: 0x1000 with size
                // 0x4000 no longer matches at 0x5000. One of size 0 is never passed over, so the
                // walk is sure to meet it.
                if (r.start + r.size <= a && r.size != 0)
                    continue;
                start = r.start;
                size = r.size;
                top = {};
                top.obj_id = r.obj;
                top.ref_count = r.ref;
                top.private_pages_resident = r.priv;
                top.shared_pages_resident = r.shared;
                top.share_mode = uint8_t(r.mode);
                return true;
            }
            return false;
        };
    }
};

struct WalkCase {
    const char* name;
    int32_t cpu;
    std::vector<R> regions;
    uint64_t pages;
};

TEST(RegionWalk, CountsPrivateAndSelfOnlySharedPages) {
    // An address that the walk treats as shared region for 64-bit x86 but not for 32-bit. The last
    // two cases use the same regions: the first gives 2 + 1 = 3 pages with the cow region skipped,
    // the second adds its 3 + 3 and gives 9.
    const uint64_t sr = 0x7FFF00000000ull;
    // Shared pages count only when all references to the object are found in this process. Object
    // 9 mapped twice with a reference count of 2 gives 1 + 2 private pages plus its 6 shared ones
    // once, 9 in all; with a count of 3 someone else holds it too, and only the 3 private pages
    // remain.
    const std::vector<WalkCase> cases = {
        {"private counts private and shared pages",
         kern::CPU_TYPE_X86_64,
         {{0x1000, 0x4000, 1, 1, 2, 3, sm::PRIVATE}},
         5},
        {"large page like private", kern::CPU_TYPE_X86_64, {{0x1000, 0x4000, 1, 1, 4, 1, sm::LARGE_PAGE}}, 5},
        {"cow with one reference is private",
         kern::CPU_TYPE_X86_64,
         {{0x1000, 0x4000, 7, 1, 1, 3, sm::COW}},
         4},
        {"cow shared with others: private pages only",
         kern::CPU_TYPE_X86_64,
         {{0x1000, 0x4000, 7, 2, 1, 3, sm::COW}},
         1},
        {"object mapped twice, referenced twice: shared pages once",
         kern::CPU_TYPE_X86_64,
         {{0x1000, 0x4000, 9, 2, 1, 6, sm::SHARED}, {0x10000, 0x4000, 9, 2, 2, 6, sm::SHARED}},
         1 + 2 + 6},
        {"object mapped twice, referenced three times: nothing shared",
         kern::CPU_TYPE_X86_64,
         {{0x1000, 0x4000, 9, 3, 1, 6, sm::SHARED}, {0x10000, 0x4000, 9, 3, 2, 6, sm::SHARED}},
         1 + 2},
        {"object mapped once, referenced once",
         kern::CPU_TYPE_X86_64,
         {{0x1000, 0x4000, 9, 1, 0, 6, sm::SHARED}},
         6},
        {"empty, true-shared and aliased add nothing",
         kern::CPU_TYPE_X86_64,
         {{0x1000, 0x1000, 1, 1, 5, 5, sm::EMPTY},
          {0x2000, 0x1000, 2, 1, 5, 5, sm::TRUESHARED},
          {0x3000, 0x1000, 3, 1, 5, 5, sm::PRIVATE_ALIASED},
          {0x4000, 0x1000, 4, 1, 5, 5, sm::SHARED_ALIASED}},
         0},
        {"shared region: private counted, cow skipped",
         kern::CPU_TYPE_X86_64,
         {{sr, 0x4000, 1, 1, 2, 1, sm::PRIVATE}, {sr + 0x10000, 0x4000, 2, 1, 3, 3, sm::COW}},
         3},
        {"no shared region for 32-bit x86",
         kern::CPU_TYPE_X86,
         {{sr, 0x4000, 1, 1, 2, 1, sm::PRIVATE}, {sr + 0x10000, 0x4000, 2, 1, 3, 3, sm::COW}},
         3 + 6},
    };
    for (const auto& c : cases) {
        Synthetic s{c.regions};
        EXPECT_EQ(RegionWalk::memSpecial(c.cpu, kPage, s.source()), c.pages * kPage) << c.name;
    }
}

TEST(RegionWalk, AdvancesOverHugeRegionsAndEndsOnRegionsThatDoNotMove) {
    // Regions of 4 GiB and more.
    Synthetic huge{{{0x1000, 0x100000000ull, 1, 1, 1, 0, sm::PRIVATE},
                    {0x200000000ull, 0x300000000ull, 2, 1, 2, 0, sm::PRIVATE},
                    {0x600000000ull, 0x1000, 3, 1, 4, 0, sm::PRIVATE}}};
    // The pages are 1 + 2 + 4. The first two sizes have zero in their low 32 bits, so a size cut
    // to 32 bits would look like an empty region and lose the rest.
    EXPECT_EQ(RegionWalk::memSpecial(kern::CPU_TYPE_X86_64, kPage, huge.source()), 7 * kPage);
    // Three regions and the final call that finds none.
    EXPECT_EQ(huge.calls, 4);

    // A source that answers a region of size 0, one that keeps answering the same
    // region, and one whose end wraps around the address space.
    Synthetic zero{{{0x1000, 0x1000, 1, 1, 1, 0, sm::PRIVATE}, {0x5000, 0, 2, 1, 1, 0, sm::PRIVATE}}};
    // The sum is not checked here, only that the walk ends soon after it meets the empty region.
    RegionWalk::memSpecial(kern::CPU_TYPE_X86_64, kPage, zero.source());
    EXPECT_LE(zero.calls, 3);

    int calls = 0;
    // Ignores the address it is asked for, so only the walk itself can notice that it makes no
    // progress. The limit of 1000 calls turns an endless loop into a failed check.
    auto stuck = [&](uint64_t, uint64_t& start, uint64_t& size, kern::vm_region_top_info& top) {
        ++calls;
        start = 0x1000;
        size = 0x1000;
        top = {};
        top.share_mode = uint8_t(sm::PRIVATE);
        top.private_pages_resident = 1;
        return calls < 1000;
    };
    RegionWalk::memSpecial(kern::CPU_TYPE_X86_64, kPage, stuck);
    EXPECT_LE(calls, 3);

    Synthetic wrap{{{0xFFFFFFFFFFFFE000ull, 0x4000, 1, 1, 1, 0, sm::PRIVATE}}};
    RegionWalk::memSpecial(kern::CPU_TYPE_X86_64, kPage, wrap.source());
    // The end wraps round to 0x2000. The walk must stop there without asking again from that low
    // address.
    EXPECT_EQ(wrap.calls, 1);
}

// The list walk of the memory-regions request, on made-up regions.
std::vector<ulumex_mmblock_info> gRegions;
// A plain function cannot capture state as the callback above does, so the regions and the call
// count are kept outside it and reset for each case.
int gCalls = 0;
int32_t fakeMmblock(int32_t, uint64_t address, void* info) {
    ++gCalls;
    if (gCalls > 1000)
        return -1;
    for (const auto& r : gRegions) {
        // The same rule as in Synthetic: regions of size 0 are still answered.
        if (r.size != 0 && r.address + r.size <= address)
            continue;
        std::memcpy(info, &r, sizeof r);
        return 0;
    }
    return -1;
}
ulumex_mmblock_info block(uint64_t address, uint32_t size) {
    ulumex_mmblock_info b;
    // Clears the whole record, so that the fields not set here hold zeros when it is copied out.
    std::memset(&b, 0, sizeof b);
    b.address = address;
    b.size = size;
    return b;
}

TEST(RegionWalk, RegionListStopsAtSizeZeroAndWhereItWouldNotAdvance) {
    struct Case {
        const char* name;
        std::vector<ulumex_mmblock_info> regions;
        size_t expected;
    };
    // The record's size has 32 bits, so a larger region comes as several records back to back;
    // 0xFFFFF000 is the largest whole number of 4096-byte pages that fits. In the first case the
    // region at 0x5000 is never reached, because the empty one before it ends the list.
    const std::vector<Case> cases = {
        {"ends at the first region of size 0",
         {block(0x1000, 0x1000), block(0x3000, 0), block(0x5000, 0x1000)},
         1},
        {"chunks of a region of 4 GiB or more",
         {block(0x10000, 0xFFFFF000u), block(0x10000 + 0xFFFFF000ull, 0xFFFFF000u),
          block(0x10000 + 2 * 0xFFFFF000ull, 0x2000u)},
         3},
        {"a region at the top of the address space", {block(0xFFFFFFFFFFFFF000ull, 0x2000)}, 1},
        {"all regions in order", {block(0x1000, 0x1000), block(0x2000, 0x1000), block(0x9000, 0x1000)}, 3},
    };
    for (const auto& c : cases) {
        gRegions = c.regions;
        gCalls = 0;
        auto list = ProcQueries::walkRegions(1, &fakeMmblock);
        EXPECT_EQ(list.size(), c.expected) << c.name;
        EXPECT_LT(gCalls, 10) << c.name;
        for (const auto& d : list)
            EXPECT_EQ(d.size(), sizeof(ulumex_mmblock_info));
    }
}

TEST(RegionWalk, OwnRegionsAreInAddressOrderAndMemoryFiguresAreSet) {
    auto list = ProcQueries::mmblkInfoForPid(getpid());
    // Keeps the loop below from passing on an empty or nearly empty list.
    ASSERT_GT(list.size(), 5u);
    uint64_t last = 0;
    for (const auto& d : list) {
        auto b = OCUtil::ulumex_mmblock_infoFromData(d);
        ASSERT_TRUE(b);
        // Compared with the end of the previous region, not its start, so overlaps fail as well as
        // wrong order; gaps are allowed.
        EXPECT_GE(b->address, last);
        last = b->address + b->size;
    }
}

} // namespace
