/*
 * Moves whole blocks to and from files at given offsets, and reads small files in one go. Both
 * directions share one loop that goes on after partial transfers.
 */
#include "foundation/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ns {

namespace {
// Returns the bytes moved; `error` is written only when that is less than `size`. A call that
// moves nothing reports `shortfall`: ENOSPC for writing, 0 for reading, where it means the end of
// the file.
template <typename Call>
size_t transferAll(size_t size, int shortfall, int* error, Call call) {
    size_t done = 0;
    while (done < size) {
        // The call gets the count so far: if 60 of 100 bytes went through, the next one asks for
        // 40.
        const ssize_t n = call(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (error)
                *error = n < 0 ? errno : shortfall;
            break;
        }
        done += size_t(n);
    }
    return done;
}
} // namespace

size_t pwriteAll(int fd, const void* data, size_t size, off_t offset, int* error) {
    const char* from = static_cast<const char*>(data);
    return transferAll(size, ENOSPC, error,
                       [&](size_t done) { return ::pwrite(fd, from + done, size - done, offset + off_t(done)); });
}

size_t preadAll(int fd, void* data, size_t size, off_t offset, int* error) {
    char* to = static_cast<char*>(data);
    return transferAll(size, 0, error,
                       [&](size_t done) { return ::pread(fd, to + done, size - done, offset + off_t(done)); });
}

std::optional<std::string> readFileAt(int dirFd, const char* name, size_t maxSize, int* error) {
    int failure = 0;
    std::optional<std::string> out;
    // O_NONBLOCK keeps the opening of a FIFO from waiting for a writer before the type is checked
    // below.
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        failure = errno;
    else if (!S_ISREG(st.st_mode) || st.st_size < 0)
        failure = EINVAL;
    else if (uint64_t(st.st_size) > maxSize)
        failure = EFBIG;
    if (failure == 0) {
        // The size from fstat bounds the read, so a file that grows meanwhile can't exceed
        // maxSize.
        std::string data(size_t(st.st_size), '\0');
        int shortfall = 0;
        data.resize(preadAll(fd, data.data(), data.size(), 0, &shortfall));
        // A file that shrank meanwhile gives what it holds; a read that failed gives nothing.
        if (shortfall == 0)
            out = std::move(data);
        failure = shortfall;
    }
    if (fd >= 0)
        ::close(fd);
    if (error)
        *error = failure;
    return out;
}

} // namespace ns
