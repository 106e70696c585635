/*
 * Checks the kern calls that answer Mach-style questions about tasks, threads and memory regions
 * out of procfs. Live processes are held to bounds or to a plain read of the same file; fixture
 * files under a replaced procRoot give exact figures. Callers pass a record's size as a word
 * count, and walk the regions by adding the returned size to the returned address until a call
 * fails. Several tests depend on when smaps is read: once per walk, or once per procfs::ReadOnce
 * scope.
 */
#include "kernel/ProcFs.h"
#include "kernel/Task.h"
#include "kernel/Translate.h"

#include "FixtureTree.h"
#include "foundation/Settings.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kern;

TEST(Task, OwnTaskThreadsAndMemory) {
    task_t task = 0;
    ASSERT_EQ(task_for_pid(mach_task_self(), getpid(), &task), KERN_SUCCESS);
    EXPECT_NE(task_for_pid(mach_task_self(), 0, &task), KERN_SUCCESS);
    EXPECT_NE(task_for_pid(mach_task_self(), -1, &task), KERN_SUCCESS);
    // A number far above 4194304, the highest process limit Linux allows, so no process can have
    // it.
    EXPECT_NE(task_for_pid(mach_task_self(), 0x3ffffff0, &task), KERN_SUCCESS);
    // The refused calls were handed the same variable, so it is set again. A task is named by its
    // process number.
    task = task_t(getpid());

    task_basic_info_64 bi{};
    uint32_t count = wordCount<task_basic_info_64>();
    ASSERT_EQ(task_info(task, TASK_BASIC_INFO_64, &bi, &count), KERN_SUCCESS);
    EXPECT_EQ(count, 10u);
    // EXPECT_GT takes its arguments by reference, which cannot bind to packed fields, hence the
    // copies.
    uint64_t virtualSize = bi.virtual_size, residentSize = bi.resident_size; // packed fields
    EXPECT_GT(virtualSize, 0u);
    EXPECT_GT(residentSize, 0u);
    // Three words cannot hold the ten of this record; the call refuses instead of filling part of
    // it.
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
    // The first thread is the main one, whose thread number on Linux equals the process number.
    EXPECT_EQ(threads[0], thread_act_t(getpid()));
    thread_basic_info ti{};
    count = wordCount<thread_basic_info>();
    ASSERT_EQ(thread_info(threads[0], THREAD_BASIC_INFO, &ti, &count), KERN_SUCCESS);
    EXPECT_EQ(ti.run_state, 1); // this thread runs while it asks

    ipc_info_space_basic space{};
    ASSERT_EQ(mach_port_space_basic_info(task, &space), KERN_SUCCESS);
    // At least the three standard streams are open.
    EXPECT_GE(space.iisb_table_inuse, 3u);
}

TEST(Task, RegionWalkOfOwnMemoryCoversTheStack) {
    int onStack = 0;
    auto here = reinterpret_cast<uint64_t>(&onStack);
    uint64_t address = 0, size = 0;
    bool covered = false;
    int n = 0;
    // The bound only ends a walk whose address has stopped moving; a normal one ends when the call
    // fails after the last region.
    for (; n < 100000; ++n) {
        vm_region_top_info top{};
        uint32_t count = wordCount<vm_region_top_info>();
        // The address goes in as a place to search from and comes back as the start of the region
        // found, with its size beside it.
        if (mach_vm_region(task_t(getpid()), &address, &size, VM_REGION_TOP_INFO, &top, &count) !=
            KERN_SUCCESS)
            break;
        if (here >= address && here < address + size) {
            covered = true;
            EXPECT_EQ(top.share_mode, sharemode::PRIVATE);
            // The page with onStack is in use at this moment, so the region has at least one
            // resident page.
            EXPECT_GT(top.private_pages_resident, 0u);
        }
        address += size;
    }
    EXPECT_GT(n, 5);
    EXPECT_TRUE(covered);
}

