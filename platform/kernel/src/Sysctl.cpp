/*
 * Answers a few read-only queries in the BSD sysctl style from Linux sources: sysconf, the meminfo
 * text and the ELF header of a process's program. A textual name is first turned into a pair of
 * numbers by sysctlnametomib, sysctl picks the source by those numbers, and answer copies the
 * value out within the caller's size. Failures there return -1 with errno set.
 */
#include "kernel/Sysctl.h"

#include "foundation/Settings.h"
#include "kernel/ProcFs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kern {

namespace {

constexpr int kCtlSysctl = 0;
constexpr int kProcCpuType = 103;

// The size is input and output: without a buffer it receives the size needed, with one it must be
// at least that on entry. An int64_t asked for with *oldlenp at 4 fails with ENOMEM and leaves
// buffer and size untouched.
template <typename T> int answer(T v, void* oldp, size_t* oldlenp) {
    if (!oldlenp) {
        errno = EINVAL;
        return -1;
    }
    if (!oldp) {
        *oldlenp = sizeof v;
        return 0;
    }
    if (*oldlenp < sizeof v) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(oldp, &v, sizeof v);
    *oldlenp = sizeof v;
    return 0;
}

int64_t memorySize() {
    std::string text;
    if (!procfs::readFile(ns::Settings::shared().procRoot() + "/meminfo", text))
        return -1;
    size_t p = text.find("MemTotal:");
    if (p == std::string::npos)
        return -1;
    // The 9 skips "MemTotal:" itself; strtoll passes over the blanks and stops at the unit, so
    // "MemTotal:  16384 kB" gives 16384 * 1024 = 16777216 bytes.
    return std::strtoll(text.c_str() + p + 9, nullptr, 10) * 1024;
}

} // namespace

int32_t cpuTypeOfProcess(int32_t pid) {
    if (pid <= 0)
        return -1;
    std::string exe = ns::Settings::shared().procRoot() + "/" + std::to_string(pid) + "/exe";
    int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    unsigned char h[20] = {};
    ssize_t n = ::pread(fd, h, sizeof h, 0);
    ::close(fd);
    if (n < 20 || std::memcmp(h, ELFMAG, SELFMAG) != 0)
        return -1;
    // The machine field sits at offset 18 in 32-bit and 64-bit ELF headers alike, so 20 bytes are
    // enough. The low byte comes first: 3E 00 gives 0x3E, EM_X86_64.
    uint16_t machine = uint16_t(h[18] | (h[19] << 8));
    switch (machine) {
    case EM_X86_64:
        return CPU_TYPE_X86_64;
    case EM_386:
        return CPU_TYPE_X86;
    case EM_AARCH64:
        return CPU_TYPE_ARM64;
    case EM_ARM:
        return CPU_TYPE_ARM;
    case EM_PPC:
        return CPU_TYPE_POWERPC;
    case EM_PPC64:
        return CPU_TYPE_POWERPC64;
    default:
        return -1;
    }
}

int sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
    if (!name || namelen < 2) {
        errno = EINVAL;
        return -1;
    }
    if (newp || newlen) {
        errno = EPERM;
        return -1;
    }
    if (name[0] == CTL_HW && namelen == 2) {
        switch (name[1]) {
        case HW_NCPU: {
            long n = ::sysconf(_SC_NPROCESSORS_CONF);
            // Leaving the switch leads to the ENOENT at the end, so a figure that cannot be had
            // looks like an unknown name.
            if (n <= 0)
                break;
            return answer(int32_t(n), oldp, oldlenp);
        }
        case HW_PAGESIZE:
            return answer(int32_t(procfs::pageSize()), oldp, oldlenp);
        case HW_MEMSIZE: {
            int64_t m = memorySize();
            if (m <= 0)
                break;
            return answer(m, oldp, oldlenp);
        }
        default:
            break;
        }
    } else if (name[0] == kCtlSysctl && name[1] == kProcCpuType && namelen == 3) {
        // The pid is the third number, which the caller appends to the pair from sysctlnametomib;
        // name[2] is read only once namelen is known to be 3.
        int32_t t = cpuTypeOfProcess(name[2]);
        if (t < 0) {
            errno = ESRCH;
            return -1;
        }
        return answer(t, oldp, oldlenp);
    }
    errno = ENOENT;
    return -1;
}

int sysctlnametomib(const char* name, int* mibp, size_t* sizep) {
    if (!name || !mibp || !sizep) {
        errno = EINVAL;
        return -1;
    }
    struct Known {
        const char* name;
        int a, b;
    };
    static const Known known[] = {{"hw.ncpu", CTL_HW, HW_NCPU},
                                  {"hw.pagesize", CTL_HW, HW_PAGESIZE},
                                  {"hw.memsize", CTL_HW, HW_MEMSIZE},
                                  {"sysctl.proc_cputype", kCtlSysctl, kProcCpuType}};
    for (const auto& k : known) {
        if (std::strcmp(k.name, name) == 0) {
            // Sizes here count ints, not bytes.
            if (*sizep < 2) {
                errno = ENOMEM;
                return -1;
            }
            mibp[0] = k.a;
            mibp[1] = k.b;
            *sizep = 2;
            return 0;
        }
    }
    errno = ENOENT;
    return -1;
}

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
    int mib[2];
    size_t len = 2;
    if (sysctlnametomib(name, mib, &len) != 0)
        return -1;
    return sysctl(mib, unsigned(len), oldp, oldlenp, newp, newlen);
}

} // namespace kern
