// The diagnostics library against a fixture proc tree: the walk of a process's memory regions, the visit that
// fills them in one pass, and the map a walk keeps.

#include "ulumex.h"

#include "OCUtil.h"
#include "UlumexFixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace ulumexfixture;

TEST_F(UlumexFixture, RegionWalkSplitsLargeRegionsAndEnds) {
    struct Got {
        uint64_t address;
        uint32_t size, prot, share;
        std::string path;
    };
    std::vector<Got> got;
    uint64_t address = 0;
    ulumex_mmblock_info m;
    for (int guard = 0; guard < 100; ++guard) {
        std::memset(&m, 0, sizeof m);
        if (ulumex_info_mmblock(100, address, &m) < 0 || m.size == 0)
            break;
        got.push_back({m.address, m.size, m.prot, m.share_mode, m.path});
        address = m.address + m.size;
    }
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].address, 0x400000u);
    EXPECT_EQ(got[0].size, 0x52000u);
    EXPECT_EQ(got[0].prot, 5u);
    EXPECT_EQ(got[0].share, 1u); // copy-on-write file mapping
    EXPECT_EQ(got[0].path, "/usr/bin/prog with space");
    // 10 GiB in chunks that a 32-bit size can carry, back to back.
    uint64_t total = 0;
    for (size_t i = 2; i <= 4; ++i) {
        EXPECT_EQ(got[i].address, 0x7f0000000000ull + total);
        EXPECT_EQ(got[i].share, 2u);
        EXPECT_EQ(got[i].path, "");
        total += got[i].size;
    }
    EXPECT_EQ(total, 10ull << 30);
    EXPECT_EQ(got[5].share, 4u);
    EXPECT_EQ(got[5].path, "/dev/zero (deleted)");
    EXPECT_EQ(got[6].path, "[stack]");
    // A start inside a region gives the rest of it.
    std::memset(&m, 0, sizeof m);
    ASSERT_EQ(ulumex_info_mmblock(100, 0x401000, &m), 0);
    EXPECT_EQ(m.address, 0x401000u);
    EXPECT_EQ(m.size, 0x51000u);
    std::memset(&m, 0, sizeof m);
    EXPECT_LT(ulumex_info_mmblock(100, 0x7ffc00021000ull, &m), 0);
}

