// The memory figures of a process record: its footprint, what could be cleaned, its special memory and its
// count of descriptors, from a walk of its memory that is kept while the process does not change; and the
// task port that the walk needs.

#include "ProcessBuilder.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "ProcessBuilderParts.h"
#include "RegionWalk.h"
#include "foundation/Settings.h"
#include "kernel/ProcFs.h"
#include "kernel/Task.h"

using procrecord::ProcFiles;
using procrecord::procFiles;

namespace {

// What a process's memory figures follow: they change only as the process faults pages in or loses
// them, which moves its fault counters or its resident or virtual size, and its count of descriptors
// only as it runs, which moves its CPU time or its main thread's count of context switches.
struct MemoryKey {
    std::string root;
    uint64_t starttime = 0, minflt = 0, majflt = 0, vsize = 0, utime = 0, stime = 0;
    int64_t rss = 0;
    uint64_t voluntaryCtxt = 0, nonvoluntaryCtxt = 0;
    bool operator==(const MemoryKey&) const = default;
};

struct MemoryFigures {
    uint64_t phys = 0, couldClean = 0, special = 0;
    bool haveSpecial = false;
    std::optional<uint32_t> ports;
};

std::optional<MemoryKey> memoryKey(const ProcFiles& files) {
    if (!files.stat || !files.status)
        return std::nullopt;
    const auto& st = *files.stat;
    return MemoryKey{ns::Settings::shared().procRoot(),
                     st.starttime,
                     st.minflt,
                     st.majflt,
                     st.vsize,
                     st.utime,
                     st.stime,
                     st.rss,
                     files.status->voluntaryCtxt,
                     files.status->nonvoluntaryCtxt};
}

// The figures of the last walk of each process, kept while its key stays the same, for some minutes: the
// walk makes the kernel visit every page table entry of the process, by far the most costly part of a
// record, and most processes do not run at all between two listings. The minutes bound how long a
// change that the key does not show (pages whose sharing changed as other processes came and went)
// stays unseen; they differ from process to process, so that the walks of processes seen first in the
// same listing spread over later ones instead of all coming due in one.
constexpr auto kMemoryKeptAtLeast = std::chrono::seconds(300);
constexpr int kMemoryKeptSpread = 301; // seconds more, by pid

std::chrono::steady_clock::duration memoryKeptFor(int32_t pid) {
    return kMemoryKeptAtLeast + std::chrono::seconds(uint32_t(pid) % kMemoryKeptSpread);
}

// A process that runs changes its key at every listing. Its walk is taken again only once the last one is
// this old, or at once when its resident size moved by more than an eighth since: a process that grew or
// shrank shows it in the next record, one that merely goes on running is not walked at every listing.
constexpr auto kMemoryWalkedAgainAfter = std::chrono::seconds(30);

bool residentMoved(int64_t then, int64_t now) {
    const int64_t change = now > then ? now - then : then - now;
    return change * 8 > then;
}

struct KeptMemory {
    MemoryKey key;
    std::chrono::steady_clock::time_point at;
    MemoryFigures figures;
};

std::mutex gMemoryLock;
std::unordered_map<int32_t, KeptMemory> gMemory;

bool keptMemory(int32_t pid, const MemoryKey& key, MemoryFigures& out) {
    std::lock_guard<std::mutex> lk(gMemoryLock);
    auto it = gMemory.find(pid);
    if (it == gMemory.end())
        return false;
    const KeptMemory& kept = it->second;
    const auto age = std::chrono::steady_clock::now() - kept.at;
    const bool same = kept.key == key && age < memoryKeptFor(pid);
    const bool sameProcessRunning = kept.key.root == key.root && kept.key.starttime == key.starttime &&
                                    age < kMemoryWalkedAgainAfter && !residentMoved(kept.key.rss, key.rss);
    if (!same && !sameProcessRunning)
        return false;
    out = kept.figures;
    return true;
}

void keepMemory(int32_t pid, const MemoryKey& key, const MemoryFigures& figures) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(gMemoryLock);
    // Processes end: what is too old to be used goes once the table has grown.
    if (gMemory.size() >= 8192)
        std::erase_if(gMemory, [&](const auto& e) { return now - e.second.at >= memoryKeptFor(e.first); });
    gMemory.insert_or_assign(pid, KeptMemory{key, now, figures});
}

} // namespace

