#pragma once
// Builds a complete process record from one record of the diagnostics library and the
// system's further queries: names, bundle, display name and icon path, thread count,
// disk I/O, start time, sandbox and restriction flags, and the memory figures.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "QXKProcess.h"
#include "kernel/Task.h"
#include "ulumex.h"

class ProcessBuilder {
  public:
    static void fill(QXKProcess& p, const ulumex_proc_info& info);
    static void fillBundleInfo(QXKProcess& p);
    static void fillStartTime(QXKProcess& p);
    static void fillMemory(QXKProcess& p);
    static std::optional<int32_t> procCpuType(int32_t pid);
    // The task port of the pid. A refusal writes "task_for_pid Failed" with the pid to the log, once for each
    // process (its pid and start time): not for kernel threads, whose ports are refused by their nature, nor
    // for a process that ended meanwhile, and not again at every listing that meets the same process.
    static bool taskForPid(int32_t pid, kern::task_t* task);
    // Forgets what is kept from earlier records (the process's files, its program's facts, its disk I/O, its
    // memory figures and its last record): the next record of every process is read whole, as at the first
    // listing after the service starts.
    static void forgetMemoryFigures();
    // What is kept of the process under the pid goes: it has ended.
    static void processEnded(int32_t pid);
    // What is kept of processes other than these goes: a listing of all processes holds no others.
    static void keepOnlyListed(std::vector<int32_t> pids);

    // A new record for the pid; none when there is no such process. Everything that another process may
    // change of it is read at every record; what only its own running changes is kept from its last record
    // while its run time has not moved (see the source).
    static std::shared_ptr<QXKProcess> build(int32_t pid);
    // The same record securely coded, as a reply carries it; null without one. A record equal to the one
    // coded before is not coded again.
    static ns::Value encodedRecord(int32_t pid);

    // Runs `work` for every index below `count`, on several threads at once; returns when
    // all are done. Records of different processes share nothing, so a whole list is
    // built in the time of its slowest part rather than of their sum.
    static void forEachIndex(size_t count, const std::function<void(size_t)>& work);
};
