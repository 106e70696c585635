/*
 * Splits absolute paths into components and opens folders one component at a time, each relative
 * to the descriptor before it. An Fd with -1 stands for failure.
 */
#include "FolderAccess.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Util.h"

namespace folders {

Fd::~Fd() {
    if (fd >= 0)
        ::close(fd);
}

std::optional<std::vector<std::string>> components(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return std::nullopt;
    std::vector<std::string> out = Util::pathComponents(path);
    if (std::any_of(out.begin(), out.end(), [](const std::string& c) { return c == "." || c == ".."; }))
        return std::nullopt;
    return out;
}

Fd openFolder(const std::vector<std::string>& parts, size_t count) {
    Fd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The move assignment swaps, so the temporary closes the parent's descriptor once the child is
    // open. A failed step leaves -1 and ends the loop.
    for (size_t i = 0; i < count && cur.fd >= 0; ++i)
        cur = Fd(::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return cur;
}

Fd openFolder(const std::string& path) {
    auto parts = components(path);
    if (!parts) {
        errno = EINVAL;
        return Fd();
    }
    return openFolder(*parts, parts->size());
}

std::optional<std::string> readLink(int dirFd, const char* name) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlinkat(dirFd, name, buffer, sizeof buffer);
    // readlinkat cuts a long text silently and adds no NUL, so a completely filled buffer counts
    // as a failure.
    if (n < 0 || size_t(n) >= sizeof buffer)
        return std::nullopt;
    return std::string(buffer, size_t(n));
}

} // namespace folders
