#include "ProcessBuilder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "IdentityCache.h"
#include "OCUtil.h"
#include "RegionWalk.h"
#include "Util.h"
#include "foundation/Settings.h"
#include "kernel/CodeSigning.h"
#include "kernel/ProcFs.h"
#include "kernel/Sysctl.h"
#include "kernel/Task.h"

namespace {

std::optional<std::string> text(const char* p) {
    if (!p)
        return std::string();
    return OCUtil::String(p).value_or(std::string());
}

std::string lastPathComponent(const std::string& path) {
    std::string s = path;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The kernel's own name of the process (the command of its stat line, else the Name: of its status), as ps
// shows it; none when the process is gone.
std::optional<std::string> kernelName(int32_t pid) {
    const std::string dir = ns::Settings::shared().procRoot() + "/" + std::to_string(pid);
    std::string text;
    if (kern::procfs::readFile(dir + "/stat", text))
        if (auto st = kern::procfs::parseStat(text); st && !st->comm.empty())
            return st->comm;
    if (!kern::procfs::readFile(dir + "/status", text) || text.compare(0, 5, "Name:") != 0)
        return std::nullopt;
    size_t begin = text.find_first_not_of(" \t", 5), end = text.find('\n');
    if (begin == std::string::npos || (end != std::string::npos && begin >= end))
        return std::nullopt;
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

} // namespace

void ProcessBuilder::fill(QXKProcess& p, const ulumex_proc_info& info) {
    // The queries below read several of the same files of the process: each is read once.
    kern::procfs::ReadOnce once;
    p.setPid(info.pid);
    p.setPpid(info.ppid);
    p.setAm(info.am);
    p.setUid(info.uid);
    p.setGid(info.gid);
    p.setRuid(info.ruid);
    p.setRgid(info.rgid);
    p.setSvuid(info.svuid);
    p.setSvgid(info.svgid);
    // A program the kernel does not show (hidden, or deleted under a process that is gone) keeps the path that
    // its exec event gave.
    if ((info.pathname && *info.pathname) || !p.path() || p.path()->empty())
        p.setPath(text(info.pathname));
    p.setCmdln(text(info.cmdln));
    p.setCurdir(text(info.curdir));
    p.setRootdir(text(info.rootdir));
    p.setMem_virtual(info.mem_virtual);
    p.setMem_resident(info.mem_resident);
    p.setStat(info.stat);
    p.setFlags(info.flags);
    p.setUname(IdentityCache::shared().userName(info.uid));
    p.setGname(IdentityCache::shared().groupName(info.gid));
    fillBundleInfo(p);

    // The kernel's count of its threads, from the stat line that the memory figures read too (read once).
    std::string stat;
    if (kern::procfs::readFile(ns::Settings::shared().procRoot() + "/" + std::to_string(info.pid) + "/stat", stat))
        if (auto st = kern::procfs::parseStat(stat))
            p.setThreadnum(int32_t(st->numThreads));

    kern::rusage_info_v4 ru = OCUtil::rusage_info_v4(info.pid);
    p.setDiskio_bytesread(ru.ri_diskio_bytesread);
    p.setDiskio_byteswritten(ru.ri_diskio_byteswritten);
    fillStartTime(p);
    p.setSandBox(kern::sandbox_check(info.pid, nullptr, 0) == 1);
    uint32_t status = 0;
    if (kern::csops(info.pid, kern::CS_OPS_STATUS, &status, sizeof status) == 0)
        p.setRestricted((status & kern::CS_RESTRICT) != 0);
    fillMemory(p);
}

void ProcessBuilder::fillBundleInfo(QXKProcess& p) {
    const auto& path = p.path();
    if (path && !path->empty()) {
        if (auto b = Util::appBundlePath(*path)) {
            p.setShowName(lastPathComponent(*b));
            p.setIconPath(*b);
            p.setBundle(*b);
        } else {
            p.setShowName(lastPathComponent(*path));
            p.setBundle(std::string());
            p.setIconPath(*path);
        }
    } else {
        // No program file to name it by (a kernel thread, or a program that cannot be read).
        if (auto name = kernelName(p.pid()))
            p.setShowName(std::move(*name));
        p.setBundle(std::string());
        p.setIconPath(path);
    }
}

void ProcessBuilder::fillStartTime(QXKProcess& p) {
    if (p.startTime() != 0)
        return;
    kern::proc_bsdinfo bi = OCUtil::proc_bsdinfo(p.pid());
    p.setStartTime(double(bi.pbi_start_tvsec) + double(bi.pbi_start_tvusec) / 1000000.0);
    p.setPgid(int32_t(bi.pbi_pgid));
}

namespace {

// What a process's memory figures follow: they change only as the process faults pages in or loses
// them, which moves its fault counters or its resident or virtual size.
struct MemoryKey {
    std::string root;
    uint64_t starttime = 0, minflt = 0, majflt = 0, vsize = 0;
    int64_t rss = 0;
    bool operator==(const MemoryKey&) const = default;
};

struct MemoryFigures {
    uint64_t phys = 0, couldClean = 0, special = 0;
    bool haveSpecial = false;
};

std::optional<MemoryKey> memoryKey(int32_t pid) {
    const std::string root = ns::Settings::shared().procRoot();
    std::string text;
    if (!kern::procfs::readFile(root + "/" + std::to_string(pid) + "/stat", text))
        return std::nullopt;
    auto st = kern::procfs::parseStat(text);
    if (!st)
        return std::nullopt;
    return MemoryKey{root, st->starttime, st->minflt, st->majflt, st->vsize, st->rss};
}

// The figures of the last walk of each process, kept while its key stays the same and for at most
// kMemoryKeptFor: the walk makes the kernel visit every page table entry of the process, the most
// costly part of a record, and most processes touch no new memory between two listings. The limit
// bounds how long a change that the key does not show (pages whose sharing changed as other
// processes came and went) stays unseen.
constexpr auto kMemoryKeptFor = std::chrono::seconds(5);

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
    if (it == gMemory.end() || !(it->second.key == key) ||
        std::chrono::steady_clock::now() - it->second.at >= kMemoryKeptFor)
        return false;
    out = it->second.figures;
    return true;
}

void keepMemory(int32_t pid, const MemoryKey& key, const MemoryFigures& figures) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(gMemoryLock);
    // Processes end: what is too old to be used goes once the table has grown.
    if (gMemory.size() >= 4096)
        std::erase_if(gMemory, [&](const auto& e) { return now - e.second.at >= kMemoryKeptFor; });
    gMemory.insert_or_assign(pid, KeptMemory{key, now, figures});
}

} // namespace

