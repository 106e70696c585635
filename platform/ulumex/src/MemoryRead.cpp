/*
 * Copies a range of another process's memory into the caller's buffer, all or nothing: the result
 * is the full size or -1. After a failure the buffer may already hold the first part.
 */
#include "UlumexInternal.h"

#include "ulumex.h"

#include <cerrno>
#include <climits>
#include <sys/uio.h>

extern "C" ULUMEX_EXPORT int32_t ulumex_vmread(int32_t pid, uint64_t address, void* buffer, uint32_t size) {
    // Success returns the size as int32_t, hence the upper limit.
    if (pid <= 0 || !buffer || size == 0 || size > uint32_t(INT32_MAX))
        return -1;
    if (address + size < address)
        return -1; // wraps around the address space
    uint64_t done = 0;
    while (done < size) {
        iovec local{static_cast<char*>(buffer) + done, size_t(size - done)};
        iovec remote{reinterpret_cast<void*>(uintptr_t(address + done)), size_t(size - done)};
        ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return -1; // the rest is not mapped: a partial read is a failure
        // A transfer may stop early: after 4096 of 8192 bytes the next pass asks for the remaining
        // 4096.
        done += uint64_t(n);
    }
    return int32_t(size);
}
