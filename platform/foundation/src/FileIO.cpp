#include "foundation/FileIO.h"

#include <unistd.h>

#include <cerrno>

namespace ns {

namespace {
template <typename Call>
size_t transferAll(size_t size, int shortfall, int* error, Call call) {
    size_t done = 0;
    while (done < size) {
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

} // namespace ns
