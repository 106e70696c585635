// Building one process record: the diagnostics library's record completed with the names, bundle, icon,
// start time, restriction and CPU type of the process's program (looked up once for each program a process
// runs), its thread count, disk I/O and memory figures.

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

} // namespace

namespace procrecord {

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

void forgetPrograms() {
    std::lock_guard<std::mutex> lk(gProgramsLock);
    gPrograms.clear();
}

} // namespace procrecord

void ProcessBuilder::fill(QXKProcess& p, const ulumex_proc_info& info) {
    procrecord::fillRecord(p, info);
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
