#pragma once
// What the sources of the process builder share: what one record of a process is read from, the completion of
// a record whose basic fields are set, and its memory figures.

#include <cstdint>
#include <optional>
#include <string>

#include "KeptProcesses.h"
#include "QXKProcess.h"
#include "kernel/ProcFs.h"
#include "kernel/ProcessFiles.h"

namespace procrecord {

// The files of a process as read for one record. The exec mark of its slot (when the kernel marks execs for
// the service) is read first: an exec after it changes it, so a later record sees that the program may have
// changed.
struct Reading {
    std::string root;
    const kern::procfs::ProcessFiles* files = nullptr;
    std::optional<uint64_t> execMark;
    std::optional<kern::procfs::StatLine> stat;
    std::optional<kern::procfs::Status> status;
    std::optional<uint32_t> descriptors;

    // Reads the exec mark, the stat and status files and the count of descriptors.
    void read(const kern::procfs::ProcessFiles& from);
    bool kernelThread() const;
};

// Completes a record whose ids, paths, command line, sizes, state and flags are set: names, bundle and icon,
// restriction, address mode when `am` is none, start time, threads, disk I/O, sandbox and memory figures.
// `kept`, locked by the caller, holds what earlier records of the process left (none: nothing is kept).
void complete(QXKProcess& p, const Reading& r, KeptProcesses::Entry* kept, std::optional<uint32_t> am);

// The memory figures of the record and its count of descriptors.
void fillMemoryFrom(QXKProcess& p, const Reading& r, std::optional<int32_t> cpuType,
                    KeptProcesses::Entry* kept);

} // namespace procrecord
