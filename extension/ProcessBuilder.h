#pragma once
// Builds a complete process record from one record of the diagnostics library and the
// system's further queries: names, bundle, display name and icon path, thread count,
// disk I/O, start time, sandbox and restriction flags, and the memory figures.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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
    // The task port of the pid. A refusal writes "task_for_pid Failed" to the log, once for each process (its
    // pid and start time): not for kernel threads, whose ports are refused by their nature, nor for a process
    // that ended meanwhile, and not again at every listing that meets the same process.
    static bool taskForPid(int32_t pid, kern::task_t* task);
    // For tests: the kept records as if `seconds` had passed since they were read.
    static void ageKeptRecords(int seconds);
    // Forgets what is kept from earlier listings (the records, the memory figures, and the names, bundle and
    // icon of each process's program): the next record of every process is built whole, its memory walked and
    // its program looked up again, as at the first listing after the service starts.
    static void forgetMemoryFigures();

    // A new record for the pid; none when the library has no record of it. The record of a process that has
    // not run since its last one is that one, brought up to date from its stat line (see the source).
    static std::shared_ptr<QXKProcess> build(int32_t pid);
    // The same record securely coded, as a reply carries it; null without one. A record that did not change
    // since it was last coded is not coded again.
    static ns::Value encodedRecord(int32_t pid);

    // Runs `work` for every index below `count`, on several threads at once; returns when
    // all are done. Records of different processes share nothing, so a whole list is
    // built in the time of its slowest part rather than of their sum.
    static void forEachIndex(size_t count, const std::function<void(size_t)>& work);
};
