#include "ProcessBuilder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "IdentityCache.h"
#include "OCUtil.h"
#include "RegionWalk.h"
#include "Util.h"
#include "foundation/Settings.h"
#include "kernel/CodeSigning.h"
#include "kernel/ProcFs.h"
#include "kernel/Sysctl.h"
#include "kernel/Task.h"
#include "kernel/Translate.h"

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

namespace {

// The stat and status files of a process, read and parsed once for one record.
struct ProcFiles {
    std::optional<kern::procfs::StatLine> stat;
    std::optional<kern::procfs::Status> status;
};

ProcFiles procFiles(int32_t pid) {
    const std::string dir = ns::Settings::shared().procRoot() + "/" + std::to_string(pid);
    ProcFiles f;
    std::string text;
    if (kern::procfs::readFile(dir + "/stat", text))
        f.stat = kern::procfs::parseStat(text);
    if (kern::procfs::readFile(dir + "/status", text))
        f.status = kern::procfs::parseStatus(text);
    return f;
}

// The memory figures and the count of descriptors of the record (below).
void fillMemoryFrom(QXKProcess& p, const ProcFiles& files, std::optional<int32_t> cpuType);

// What stays the same while one process runs one program under the same ids: its names, its bundle and
// icon, whether it is restricted, its start time and its CPU type. Each is looked up once for the process
// (its pid and start time), not at every listing; an exec of another program, a change of ids or a step
// of the clock that start times are built on looks them up anew.
struct ProgramKey {
    std::string root;
    uint64_t starttime = 0, startBase = 0;
    std::string path;
    uint32_t uid = 0, gid = 0;
    bool operator==(const ProgramKey&) const = default;
};

struct ProgramFacts {
    std::optional<std::string> uname, gname, showName, iconPath, bundle;
    std::optional<bool> restricted;
    double startTime = 0;
    std::optional<int32_t> cpuType;
};

struct KeptProgram {
    ProgramKey key;
    ProgramFacts facts;
};

std::mutex gProgramsLock;
std::unordered_map<int32_t, KeptProgram> gPrograms;

std::optional<ProgramFacts> keptProgram(int32_t pid, const ProgramKey& key) {
    std::lock_guard<std::mutex> lk(gProgramsLock);
    auto it = gPrograms.find(pid);
    if (it == gPrograms.end() || !(it->second.key == key))
        return std::nullopt;
    return it->second.facts;
}

void keepProgram(int32_t pid, ProgramKey key, const ProgramFacts& facts) {
    std::lock_guard<std::mutex> lk(gProgramsLock);
    // Ended processes' entries go once the table has grown (the next listing fills it again).
    if (gPrograms.size() >= 8192)
        gPrograms.clear();
    gPrograms.insert_or_assign(pid, KeptProgram{std::move(key), facts});
}

// Fills the record (ProcessBuilder::fill); answers how often the process's main thread has been switched out
// so far (none when its status cannot be read).
std::optional<uint64_t> fillRecord(QXKProcess& p, const ulumex_proc_info& info) {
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
    // A program the kernel does not show (hidden, or deleted under a process that is gone) keeps the path
    // that its exec event gave.
    if ((info.pathname && *info.pathname) || !p.path() || p.path()->empty())
        p.setPath(text(info.pathname));
    p.setCmdln(text(info.cmdln));
    p.setCurdir(text(info.curdir));
    p.setRootdir(text(info.rootdir));
    p.setMem_virtual(info.mem_virtual);
    p.setMem_resident(info.mem_resident);
    p.setStat(info.stat);
    p.setFlags(info.flags);

    const ProcFiles files = procFiles(info.pid);
    const auto& path = p.path();
    const bool named = path && !path->empty();
    ProgramKey key{ns::Settings::shared().procRoot(),
                   files.stat ? files.stat->starttime : 0,
                   OCUtil::startTimeBaseMicros(),
                   named ? *path : std::string(),
                   info.uid,
                   info.gid};
    const bool keepable = files.stat.has_value();
    std::optional<ProgramFacts> facts = keepable ? keptProgram(info.pid, key) : std::nullopt;
    if (!facts) {
        ProgramFacts f;
        f.uname = IdentityCache::shared().userName(info.uid);
        f.gname = IdentityCache::shared().groupName(info.gid);
        if (named) {
            QXKProcess names;
            names.setPath(path);
            ProcessBuilder::fillBundleInfo(names);
            f.showName = names.showName();
            f.iconPath = names.iconPath();
            f.bundle = names.bundle();
        }
        uint32_t status = 0;
        if (kern::csops(info.pid, kern::CS_OPS_STATUS, &status, sizeof status) == 0)
            f.restricted = (status & kern::CS_RESTRICT) != 0;
        QXKProcess start;
        start.setPid(info.pid);
        ProcessBuilder::fillStartTime(start);
        f.startTime = start.startTime();
        f.cpuType = ProcessBuilder::procCpuType(info.pid);
        if (keepable)
            keepProgram(info.pid, std::move(key), f);
        facts = std::move(f);
    }
    const ProgramFacts& program = *facts;
    p.setUname(program.uname);
    p.setGname(program.gname);
    if (named) {
        p.setShowName(program.showName);
        p.setIconPath(program.iconPath);
        p.setBundle(program.bundle);
    } else {
        // Named by the kernel's name of it, which the kernel may change at any time (its workers name
        // the work they do).
        ProcessBuilder::fillBundleInfo(p);
    }

    // The kernel's count of its threads, from the stat line that the memory figures read too.
    if (files.stat)
        p.setThreadnum(int32_t(files.stat->numThreads));
    kern::rusage_info_v4 ru = OCUtil::rusage_info_v4(info.pid);
    p.setDiskio_bytesread(ru.ri_diskio_bytesread);
    p.setDiskio_byteswritten(ru.ri_diskio_byteswritten);
    if (p.startTime() == 0 && files.stat) {
        p.setStartTime(program.startTime);
        p.setPgid(files.stat->pgrp);
    } else {
        ProcessBuilder::fillStartTime(p);
    }
    p.setSandBox(files.status && files.status->seccomp == 2);
    if (program.restricted)
        p.setRestricted(*program.restricted);
    fillMemoryFrom(p, files, program.cpuType);
    if (!files.status)
        return std::nullopt;
    return files.status->voluntaryCtxt + files.status->nonvoluntaryCtxt;
}

} // namespace

