// The diagnostics library against a fixture proc tree.

#include "ulumex.h"

#include "FixtureTree.h"
#include "OCUtil.h"
#include "foundation/Settings.h"
#include "kernel/CodeSigning.h"
#include "kernel/Sysctl.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

std::string statLine(int pid, const std::string& comm, char state, int ppid, unsigned flags, int threads,
                     unsigned long long start, unsigned long long vsize, long rss) {
    return std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid) + " " +
           std::to_string(pid) + " " + std::to_string(pid) + " 34816 " + std::to_string(pid) + " " +
           std::to_string(flags) + " 10 0 2 0 50 25 0 0 20 0 " + std::to_string(threads) + " 0 " +
           std::to_string(start) + " " + std::to_string(vsize) + " " + std::to_string(rss) +
           " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

const char* kStatus = "Name:\tprog\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t100\nPid:\t100\nPPid:\t1\n"
                      "TracerPid:\t0\nUid:\t1000\t1001\t1002\t1003\nGid:\t2000\t2001\t2002\t2003\n"
                      "VmRSS:\t1200 kB\nRssAnon:\t800 kB\nVmSwap:\t16 kB\nSeccomp:\t2\n"
                      "voluntary_ctxt_switches:\t7\nnonvoluntary_ctxt_switches:\t3\n";

const char* kNetHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

class UlumexFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string elf64("\x7f"
                          "ELF\x02\x01\x01",
                          7);
        elf64.resize(64, '\0');
        elf64[18] = 0x3e; // x86-64
        t.file("bin/prog", elf64);
        t.file("data/file.txt", "hello");
        t.file("proc/stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
        t.file("proc/uptime", "100.00 50.00\n");
        t.file("proc/meminfo", "MemTotal:       16384 kB\nMemFree: 1 kB\n");
        // A process whose command holds ") ".
        t.file("proc/100/stat", statLine(100, "we) ird) name", 'S', 1, 0x400100, 2, 1000, 123456789, 3));
        t.file("proc/100/status", kStatus);
        t.file("proc/100/cmdline", std::string("prog\0--flag\0x y\0", 16));
        t.file("proc/100/io", "rchar: 1\nwchar: 2\nread_bytes: 4096\nwrite_bytes: 8192\n");
        t.link("proc/100/exe", t.path("bin/prog"));
        t.link("proc/100/cwd", "/home/someone");
        t.link("proc/100/root", "/");
        t.file("proc/100/task/100/stat", statLine(100, "we) ird) name", 'R', 1, 0x400100, 2, 1000, 0, 0));
        t.file("proc/100/task/101/stat", statLine(101, "worker", 'D', 1, 0x400140, 2, 5000, 0, 0));
        t.dir("proc/100/task/102"); // ended between the listing and the read
        t.link("proc/100/fd/0", t.path("data/file.txt"));
        t.link("proc/100/fd/3", "socket:[5555]");
        t.link("proc/100/fd/4", "socket:[6666]");
        t.link("proc/100/fd/5", "pipe:[777]");
        t.link("proc/100/fd/7", "socket:[5555]"); // a duplicate of 3
        t.link("proc/100/fd/9", "socket:[9999]"); // a socket of another kind
        t.file("proc/100/net/tcp", std::string(kNetHeader) +
                                       "   0: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 "
                                       "00000000     0        0 5555 1 0000000000000000 100 0 0 10 0\n");
        t.file("proc/100/net/tcp6",
               std::string(kNetHeader) +
                   "   0: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:9C40 01 "
                   "00000000:00000000 00:00000000 00000000     0        0 6666 1 0000000000000000 20 4 0 10 "
                   "-1\n");
        t.file("proc/100/net/udp", kNetHeader);
        t.file("proc/100/net/udp6", kNetHeader);
        t.file(
            "proc/100/maps",
            "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/prog with space\n"
            "00652000-00653000 rw-p 00052000 08:02 173521      /usr/bin/prog with space\n"
            "7f0000000000-7f0280000000 rw-p 00000000 00:00 0 \n"
            "7f0280000000-7f0280001000 rw-s 00000000 00:05 42                         /dev/zero (deleted)\n"
            "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]\n");
        // A kernel thread.
        t.file("proc/2/stat", statLine(2, "kthreadd", 'S', 0, 0x208040, 1, 2, 0, 0));
        t.file("proc/2/status", "Name:\tkthreadd\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
        t.file("proc/2/cmdline", "");
        t.dir("proc/2/task/2");
        t.file("proc/2/task/2/stat", statLine(2, "kthreadd", 'S', 0, 0x208040, 1, 2, 0, 0));
        // Listed, but gone before it could be read.
        t.dir("proc/300");
        t.dir("proc/self");
        t.dir("proc/sys");
        // Settings read the environment when first used: take the saved root before the
        // variable changes.
        savedProc = ns::Settings::shared().procRoot();
        env = std::make_unique<ScopedEnv>("TARVEX_PROC_ROOT", t.path("proc"));
        ns::Settings::shared().setProcRoot(t.path("proc"));
    }
    void TearDown() override {
        env.reset();
        ns::Settings::shared().setProcRoot(savedProc);
    }
    std::string savedProc;

    FixtureTree t;
    std::unique_ptr<ScopedEnv> env;
};

} // namespace

