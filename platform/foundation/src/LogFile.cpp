/*
 * Moves a log aside once it is too large and puts a fresh file behind the same descriptor numbers,
 * so that writers carry on unchanged. The path is found from the descriptor itself.
 */
#include "foundation/LogFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace ns {

// A file of exactly maxBytes stays. False means that no descriptor was switched.
bool rotateLogIfLarger(int fd, uint64_t maxBytes, std::initializer_list<int> others) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) <= maxBytes)
        return false;
    const std::string path = logFilePath(fd);
    if (path.empty())
        return false;
    // The name must still lead to the file written: not removed, not replaced.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
        return false;
    // Replaces an earlier ".1", so one old log is kept.
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0)
        return false;
    const int fresh =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fresh < 0)
        return false;
    // Only descriptors open on the same old file (same device and inode) are switched.
    for (int other : others) {
        struct stat o {};
        if (other != fd && ::fstat(other, &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino)
            ::dup2(fresh, other);
    }
    ::dup2(fresh, fd);
    ::close(fresh);
    return true;
}

std::string logFilePath(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating zero, so the length comes from n.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0 || buf[0] != '/')
        return {};
    return std::string(buf, size_t(n));
}

} // namespace ns