void ProcessBuilder::fill(QXKProcess& p, const ulumex_proc_info& info) {
    fillRecord(p, info);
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

} // namespace

void ProcessBuilder::fillMemory(QXKProcess& p) {
    kern::procfs::ReadOnce once;
    fillMemoryFrom(p, procFiles(p.pid()), procCpuType(p.pid()));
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

namespace {

// What shows whether a process has run since its last record: its CPU time, its faults and its threads, from
// its stat line, and the owner of its folder (its effective ids). A process that has not run cannot have
// changed its program, command line, folders, ids or disk I/O; what others change (its parent, its state, its
// resident size) comes from the stat line of every record.
struct RunMarks {
    std::string root;
    uint64_t starttime = 0, utime = 0, stime = 0, minflt = 0, majflt = 0;
    int64_t threads = 0;
    uint32_t owner = 0, group = 0;
    bool operator==(const RunMarks&) const = default;
};

RunMarks runMarks(std::string root, const kern::procfs::StatLine& st, const struct stat& folder) {
    return RunMarks{std::move(root),
                    st.starttime,
                    st.utime,
                    st.stime,
                    st.minflt,
                    st.majflt,
                    st.numThreads,
                    uint32_t(folder.st_uid),
                    uint32_t(folder.st_gid)};
}

// The folder and the stat file of a listed process, kept open so that its next record reads the stat line and
// the folder's owner without looking the process up by its path again. They stay with that process: once it
// has ended (its pid may be another process's by then), they answer nothing.
struct ProcessFiles {
    int folder = -1, stat = -1;
    ProcessFiles(const std::string& dir) {
        folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0)
            stat = ::openat(folder, "stat", O_RDONLY | O_CLOEXEC);
    }
    ~ProcessFiles() {
        for (int fd : {stat, folder})
            if (fd >= 0)
                ::close(fd);
    }
    ProcessFiles(const ProcessFiles&) = delete;
    ProcessFiles& operator=(const ProcessFiles&) = delete;
    bool open() const { return stat >= 0; }
    // The stat line and the folder's owner now; false once the process has ended (its files answer nothing,
    // or, in a tree that stands in for the kernel's, its folder is gone).
    bool read(std::optional<kern::procfs::StatLine>& st, struct stat& owner) const {
        char buf[4096];
        const ssize_t n = ::pread(stat, buf, sizeof buf, 0);
        if (n <= 0 || ::fstat(folder, &owner) != 0 || owner.st_nlink == 0)
            return false;
        st = kern::procfs::parseStat(std::string_view(buf, size_t(n)));
        return st.has_value();
    }
};

// How many processes' files are kept open: two descriptors each, within what the process may open (raised
// once to the most it is allowed), leaving room for everything else.
size_t filesKeptOpen() {
    static const size_t limit = [] {
        rlimit rl{};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
            return size_t(0);
        if (rl.rlim_cur < rl.rlim_max) {
            rlimit raised = rl;
            raised.rlim_cur = std::min<rlim_t>(rl.rlim_max, rlim_t(1) << 16);
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                rl = raised;
        }
        constexpr rlim_t kRoom = 1024;
        return rl.rlim_cur > 2 * kRoom ? std::min<size_t>(8192, size_t((rl.rlim_cur - kRoom) / 2))
                                       : size_t(0);
    }();
    return limit;
}

// The last complete record of each process, taken again while the process has not run since, for a minute or
// two: the CPU time counts in ticks, so a short run of a process that otherwise sleeps may move nothing of
// its marks, and what such a run changed (its command line, its folders, its disk I/O) shows after that while
// at the latest. (A process of one thread whose thread was not switched out meanwhile has certainly not run:
// its record then holds for another while.) Each process's while differs, so that the records of processes
// first seen in the same listing come due in different ones.
constexpr auto kRecordKeptAtLeast = std::chrono::seconds(60);
constexpr int kRecordKeptSpread = 61; // seconds more, by pid

struct KeptRecord {
    RunMarks marks;
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<const QXKProcess> record;
    ns::Value encoded; // the record as sent, once it has been sent unchanged
    std::shared_ptr<const ProcessFiles> files;
    std::optional<uint64_t> switches; // of its main thread, when the record was read whole
};

std::mutex gRecordsLock;
std::unordered_map<int32_t, KeptRecord> gRecords;
size_t gFilesOpen = 0; // entries of gRecords with files

std::shared_ptr<const ProcessFiles> keptFiles(int32_t pid) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    auto it = gRecords.find(pid);
    return it == gRecords.end() ? nullptr : it->second.files;
}

