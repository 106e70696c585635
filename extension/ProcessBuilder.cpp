// Building one process record: the diagnostics library's record completed with the names, bundle, icon,
// restriction, address mode and CPU type of the process's program (looked up once for each program a process
// runs), its start time, thread count, disk I/O and memory figures.

#include "ProcessBuilder.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "IdentityCache.h"
#include "OCUtil.h"
#include "ProcessBuilderParts.h"
#include "Util.h"
#include "foundation/Settings.h"
#include "kernel/CodeSigning.h"
#include "kernel/ProcFs.h"
#include "kernel/Sysctl.h"
#include "kernel/Task.h"
#include "kernel/Translate.h"
#include "security/ExecCounter.h"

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

// The start time of a record from the start of a process in microseconds since 1970.
double startSeconds(uint64_t micros) {
    return double(micros / 1000000) + double(micros % 1000000) / 1000000.0;
}

// The facts of the program that the process runs: its names, bundle and icon, whether it is restricted (as
// the program file was when the process was seen to run it), its address mode and CPU type. They follow the
// program file and the ids it runs under, and are looked up anew when the path or the ids change, or the
// program may have: when the kernel marks execs for the service, an exec in the process's slot; else another
// file under the path, or the same file changed (its identity and times, one stat).
const KeptProcesses::Program& programOf(const QXKProcess& p, const procrecord::Reading& r,
                                        KeptProcesses::Entry* kept, std::optional<uint32_t> am,
                                        KeptProcesses::Program& scratch) {
    const auto& path = p.path();
    const bool named = path && !path->empty();
    const std::string file = named ? *path : std::string();
    KeptProcesses::Program* known = kept && kept->program ? &*kept->program : nullptr;
    if (known && (known->path != file || known->uid != p.uid() || known->gid != p.gid()))
        known = nullptr;
    if (known && r.execMark && known->execMark == r.execMark)
        return *known;
    struct stat exe {};
    const bool haveExe = r.files && r.files->program(exe);
    auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    if (known && haveExe && known->dev == exe.st_dev && known->ino == exe.st_ino &&
        same(known->mtime, exe.st_mtim) && same(known->ctime, exe.st_ctim)) {
        known->execMark = r.execMark;
        return *known;
    }
    KeptProcesses::Program f;
    f.path = file;
    f.uid = p.uid();
    f.gid = p.gid();
    if (haveExe) {
        f.dev = exe.st_dev;
        f.ino = exe.st_ino;
        f.mtime = exe.st_mtim;
        f.ctime = exe.st_ctim;
    }
    f.execMark = r.execMark;
    f.uname = IdentityCache::shared().userName(p.uid());
    f.gname = IdentityCache::shared().groupName(p.gid());
    if (named) {
        QXKProcess names;
        names.setPath(path);
        ProcessBuilder::fillBundleInfo(names);
        f.showName = names.showName();
        f.iconPath = names.iconPath();
        f.bundle = names.bundle();
    }
    // A process that is still there and has no program file to look at (a kernel thread) is not restricted.
    if (r.stat)
        f.restricted = haveExe && (kern::codeSigningStatus(exe) & kern::CS_RESTRICT) != 0;
    const std::string exeLink = r.root + "/" + std::to_string(p.pid()) + "/exe";
    f.am = am                 ? *am
           : r.kernelThread() ? uint32_t(ULUMEX_AM_UNKNOWN)
                              : ulumex_program_address_mode(exeLink.c_str());
    f.cpuType = haveExe ? ProcessBuilder::procCpuType(p.pid()) : std::nullopt;
    if (!kept) {
        scratch = std::move(f);
        return scratch;
    }
    kept->program = std::move(f);
    return *kept->program;
}

