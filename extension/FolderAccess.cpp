#include "FolderAccess.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace folders {

Fd::~Fd() {
    if (fd >= 0)
        ::close(fd);
}

std::optional<std::vector<std::string>> components(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return std::nullopt;
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t slash = path.find('/', pos);
        std::string c = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (c == "." || c == "..")
            return std::nullopt;
        if (!c.empty())
            out.push_back(std::move(c));
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return out;
}

Fd openFolder(const std::vector<std::string>& parts, size_t count) {
    Fd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

std::optional<std::string> readSmallFile(int dirFd, const char* name, size_t maxSize) {
    Fd f(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        uint64_t(st.st_size) > maxSize)
        return std::nullopt;
    std::string data;
    data.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(f.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    data.resize(done);
    return data;
}

std::optional<std::string> readLink(int dirFd, const char* name) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlinkat(dirFd, name, buffer, sizeof buffer);
    if (n < 0 || size_t(n) >= sizeof buffer)
        return std::nullopt;
    return std::string(buffer, size_t(n));
}

} // namespace folders