TEST(Task, TopInformationFromSmaps) {
    FixtureTree t;
    // One region for each share mode: a private mapping whose pages are shared, a private one with
    // its own pages, a shared mapping, and one with nothing resident.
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
    // The reference count is Rss divided by Pss: 8 / 4 gives 2, 12 / 12 gives 1 and 12 / 4 gives
    // 3. The empty region has 0 / 0 and counts as 1. Page counts follow the machine's page size:
    // 8192 bytes are 2 pages of 4096.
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
        // The end of one region finds the next across a gap: 0x402000 goes in and 0x600000 comes
        // out.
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

    // One read per walk: a walk that started goes on over the smaps it read, even when they change.
    address = 0;
    count = wordCount<vm_region_top_info>();
    ASSERT_EQ(mach_vm_region(77, &address, &size, VM_REGION_TOP_INFO, &top, &count), KERN_SUCCESS);
    t.file("proc/77/smaps", "00400000-00402000 r-xp 00000000 08:02 1234   /bin/x\nRss: 8 kB\n");
    // The walk goes on from 0x402000. The new file has nothing there, so finding 0x600000 proves
    // that the first text is still in use.
    address += size;
    ASSERT_EQ(mach_vm_region(77, &address, &size, VM_REGION_TOP_INFO, &top, &count), KERN_SUCCESS);
    EXPECT_EQ(address, 0x600000u);
    address = 0;
    // Address 0 starts a new walk and reads the file again; its single region makes the next step
    // fail.
    ASSERT_EQ(mach_vm_region(77, &address, &size, VM_REGION_TOP_INFO, &top, &count), KERN_SUCCESS);
    address += size;
    EXPECT_NE(mach_vm_region(77, &address, &size, VM_REGION_TOP_INFO, &top, &count), KERN_SUCCESS);
    ns::Settings::shared().setProcRoot(savedProc);
}