// The one-pass visit gives the walk's records byte for byte: into records of a buffer that held longer
// paths (only the differing bytes are written, so a stale tail would show), and into one record reused for
// each, on the fixture's map and on one the kernel would not write in order.
TEST_F(UlumexFixture, AVisitGivesTheWalksRecordsInOnePass) {
    auto walk = [] {
        std::vector<ulumex_mmblock_info> out;
        ulumex_mmblock_info m;
        for (uint64_t address = 0; out.size() < 100;) {
            std::memset(&m, 0, sizeof m);
            if (ulumex_info_mmblock(100, address, &m) < 0 || m.size == 0)
                break;
            out.push_back(m);
            address = m.address + m.size;
        }
        return out;
    };
    struct Into {
        std::vector<ulumex_mmblock_info> records;
        std::vector<ulumex_mmblock_info> seen; // through `filled`
        int32_t counted = -1;
    };
    auto intoBuffer = [](void* c, int32_t index, int32_t count) -> ulumex_mmblock_info* {
        auto& into = *static_cast<Into*>(c);
        into.counted = count;
        return size_t(index) < into.records.size() ? &into.records[size_t(index)] : nullptr;
    };
    auto intoOne = [](void* c, int32_t, int32_t count) -> ulumex_mmblock_info* {
        auto& into = *static_cast<Into*>(c);
        into.counted = count;
        return &into.records[0];
    };
    auto seen = [](void* c, const ulumex_mmblock_info* info, int32_t index) -> int32_t {
        auto& into = *static_cast<Into*>(c);
        EXPECT_EQ(size_t(index), into.seen.size());
        into.seen.push_back(*info);
        return 0;
    };
    auto sameRecords = [](const std::vector<ulumex_mmblock_info>& a, const std::vector<ulumex_mmblock_info>& b,
                          size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (std::memcmp(&a[i], &b[i], sizeof a[i]) != 0)
                return false;
        return a.size() >= n && b.size() >= n;
    };
    const std::string longPath = "/" + std::string(700, 'p');
    const std::string unordered = "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]\n"
                                  "not a region\n"
                                  "00400000-00401000 r--p 00000000 08:02 17      /usr/lib/a\n"
                                  "00401000-00402000 r-xs 00000000 08:02 17      /usr/lib/a\n";
    for (const std::string& map : {std::string(), unordered}) {
        if (!map.empty())
            t.file("proc/100/maps", map);
        const auto expected = walk();
        ASSERT_FALSE(expected.empty());
        // A buffer that held records of long paths, as an earlier visit of another map left it.
        Into into;
        ulumex_mmblock_info stale{};
        std::memcpy(stale.path, longPath.data(), longPath.size());
        into.records.assign(expected.size(), stale);
        ulumex_mmblock_visit v{&into, intoBuffer, seen};
        ASSERT_EQ(ulumex_visit_mmblocks(100, &v), int32_t(expected.size()));
        EXPECT_EQ(into.counted, int32_t(expected.size()));
        EXPECT_TRUE(sameRecords(into.records, expected, expected.size()));
        EXPECT_TRUE(sameRecords(into.seen, expected, expected.size()));

        Into one;
        one.records.assign(1, stale);
        ulumex_mmblock_visit reused{&one, intoOne, seen};
        ASSERT_EQ(ulumex_visit_mmblocks(100, &reused), int32_t(expected.size()));
        EXPECT_TRUE(sameRecords(one.seen, expected, expected.size()));
    }

    // Lines as the kernel may write them, each read as the record shows it: the path from the first
    // character after the inode's spaces to the end of the line.
    struct Line {
        const char* text;
        uint64_t address;
        uint32_t prot, share;
        const char* path;
    };
    const Line odd[] = {
        {"00400000-00401000 r-xp 00000000 08:02 173521      /usr/bin/a b  ", 0x400000, 5, 1, "/usr/bin/a b  "},
        {"00A00000-00A01000 rw-s 00000000 00:05 42 /dev/zero", 0xA00000, 3, 4, "/dev/zero"},
        {"00b00000-00b01000 ---p 00000000 00:00 0", 0xB00000, 0, 2, ""},
        {"00c00000-00c01000 r--p 00000000 00:00 0 \t[x]", 0xC00000, 1, 2, "\t[x]"},
        {"00d00000-00d01000 r--p 00000000 00:00 00012 /x", 0xD00000, 1, 1, "/x"},
    };
    std::string oddMap;
    for (const Line& l : odd)
        oddMap += std::string(l.text) + "\n";
    t.file("proc/100/maps", oddMap);
    const auto oddRecords = OCUtil::walkMmblocks(100);
    ASSERT_EQ(oddRecords.size(), std::size(odd));
    for (size_t i = 0; i < std::size(odd); ++i) {
        EXPECT_EQ(oddRecords[i].address, odd[i].address) << odd[i].text;
        EXPECT_EQ(oddRecords[i].size, 0x1000u) << odd[i].text;
        EXPECT_EQ(oddRecords[i].prot, odd[i].prot) << odd[i].text;
        EXPECT_EQ(oddRecords[i].share_mode, odd[i].share) << odd[i].text;
        EXPECT_STREQ(oddRecords[i].path, odd[i].path) << odd[i].text;
    }
    // A last line without its line end and without a path (not the kernel's form, but a file's).
    t.file("proc/100/maps", oddMap + "00e00000-00e01000 r--p 00000000 00:00 0");
    const auto cut = OCUtil::walkMmblocks(100);
    ASSERT_EQ(cut.size(), std::size(odd) + 1);
    EXPECT_EQ(cut.back().address, 0xE00000u);
    EXPECT_STREQ(cut.back().path, "");
    t.file("proc/100/maps", oddMap);

    // The visit ends where the caller has no room, or where it says so; an unreadable map is -1.
    Into two;
    two.records.assign(2, ulumex_mmblock_info{});
    ulumex_mmblock_visit v{&two, intoBuffer, nullptr};
    EXPECT_EQ(ulumex_visit_mmblocks(100, &v), 2);
    Into stop;
    stop.records.assign(1, ulumex_mmblock_info{});
    ulumex_mmblock_visit once{&stop, intoOne, [](void*, const ulumex_mmblock_info*, int32_t) { return int32_t(1); }};
    EXPECT_EQ(ulumex_visit_mmblocks(100, &once), 1);
    EXPECT_EQ(ulumex_visit_mmblocks(300, &v), -1);
    EXPECT_EQ(ulumex_visit_mmblocks(0, &v), -1);
    EXPECT_EQ(ulumex_visit_mmblocks(100, nullptr), -1);
}

