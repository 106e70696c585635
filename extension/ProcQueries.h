#pragma once
// The bodies of the per-process requests: lists of pids and processes, one process's
// record, threads, CPU figures, memory regions and contents, open files, sockets, and
// ending or signalling a process.

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/Value.h"

class ProcQueries {
  public:
    using DataList = std::vector<ns::Bytes>;

    // Largest memory span handed out by one request.
    static constexpr uint32_t kMaxMemoryRead = 64u << 20;

    // The listings build replies of many megabytes (a process of 20,000 regions gives 20 MB of
    // records) and free them once sent: the allocator keeps freed memory (up to 64 MiB) for the next
    // listing instead of handing it back to the system and faulting it in again page by page. (A reply
    // of many megabytes gives its memory back once it has gone out: the link sees to that.)
    // Called once at the start of the service.
    static void keepFreedMemoryForListings();

    static ns::Bytes allPids();
    static ns::Value::Array getAllProcs();
    static std::optional<ns::Bytes> procInfo(int32_t pid);
    static ns::Bytes procTaskInfo(int32_t pid);
    // The coded record, or null.
    static ns::Value reload(int32_t pid);
    static DataList threadsForPid(int32_t pid);
    static int32_t cpu_usage(int32_t pid);
    static double cpu_time(int32_t pid);
    static DataList mmblkInfoForPid(int32_t pid);
    static DataList fdsInfo(int32_t pid);
    static DataList sockfdInfo(int32_t pid);
    // Init (pid 1), the service itself and pid <= 0 are refused (an error number, NO).
    static int32_t proc_terminate(int32_t pid);
    static bool proc_kill(int32_t pid, int32_t sig);
    // None for the service itself, and when the span is empty, larger than
    // kMaxMemoryRead, or not wholly readable.
    static std::optional<ns::Bytes> memDataForPid(int32_t pid, uint64_t address, uint32_t size);

    // The region list of a walk over a source of regions; stops at a region of size 0,
    // at a failure, and where the next address would not move forward.
    using RegionSource = int32_t (*)(int32_t pid, uint64_t address, void* info);
    static DataList walkRegions(int32_t pid, RegionSource source);

    static bool mayActOn(int32_t pid);
    // The service's own pid, one of its threads, or its keeper.
    static bool isService(int32_t pid);
};