namespace procrecord {

void fillMemoryFrom(QXKProcess& p, const ProcFiles& files, std::optional<int32_t> cpuType) {
    // A kernel thread has no task to inspect.
    if (files.stat && (files.stat->flags & kern::procfs::kKernelThreadFlag) != 0)
        return;
    MemoryFigures m;
    const auto key = memoryKey(files);
    if (key && keptMemory(p.pid(), *key, m)) {
        // The footprint is the status file's, read for this record anyway.
        m.phys = files.status->rssAnonBytes + files.status->vmSwapBytes;
    } else {
        kern::task_t task = 0;
        if (!ProcessBuilder::taskForPid(p.pid(), &task))
            return;
        struct Release {
            kern::task_t t;
            ~Release() { kern::mach_port_deallocate(kern::mach_task_self(), t); }
        } release{task};
        kern::task_vm_info vm{};
        uint32_t count = kern::wordCount<kern::task_vm_info>();
        if (kern::task_info(task, kern::TASK_VM_INFO, &vm, &count) != kern::KERN_SUCCESS)
            return;
        m.phys = vm.phys_footprint;
        m.couldClean = vm.purgeable_volatile_resident;
        kern::ipc_info_space_basic space{};
        if (kern::mach_port_space_basic_info(task, &space) == kern::KERN_SUCCESS)
            m.ports = space.iisb_table_inuse;
        if (cpuType) {
            m.special = RegionWalk::memSpecial(*cpuType, uint64_t(kern::procfs::pageSize()),
                                               RegionWalk::taskSource(task));
            m.haveSpecial = true;
        }
        if (key)
            keepMemory(p.pid(), *key, m);
    }
    p.setMem_phys(m.phys);
    p.setMem_couldClean(m.couldClean);
    if (m.ports)
        p.setMachPort(*m.ports);
    if (m.haveSpecial)
        p.setMem_special(m.special);
}

void forgetMemory() {
    std::lock_guard<std::mutex> lk(gMemoryLock);
    gMemory.clear();
}

} // namespace procrecord

void ProcessBuilder::fillMemory(QXKProcess& p) {
    kern::procfs::ReadOnce once;
    procrecord::fillMemoryFrom(p, procFiles(p.pid()), procCpuType(p.pid()));
}

namespace {

// The processes whose refusal was logged, by pid and start time: a refusal is said once for a process, not at
// every listing that meets it again.
std::mutex gRefusedLock;
std::set<std::pair<int32_t, uint64_t>> gRefused;

bool firstRefusal(int32_t pid, uint64_t starttime) {
    std::lock_guard<std::mutex> lk(gRefusedLock);
    if (gRefused.size() >= 4096) {
        // Ended processes' entries go once the set has grown; a process still refused is not told again.
        std::erase_if(gRefused, [](const auto& e) {
            auto files = procFiles(e.first);
            return !files.stat || files.stat->starttime != e.second;
        });
    }
    return gRefused.emplace(pid, starttime).second;
}

} // namespace

bool ProcessBuilder::taskForPid(int32_t pid, kern::task_t* task) {
    if (kern::task_for_pid(kern::mach_task_self(), pid, task) == kern::KERN_SUCCESS)
        return true;
    // A process that has ended meanwhile refused nothing, nor has a kernel thread, which has no task to give.
    const auto files = procFiles(pid);
    if (!files.stat || (files.stat->flags & kern::procfs::kKernelThreadFlag) != 0)
        return false;
    if (firstRefusal(pid, files.stat->starttime))
        std::printf("task_for_pid Failed\n");
    return false;
}
