/*
 * Checks process, hardware, sysctl, code-signing, file-mode, text and event-client calls against
 * facts the system gives independently, such as getpid and sysconf, or against fixed expected
 * values. The tests share no state and can run in any order. The last one behaves differently for
 * root, where it forks a child that gives up its privileges.
 */
#include "OCUtil.h"
#include "kernel/CodeSigning.h"
#include "kernel/Sysctl.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(Kernel, OwnProcessRecords) {
    kern::proc_bsdinfo bi = OCUtil::proc_bsdinfo(getpid());
    EXPECT_EQ(bi.pbi_pid, uint32_t(getpid()));
    EXPECT_EQ(bi.pbi_ppid, uint32_t(getppid()));
    EXPECT_EQ(bi.pbi_pgid, uint32_t(getpgrp()));
    EXPECT_EQ(bi.pbi_ruid, getuid());
    double start = double(bi.pbi_start_tvsec) + double(bi.pbi_start_tvusec) / 1e6;
    double now = double(time(nullptr));
    // time() drops the fraction while the start time keeps microseconds: a start at 100.9 may meet
    // a now of 100, hence the extra second.
    EXPECT_LE(start, now + 1);
    EXPECT_GT(start, now - 3600); // this test started within the hour
    kern::proc_taskinfo ti = OCUtil::procTaskinfo(getpid());
    EXPECT_GE(ti.pti_threadnum, 1);
    EXPECT_GT(ti.pti_virtual_size, 0u);
    EXPECT_GT(ti.pti_resident_size, 0u);
}

TEST(Kernel, MissingProcessGivesZeroRecords) {
    // Pid 1073741808 is above the highest pid Linux can assign (4194304), so no process can have
    // it.
    kern::rusage_info_v4 r = OCUtil::rusage_info_v4(0x3ffffff0);
    const auto* b = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_TRUE(std::all_of(b, b + sizeof r, [](uint8_t c) { return c == 0; }));
    EXPECT_EQ(sizeof r, 296u);
    kern::proc_taskinfo t = OCUtil::procTaskinfo(0x3ffffff0);
    EXPECT_EQ(t.pti_virtual_size, 0u);
}

TEST(Kernel, HardwareValuesAndSysctlNames) {
    EXPECT_EQ(OCUtil::hw_ncpu(), int32_t(sysconf(_SC_NPROCESSORS_CONF)));
    EXPECT_GT(OCUtil::hw_memorySize(), int64_t(64) << 20);
    int mib[3];
    // Goes in as the room in mib, counted in ints, and comes back as the number filled. The two
    // returned leave mib[2] for the pid.
    size_t len = 3;
    ASSERT_EQ(kern::sysctlnametomib("sysctl.proc_cputype", mib, &len), 0);
    ASSERT_EQ(len, 2u);
    mib[2] = getpid();
    int32_t cpu = 0;
    size_t clen = sizeof cpu;
    ASSERT_EQ(kern::sysctl(mib, 3, &cpu, &clen, nullptr, 0), 0);
#if defined(__x86_64__)
    EXPECT_EQ(cpu, kern::CPU_TYPE_X86_64);
#elif defined(__aarch64__)
    EXPECT_EQ(cpu, kern::CPU_TYPE_ARM64);
#endif
    EXPECT_NE(kern::sysctlnametomib("kern.nothing", mib, &len), 0);
    int32_t small = 0;
    // Claims two bytes for a four-byte value, so the call has to fail.
    size_t slen = 2;
    int hw[2] = {kern::CTL_HW, kern::HW_NCPU};
    EXPECT_NE(kern::sysctl(hw, 2, &small, &slen, nullptr, 0), 0); // buffer too small
}

TEST(Kernel, CodeSigningStandIns) {
    // Starts with every bit set, so the CS_RESTRICT check below passes only if csops really wrote
    // the status.
    uint32_t status = 0xffffffff;
    ASSERT_EQ(kern::csops(getpid(), kern::CS_OPS_STATUS, &status, sizeof status), 0);
    EXPECT_EQ(status & kern::CS_RESTRICT, 0u);
    EXPECT_NE(kern::csops(0x3ffffff0, kern::CS_OPS_STATUS, &status, sizeof status), 0);
    EXPECT_EQ(kern::sandbox_check(getpid(), nullptr, 0), 0);
}

TEST(Kernel, StModeWords) {
    struct Row {
        uint16_t mode;
        const char* word;
    } rows[] = {{0100644, "file"}, {040755, "directory"}, {0, ""},
                {0120777, "link"}, {0140777, "socket"},   {0160000, "OBSOLETE"},
                {010600, "fifo"},  {020620, "char"},      {060660, "block"},
                {0644, ""}};
    // Only the file-type bits count: 040755 holds 040000 and gives "directory", while 0644 has
    // permissions alone and gives an empty word.
    for (const auto& r : rows)
        EXPECT_EQ(OCUtil::descriptionForSt_mode(r.mode), r.word) << std::oct << r.mode;
}

TEST(Kernel, TextFromCMemory) {
    EXPECT_EQ(OCUtil::String("plain"), std::optional<std::string>("plain"));
    EXPECT_EQ(OCUtil::String("进程"), std::optional<std::string>("进程"));
    EXPECT_FALSE(OCUtil::String("\xff\xfe"));
    EXPECT_FALSE(OCUtil::String("\xc0\x80")); // overlong
    EXPECT_FALSE(OCUtil::String(nullptr));
    // The last two units are a surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
    // takes four bytes in UTF-8.
    const uint16_t units[] = {0x8FDB, 0x7A0B, 'A', 0xD83D, 0xDE00};
    EXPECT_EQ(OCUtil::String(units, 5), "进程A\xF0\x9F\x98\x80");
    EXPECT_EQ(OCUtil::String(units, 2), "进程");
}

TEST(Kernel, EventSourceTrial) {
    int32_t r = OCUtil::tryNewEsClient();
    if (geteuid() != 0) {
        EXPECT_EQ(r, 4);
        return;
    }
    EXPECT_TRUE(r == 0 || r == 4) << r; // root without the capabilities (a container) gets 4
    // Without root the trial is refused, and nothing stays open.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Exit code 100 marks a failed setup.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        int before = 0;
        // F_GETFD fails on a closed descriptor, so this counts the open ones among the first 256.
        for (int fd = 0; fd < 256; ++fd)
            before += fcntl(fd, F_GETFD) != -1;
        int32_t code = OCUtil::tryNewEsClient();
        int after = 0;
        for (int fd = 0; fd < 256; ++fd)
            after += fcntl(fd, F_GETFD) != -1;
        // _exit keeps the child from running the exit handlers and flushing the buffers it
        // inherited from the test runner. A changed descriptor count gives 101, which cannot be
        // mistaken for the expected 4.
        _exit(before == after ? code : 101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
}
