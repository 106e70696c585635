/*
 * Checks the fixed-size records that OCUtil turns into bytes and back, along with its byte search,
 * its address texts and its reads of process memory. The record tests fill a struct, encode it,
 * compare the bytes with the struct and decode them again; a decoder's result tests false when the
 * length is not exact. Sizes stand here as plain numbers, so a changed layout fails instead of
 * moving along with sizeof. The memory tests read this very process and skip themselves where a
 * first, plainly valid read is refused.
 */
#include "OCUtil.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
// Every byte, padding included, gets a value from its place, so a field that is shifted or dropped
// shows in memcmp. Byte i is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15. Only for plain
// structs that may hold any byte pattern.
template <typename T> T filled(uint8_t seed) {
    T r;
    auto* p = reinterpret_cast<uint8_t*>(&r);
    for (size_t i = 0; i < sizeof r; ++i)
        p[i] = uint8_t(seed + i * 7);
    return r;
}
} // namespace

TEST(RecordsData, EncodersGiveExactSizesAndDecodersRoundTrip) {
    auto th = filled<ulumex_thrd_info>(1);
    auto fd = filled<ulumex_fd_info>(2);
    auto mm = filled<ulumex_mmblock_info>(3);
    auto so = filled<ulumex_sockfd_info>(4);
    ns::Bytes d;
    d = OCUtil::dataWithUlumex_thrd_info(&th);
    ASSERT_EQ(d.size(), 80u);
    EXPECT_EQ(std::memcmp(d.data(), &th, 80), 0);
    auto th2 = OCUtil::ulumex_thrd_infoFromData(d);
    ASSERT_TRUE(th2);
    EXPECT_EQ(std::memcmp(&*th2, &th, 80), 0);

    d = OCUtil::dataWithUlumex_fd_info(&fd);
    ASSERT_EQ(d.size(), 1184u);
    EXPECT_EQ(std::memcmp(d.data(), &fd, 1184), 0);
    // Only success is asked here: the decoder ends path with a zero byte, so the decoded record
    // can differ from the filled one.
    ASSERT_TRUE(OCUtil::ulumex_fd_infoFromData(d));

    d = OCUtil::dataWithUlumex_mmblock_info(&mm);
    ASSERT_EQ(d.size(), 1048u);
    EXPECT_EQ(std::memcmp(d.data(), &mm, 1048), 0);
    auto mm2 = OCUtil::ulumex_mmblock_infoFromData(d);
    ASSERT_TRUE(mm2);
    EXPECT_EQ(mm2->address, mm.address);
    EXPECT_EQ(mm2->size, mm.size);

    d = OCUtil::dataWithUlumex_sockfd_info(&so);
    ASSERT_EQ(d.size(), 68u);
    EXPECT_EQ(std::memcmp(d.data(), &so, 68), 0);
}

TEST(RecordsData, DecodersRefuseAnyOtherLength) {
    // 192 is two records of 96 bytes: a longer buffer is not cut down to its first record.
    for (size_t n : {0ul, 95ul, 97ul, 192ul})
        EXPECT_FALSE(OCUtil::ulumex_proc_infoFromData(ns::Bytes(n, 1))) << n;
    for (size_t n : {79ul, 81ul})
        EXPECT_FALSE(OCUtil::ulumex_thrd_infoFromData(ns::Bytes(n, 1))) << n;
    for (size_t n : {1183ul, 1185ul})
        EXPECT_FALSE(OCUtil::ulumex_fd_infoFromData(ns::Bytes(n, 1))) << n;
    for (size_t n : {1047ul, 1049ul})
        EXPECT_FALSE(OCUtil::ulumex_mmblock_infoFromData(ns::Bytes(n, 1))) << n;
    EXPECT_TRUE(OCUtil::ulumex_proc_infoFromData(ns::Bytes(96, 0)));
}

