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
    // The task port of the pid. A refusal writes "task_for_pid Failed" to the log, except for kernel threads,
    // whose ports are refused by their nature: listing the processes would otherwise log every one of them
    // each time.
    static bool taskForPid(int32_t pid, kern::task_t* task);
    // Forgets the memory figures kept from earlier listings: the next record of every process walks
    // its memory again, as the first listing after the service starts does.
    static void forgetMemoryFigures();

    // A new record for the pid; none when the library has no record of it.
    static std::shared_ptr<QXKProcess> build(int32_t pid);

    // Runs `work` for every index below `count`, on several threads at once; returns when
    // all are done. Records of different processes share nothing, so a whole list is
    // built in the time of its slowest part rather than of their sum.
    static void forEachIndex(size_t count, const std::function<void(size_t)>& work);
};