// The kept record of a process with these marks, and its encoding when it has one.
struct Kept {
    std::shared_ptr<const QXKProcess> record;
    ns::Value encoded;
    bool due = false; // kept for its while: to be read whole again
    std::optional<uint64_t> switches;
};

std::optional<Kept> keptRecord(int32_t pid, const RunMarks& marks) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    auto it = gRecords.find(pid);
    if (it == gRecords.end() || !(it->second.marks == marks))
        return std::nullopt;
    const bool due = std::chrono::steady_clock::now() - it->second.at >=
                     kRecordKeptAtLeast + std::chrono::seconds(uint32_t(pid) % kRecordKeptSpread);
    return Kept{it->second.record, it->second.encoded, due, it->second.switches};
}

// A process of one thread that was not switched out since its record was read whole has not run since: its
// record holds for another while. (A process of several threads may have run in another thread.)
bool stillUnrun(const Kept& kept, const RunMarks& marks, const std::string& dir) {
    if (marks.threads != 1 || !kept.switches)
        return false;
    std::string text;
    if (!kern::procfs::readFile(dir + "/status", text))
        return false;
    auto status = kern::procfs::parseStatus(text);
    return status && status->voluntaryCtxt + status->nonvoluntaryCtxt == *kept.switches;
}

void renewRecord(int32_t pid, const RunMarks& marks) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    if (auto it = gRecords.find(pid); it != gRecords.end() && it->second.marks == marks)
        it->second.at = std::chrono::steady_clock::now();
}

void forgetRecordLocked(std::unordered_map<int32_t, KeptRecord>::iterator it) {
    if (it->second.files)
        --gFilesOpen;
    gRecords.erase(it);
}

// Forgets the record of a process that has ended.
void forgetRecord(int32_t pid) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    if (auto it = gRecords.find(pid); it != gRecords.end())
        forgetRecordLocked(it);
}

// At most this many records are kept; more processes than that are read whole at every listing.
constexpr size_t kRecordsKept = 16384;
std::chrono::steady_clock::time_point gLastSweep;

// Forgets the records of processes that have ended, at most once every few seconds: their open files go
// with them. Under gRecordsLock.
void sweepLocked(const std::string& root) {
    const auto now = std::chrono::steady_clock::now();
    if (now - gLastSweep < std::chrono::seconds(5))
        return;
    gLastSweep = now;
    std::erase_if(gRecords, [&](const auto& e) {
        struct stat owner {};
        if (!e.second.files)
            return ::stat((root + "/" + std::to_string(e.first)).c_str(), &owner) != 0;
        std::optional<kern::procfs::StatLine> st;
        if (e.second.files->read(st, owner))
            return false;
        --gFilesOpen;
        return true;
    });
}

void keepRecord(int32_t pid, const std::string& dir, KeptRecord kept) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    if (auto it = gRecords.find(pid); it != gRecords.end())
        forgetRecordLocked(it);
    if (gRecords.size() >= kRecordsKept || gFilesOpen >= filesKeptOpen())
        sweepLocked(kept.marks.root);
    if (gRecords.size() >= kRecordsKept)
        return;
    if (gFilesOpen < filesKeptOpen()) {
        auto files = std::make_shared<const ProcessFiles>(dir);
        if (files->open()) {
            kept.files = std::move(files);
            ++gFilesOpen;
        }
    }
    gRecords.emplace(pid, std::move(kept));
}

