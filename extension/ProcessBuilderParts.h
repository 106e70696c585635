#pragma once
// What the sources of the process builder share: the stat and status files of a process, read once for one
// record; the record filled from the diagnostics library's one; its memory figures; and what each part keeps
// of earlier listings, which the builder can make it forget.

#include <cstdint>
#include <optional>

#include "QXKProcess.h"
#include "kernel/ProcFs.h"
#include "ulumex.h"

namespace procrecord {

// The stat and status files of a process, read and parsed once for one record.
struct ProcFiles {
    std::optional<kern::procfs::StatLine> stat;
    std::optional<kern::procfs::Status> status;
};

ProcFiles procFiles(int32_t pid);

// Fills the record (ProcessBuilder::fill); answers how often the process's main thread has been switched out
// so far (none when its status cannot be read).
std::optional<uint64_t> fillRecord(QXKProcess& p, const ulumex_proc_info& info);

// The memory figures and the count of descriptors of the record.
void fillMemoryFrom(QXKProcess& p, const ProcFiles& files, std::optional<int32_t> cpuType);

// Forget the names, bundle and icon of each process's program, and the memory figures of each process.
void forgetPrograms();
void forgetMemory();

} // namespace procrecord
