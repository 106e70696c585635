#pragma once
// Per-process kernel records in their fixed 64-bit layouts, filled from /proc, and the
// calls that read them. Unknown fields stay zero.

#include <cstddef>
#include <cstdint>

namespace kern {

struct proc_taskinfo {
    uint64_t pti_virtual_size;   // bytes
    uint64_t pti_resident_size;  // bytes
    uint64_t pti_total_user;     // nanoseconds
    uint64_t pti_total_system;   // nanoseconds
    uint64_t pti_threads_user;   // nanoseconds, live threads
    uint64_t pti_threads_system; // nanoseconds, live threads
    int32_t pti_policy;
    int32_t pti_faults;
    int32_t pti_pageins;
    int32_t pti_cow_faults;
    int32_t pti_messages_sent;
    int32_t pti_messages_received;
    int32_t pti_syscalls_mach;
    int32_t pti_syscalls_unix;
    int32_t pti_csw;
    int32_t pti_threadnum;
    int32_t pti_numrunning;
    int32_t pti_priority;
};
static_assert(sizeof(proc_taskinfo) == 96);
static_assert(offsetof(proc_taskinfo, pti_policy) == 48);
static_assert(offsetof(proc_taskinfo, pti_threadnum) == 84);
static_assert(offsetof(proc_taskinfo, pti_priority) == 92);

struct proc_bsdinfo {
    uint32_t pbi_flags;
    uint32_t pbi_status;
    uint32_t pbi_xstatus;
    uint32_t pbi_pid;
    uint32_t pbi_ppid;
    uint32_t pbi_uid;
    uint32_t pbi_gid;
    uint32_t pbi_ruid;
    uint32_t pbi_rgid;
    uint32_t pbi_svuid;
    uint32_t pbi_svgid;
    uint32_t rfu_1;
    char pbi_comm[16];
    char pbi_name[32];
    uint32_t pbi_nfiles;
    uint32_t pbi_pgid;
    uint32_t pbi_pjobc;
    uint32_t e_tdev;
    uint32_t e_tpgid;
    int32_t pbi_nice;
    uint64_t pbi_start_tvsec;
    uint64_t pbi_start_tvusec; // microseconds
};
static_assert(sizeof(proc_bsdinfo) == 136);
static_assert(offsetof(proc_bsdinfo, pbi_comm) == 48);
static_assert(offsetof(proc_bsdinfo, pbi_name) == 64);
static_assert(offsetof(proc_bsdinfo, pbi_pgid) == 100);
static_assert(offsetof(proc_bsdinfo, pbi_start_tvsec) == 120);
static_assert(offsetof(proc_bsdinfo, pbi_start_tvusec) == 128);

struct rusage_info_v4 {
    uint8_t ri_uuid[16];
    uint64_t ri_user_time;   // nanoseconds
    uint64_t ri_system_time; // nanoseconds
    uint64_t ri_pkg_idle_wkups;
    uint64_t ri_interrupt_wkups;
    uint64_t ri_pageins;
    uint64_t ri_wired_size;
    uint64_t ri_resident_size;
    uint64_t ri_phys_footprint;
    uint64_t ri_proc_start_abstime;
    uint64_t ri_proc_exit_abstime;
    uint64_t ri_child_user_time;
    uint64_t ri_child_system_time;
    uint64_t ri_child_pkg_idle_wkups;
    uint64_t ri_child_interrupt_wkups;
    uint64_t ri_child_pageins;
    uint64_t ri_child_elapsed_abstime;
    uint64_t ri_diskio_bytesread;
    uint64_t ri_diskio_byteswritten;
    uint64_t ri_cpu_time_qos_default;
    uint64_t ri_cpu_time_qos_maintenance;
    uint64_t ri_cpu_time_qos_background;
    uint64_t ri_cpu_time_qos_utility;
    uint64_t ri_cpu_time_qos_legacy;
    uint64_t ri_cpu_time_qos_user_initiated;
    uint64_t ri_cpu_time_qos_user_interactive;
    uint64_t ri_billed_system_time;
    uint64_t ri_serviced_system_time;
    uint64_t ri_logical_writes;
    uint64_t ri_lifetime_max_phys_footprint;
    uint64_t ri_instructions;
    uint64_t ri_cycles;
    uint64_t ri_billed_energy;
    uint64_t ri_serviced_energy;
    uint64_t ri_interval_max_phys_footprint;
    uint64_t ri_runnable_time;
};
static_assert(sizeof(rusage_info_v4) == 296);
static_assert(offsetof(rusage_info_v4, ri_diskio_bytesread) == 144);
static_assert(offsetof(rusage_info_v4, ri_diskio_byteswritten) == 152);
static_assert(offsetof(rusage_info_v4, ri_runnable_time) == 288);

constexpr int PROC_PIDTBSDINFO = 3;
constexpr int PROC_PIDTASKINFO = 4;
constexpr int RUSAGE_INFO_V4 = 4;

// Fills `buffer` with the record of `flavor` when `size` is exactly its size; returns the
// bytes written, 0 on failure (no such process, unknown flavour, wrong size).
int proc_pidinfo(int32_t pid, int flavor, uint64_t arg, void* buffer, int size);
// 0 on success, -1 on failure.
int proc_pid_rusage(int32_t pid, int flavor, void* buffer);

// Asks the process to end (SIGTERM). 0 on success, else an errno value; pid <= 0 is
// refused with EINVAL, since it would address a group or every process.
int proc_terminate(int32_t pid, int* signal);
// kill(2) with our signal number; false for pid <= 0 and for a signal Linux lacks.
bool sendSignal(int32_t pid, int ourSignal);

} // namespace kern