// The record as it is now, for a process that has not run since it was kept.
void keepRefreshed(int32_t pid, const RunMarks& marks, std::shared_ptr<const QXKProcess> record) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    if (auto it = gRecords.find(pid); it != gRecords.end() && it->second.marks == marks) {
        it->second.record = std::move(record);
        it->second.encoded = ns::Value();
    }
}

void keepEncoded(int32_t pid, const std::shared_ptr<const QXKProcess>& record, const ns::Value& encoded) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    if (auto it = gRecords.find(pid); it != gRecords.end() && it->second.record == record)
        it->second.encoded = encoded;
}

// A kept record brought up to date with what may change while the process does not run (its parent, group,
// state and sizes, and the kernel's name of a process without a program); null when nothing did.
std::shared_ptr<QXKProcess> refreshed(const QXKProcess& kept, const kern::procfs::StatLine& st) {
    const uint32_t state = kern::processStateFromLinux(st.state);
    const uint64_t resident = uint64_t(st.rss > 0 ? st.rss : 0) * uint64_t(kern::procfs::pageSize());
    const bool named = kept.path() && !kept.path()->empty();
    if (kept.ppid() == st.ppid && kept.pgid() == st.pgrp && kept.stat() == state &&
        kept.mem_virtual() == st.vsize && kept.mem_resident() == resident &&
        (named || kept.showName() == st.comm))
        return nullptr;
    auto p = std::make_shared<QXKProcess>(kept);
    p->setPpid(st.ppid);
    p->setPgid(st.pgrp);
    p->setStat(state);
    p->setMem_virtual(st.vsize);
    p->setMem_resident(resident);
    if (!named)
        ProcessBuilder::fillBundleInfo(*p);
    return p;
}

// The record of the pid (null without one), and the kept encoding of it when it is a kept record unchanged.
std::pair<std::shared_ptr<const QXKProcess>, ns::Value> record(int32_t pid) {
    std::string root = ns::Settings::shared().procRoot();
    const std::string dir = root + "/" + std::to_string(pid);
    std::optional<kern::procfs::StatLine> st;
    struct stat owner {};
    bool read = false;
    if (auto files = keptFiles(pid)) {
        read = files->read(st, owner);
        if (!read)
            forgetRecord(pid); // ended; the pid may be another process's now
    }
    if (!read) {
        if (std::string text; kern::procfs::readFile(dir + "/stat", text))
            st = kern::procfs::parseStat(text);
        read = st && ::stat(dir.c_str(), &owner) == 0;
    }
    std::optional<RunMarks> marks;
    if (read)
        marks = runMarks(std::move(root), *st, owner);
    if (marks)
        if (auto kept = keptRecord(pid, *marks); kept && (!kept->due || stillUnrun(*kept, *marks, dir))) {
            if (kept->due)
                renewRecord(pid, *marks);
            if (std::shared_ptr<const QXKProcess> p = refreshed(*kept->record, *st)) {
                keepRefreshed(pid, *marks, p);
                return {std::move(p), ns::Value()};
            }
            return {std::move(kept->record), std::move(kept->encoded)};
        }
    ulumex_proc_info* info = ulumex_info_process(pid);
    if (!info)
        return {nullptr, ns::Value()};
    auto p = std::make_shared<QXKProcess>();
    const auto switches = fillRecord(*p, *info);
    ulumex_free(info);
    if (marks)
        keepRecord(pid, dir,
                   KeptRecord{*marks, std::chrono::steady_clock::now(), p, ns::Value(), nullptr, switches});
    return {std::move(p), ns::Value()};
}

} // namespace

void ProcessBuilder::ageKeptRecords(int seconds) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    for (auto& [pid, kept] : gRecords)
        kept.at -= std::chrono::seconds(seconds);
}

void ProcessBuilder::forgetMemoryFigures() {
    {
        std::lock_guard<std::mutex> lk(gMemoryLock);
        gMemory.clear();
    }
    {
        std::lock_guard<std::mutex> lk(gProgramsLock);
        gPrograms.clear();
    }
    std::lock_guard<std::mutex> lk(gRecordsLock);
    gRecords.clear();
    gFilesOpen = 0;
}

std::shared_ptr<QXKProcess> ProcessBuilder::build(int32_t pid) {
    auto [p, encoded] = record(pid);
    // The kept record stays as it is: the caller gets a copy of its own.
    return p ? std::make_shared<QXKProcess>(*p) : nullptr;
}

ns::Value ProcessBuilder::encodedRecord(int32_t pid) {
    auto [p, encoded] = record(pid);
    if (!p || !encoded.isNull())
        return encoded;
    encoded = p->encodedObject();
    keepEncoded(pid, p, encoded);
    return encoded;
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