// A map of many pieces (lines of every length, so that pieces end anywhere in a line, one region larger than
// a record can carry, a line that names no region) filled while it is read, byte for byte as the walk gives
// it: in order; with its last line out of order (everything filled again, the count known); into a buffer
// that runs out; and by two threads at once (one of them reads its map itself).
TEST_F(UlumexFixture, ALongMapIsFilledWhileItIsRead) {
    std::string ordered;
    uint64_t at = 0x10000000;
    for (int i = 0; i < 3000; ++i) {
        const uint64_t size = i == 1500 ? 0x300000000ull : uint64_t(0x1000) * uint64_t(i % 5 + 1);
        char head[96];
        std::snprintf(head, sizeof head, "%08llx-%08llx %s %08x 08:02 %d", static_cast<unsigned long long>(at),
                      static_cast<unsigned long long>(at + size), i % 4 == 0 ? "r-xp" : i % 4 == 1 ? "rw-s" : "r--p",
                      i * 16, i % 3 == 0 ? 0 : 1000 + i);
        std::string line = head;
        if (i % 3 != 0)
            line += std::string(73 - line.size(), ' ') + "/usr/lib/x" + std::string(size_t(i % 97), 'a') + ".so";
        ordered += line + "\n";
        if (i == 2000)
            ordered += "not a region\n";
        at += size + 0x1000 * uint64_t(i % 2);
    }
    const std::string outOfOrder = ordered + "00001000-00002000 r--p 00000000 00:00 0\n";
    ASSERT_GT(ordered.size(), size_t(4 * 65536));

    struct Into {
        std::vector<ulumex_mmblock_info> records;
        std::set<int32_t> counts; // as `slot` was told them
        int32_t lastCount = 0;
    };
    auto intoBuffer = [](void* c, int32_t index, int32_t count) -> ulumex_mmblock_info* {
        auto& into = *static_cast<Into*>(c);
        into.counts.insert(count);
        into.lastCount = count;
        return size_t(index) < into.records.size() ? &into.records[size_t(index)] : nullptr;
    };
    // Buffers that held records of long paths, as an earlier visit of another map leaves them.
    ulumex_mmblock_info stale{};
    std::memset(stale.path, 'p', 900);
    auto visitInto = [&](size_t room) {
        Into into;
        into.records.assign(room, stale);
        ulumex_mmblock_visit v{&into, intoBuffer, nullptr, 1};
        const int32_t n = ulumex_visit_mmblocks(100, &v);
        into.records.resize(size_t(std::max(n, 0)));
        return std::make_pair(n, into);
    };
    auto same = [](const std::vector<ulumex_mmblock_info>& a, const std::vector<ulumex_mmblock_info>& b) {
        if (a.size() != b.size())
            return testing::AssertionFailure() << a.size() << " records beside " << b.size();
        for (size_t i = 0; i < a.size(); ++i)
            if (std::memcmp(&a[i], &b[i], sizeof a[i]) != 0)
                return testing::AssertionFailure() << "record " << i << " differs";
        return testing::AssertionSuccess();
    };

    for (const std::string* map : {static_cast<const std::string*>(&ordered), &outOfOrder}) {
        SCOPED_TRACE(map == &ordered ? "in order" : "out of order");
        t.file("proc/100/maps", *map);
        std::vector<ulumex_mmblock_info> expected;
        ulumex_mmblock_info m;
        for (uint64_t address = 0;;) {
            std::memset(&m, 0, sizeof m);
            if (ulumex_info_mmblock(100, address, &m) < 0 || m.size == 0)
                break;
            expected.push_back(m);
            address = m.address + m.size;
        }
        // The large region is four records (of at most 4 GiB less a page).
        ASSERT_EQ(expected.size(), map == &ordered ? size_t(3003) : size_t(3004));

        auto [n, into] = visitInto(4000);
        EXPECT_EQ(n, int32_t(expected.size()));
        EXPECT_TRUE(same(into.records, expected));
        if (map == &ordered) {
            EXPECT_EQ(into.counts, std::set<int32_t>{-1});
        } else {
            EXPECT_EQ(into.lastCount, int32_t(expected.size()));
        }

        auto [cut, short_] = visitInto(1000);
        EXPECT_EQ(cut, 1000);
        EXPECT_TRUE(same(short_.records, std::vector<ulumex_mmblock_info>(expected.begin(), expected.begin() + 1000)));

        // The walk of the app (no filling while reading) gives them too.
        EXPECT_TRUE(same(OCUtil::walkMmblocks(100), expected));

        std::vector<ulumex_mmblock_info> both[2];
        std::thread other([&] { both[1] = visitInto(4000).second.records; });
        both[0] = visitInto(4000).second.records;
        other.join();
        EXPECT_TRUE(same(both[0], expected));
        EXPECT_TRUE(same(both[1], expected));

        // A slot that throws far into the map (where the lines are parsed on another thread): the visit's
        // caller gets the exception, the map's descriptor is closed, and the next visit is whole.
        auto openFiles = [] {
            size_t n = 0;
            for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
                ++n;
            return n;
        };
        const size_t filesBefore = openFiles();
        Into throwing;
        throwing.records.assign(4000, stale);
        ulumex_mmblock_visit v{&throwing,
                               [](void* c, int32_t index, int32_t) -> ulumex_mmblock_info* {
                                   if (index == 2500)
                                       throw std::runtime_error("no room");
                                   return &static_cast<Into*>(c)->records[size_t(index)];
                               },
                               nullptr, 1};
        EXPECT_THROW(ulumex_visit_mmblocks(100, &v), std::runtime_error);
        EXPECT_EQ(openFiles(), filesBefore);
        EXPECT_TRUE(same(visitInto(4000).second.records, expected));
    }
}

