#pragma once
// The hardware values and per-process values that are read through sysctl, answered
// from /proc and /sys. Known names: {CTL_HW, HW_NCPU}, {CTL_HW, HW_PAGESIZE},
// {CTL_HW, HW_MEMSIZE}, and "sysctl.proc_cputype" followed by a pid.

#include <cstddef>
#include <cstdint>

namespace kern {

constexpr int CTL_HW = 6;
constexpr int HW_NCPU = 3;
constexpr int HW_PAGESIZE = 7;
constexpr int HW_MEMSIZE = 24;

// CPU types of a program.
constexpr int32_t CPU_TYPE_X86 = 7;
constexpr int32_t CPU_TYPE_ARM = 12;
constexpr int32_t CPU_TYPE_POWERPC = 18;
constexpr int32_t CPU_TYPE_X86_64 = 0x01000007;
constexpr int32_t CPU_TYPE_ARM64 = 0x0100000C;
constexpr int32_t CPU_TYPE_POWERPC64 = 0x01000012;

// 0 on success, -1 with errno set otherwise (ENOENT for an unknown name, ENOMEM when
// the buffer is too small, EPERM for a write).
int sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen);
int sysctlnametomib(const char* name, int* mibp, size_t* sizep);
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen);

// The CPU type of a process's executable (from its ELF header); -1 when unknown.
int32_t cpuTypeOfProcess(int32_t pid);

} // namespace kern