// Its disk I/O moves only as the process runs. A process of one thread that is not running now and whose
// thread has not been switched out since its disk I/O was read has not run since: any run of the thread ends
// in a switch (it sleeps, or is put aside for another), and a thread that has not ended one is running now.
// Any other process's disk I/O is read at every record.
std::optional<kern::procfs::IoCounters> diskIo(const procrecord::Reading& r, KeptProcesses::Entry* kept) {
    if (!r.files || !r.stat)
        return std::nullopt;
    std::optional<uint64_t> switches;
    if (r.status && r.stat->numThreads == 1 && r.stat->state != 'R')
        switches = r.status->voluntaryCtxt + r.status->nonvoluntaryCtxt;
    if (kept && kept->io && switches && kept->ioSwitches == switches)
        return kept->io;
    auto io = r.files->io();
    if (kept) {
        kept->io = io;
        kept->ioSwitches = switches;
    }
    return io;
}

} // namespace

namespace procrecord {

void Reading::read(const kern::procfs::ProcessFiles& from) {
    files = &from;
    // The kernel marks the execs of its own processes, not of a tree that stands in for it.
    if (auto& execs = security::ExecCounter::shared(); execs.running() && root == "/proc")
        execMark = execs.mark(from.pid());
    stat = from.stat();
    status = stat ? from.status() : std::nullopt;
    if (stat && !kernelThread())
        descriptors = from.descriptorCount();
}

bool Reading::kernelThread() const {
    return stat && (stat->flags & kern::procfs::kKernelThreadFlag) != 0;
}

void complete(QXKProcess& p, const Reading& r, KeptProcesses::Entry* kept, std::optional<uint32_t> am) {
    KeptProcesses::Program scratch;
    const KeptProcesses::Program& program = programOf(p, r, kept, am, scratch);
    p.setUname(program.uname);
    p.setGname(program.gname);
    if (p.path() && !p.path()->empty()) {
        p.setShowName(program.showName);
        p.setIconPath(program.iconPath);
        p.setBundle(program.bundle);
    } else if (r.stat && !r.stat->comm.empty()) {
        // Named by the kernel's name of it, which the kernel may change at any time (its workers name
        // the work they do).
        p.setShowName(r.stat->comm);
        p.setBundle(std::string());
        p.setIconPath(p.path());
    } else {
        ProcessBuilder::fillBundleInfo(p);
    }
    if (program.restricted)
        p.setRestricted(*program.restricted);
    if (!am) {
        p.setAm(program.am);
        if (program.am == ULUMEX_AM_64)
            p.setFlags(p.flags() | kern::pflag::LP64);
    }
    if (r.stat)
        p.setThreadnum(r.stat->numThreads);
    if (p.startTime() == 0 && r.stat) {
        p.setStartTime(startSeconds(kern::procfs::startMicros(r.stat->starttime, r.root)));
        p.setPgid(r.stat->pgrp);
    } else {
        ProcessBuilder::fillStartTime(p);
    }

    const auto io = diskIo(r, kept);
    p.setDiskio_bytesread(io ? io->readBytes : 0);
    p.setDiskio_byteswritten(io ? io->writeBytes : 0);
    p.setSandBox(r.status && r.status->seccomp == 2);
    fillMemoryFrom(p, r, program.cpuType, kept);
}

} // namespace procrecord

void ProcessBuilder::fill(QXKProcess& p, const ulumex_proc_info& info) {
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

    // What the library's record does not carry, read of the process now; what is kept of it goes with it.
    const std::string root = ns::Settings::shared().procRoot();
    const kern::procfs::ProcessFiles files(root, info.pid);
    procrecord::Reading r;
    r.root = root;
    r.read(files);
    std::shared_ptr<KeptProcesses::Entry> kept;
    std::unique_lock<std::mutex> lk;
    if (r.stat) {
        kept = KeptProcesses::shared().entry(info.pid, root, r.stat->starttime);
        lk = std::unique_lock<std::mutex>(kept->lock);
    }
    procrecord::complete(p, r, kept.get(), info.am);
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
    p.setStartTime(startSeconds(bi.pbi_start_tvsec * 1000000 + bi.pbi_start_tvusec));
    p.setPgid(int32_t(bi.pbi_pgid));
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