void ProcessBuilder::forgetMemoryFigures() {
    std::lock_guard<std::mutex> lk(gMemoryLock);
    gMemory.clear();
}

void ProcessBuilder::fillMemory(QXKProcess& p) {
    kern::task_t task = 0;
    if (!taskForPid(p.pid(), &task))
        return;
    struct Release {
        kern::task_t t;
        ~Release() { kern::mach_port_deallocate(kern::mach_task_self(), t); }
    } release{task};

    MemoryFigures m;
    const auto key = memoryKey(p.pid());
    if (!key || !keptMemory(p.pid(), *key, m)) {
        kern::task_vm_info vm{};
        uint32_t count = kern::wordCount<kern::task_vm_info>();
        if (kern::task_info(task, kern::TASK_VM_INFO, &vm, &count) != kern::KERN_SUCCESS)
            return;
        m.phys = vm.phys_footprint;
        m.couldClean = vm.purgeable_volatile_resident;
        if (auto cpu = procCpuType(p.pid())) {
            m.special =
                RegionWalk::memSpecial(*cpu, uint64_t(kern::procfs::pageSize()), RegionWalk::taskSource(task));
            m.haveSpecial = true;
        }
        if (key)
            keepMemory(p.pid(), *key, m);
    }
    p.setMem_phys(m.phys);
    p.setMem_couldClean(m.couldClean);
    kern::ipc_info_space_basic space{};
    if (kern::mach_port_space_basic_info(task, &space) == kern::KERN_SUCCESS)
        p.setMachPort(space.iisb_table_inuse);
    if (m.haveSpecial)
        p.setMem_special(m.special);
}

bool ProcessBuilder::taskForPid(int32_t pid, kern::task_t* task) {
    if (kern::task_for_pid(kern::mach_task_self(), pid, task) == kern::KERN_SUCCESS)
        return true;
    if (!kern::isKernelTask(pid))
        std::printf("task_for_pid Failed\n");
    return false;
}

std::optional<int32_t> ProcessBuilder::procCpuType(int32_t pid) {
    int mib[8] = {};
    size_t len = 7;
    if (kern::sysctlnametomib("sysctl.proc_cputype", mib, &len) != 0)
        return std::nullopt;
    mib[len] = pid;
    int32_t type = 0;
    size_t size = sizeof type;
    if (kern::sysctl(mib, unsigned(len + 1), &type, &size, nullptr, 0) != 0)
        return std::nullopt;
    return type;
}

std::shared_ptr<QXKProcess> ProcessBuilder::build(int32_t pid) {
    ulumex_proc_info* info = ulumex_info_process(pid);
    if (!info)
        return nullptr;
    auto p = std::make_shared<QXKProcess>();
    fill(*p, *info);
    ulumex_free(info);
    return p;
}

void ProcessBuilder::forEachIndex(size_t count, const std::function<void(size_t)>& work) {
    const size_t threads = std::min<size_t>({count, std::max(1u, std::thread::hardware_concurrency()), 8});
    std::atomic<size_t> next{0};
    auto run = [&] {
        for (size_t i = next++; i < count; i = next++)
            work(i);
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(run);
        } catch (const std::system_error&) {
            break; // the calling thread does the rest
        }
    }
    run();
    for (auto& t : pool)
        t.join();
}