TEST_F(UlumexFixture, ListsNumericEntriesOnly) {
    int32_t count = 0;
    int32_t* pids = ulumex_list_processes(&count);
    ASSERT_NE(pids, nullptr);
    std::vector<int32_t> v(pids, pids + count);
    ulumex_free(pids);
    EXPECT_EQ(v, (std::vector<int32_t>{2, 100, 300}));
}

TEST_F(UlumexFixture, ProcessRecordFromStatStatusAndLinks) {
    ulumex_proc_info* p = ulumex_info_process(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pid, 100);
    EXPECT_EQ(p->ppid, 1);
    EXPECT_EQ(p->am, uint32_t(ULUMEX_AM_64));
    EXPECT_EQ(p->ruid, 1000u);
    EXPECT_EQ(p->uid, 1001u);
    EXPECT_EQ(p->svuid, 1002u);
    EXPECT_EQ(p->rgid, 2000u);
    EXPECT_EQ(p->gid, 2001u);
    EXPECT_EQ(p->svgid, 2002u);
    EXPECT_STREQ(p->pathname, t.path("bin/prog").c_str());
    EXPECT_STREQ(p->cmdln, "prog --flag x y");
    EXPECT_STREQ(p->curdir, "/home/someone");
    EXPECT_STREQ(p->rootdir, "/");
    EXPECT_EQ(p->mem_virtual, 123456789u);
    EXPECT_EQ(p->mem_resident, 3u * uint64_t(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(p->stat, 3u);             // SSLEEP
    EXPECT_EQ(p->flags & 0x10u, 0x10u); // 64-bit
    ulumex_free(p);
}

// The address mode is kept between records of one process; whatever the process runs now decides it.
TEST_F(UlumexFixture, AddressModeFollowsTheProgramItRuns) {
    auto elf = [](char cls) {
        std::string h("\x7f"
                      "ELF",
                      4);
        h += cls;
        h.resize(64, '\0');
        return h;
    };
    auto relink = [&](const std::string& target) {
        std::filesystem::remove(t.path("proc/100/exe"));
        t.link("proc/100/exe", t.path(target));
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        uint32_t am;
    };
    const std::vector<Step> steps = {
        {"first record", [] {}, ULUMEX_AM_64},
        {"asked again", [] {}, ULUMEX_AM_64},
        {"program replaced by a 32-bit one (a new file renamed over it)",
         [&] {
             t.file("bin/prog.new", elf('\x01'));
             std::filesystem::rename(t.path("bin/prog.new"), t.path("bin/prog"));
         },
         ULUMEX_AM_32},
        {"exec of a file that is no program",
         [&] {
             t.file("bin/text", std::string(64, 'x'));
             relink("bin/text");
         },
         ULUMEX_AM_UNKNOWN},
        {"exec of a 64-bit program",
         [&] {
             t.file("bin/prog64", elf('\x02'));
             relink("bin/prog64");
         },
         ULUMEX_AM_64},
        {"program file gone", [&] { std::filesystem::remove(t.path("bin/prog64")); }, ULUMEX_AM_UNKNOWN},
    };
    for (const auto& step : steps) {
        step.change();
        ulumex_proc_info* p = ulumex_info_process(100);
        ASSERT_NE(p, nullptr) << step.what;
        EXPECT_EQ(p->am, step.am) << step.what;
        EXPECT_EQ((p->flags & 0x10u) != 0, step.am == ULUMEX_AM_64) << step.what;
        ulumex_free(p);
    }
}

TEST_F(UlumexFixture, KernelThreadHasNoPathButBracketedName) {
    ulumex_proc_info* p = ulumex_info_process(2);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->pathname, "");
    EXPECT_STREQ(p->cmdln, "[kthreadd]");
    EXPECT_EQ(p->am, uint32_t(ULUMEX_AM_UNKNOWN));
    EXPECT_EQ(p->flags & 0x200u, 0x200u);
    EXPECT_EQ(p->flags & 0x10u, 0u);
    EXPECT_EQ(p->ppid, 0);
    ulumex_free(p);
}

TEST_F(UlumexFixture, VanishedAndInvalidPidsGiveNothing) {
    EXPECT_EQ(ulumex_info_process(300), nullptr);
    EXPECT_EQ(ulumex_info_process(12345), nullptr);
    EXPECT_EQ(ulumex_info_process(0), nullptr);
    EXPECT_EQ(ulumex_info_process(-1), nullptr);
    int32_t count = 0;
    EXPECT_EQ(ulumex_list_threads(300, &count), nullptr);
    EXPECT_EQ(ulumex_list_fds(300, 1, &count), nullptr);
    EXPECT_EQ(ulumex_list_sockfds(300, &count), nullptr);
    EXPECT_EQ(count, 0);
    ulumex_mmblock_info m;
    std::memset(&m, 0, sizeof m);
    EXPECT_LT(ulumex_info_mmblock(300, 0, &m), 0);
    ulumex_free(nullptr);
}

TEST_F(UlumexFixture, ThreadsSkipOnesThatEnded) {
    int32_t count = 0;
    ulumex_thrd_info* th = ulumex_list_threads(100, &count);
    ASSERT_NE(th, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(th[0].addr, 100u);
    EXPECT_STREQ(th[0].name, "we) ird) name");
    EXPECT_EQ(th[0].state, uint32_t(ULUMEX_TH_STATE_RUNNING));
    EXPECT_EQ(th[1].addr, 101u);
    EXPECT_STREQ(th[1].name, "worker");
    EXPECT_EQ(th[1].state, uint32_t(ULUMEX_TH_STATE_UNINTERRUPTIBLE));
    // 0.75 s of processor over 90 s of life: 0.83 % of one processor, where 100 is one processor fully used.
    EXPECT_EQ(th[0].cpu_usage, 1);
    ulumex_free(th);
}

TEST_F(UlumexFixture, DescriptorsWithoutOpeningTheirTargets) {
    int32_t count = 0;
    ulumex_fd_info* fds = ulumex_list_fds(100, 1, &count);
    ASSERT_NE(fds, nullptr);
    ASSERT_EQ(count, 6);
    EXPECT_EQ(fds[0].fd, 0);
    EXPECT_STREQ(fds[0].path, t.path("data/file.txt").c_str());
    EXPECT_EQ(fds[0].status & ULUMEX_FD_STAT_VALID, uint32_t(ULUMEX_FD_STAT_VALID));
    EXPECT_EQ(fds[0].st.st_mode & 0170000, 0100000);
    EXPECT_EQ(fds[0].st.st_size, 5);
    EXPECT_EQ(OCUtil::descriptionForSt_mode(fds[0].st.st_mode), "file");
    EXPECT_EQ(fds[1].fd, 3);
    EXPECT_STREQ(fds[1].path, "socket:[5555]");
    EXPECT_EQ(OCUtil::descriptionForSt_mode(fds[1].st.st_mode), "socket");
    EXPECT_EQ(fds[1].st.st_ino, 5555u);
    EXPECT_EQ(fds[3].fd, 5);
    EXPECT_EQ(OCUtil::descriptionForSt_mode(fds[3].st.st_mode), "fifo");
    ulumex_free(fds);
}

TEST_F(UlumexFixture, SocketsMatchedByInode) {
    int32_t count = 0;
    ulumex_sockfd_info* s = ulumex_list_sockfds(100, &count);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(count, 3);
    // fd 3: TCP listening on 0.0.0.0:80.
    EXPECT_EQ(s[0].fd, 3);
    EXPECT_EQ(s[0].protocol, 6);
    EXPECT_EQ(ntohs(s[0].lport), 80);
    EXPECT_EQ(s[0].laddr.type, 0u);
    EXPECT_EQ(ipAddrText(s[0].laddr), "0.0.0.0");
    EXPECT_EQ(s[0].tcp_stat, 1); // LISTEN
    // fd 4: an IPv4-mapped IPv6 connection.
    EXPECT_EQ(s[1].fd, 4);
    EXPECT_EQ(s[1].laddr.type, 1u);
    EXPECT_EQ(ipAddrText(s[1].laddr), "[::ffff:127.0.0.1]");
    EXPECT_EQ(ntohs(s[1].lport), 8080);
    EXPECT_EQ(ntohs(s[1].rport), 40000);
    EXPECT_EQ(s[1].tcp_stat, 4); // ESTABLISHED
    // fd 7 duplicates fd 3.
    EXPECT_EQ(s[2].fd, 7);
    EXPECT_EQ(ntohs(s[2].lport), 80);
    ulumex_free(s);
}

// Raw, ping and UDP-Lite sockets, IPv4 and IPv6, from their tables: a raw socket's protocol stands where the
// others have their local port, and it has no ports; none of them has TCP states.
TEST_F(UlumexFixture, RawPingAndUdpLiteSocketsCarryTheirProtocols) {
    const std::string v6Header =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
    auto line = [](const std::string& local, const std::string& remote, int inode) {
        return "  54: " + local + " " + remote +
               " 07 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
               " 2 0000000004f9e52f 0         \n";
    };
    const std::string any4 = "00000000", any6 = "00000000000000000000000000000000";
    struct Table {
        const char* name;
        std::string rows;
    };
    const Table tables[] = {
        {"raw", std::string(kNetHeader) + line(any4 + ":0001", any4 + ":0000", 7001)},
        {"raw6", v6Header + line(any6 + ":003A", any6 + ":0000", 7002)},
        {"icmp", std::string(kNetHeader) + line("0100007F:0C29", "0100007F:0000", 7003)},
        {"icmp6", v6Header + line("00000000000000000000000001000000:0C2A", any6 + ":0000", 7004)},
        {"udplite", std::string(kNetHeader) + line(any4 + ":B23B", any4 + ":0000", 7005)},
        {"udplite6", v6Header + line(any6 + ":DD63", any6 + ":0000", 7006)},
        {"tcp", kNetHeader},
        {"tcp6", kNetHeader},
        {"udp", kNetHeader},
        {"udp6", kNetHeader},
    };
    t.file("proc/500/stat", statLine(500, "pinger", 'S', 1, 0, 1, 1, 0, 0));
    for (const Table& table : tables)
        t.file(std::string("proc/500/net/") + table.name, table.rows);
    for (int fd = 3; fd <= 8; ++fd)
        t.link("proc/500/fd/" + std::to_string(fd), "socket:[" + std::to_string(7001 + fd - 3) + "]");

    struct Expected {
        int32_t fd, protocol;
        uint32_t type;
        std::string local;
        int lport;
    };
    const Expected expected[] = {
        {3, 1, 0, "0.0.0.0", 0},       // raw ICMP
        {4, 58, 1, "[::]", 0},         // raw ICMPv6
        {5, 1, 0, "127.0.0.1", 3113},  // ping socket, its identifier as its port
        {6, 58, 1, "[::1]", 3114},     // ping socket over IPv6
        {7, 136, 0, "0.0.0.0", 45627}, // UDP-Lite
        {8, 136, 1, "[::]", 56675},    // UDP-Lite over IPv6
    };
    int32_t count = 0;
    ulumex_sockfd_info* s = ulumex_list_sockfds(500, &count);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(count, int32_t(std::size(expected)));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        EXPECT_EQ(s[i].fd, e.fd);
        EXPECT_EQ(s[i].protocol, e.protocol) << e.fd;
        EXPECT_EQ(s[i].laddr.type, e.type) << e.fd;
        EXPECT_EQ(ipAddrText(s[i].laddr), e.local) << e.fd;
        EXPECT_EQ(ntohs(s[i].lport), e.lport) << e.fd;
        EXPECT_EQ(s[i].rport, 0) << e.fd;
        EXPECT_EQ(s[i].tcp_stat, -1) << e.fd;
    }
    ulumex_free(s);
}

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

TEST_F(UlumexFixture, KernelRecordsFromTheSameTree) {
    kern::proc_bsdinfo bi = OCUtil::proc_bsdinfo(100);
    EXPECT_EQ(bi.pbi_pid, 100u);
    EXPECT_EQ(bi.pbi_ppid, 1u);
    EXPECT_EQ(bi.pbi_pgid, 100u);
    EXPECT_EQ(bi.pbi_ruid, 1000u);
    EXPECT_EQ(bi.pbi_uid, 1001u);
    EXPECT_EQ(bi.pbi_start_tvsec, 1700000000u + 1000u / uint64_t(sysconf(_SC_CLK_TCK)));
    EXPECT_EQ(std::string(bi.pbi_comm), std::string("we) ird) name").substr(0, 15));
    EXPECT_EQ(bi.pbi_status, 3u);

    kern::proc_taskinfo ti = OCUtil::procTaskinfo(100);
    EXPECT_EQ(ti.pti_virtual_size, 123456789u);
    EXPECT_EQ(ti.pti_threadnum, 2);
    EXPECT_EQ(ti.pti_numrunning, 1);
    EXPECT_EQ(ti.pti_csw, 10);

    kern::rusage_info_v4 ru = OCUtil::rusage_info_v4(100);
    EXPECT_EQ(ru.ri_diskio_bytesread, 4096u);
    EXPECT_EQ(ru.ri_diskio_byteswritten, 8192u);
    EXPECT_EQ(ru.ri_phys_footprint, (800u + 16u) * 1024u);

    EXPECT_EQ(OCUtil::hw_memorySize(), 16384 * 1024);
    EXPECT_EQ(kern::sandbox_check(100, nullptr, 0), 1);
    EXPECT_EQ(kern::cpuTypeOfProcess(100), kern::CPU_TYPE_X86_64);

    // Nothing for a pid that is not there: cleared records.
    kern::rusage_info_v4 none = OCUtil::rusage_info_v4(300);
    const auto* b = reinterpret_cast<const uint8_t*>(&none);
    EXPECT_TRUE(std::all_of(b, b + sizeof none, [](uint8_t c) { return c == 0; }));
    kern::proc_bsdinfo nb = OCUtil::proc_bsdinfo(-5);
    EXPECT_EQ(nb.pbi_pid, 0u);
}

// The kernel rounds btime down to whole seconds from the wall clock, so it can wobble by one
// between reads; one process must keep one start time through that, and follow a real step.
TEST_F(UlumexFixture, StartTimeHoldsThroughAOneSecondWobbleOfTheBootTime) {
    const uint64_t ticks = 1000u / uint64_t(sysconf(_SC_CLK_TCK));
    auto startWith = [&](uint64_t btime) {
        t.file("proc/stat", "cpu  1 2 3\nbtime " + std::to_string(btime) + "\nprocesses 5\n");
        return OCUtil::proc_bsdinfo(100).pbi_start_tvsec;
    };
    const uint64_t first = startWith(1700000000);
    EXPECT_EQ(first, 1700000000u + ticks);
    EXPECT_EQ(startWith(1700000001), first);
    EXPECT_EQ(startWith(1699999999), first);
    EXPECT_EQ(startWith(1700003600), 1700003600u + ticks); // the wall clock was stepped
    EXPECT_EQ(startWith(1700003599), 1700003600u + ticks);
}

// One listing of many processes reads each network namespace's tables once and keeps namespaces apart.
TEST_F(UlumexFixture, SocketTablesAreSharedWithinANamespaceOnly) {
    auto process = [&](int pid, const std::string& ns, const std::vector<std::pair<int, int>>& fds) {
        const std::string dir = "proc/" + std::to_string(pid);
        t.file(dir + "/stat", statLine(pid, "p", 'S', 1, 0, 1, 1, 0, 0));
        if (!ns.empty())
            t.link(dir + "/ns/net", ns);
        for (const auto& [fd, inode] : fds)
            t.link(dir + "/fd/" + std::to_string(fd), "socket:[" + std::to_string(inode) + "]");
    };
    auto table = [&](int pid, const std::string& rows) {
        const std::string dir = "proc/" + std::to_string(pid) + "/net/";
        t.file(dir + "tcp", std::string(kNetHeader) + rows);
        for (const char* name : {"tcp6", "udp", "udp6"})
            t.file(dir + name, kNetHeader);
    };
    auto listen = [](int port, int inode) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "   0: 00000000:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
                      "%d 1 0000000000000000 100 0 0 10 0\n",
                      port, inode);
        return std::string(line);
    };
    // 400 and 401 share a namespace whose tables only 400's folder shows; 402 has its own, in which
    // inode 8002 is another socket; 403 shows no namespace and is read through its own folder.
    process(400, "net:[1]", {{3, 8001}});
    table(400, listen(81, 8001) + listen(82, 8002));
    process(401, "net:[1]", {{5, 8002}});
    process(402, "net:[2]", {{4, 8002}, {6, 8001}});
    table(402, listen(83, 8002));
    process(403, "", {{7, 8002}});
    table(403, listen(84, 8002));

    ulumex_socket_tables* tables = ulumex_socket_tables_open();
    ASSERT_NE(tables, nullptr);
    struct Case {
        int pid;
        std::vector<std::pair<int, int>> expected; // descriptor, local port
    };
    const Case cases[] = {{400, {{3, 81}}}, {401, {{5, 82}}}, {402, {{4, 83}}}, {403, {{7, 84}}}};
    for (const Case& c : cases) {
        int32_t count = 0;
        ulumex_sockfd_info* s = ulumex_socket_tables_list(tables, c.pid, &count);
        std::vector<std::pair<int, int>> got;
        for (int32_t i = 0; i < count; ++i)
            got.emplace_back(s[i].fd, ntohs(s[i].lport));
        ulumex_free(s);
        EXPECT_EQ(got, c.expected) << c.pid;
    }
    ulumex_socket_tables_close(tables);

    // Alone, 401 has no tables of its own to read.
    int32_t count = 0;
    EXPECT_EQ(ulumex_list_sockfds(401, &count), nullptr);
    EXPECT_EQ(count, 0);
}
