/*
 * Gives access to sysfs through folder descriptors rather than paths. A caller first gets a
 * descriptor from openFolderBeneath, then passes it to the other functions, which look names up
 * relative to it, so replacing a folder on the path in between does not redirect them. No state is
 * kept between calls, and failures come back as -1 or an empty result.
 */
#include "Sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace iokit::sysfs {

namespace {

// One component at a time, refusing links, "." and "..": for kernels without openat2.
int walkBeneath(int rootFd, const std::string& rel) {
    // Works on a duplicate because each step closes the folder it leaves, while rootFd stays the
    // caller's to close. A refused or failed component sets fd to -1, which ends the loop.
    int fd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    size_t pos = 0;
    while (fd >= 0 && pos < rel.size()) {
        size_t slash = rel.find('/', pos);
        std::string part = rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        pos = slash == std::string::npos ? rel.size() : slash + 1;
        if (part.empty())
            continue;
        int next = -1;
        if (part != "." && part != "..")
            next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

} // namespace

int openFolderBeneath(const std::string& root, const std::string& path) {
    // The separator check stops a mere name prefix: with root "/sys", "/sys/devices" passes but
    // "/sysother" does not.
    if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/'))
        return -1;
    std::string rel = path.size() > root.size() ? path.substr(root.size() + 1) : std::string(".");
    int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return -1;
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = int(::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how));
    // Only a missing system call leads to the walk; a refusal by openat2 stands. "." is duplicated
    // here since walkBeneath rejects it.
    if (fd < 0 && errno == ENOSYS)
        fd = rel == "." ? ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0) : walkBeneath(rootFd, rel);
    ::close(rootFd);
    return fd;
}

std::optional<std::string> readFile(int dirFd, const char* name, size_t cap) {
    int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st;
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // The spare byte reveals oversized files: with cap 64, reading 65 bytes fails the check
        // below, while exactly 64 passes.
        std::string text(cap + 1, '\0');
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0)
                    got = text.size(); // an error: nothing to show
                break;
            }
            got += size_t(n);
        }
        if (got <= cap) {
            text.resize(got);
            out = std::move(text);
        }
    }
    ::close(fd);
    return out;
}

std::string linkBase(int dirFd, const char* name) {
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(dirFd, name, buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    std::string target(buf, size_t(n));
    size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}


std::vector<std::string> names(int dirFd) {
    std::vector<std::string> out;
    // Opens the folder anew because closedir closes its descriptor, and a duplicate would share
    // dirFd's read position.
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return out;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return out;
    }
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            out.emplace_back(e->d_name);
    ::closedir(d);
    return out;
}

} // namespace iokit::sysfs
