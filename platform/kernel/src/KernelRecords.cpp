/*
 * Builds fixed-layout process records from /proc text and sends signals. Each record query checks
 * its arguments, has the stat line parsed, adds what other files of the process offer, and copies
 * a finished local record into the caller's buffer. The files are read one after another, so a
 * record can mix slightly different moments. The signal calls go straight to kill() and refuse
 * pids of zero or below first.
 */
#include "kernel/KernelRecords.h"

#include "foundation/Settings.h"
#include "kernel/ProcFs.h"
#include "kernel/Translate.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

namespace kern {

namespace {

std::string pidDir(int32_t pid) {
    return ns::Settings::shared().procRoot() + "/" + std::to_string(pid);
}

uint64_t ticksToNs(uint64_t ticks) {
    // The division comes first, so the result is exact when the tick rate divides a billion: at
    // 100 ticks a second, 250 ticks become 250 * 10,000,000 = 2,500,000,000 ns.
    return ticks * (1000000000ull / uint64_t(procfs::clockTicks()));
}

bool fillTaskInfo(int32_t pid, proc_taskinfo& ti) {
    std::string dir = pidDir(pid), text;
    if (!procfs::readFile(dir + "/stat", text))
        return false;
    auto st = procfs::parseStat(text);
    if (!st)
        return false;
    ti.pti_virtual_size = st->vsize;
    ti.pti_total_user = ticksToNs(st->utime);
    ti.pti_total_system = ticksToNs(st->stime);
    ti.pti_threads_user = ti.pti_total_user;
    ti.pti_threads_system = ti.pti_total_system;
    ti.pti_faults = int32_t(st->minflt + st->majflt);
    ti.pti_pageins = int32_t(st->majflt);
    ti.pti_threadnum = int32_t(st->numThreads);
    ti.pti_priority = int32_t(st->priority);
    // From here on nothing fails the call: without a readable status file the resident size and
    // switch count stay zero.
    if (procfs::readFile(dir + "/status", text))
        if (auto s = procfs::parseStatus(text)) {
            ti.pti_resident_size = s->vmRssBytes;
            ti.pti_csw = int32_t(s->voluntaryCtxt + s->nonvoluntaryCtxt);
        }
    int running = 0;
    for (int32_t tid : procfs::numericEntries(dir + "/task")) {
        // A thread can end between the listing and this read; it is then skipped.
        if (procfs::readFile(dir + "/task/" + std::to_string(tid) + "/stat", text))
            if (auto t = procfs::parseStat(text); t && t->state == 'R')
                ++running;
    }
    ti.pti_numrunning = running;
    return true;
}

bool fillBsdInfo(int32_t pid, proc_bsdinfo& bi) {
    std::string dir = pidDir(pid), text;
    if (!procfs::readFile(dir + "/stat", text))
        return false;
    auto st = procfs::parseStat(text);
    // Unlike in the task record, status is required here, because the user and group ids come from
    // it.
    if (!st || !procfs::readFile(dir + "/status", text))
        return false;
    auto s = procfs::parseStatus(text);
    if (!s)
        return false;
    if (st->flags & procfs::kKernelThreadFlag)
        bi.pbi_flags |= pflag::SYSTEM;
    if (s->tracerPid != 0)
        bi.pbi_flags |= pflag::TRACED;
    bi.pbi_status = processStateFromLinux(st->state);
    bi.pbi_pid = uint32_t(st->pid);
    bi.pbi_ppid = uint32_t(st->ppid);
    // The id arrays run real, effective, saved, so index 1 is the effective id.
    bi.pbi_uid = s->uid[1];
    bi.pbi_gid = s->gid[1];
    bi.pbi_ruid = s->uid[0];
    bi.pbi_rgid = s->gid[0];
    bi.pbi_svuid = s->uid[2];
    bi.pbi_svgid = s->gid[2];
    // Copying one byte less than the field keeps the last byte zero from the caller's
    // initialisation, so a long name is cut but still terminated.
    std::strncpy(bi.pbi_comm, st->comm.c_str(), sizeof bi.pbi_comm - 1);
    std::strncpy(bi.pbi_name, st->comm.c_str(), sizeof bi.pbi_name - 1);
    bi.pbi_pgid = uint32_t(st->pgrp);
    bi.e_tdev = uint32_t(st->ttyNr);
    bi.e_tpgid = uint32_t(st->tpgid);
    bi.pbi_nice = int32_t(st->nice);
    // Split into whole seconds and the rest: 1700000000250000 gives 1700000000 and 250000.
    const uint64_t start = procfs::startMicros(st->starttime, ns::Settings::shared().procRoot());
    bi.pbi_start_tvsec = start / 1000000;
    bi.pbi_start_tvusec = start % 1000000;
    return true;
}

} // namespace

int proc_pidinfo(int32_t pid, int flavor, uint64_t, void* buffer, int size) {
    if (pid <= 0 || !buffer)
        return 0;
    if (flavor == PROC_PIDTASKINFO && size == int(sizeof(proc_taskinfo))) {
        proc_taskinfo ti{};
        if (!fillTaskInfo(pid, ti))
            return 0;
        // Copied after the fill has succeeded, so a failed query leaves the caller's buffer
        // untouched.
        std::memcpy(buffer, &ti, sizeof ti);
        return size;
    }
    if (flavor == PROC_PIDTBSDINFO && size == int(sizeof(proc_bsdinfo))) {
        proc_bsdinfo bi{};
        if (!fillBsdInfo(pid, bi))
            return 0;
        std::memcpy(buffer, &bi, sizeof bi);
        return size;
    }
    return 0;
}

int proc_pid_rusage(int32_t pid, int flavor, void* buffer) {
    if (pid <= 0 || !buffer || flavor != RUSAGE_INFO_V4)
        return -1;
    std::string dir = pidDir(pid), text;
    if (!procfs::readFile(dir + "/stat", text))
        return -1;
    auto st = procfs::parseStat(text);
    if (!st)
        return -1;
    rusage_info_v4 ri{};
    ri.ri_user_time = ticksToNs(st->utime);
    ri.ri_system_time = ticksToNs(st->stime);
    ri.ri_pageins = st->majflt;
    if (procfs::readFile(dir + "/status", text))
        if (auto s = procfs::parseStatus(text)) {
            ri.ri_resident_size = s->vmRssBytes;
            ri.ri_phys_footprint = s->rssAnonBytes + s->vmSwapBytes;
        }
    uint64_t hz = uint64_t(procfs::clockTicks());
    // This start counts nanoseconds from boot, while the BSD record's start counts from 1970; the
    // two can't be compared directly.
    ri.ri_proc_start_abstime = st->starttime * (1000000000ull / hz);
    // The kernel may deny the io file for another user's process; the disk counters then stay zero
    // and the call still succeeds.
    if (procfs::readFile(dir + "/io", text)) {
        const procfs::IoCounters io = procfs::parseIo(text);
        ri.ri_diskio_bytesread = io.readBytes;
        ri.ri_diskio_byteswritten = io.writeBytes;
        ri.ri_logical_writes = io.writtenChars;
    }
    std::memcpy(buffer, &ri, sizeof ri);
    return 0;
}

int proc_terminate(int32_t pid, int* signal) {
    if (pid <= 0)
        return EINVAL;
    if (::kill(pid, SIGTERM) != 0)
        return errno;
    // Written once kill() has accepted the signal; on failure the caller's variable keeps its
    // value.
    if (signal)
        *signal = sig::TERM;
    return 0;
}

bool sendSignal(int32_t pid, int ourSignal) {
    if (pid <= 0)
        return false;
    // Numbers differ between the two systems: our 17 (STOP) is 19 on x86 Linux. Zero passes
    // through, so kill() just probes whether the process exists and may be signalled.
    auto s = signalToLinux(ourSignal);
    if (!s)
        return false;
    return ::kill(pid, *s) == 0;
}

} // namespace kern