TEST(RecordsData, ProcessRecordTextPointersNeverLeave) {
    char text[] = "/usr/bin/thing";
    ulumex_proc_info p;
    std::memset(&p, 0, sizeof p);
    p.pid = 42;
    p.ppid = 1;
    p.uid = 1000;
    p.pathname = p.cmdln = p.curdir = p.rootdir = text;
    // Eight different bytes, so a value cut to 32 bits or stored in another order is noticed.
    p.mem_virtual = 0x1122334455667788ull;
    p.mem_resident = 4096;
    p.flags = 0x4;
    p.stat = 2;
    ns::Bytes d = OCUtil::dataWithUlumex_proc_info(&p);
    ASSERT_EQ(d.size(), 96u);
    // Bytes 40 to 71 hold the four text pointers, 8 bytes each. They must be zero in the encoded
    // copy, as an address means nothing outside this process.
    for (size_t off = 40; off < 72; ++off)
        EXPECT_EQ(d[off], 0) << off;
    EXPECT_EQ(p.pathname, text); // the source record is left alone
    auto back = OCUtil::ulumex_proc_infoFromData(d);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pid, 42);
    EXPECT_EQ(back->ppid, 1);
    EXPECT_EQ(back->uid, 1000u);
    EXPECT_EQ(back->mem_virtual, 0x1122334455667788ull);
    EXPECT_EQ(back->stat, 2u);
    EXPECT_EQ(back->pathname, nullptr);
    // A peer's data with pointer bytes set never yields a usable pointer.
    ns::Bytes hostile(96, 0xAB);
    auto h = OCUtil::ulumex_proc_infoFromData(hostile);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->pathname, nullptr);
    EXPECT_EQ(h->cmdln, nullptr);
    EXPECT_EQ(h->curdir, nullptr);
    EXPECT_EQ(h->rootdir, nullptr);
}

TEST(RecordsData, FixedTextFieldsOfPeerDataAreTerminated) {
    // No zero byte anywhere in the input. The decoder has to put one in the last of the 1024 bytes
    // of path, which leaves 1023 letters; otherwise strlen would run out of the field.
    ns::Bytes d(1048, 'A');
    auto mm = OCUtil::ulumex_mmblock_infoFromData(d);
    ASSERT_TRUE(mm);
    EXPECT_EQ(std::strlen(mm->path), 1023u);
    auto fd = OCUtil::ulumex_fd_infoFromData(ns::Bytes(1184, 'B'));
    ASSERT_TRUE(fd);
    EXPECT_EQ(std::strlen(fd->path), 1023u);
}

// An empty pattern is found in everything, even in empty data, and a pattern longer than the data
// never is. For aab in aaab the match begins at index 1, so after a failed try at 0 the search
// must go on at the very next byte.
TEST(ByteSearch, Cases) {
    struct Row {
        std::string pattern, data;
        bool found;
    } rows[] = {
        {"", "", true},           {"", "anything", true},
        {"abc", "abc", true},     {"abc", "xxabc", true},
        {"abc", "abcxx", true},   {"abc", "ab", false},
        {"abd", "abcabc", false}, {"\0\1", std::string("x\0\1", 3), true},
        {"aab", "aaab", true},    {"abcd", "abc", false},
    };
    for (const auto& r : rows) {
        ns::Bytes p(r.pattern.begin(), r.pattern.end()), d(r.data.begin(), r.data.end());
        EXPECT_EQ(OCUtil::findata(p, d), r.found) << r.pattern << " in " << r.data;
        // The pointer and length form has to agree with the container form on each row, including
        // those of length zero.
        EXPECT_EQ(OCUtil::FindBytes(p.data(), p.size(), d.data(), d.size()), r.found);
    }
}

TEST(Addresses, IpAddrText) {
    ip_addr a;
    std::memset(&a, 0, sizeof a);
    a.type = 1;
    a.u.ipv6.addr[15] = 1;
    EXPECT_EQ(ipAddrText(a), "[::1]");
    std::memset(&a, 0, sizeof a);
    a.type = 0;
    uint8_t lo[4] = {127, 0, 0, 1};
    std::memcpy(a.u.ipv4, lo, 4);
    EXPECT_EQ(ipAddrText(a), "127.0.0.1");
    // Type 2 reads the same four bytes as type 0; only type 1 takes the IPv6 form with brackets.
    a.type = 2;
    EXPECT_EQ(ipAddrText(a), "127.0.0.1");
    std::memset(&a, 0, sizeof a);
    a.type = 1;
    inet_pton(AF_INET6, "::ffff:10.1.2.3", a.u.ipv6.addr);
    EXPECT_EQ(ipAddrText(a), "[::ffff:10.1.2.3]");
    EXPECT_EQ(OCUtil::ipAddress(lo, 2), "127.0.0.1");
    // 10 is AF_INET6 on Linux, yet lo has only four bytes, so reading it as an IPv6 address would
    // run past its end.
    EXPECT_EQ(OCUtil::ipAddress(lo, 10), ""); // not a family number of ours
    EXPECT_EQ(OCUtil::ipAddress(nullptr, 2), "");
}

