/*
 * Answers Mach-style questions about tasks, threads, memory regions and ports from the text files
 * of the proc tree. A task or thread handle is just the pid or tid as a number, so each call finds
 * its files anew from that number and nothing has to be released. The info calls share one
 * pattern: check the caller's room, fill a zeroed structure, copy it out and set the count.
 * mach_vm_region alone keeps state between calls, a per-thread list of parsed regions, since its
 * callers walk an address space one region at a time.
 */
#include "kernel/Task.h"

#include <algorithm>

#include "foundation/Settings.h"
#include "kernel/ProcFs.h"
#include "kernel/Translate.h"
#include "kernel/WalkSnapshot.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace kern {

namespace {

std::string pidDir(int32_t pid) {
    return ns::Settings::shared().procRoot() + "/" + std::to_string(pid);
}

// Splits into whole seconds and microseconds: at 100 ticks a second, 250 ticks give 2 s and 50 *
// 10000 = 500000 microseconds.
time_value_t timeValue(uint64_t ticks) {
    uint64_t hz = uint64_t(procfs::clockTicks());
    return time_value_t{int32_t(ticks / hz), int32_t((ticks % hz) * (1000000 / hz))};
}

std::optional<procfs::StatLine> readStat(const std::string& path) {
    std::string text;
    if (!procfs::readFile(path, text))
        return std::nullopt;
    return procfs::parseStat(text);
}

// "Key:   123 kB" lines of status, in bytes.
uint64_t kbField(std::string_view text, std::string_view key) {
    size_t p = 0;
    while ((p = text.find(key, p)) != std::string_view::npos) {
        // The key must start a line and be followed at once by a colon, so a longer key that
        // merely contains it is passed over and the search goes on behind it.
        if ((p == 0 || text[p - 1] == '\n') && p + key.size() < text.size() && text[p + key.size()] == ':') {
            std::string_view v = text.substr(p + key.size() + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
                v.remove_prefix(1);
            uint64_t kb = 0;
            std::from_chars(v.data(), v.data() + v.size(), kb);
            return kb * 1024;
        }
        p += key.size();
    }
    // A missing key reads as 0, as for a kernel thread, whose status has no Vm lines.
    return 0;
}

struct Region {
    uint64_t start = 0, end = 0;
    vm_region_top_info top{};
};

// The figures of one smaps entry, in bytes.
struct Figures {
    uint64_t rss = 0, pss = 0, privateBytes = 0, sharedBytes = 0, lazyFree = 0;
};

void finishRegion(Region& r, const Figures& f, const char* perms, uint64_t inode, uint64_t page) {
    r.top.private_pages_resident = uint32_t(f.privateBytes / page);
    r.top.shared_pages_resident = uint32_t(f.sharedBytes / page);
    // Mappings of one file get one id, the inode folded to 32 bits. Anonymous memory has inode 0,
    // so its id is made from its start address: 0x7f0000001000 gives 0x7f0000001 ^ 0x7, cut to
    // 0xf0000006.
    r.top.obj_id = inode ? uint32_t(inode ^ (inode >> 32)) : uint32_t((r.start >> 12) ^ (r.start >> 44));
    bool sharedMapping = perms[3] == 's';
    // The order of the cases matters: a region with nothing resident is EMPTY even when it is a
    // shared mapping or has a file behind it.
    if (f.rss == 0) {
        r.top.share_mode = uint8_t(sharemode::EMPTY);
        r.top.ref_count = 1;
    } else if (sharedMapping) {
        r.top.share_mode = uint8_t(sharemode::SHARED);
        // How many mappings share the pages: resident size over proportional size.
        r.top.ref_count = f.pss ? uint32_t(std::lround(double(f.rss) / double(f.pss))) : 1;
        // Rss 400 kB over Pss 100 kB gives 4. A quotient under one half rounds to 0 and is raised,
        // so a resident region has at least one reference.
        if (r.top.ref_count == 0)
            r.top.ref_count = 1;
    } else if (inode) {
        r.top.share_mode = uint8_t(sharemode::COW);
        // Here 2 means only that some other mapping shares pages; the sharers are not counted.
        r.top.ref_count = f.sharedBytes ? 2 : 1;
    } else {
        r.top.share_mode = uint8_t(sharemode::PRIVATE);
        r.top.ref_count = 1;
    }
}

// Lowercase only, as smaps writes its addresses: a key such as AnonHugePages starts with a capital
// that would otherwise pass for a hex digit.
bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// One pass over smaps: every region with its top information (when `out` is given), and the
// sum of the LazyFree lines (when `lazyFree` is given).
void parseSmaps(std::string_view text, std::vector<Region>* out, uint64_t* lazyFree) {
    if (out)
        out->clear();
    if (lazyFree)
        *lazyFree = 0;
    const uint64_t page = uint64_t(procfs::pageSize());
    Region cur;
    Figures fig;
    char perms[5] = "----";
    uint64_t inode = 0;
    bool have = false;
    // The figures of a region follow its header, so a region is complete only when the next header
    // or the end of the text is reached; that is where this is called.
    auto finish = [&] {
        if (have && out) {
            finishRegion(cur, fig, perms, inode, page);
            out->push_back(cur);
        }
    };
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const size_t colon = line.find(':');
        // In a header the first colon belongs to the device (08:01) and so comes after the first
        // space, while in "Rss:   4 kB" it comes before.
        const size_t space = line.find(' ');
        // A header line starts with "start-end "; the others are "Key:   123 kB".
        if (!line.empty() && isHex(line.front()) && space != std::string_view::npos && colon > space) {
            const size_t dash = line.find('-');
            if (dash == std::string_view::npos || dash > space)
                continue;
            // This has to come before the resets below, which wipe the figures gathered for the
            // previous region.
            finish();
            cur = Region{};
            fig = Figures{};
            std::from_chars(line.data(), line.data() + dash, cur.start, 16);
            std::from_chars(line.data() + dash + 1, line.data() + space, cur.end, 16);
            std::string_view tail = line.substr(space + 1);
            std::memcpy(perms, tail.data(), tail.size() >= 4 ? 4 : tail.size());
            // perms offset dev inode
            std::string_view f = tail;
            // Three rounds drop permissions, offset and device: "r-xp 00001000 08:01 4242 /bin/x"
            // becomes "4242 /bin/x", and the number parse then stops at the blank with 4242.
            for (int i = 0; i < 3; ++i) {
                size_t s = f.find(' ');
                f = s == std::string_view::npos ? std::string_view() : f.substr(s + 1);
                while (!f.empty() && f.front() == ' ')
                    f.remove_prefix(1);
            }
            inode = 0;
            std::from_chars(f.data(), f.data() + f.size(), inode);
            // An empty or unreadable range is not reported, though its LazyFree lines still count
            // towards the sum.
            have = cur.end > cur.start;
            continue;
        }
        if (colon == std::string_view::npos)
            continue;
        enum { Rss, Pss, Private, Shared, Lazy } kind;
        const std::string_view key = line.substr(0, colon);
        // Keys are compared whole, so a line such as Pss_Dirty cannot overwrite the figure taken
        // from Pss.
        if (key == "Rss")
            kind = Rss;
        else if (key == "Pss")
            kind = Pss;
        else if (key == "Private_Clean" || key == "Private_Dirty")
            kind = Private;
        else if (key == "Shared_Clean" || key == "Shared_Dirty")
            kind = Shared;
        else if (key == "LazyFree")
            kind = Lazy;
        else
            continue;
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        uint64_t kb = 0;
        std::from_chars(v.data(), v.data() + v.size(), kb);
        const uint64_t bytes = kb * 1024;
        switch (kind) {
        case Rss:
            fig.rss = bytes;
            break;
        case Pss:
            fig.pss = bytes;
            break;
        case Private:
            // Added rather than assigned, because the clean and dirty lines both land here; the
            // shared figure works the same way.
            fig.privateBytes += bytes;
            break;
        case Shared:
            fig.sharedBytes += bytes;
            break;
        case Lazy:
            // This sum runs over the whole text and, unlike the other figures, is not reset at a
            // header.
            if (lazyFree)
                *lazyFree += bytes;
            break;
        }
    }
    // No header follows the last region, so without this call it would be lost.
    finish();
}

} // namespace

