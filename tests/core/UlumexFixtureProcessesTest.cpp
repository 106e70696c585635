// The diagnostics library against a fixture proc tree: the processes listed, their records, threads and
// descriptors, and the kernel records built on the same tree.

#include "ulumex.h"

#include "OCUtil.h"
#include "UlumexFixture.h"
#include "kernel/CodeSigning.h"
#include "kernel/Sysctl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

using namespace ulumexfixture;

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
    EXPECT_EQ(p->mem_resident, 1200u * 1024); // the status file's exact count, not the stat line's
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