// The memory figures of one process come from its stat, status and smaps (LazyFree summed over the
// regions); built under one procfs::ReadOnce, the figures and the region walk see the same smaps even
// when the file changes between them, and a read after the scope sees the change.
TEST(Task, VmInfoFromStatusAndSmapsReadOncePerRecord) {
    FixtureTree t;
    // The size is 1048576 bytes and the resident count 6 pages. With pages of 4096 that is 24 kB,
    // unlike the 20 kB of status, so the test can tell which source was taken.
    t.file("proc/78/stat", "78 (x) S 1 78 78 0 -1 4194304 0 0 0 0 5 3 0 0 20 0 1 0 100 1048576 6 "
                           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
    t.file("proc/78/status", "Name:\tx\nVmHWM:\t    40 kB\nVmRSS:\t    20 kB\nRssAnon:\t    12 kB\n"
                             "RssFile:\t     8 kB\nVmSwap:\t     4 kB\n");
    // LazyFree adds up to 0 + 4 + 8 = 12 kB. The VmFlags line holds words instead of a figure and
    // must not upset the sum.
    const std::string first = "00400000-00402000 r-xp 00000000 08:02 1234   /bin/x\n"
                              "Rss:                   8 kB\nLazyFree:              0 kB\n"
                              "00600000-00604000 rw-p 00000000 00:00 0\n"
                              "Rss:                  12 kB\nPrivate_Dirty:        12 kB\nLazyFree:              4 kB\n"
                              "VmFlags: rd wr mr mw me ac\n"
                              "7f0000000000-7f0000004000 rw-p 00000000 00:00 0\n"
                              "Rss:                   8 kB\nLazyFree:              8 kB\n";
    t.file("proc/78/smaps", first);
    std::string savedProc = ns::Settings::shared().procRoot();
    ns::Settings::shared().setProcRoot(t.path("proc"));

    auto vmInfo = [] {
        task_vm_info vi{};
        uint32_t count = wordCount<task_vm_info>();
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns
        // one.
        EXPECT_EQ(task_info(78, TASK_VM_INFO, &vi, &count), KERN_SUCCESS);
        return vi;
    };
    auto regionCount = [] {
        uint64_t address = 0, size = 0;
        int n = 0;
        vm_region_top_info top{};
        uint32_t count = wordCount<vm_region_top_info>();
        while (mach_vm_region(78, &address, &size, VM_REGION_TOP_INFO, &top, &count) == KERN_SUCCESS) {
            address += size;
            ++n;
        }
        return n;
    };
    {
        procfs::ReadOnce once;
        task_vm_info vi = vmInfo();
        EXPECT_EQ(vi.virtual_size, 1048576u);
        EXPECT_EQ(vi.resident_size, 20u * 1024); // the status file's exact count, not the stat line's
        EXPECT_EQ(vi.resident_size_peak, 40u * 1024);
        EXPECT_EQ(vi.internal, 12u * 1024);
        EXPECT_EQ(vi.external, 8u * 1024);
        EXPECT_EQ(vi.compressed, 4u * 1024);
        // RssAnon and VmSwap together: 12 + 4 = 16 kB.
        EXPECT_EQ(vi.phys_footprint, 16u * 1024);
        EXPECT_EQ(vi.purgeable_volatile_resident, 12u * 1024);

        // The process gained a region after the first read: the same record still sees the first text.
        t.file("proc/78/smaps", first + "7f1000000000-7f1000001000 rw-p 00000000 00:00 0\n"
                                        "Rss:                   4 kB\nLazyFree:              4 kB\n");
        {
            // A nested scope shares the text of the outer one; neither its start nor its end may
            // cause another read.
            procfs::ReadOnce inner;
            EXPECT_EQ(vmInfo().purgeable_volatile_resident, 12u * 1024);
        }
        // The file now has four regions. Three shows that the walk uses the kept text too, and
        // that the inner scope's end did not drop it.
        EXPECT_EQ(regionCount(), 3);
    }
    // Outside the scope the file is read again, and the added region makes it 12 + 4 = 16 kB.
    EXPECT_EQ(vmInfo().purgeable_volatile_resident, 16u * 1024);
    ns::Settings::shared().setProcRoot(savedProc);
}

// Texts come whole whatever their size: files written in one piece end at the first read that leaves room
// in the buffer, listings that come a page at a time are read to their end. Fixture files of sizes around
// the read buffer's, and a process's live status and map (a map of several pages) beside a plain read.
TEST(Task, FileTextsAreReadWhole) {
    FixtureTree t;
    struct Case {
        const char* name;
        size_t size;
    };
    // One byte below, exactly at and one above 8192, then a size that needs several reads. The
    // empty file has to succeed with an empty text.
    const Case cases[] = {{"status", 100},  {"status", 8191}, {"status", 8192}, {"status", 8193},
                          {"stat", 20000},  {"io", 0},        {"maps", 8192},   {"maps", 20000}};
    int i = 0;
    for (const auto& c : cases) {
        std::string content(c.size, 'x');
        // The letters stand 97 bytes apart, which does not divide 8192, so they fall on other
        // places in each block and a repeated or lost block shows.
        for (size_t k = 0; k < content.size(); k += 97)
            content[k] = char('a' + k % 26);
        // Each case has its own numbered folder, as the names repeat.
        const std::string rel = "proc/" + std::to_string(++i) + "/" + c.name;
        t.file(rel, content);
        std::string text;
        ASSERT_TRUE(procfs::readFile(t.path(rel), text)) << rel;
        EXPECT_EQ(text, content) << rel;
    }

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Regions of alternating protections, so that the map is several pages long.
        const long page = sysconf(_SC_PAGESIZE);
        // The kernel joins neighbouring regions of equal protection into one line of maps. Making
        // every second of the 1000 pages read-only keeps them apart and gives about a thousand
        // lines.
        char* m = static_cast<char*>(mmap(nullptr, size_t(page) * 1000, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (int k = 0; m != MAP_FAILED && k < 1000; k += 2)
            mprotect(m + size_t(k) * size_t(page), size_t(page), PROT_READ);
        (void)!write(ready[1], "r", 1);
        // The child must never return from here, or it would go on to run the remaining tests as a
        // second copy.
        for (;;)
            pause();
    }
    char c = 0;
    // Blocks until the child has set up its regions; before that its map would still be changing.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    // Asleep in its pause, where nothing it shows changes.
    for (int k = 0; k < 300; ++k) {
        std::ifstream st("/proc/" + std::to_string(child) + "/stat");
        const std::string line((std::istreambuf_iterator<char>(st)), {});
        // The state letter follows the closing parenthesis of the name. The loop waits at most 300
        // times 10 ms, about 3 seconds.
        if (line.find(") S ") != std::string::npos)
            break;
        usleep(10000);
    }
    for (const char* name : {"status", "maps", "stat"}) {
        const std::string path = "/proc/" + std::to_string(child) + "/" + name;
        auto plainRead = [&] {
            std::ifstream in(path);
            return std::string((std::istreambuf_iterator<char>(in)), {});
        };
        // Some of a sleeping process's figures are the machine's: its status counts the signals queued for
        // all processes of its user (SigQ). A text that changed between the reads around it is read again.
        std::string before, text, plain;
        for (int attempt = 0; attempt < 10; ++attempt) {
            before = plainRead();
            text.clear();
            ASSERT_TRUE(procfs::readFile(path, text)) << name;
            plain = plainRead();
            // The text counts only when the plain reads before and after it agree, so a difference
            // is not blamed on a file that moved.
            if (before == plain && text == plain)
                break;
        }
        // Tells a file that changed in all ten attempts from a wrong text, which the next line
        // reports.
        EXPECT_EQ(before, plain) << name << " never stood still";
        EXPECT_EQ(text, plain) << name;
        if (std::string(name) == "maps") {
            // Twice 8192, so the map really takes more than two blocks and the test is not passed
            // by a short file.
            EXPECT_GT(text.size(), 16384u);
        }
    }
    ::kill(child, SIGKILL);
    // Collects the killed child, which would otherwise stay as a zombie while the tests run.
    waitpid(child, nullptr, 0);
}