TEST(MemoryRead, OwnMemoryAndRefusals) {
    static char marker[4096];
    std::memset(marker, 'q', sizeof marker);
    std::memcpy(marker, "tarvex-marker", 13);
    // This read comes first because the refusals below prove nothing where every read is refused.
    auto d = OCUtil::memDataForPid(getpid(), reinterpret_cast<uint64_t>(marker), 4096);
    if (!d)
        GTEST_SKIP() << "process_vm_readv is not permitted here";
    ASSERT_EQ(d->size(), 4096u);
    EXPECT_EQ(std::memcmp(d->data(), marker, 4096), 0);
    EXPECT_FALSE(OCUtil::memDataForPid(getpid(), 0, 4096)); // unmapped
    EXPECT_FALSE(OCUtil::memDataForPid(getpid(), reinterpret_cast<uint64_t>(marker), 0));
    EXPECT_FALSE(
        OCUtil::memDataForPid(getpid(), reinterpret_cast<uint64_t>(marker), OCUtil::kMaxMemoryRead + 1));
    EXPECT_FALSE(OCUtil::memDataForPid(-1, reinterpret_cast<uint64_t>(marker), 16));
}

TEST(MemoryRead, PartialReadIsAFailure) {
    long page = sysconf(_SC_PAGESIZE);
    void* m = mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    std::memset(m, 'z', size_t(page));
    // With the second page given back, a read of two pages begins in mapped memory and ends in a
    // hole. process_vm_readv can then return the shorter count, which must not pass for success.
    ASSERT_EQ(munmap(static_cast<char*>(m) + page, size_t(page)), 0);
    auto base = reinterpret_cast<uint64_t>(m);
    std::vector<char> buf(size_t(page) * 2, 0);
    if (ulumex_vmread(getpid(), base, buf.data(), uint32_t(page)) <= 0) {
        munmap(m, size_t(page));
        GTEST_SKIP() << "process_vm_readv is not permitted here";
    }
    EXPECT_LE(ulumex_vmread(getpid(), base, buf.data(), uint32_t(page) * 2), 0);
    EXPECT_FALSE(OCUtil::memDataForPid(getpid(), base, uint32_t(page) * 2));
    // The range starts 9 bytes below the top of the address space, so 64 bytes from there would
    // end at address 55.
    EXPECT_LE(ulumex_vmread(getpid(), UINT64_MAX - 8, buf.data(), 64), 0); // wraps around
    munmap(m, size_t(page));
}

extern "C" size_t ulumexRecordSizesFromC(void);

TEST(RecordsData, SameLayoutsInC) {
    // The sum is 2500; a single record with another size in C moves it.
    EXPECT_EQ(ulumexRecordSizesFromC(), size_t(24 + 96 + 80 + 1184 + 1048 + 68));
}

#ifdef OCUTIL_HAS_QXK_UVETRA_MONINFO
TEST(RecordsData, ActivityRecordEnvelope) {
    auto rec = filled<qxk_uvetra_moninfo>(5);
    ns::Bytes d = OCUtil::dataWithQxk_uvetra_moninfo(&rec);
    ASSERT_EQ(d.size(), 3152u);
    EXPECT_EQ(std::memcmp(d.data(), &rec, 3152), 0);
    auto back = OCUtil::qxk_uvetra_moninfoFromData(d);
    ASSERT_TRUE(back);
    // Only info is compared, since the decoder sets the last byte of procPath to zero.
    EXPECT_EQ(std::memcmp(&back->info, &rec.info, sizeof rec.info), 0);
    EXPECT_EQ(back->procPath[1023], '\0');
    EXPECT_FALSE(OCUtil::qxk_uvetra_moninfoFromData(ns::Bytes(3151, 0)));
    // 2128 is 3152 less 1024, the length of a record without its path text.
    EXPECT_FALSE(OCUtil::qxk_uvetra_moninfoFromData(ns::Bytes(2128, 0)));
}
#endif
