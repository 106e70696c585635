// The memory figures of a process record: its footprint and its count of descriptors, read at every record,
// and what could be cleaned and its special memory, from a walk of its memory that is kept while the process
// stays as it was; and the task port that the walk needs.

#include "ProcessBuilder.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "KeptProcesses.h"
#include "ProcessBuilderParts.h"
#include "RegionWalk.h"
#include "foundation/Settings.h"
#include "kernel/ProcFs.h"
#include "kernel/ProcessFiles.h"
#include "kernel/Task.h"

using procrecord::Reading;

namespace {

// The walk makes the kernel visit every page table entry of the process, by far the most costly part of a
// record. Its figures are kept while none of the process's pages came or went (its sizes, to the page, are
// the same), for some minutes: how its pages are shared with other processes changes as those come and go,
// which nothing of its own shows. The minutes differ from process to process, so that the walks of processes
// seen first in the same listing spread over later ones instead of all coming due in one.
constexpr auto kMemoryKeptAtLeast = std::chrono::seconds(300);
constexpr int kMemoryKeptSpread = 301; // seconds more, by pid

std::chrono::steady_clock::duration memoryKeptFor(int32_t pid) {
    return kMemoryKeptAtLeast + std::chrono::seconds(uint32_t(pid) % kMemoryKeptSpread);
}

// A process whose pages came or went is walked again only once the last walk is this old: on a busy machine
// many processes run and grow all the time (compilers, say), and a walk of each at every listing would cost
// many times what the listing itself does. (Its footprint, resident size and descriptors, read at every
// record, show at once what it did.)
constexpr auto kMemoryWalkedAgainAfter = std::chrono::seconds(30);

// The sizes of the process that its kept figures were taken with.
void noteSizes(KeptProcesses::Memory& m, const Reading& r) {
    const kern::procfs::Status& s = *r.status;
    m.vsize = r.stat->vsize;
    m.resident = s.vmRssBytes;
    m.anon = s.rssAnonBytes;
    m.file = s.rssFileBytes;
    m.shmem = s.rssShmemBytes;
    m.swap = s.vmSwapBytes;
}

bool stillHolds(const KeptProcesses::Memory& m, int32_t pid, const Reading& r,
                std::chrono::steady_clock::time_point now) {
    KeptProcesses::Memory sizes;
    noteSizes(sizes, r);
    const bool untouched = m.vsize == sizes.vsize && m.resident == sizes.resident && m.anon == sizes.anon &&
                           m.file == sizes.file && m.shmem == sizes.shmem && m.swap == sizes.swap;
    const auto age = now - m.at;
    return age <
           (untouched ? memoryKeptFor(pid) : std::chrono::steady_clock::duration(kMemoryWalkedAgainAfter));
}

// A walk of the process's memory; none when the process has gone meanwhile.
std::optional<KeptProcesses::Memory> walk(int32_t pid, std::optional<int32_t> cpuType) {
    KeptProcesses::Memory m;
    kern::task_t task = 0;
    if (!ProcessBuilder::taskForPid(pid, &task)) {
        m.refused = true;
        return m;
    }
    struct Release {
        kern::task_t t;
        ~Release() { kern::mach_port_deallocate(kern::mach_task_self(), t); }
    } release{task};
    // The task information and the region walk read the same map of the process: it is read once.
    kern::procfs::ReadOnce once;
    kern::task_vm_info vm{};
    uint32_t count = kern::wordCount<kern::task_vm_info>();
    if (kern::task_info(task, kern::TASK_VM_INFO, &vm, &count) != kern::KERN_SUCCESS)
        return std::nullopt;
    m.couldClean = vm.purgeable_volatile_resident;
    if (cpuType) {
        m.special = RegionWalk::memSpecial(*cpuType, uint64_t(kern::procfs::pageSize()),
                                           RegionWalk::taskSource(task));
        m.haveSpecial = true;
    }
    return m;
}

} // namespace

namespace procrecord {

void fillMemoryFrom(QXKProcess& p, const Reading& r, std::optional<int32_t> cpuType,
                    KeptProcesses::Entry* kept) {
    // A kernel thread has no task to inspect; a process that has gone has nothing to show.
    if (!r.stat || !r.status || r.kernelThread())
        return;
    const auto now = std::chrono::steady_clock::now();
    std::optional<KeptProcesses::Memory> m;
    if (kept && kept->memory && stillHolds(*kept->memory, p.pid(), r, now)) {
        m = kept->memory;
    } else {
        m = walk(p.pid(), cpuType);
        if (!m)
            return;
        noteSizes(*m, r);
        m->at = now;
        if (kept)
            kept->memory = m;
    }
    if (m->refused)
        return;
    // The footprint (its anonymous pages, resident or swapped out) and the descriptors as they are now.
    p.setMem_phys(r.status->rssAnonBytes + r.status->vmSwapBytes);
    p.setMem_couldClean(m->couldClean);
    if (r.descriptors)
        p.setMachPort(*r.descriptors);
    if (m->haveSpecial)
        p.setMem_special(m->special);
}

} // namespace procrecord

void ProcessBuilder::fillMemory(QXKProcess& p) {
    const std::string root = ns::Settings::shared().procRoot();
    const kern::procfs::ProcessFiles files(root, p.pid());
    Reading r;
    r.root = root;
    r.read(files);
    procrecord::fillMemoryFrom(p, r, procCpuType(p.pid()), nullptr);
}

bool ProcessBuilder::taskForPid(int32_t pid, kern::task_t* task) {
    if (kern::task_for_pid(kern::mach_task_self(), pid, task) == kern::KERN_SUCCESS)
        return true;
    // A process that has ended meanwhile refused nothing, nor has a kernel thread, which has no task to give.
    const std::string root = ns::Settings::shared().procRoot();
    const auto st = kern::procfs::ProcessFiles(root, pid).stat();
    if (!st || (st->flags & kern::procfs::kKernelThreadFlag) != 0)
        return false;
    if (KeptProcesses::shared().firstRefusal(pid, root, st->starttime))
        std::printf("task_for_pid Failed (pid %d)\n", int(pid));
    return false;
}