task_t mach_task_self() {
    return task_t(::getpid());
}

kern_return_t task_for_pid(task_t, int32_t pid, task_t* task) {
    if (pid <= 0 || !task)
        return KERN_FAILURE;
    // Opening the memory file runs the same access check as a debugger's attach.
    int fd = ::open((pidDir(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    // The descriptor serves only as the access check and is closed again. The handle given out
    // keeps nothing open, so later calls look the pid up afresh and can still fail.
    if (fd < 0)
        return KERN_FAILURE;
    ::close(fd);
    *task = task_t(pid);
    return KERN_SUCCESS;
}

// False also covers a process whose stat could not be read.
bool isKernelTask(int32_t pid) {
    if (pid <= 0)
        return false;
    auto st = readStat(pidDir(pid) + "/stat");
    return st && (st->flags & procfs::kKernelThreadFlag) != 0;
}

kern_return_t mach_port_deallocate(task_t, mach_port_t) {
    return KERN_SUCCESS;
}

kern_return_t task_info(task_t task, int flavor, void* info, uint32_t* count) {
    if (!info || !count || task == 0)
        return KERN_INVALID_ARGUMENT;
    int32_t pid = int32_t(task);
    std::string dir = pidDir(pid);
    // Read first for either flavor: without it the call fails, whereas an unreadable status only
    // leaves its fields at 0.
    auto st = readStat(dir + "/stat");
    if (!st)
        return KERN_FAILURE;
    if (flavor == TASK_BASIC_INFO_64) {
        // On entry the count is the caller's room in the units of wordCount, on return the amount
        // filled in; a short buffer is refused, not partly filled.
        if (*count < wordCount<task_basic_info_64>())
            return KERN_INVALID_ARGUMENT;
        task_basic_info_64 bi{};
        bi.suspend_count = (st->state == 'T' || st->state == 't') ? 1 : 0;
        bi.virtual_size = st->vsize;
        if (std::string status; procfs::readFile(dir + "/status", status))
            bi.resident_size = kbField(status, "VmRSS");
        // The times reported are those of threads that have ended: the process total less what its
        // live threads have used. With a total of 500 ticks and 320 in live threads, 180 remain,
        // or 1.8 s at 100 ticks a second.
        uint64_t liveUser = 0, liveSystem = 0;
        for (int32_t tid : procfs::numericEntries(dir + "/task"))
            if (auto t = readStat(dir + "/task/" + std::to_string(tid) + "/stat")) {
                liveUser += t->utime;
                liveSystem += t->stime;
            }
        // The total was read before the threads, which may have run on since; with 500 against 503
        // the unsigned difference would wrap to a huge time, so it is held at 0.
        bi.user_time = timeValue(st->utime > liveUser ? st->utime - liveUser : 0);
        bi.system_time = timeValue(st->stime > liveSystem ? st->stime - liveSystem : 0);
        bi.policy = 1;
        std::memcpy(info, &bi, sizeof bi);
        *count = wordCount<task_basic_info_64>();
        return KERN_SUCCESS;
    }
    if (flavor == TASK_VM_INFO) {
        if (*count < wordCount<task_vm_info>())
            return KERN_INVALID_ARGUMENT;
        task_vm_info vi{};
        std::string text, status;
        // Region by region, as the region walk of the same record reads it (once, when both are asked
        // under one procfs::ReadOnce).
        procfs::readFile(dir + "/smaps", text);
        procfs::readFile(dir + "/status", status);
        uint64_t lazyFree = 0;
        // No region list is wanted here, only the sum. If smaps cannot be opened the text is
        // empty, the sum is 0 and the call still succeeds.
        parseSmaps(text, nullptr, &lazyFree);
        vi.virtual_size = st->vsize;
        vi.page_size = int32_t(procfs::pageSize());
        vi.resident_size = kbField(status, "VmRSS");
        vi.resident_size_peak = kbField(status, "VmHWM");
        vi.internal = kbField(status, "RssAnon");
        vi.external = kbField(status, "RssFile");
        vi.purgeable_volatile_resident = lazyFree;
        vi.compressed = kbField(status, "VmSwap");
        // Anonymous resident memory plus swap: 300 MB and 50 MB make 350 MB. File-backed pages are
        // left out.
        vi.phys_footprint = vi.internal + vi.compressed;
        std::memcpy(info, &vi, sizeof vi);
        *count = wordCount<task_vm_info>();
        return KERN_SUCCESS;
    }
    return KERN_INVALID_ARGUMENT;
}

kern_return_t task_threads(task_t task, std::vector<thread_act_t>& threads) {
    threads.clear();
    if (task == 0)
        return KERN_INVALID_ARGUMENT;
    // The ids come sorted, and the partition below keeps that order for the rest: for pid 4000,
    // the ids 120, 4000, 4001 become 4000, 120, 4001.
    std::vector<int32_t> tids = procfs::numericEntries(pidDir(int32_t(task)) + "/task");
    if (tids.empty())
        return KERN_FAILURE;
    // The main thread (its id is the pid) comes first, as a task's first thread does;
    // ids are no guide to the order once they have wrapped around.
    std::stable_partition(tids.begin(), tids.end(), [&](int32_t t) { return t == int32_t(task); });
    for (int32_t t : tids)
        threads.push_back(thread_act_t(t));
    return KERN_SUCCESS;
}

kern_return_t thread_info(thread_act_t thread, int flavor, void* info, uint32_t* count) {
    if (!info || !count || thread == 0 || flavor != THREAD_BASIC_INFO)
        return KERN_INVALID_ARGUMENT;
    if (*count < wordCount<thread_basic_info>())
        return KERN_INVALID_ARGUMENT;
    // The thread's own figures: <tid>/stat answers for the whole process the thread belongs to, while
    // <tid>/task/<tid>/stat (the thread seen from its own entry) answers for the thread alone.
    const std::string tid = std::to_string(thread);
    auto st = readStat(pidDir(int32_t(thread)) + "/task/" + tid + "/stat");
    if (!st)
        return KERN_FAILURE;
    thread_basic_info ti{};
    ti.user_time = timeValue(st->utime);
    ti.system_time = timeValue(st->stime);
    std::string up;
    double uptime = procfs::readFile(ns::Settings::shared().procRoot() + "/uptime", up)
                        ? std::strtod(up.c_str(), nullptr)
                        : 0;
    double hz = double(procfs::clockTicks());
    // The start time is in ticks since boot, the uptime in seconds. An unreadable uptime, or one
    // stored under ReadOnce before the thread began, makes this zero or negative, and the usage is
    // then given as 0.
    double alive = uptime - double(st->starttime) / hz;
    // An average over the thread's whole life, with 1000 for one fully used processor: 2500 ticks
    // at 100 a second are 25 s, which over 100 s alive gives 250.
    ti.cpu_usage = alive > 0 ? int32_t(double(st->utime + st->stime) / hz / alive * 1000.0) : 0;
    ti.policy = 1;
    switch (st->state) {
    case 'R':
        ti.run_state = 1;
        break;
    case 'T':
    case 't':
        ti.run_state = 2;
        ti.suspend_count = 1;
        break;
    case 'D':
        ti.run_state = 4;
        break;
    case 'Z':
    case 'X':
        ti.run_state = 5;
        break;
    // Sleeping threads (S) end up here, and so do idle kernel threads (I), which the flags below
    // tell apart.
    default:
        ti.run_state = 3;
        break;
    }
    ti.flags = st->state == 'I' ? 0x2 : 0;
    std::memcpy(info, &ti, sizeof ti);
    *count = wordCount<thread_basic_info>();
    return KERN_SUCCESS;
}

// The address is input and output: on success it becomes the start of the region found, and the
// caller adds the size to it to ask for the next one. KERN_INVALID_ADDRESS ends the walk, and is
// also the answer when smaps cannot be read.
kern_return_t mach_vm_region(task_t task, uint64_t* address, uint64_t* size, int flavor, void* info,
                             uint32_t* count) {
    if (!address || !size || !info || !count || task == 0 || flavor != VM_REGION_TOP_INFO)
        return KERN_INVALID_ARGUMENT;
    if (*count < wordCount<vm_region_top_info>())
        return KERN_INVALID_ARGUMENT;
    // One read of smaps per walk (see WalkSnapshot); regions in address order.
    thread_local WalkSnapshot<Region> walk;
    int32_t pid = int32_t(task);
    std::string root = ns::Settings::shared().procRoot();
    const std::vector<Region>* regions = walk.continuing(pid, root, *address);
    if (!regions) {
        std::string text;
        if (!procfs::readFile(pidDir(pid) + "/smaps", text)) {
            walk.drop();
            return KERN_INVALID_ADDRESS;
        }
        std::vector<Region> list;
        parseSmaps(text, &list, nullptr);
        std::erase_if(list, [](const Region& r) { return r.end <= r.start; });
        // Regions of one process do not overlap, so sorting by start also puts their ends in
        // ascending order, and the lookup below goes by the end.
        std::sort(list.begin(), list.end(),
                  [](const Region& a, const Region& b) { return a.start < b.start; });
        // Both root and list are moved from here and must not be used afterwards. From now on
        // regions points at the list held by walk, which the comparison with regions->end() below
        // relies on.
        regions = &walk.store(pid, std::move(root), std::move(list));
    }
    auto it = walk.find(*address, [](const Region& r) { return r.end; });
    if (it == regions->end())
        return KERN_INVALID_ADDRESS;
    *address = it->start;
    *size = it->end - it->start;
    std::memcpy(info, &it->top, sizeof it->top);
    *count = wordCount<vm_region_top_info>();
    // Records where this region ends and its place in the list, so that a next call asking from
    // that end can carry on without reading smaps again.
    walk.answered(it->end, size_t(it - regions->begin()));
    return KERN_SUCCESS;
}

kern_return_t mach_port_space_basic_info(task_t task, ipc_info_space_basic* info) {
    if (!info || task == 0)
        return KERN_INVALID_ARGUMENT;
    DIR* d = ::opendir((pidDir(int32_t(task)) + "/fd").c_str());
    if (!d)
        return KERN_FAILURE;
    uint32_t n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    std::memset(info, 0, sizeof *info);
    // Both figures get the number of open descriptors, so the table always appears exactly full;
    // the other fields stay 0.
    info->iisb_table_inuse = n;
    info->iisb_table_size = n;
    return KERN_SUCCESS;
}

} // namespace kern