TEST_F(UlumexFixture, AWalkReadsTheMapOnceAndSeesItAsItWasWhenItStarted) {
    auto regionAt = [](uint64_t address) {
        ulumex_mmblock_info m;
        std::memset(&m, 0, sizeof m);
        return ulumex_info_mmblock(100, address, &m) < 0 ? std::make_pair(uint64_t(0), uint64_t(0))
                                                         : std::make_pair(m.address, uint64_t(m.size));
    };
    auto first = regionAt(0);
    ASSERT_EQ(first.first, 0x400000u);
    // The map changes while the walk goes on: the walk keeps the map it started with.
    const std::string changed = "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/prog with space\n"
                                "00500000-00501000 rw-p 00000000 00:00 0 \n";
    t.file("proc/100/maps", changed);
    // However long the walk takes in all, as long as each call follows soon after the last.
    auto next = first;
    for (uint64_t want : {0x652000ull, 0x7f0000000000ull, 0x7f0000000000ull + 0xFFFFF000ull}) {
        ::usleep(400000);
        next = regionAt(next.first + next.second);
        EXPECT_EQ(next.first, want);
    }
    // A new walk, and a question that does not continue the walk, read it afresh.
    EXPECT_EQ(regionAt(0).first, 0x400000u);
    EXPECT_EQ(regionAt(0x452000).first, 0x500000u);
    EXPECT_EQ(regionAt(0x600000).first, 0u);
    // A map that cannot be read ends the walk, and the next walk reads again.
    t.file("proc/100/maps", "");
    ::unlink(t.path("proc/100/maps").c_str());
    EXPECT_EQ(regionAt(0).first, 0u);
    t.file("proc/100/maps", changed);
    EXPECT_EQ(regionAt(0).first, 0x400000u);
}
