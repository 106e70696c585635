#include "kernel/Task.h"
#include "kernel/Translate.h"

#include "FixtureTree.h"
#include "foundation/Settings.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kern;

TEST(Task, OwnTaskThreadsAndMemory) {
    task_t task = 0;
    ASSERT_EQ(task_for_pid(mach_task_self(), getpid(), &task), KERN_SUCCESS);
    EXPECT_NE(task_for_pid(mach_task_self(), 0, &task), KERN_SUCCESS);
    EXPECT_NE(task_for_pid(mach_task_self(), -1, &task), KERN_SUCCESS);
    EXPECT_NE(task_for_pid(mach_task_self(), 0x3ffffff0, &task), KERN_SUCCESS);
    task = task_t(getpid());

    task_basic_info_64 bi{};
    uint32_t count = wordCount<task_basic_info_64>();
    ASSERT_EQ(task_info(task, TASK_BASIC_INFO_64, &bi, &count), KERN_SUCCESS);
    EXPECT_EQ(count, 10u);
    uint64_t virtualSize = bi.virtual_size, residentSize = bi.resident_size; // packed fields
    EXPECT_GT(virtualSize, 0u);
    EXPECT_GT(residentSize, 0u);
    count = 3;
    EXPECT_EQ(task_info(task, TASK_BASIC_INFO_64, &bi, &count), KERN_INVALID_ARGUMENT);

    task_vm_info vi{};
    count = wordCount<task_vm_info>();
    ASSERT_EQ(task_info(task, TASK_VM_INFO, &vi, &count), KERN_SUCCESS);
    EXPECT_GT(vi.phys_footprint, 0u);
    EXPECT_EQ(vi.page_size, int32_t(sysconf(_SC_PAGESIZE)));

    std::vector<thread_act_t> threads;
    ASSERT_EQ(task_threads(task, threads), KERN_SUCCESS);
    ASSERT_FALSE(threads.empty());
    EXPECT_EQ(threads[0], thread_act_t(getpid()));
    thread_basic_info ti{};
    count = wordCount<thread_basic_info>();
    ASSERT_EQ(thread_info(threads[0], THREAD_BASIC_INFO, &ti, &count), KERN_SUCCESS);
    EXPECT_EQ(ti.run_state, 1); // this thread runs while it asks

    ipc_info_space_basic space{};
    ASSERT_EQ(mach_port_space_basic_info(task, &space), KERN_SUCCESS);
    EXPECT_GE(space.iisb_table_inuse, 3u);
}

TEST(Task, RegionWalkOfOwnMemoryCoversTheStack) {
    int onStack = 0;
    auto here = reinterpret_cast<uint64_t>(&onStack);
    uint64_t address = 0, size = 0;
    bool covered = false;
    int n = 0;
    for (; n < 100000; ++n) {
        vm_region_top_info top{};
        uint32_t count = wordCount<vm_region_top_info>();
        if (mach_vm_region(task_t(getpid()), &address, &size, VM_REGION_TOP_INFO, &top, &count) !=
            KERN_SUCCESS)
            break;
        if (here >= address && here < address + size) {
            covered = true;
            EXPECT_EQ(top.share_mode, sharemode::PRIVATE);
            EXPECT_GT(top.private_pages_resident, 0u);
        }
        address += size;
    }
    EXPECT_GT(n, 5);
    EXPECT_TRUE(covered);
}

TEST(Task, TopInformationFromSmaps) {
    FixtureTree t;
    t.file("proc/77/smaps",
           "00400000-00402000 r-xp 00000000 08:02 1234   /bin/x\n"
           "Size:                  8 kB\nRss:                   8 kB\nPss:                   4 kB\n"
           "Shared_Clean:          8 kB\nShared_Dirty:          0 kB\nPrivate_Clean:         0 kB\n"
           "Private_Dirty:         0 kB\n"
           "00600000-00604000 rw-p 00000000 00:00 0\n"
           "Size:                 16 kB\nRss:                  12 kB\nPss:                  12 kB\n"
           "Pss_Anon:              12 kB\nShared_Clean:          0 kB\nShared_Dirty:          0 kB\n"
           "Private_Clean:         0 kB\nPrivate_Dirty:        12 kB\n"
           "7f0000000000-7f0000003000 rw-s 00000000 00:05 99   /dev/shm/x\n"
           "Size:                 12 kB\nRss:                  12 kB\nPss:                   4 kB\n"
           "Shared_Clean:          0 kB\nShared_Dirty:         12 kB\nPrivate_Clean:         0 kB\n"
           "Private_Dirty:         0 kB\n"
           "7f0000010000-7f0000011000 ---p 00000000 00:00 0\n"
           "Size:                  4 kB\nRss:                   0 kB\nPss:                   0 kB\n");
    std::string savedProc = ns::Settings::shared().procRoot();
    ns::Settings::shared().setProcRoot(t.path("proc"));
    long page = sysconf(_SC_PAGESIZE);
    struct Want {
        uint64_t start, size;
        uint8_t mode;
        uint32_t ref, priv, shared;
    } want[] = {{0x400000, 0x2000, uint8_t(sharemode::COW), 2, 0, uint32_t(8192 / page)},
                {0x600000, 0x4000, uint8_t(sharemode::PRIVATE), 1, uint32_t(12288 / page), 0},
                {0x7f0000000000, 0x3000, uint8_t(sharemode::SHARED), 3, 0, uint32_t(12288 / page)},
                {0x7f0000010000, 0x1000, uint8_t(sharemode::EMPTY), 1, 0, 0}};
    uint64_t address = 0, size = 0;
    for (const Want& w : want) {
        vm_region_top_info top{};
        uint32_t count = wordCount<vm_region_top_info>();
        ASSERT_EQ(mach_vm_region(77, &address, &size, VM_REGION_TOP_INFO, &top, &count), KERN_SUCCESS);
        EXPECT_EQ(address, w.start);
        EXPECT_EQ(size, w.size);
        EXPECT_EQ(top.share_mode, w.mode) << std::hex << w.start;
        EXPECT_EQ(top.ref_count, w.ref) << std::hex << w.start;
        EXPECT_EQ(top.private_pages_resident, w.priv);
        EXPECT_EQ(top.shared_pages_resident, w.shared);
        address += size;
    }
    vm_region_top_info top{};
    uint32_t count = wordCount<vm_region_top_info>();
    EXPECT_NE(mach_vm_region(77, &address, &size, VM_REGION_TOP_INFO, &top, &count), KERN_SUCCESS);
    ns::Settings::shared().setProcRoot(savedProc);
}
