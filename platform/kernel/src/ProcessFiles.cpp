#include "kernel/ProcessFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kern::procfs {

namespace {

struct FileName {
    const char* name;
    int flags;
};

// The files of a process by their place in ProcessFiles::File. The links and the folder of its descriptors
// are held as themselves (not what they lead to): the kernel answers for them anew at each read.
constexpr FileName kNames[] = {
    {"stat", O_RDONLY},
    {"status", O_RDONLY},
    {"cmdline", O_RDONLY},
    {"io", O_RDONLY},
    {"exe", O_PATH | O_NOFOLLOW},
    {"cwd", O_PATH | O_NOFOLLOW},
    {"root", O_PATH | O_NOFOLLOW},
    {"fd", O_PATH},
};

} // namespace

ProcessFiles::ProcessFiles(const std::string& procRoot, int32_t pid) : root_(procRoot), pid_(pid) {
    std::fill(std::begin(files_), std::end(files_), -2);
    live_ = procRoot == "/proc";
    if (pid > 0)
        folder_ = ::open((procRoot + "/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ProcessFiles::~ProcessFiles() {
    for (int fd : files_)
        if (fd >= 0)
            ::close(fd);
    if (folder_ >= 0)
        ::close(folder_);
}

int ProcessFiles::file(File which) const {
    int& fd = files_[which];
    if (fd == -2)
        fd = folder_ < 0 ? -1
                         : ::openat(folder_, kNames[which].name, kNames[which].flags | O_CLOEXEC | O_NOCTTY);
    return fd;
}

bool ProcessFiles::readText(File which, std::string& out, size_t limit, bool onePiece) const {
    out.clear();
    const int fd = file(which);
    if (fd < 0)
        return false;
    // In a tree that stands in for the kernel's, a process that has ended is a folder that has gone.
    if (!live_) {
        struct stat folder {};
        if (::fstat(folder_, &folder) != 0 || folder.st_nlink == 0)
            return false;
    }
    char buf[4096];
    while (out.size() < limit) {
        const size_t want = std::min(sizeof buf, limit - out.size());
        const ssize_t n = ::pread(fd, buf, want, off_t(out.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out.append(buf, size_t(n));
        // The kernel writes these files in one piece: a read that leaves room has reached the end.
        if (n == 0 || (onePiece && size_t(n) < want))
            break;
    }
    return true;
}

std::optional<StatLine> ProcessFiles::stat() const {
    std::string text;
    if (!readText(kStat, text, 4096, true))
        return std::nullopt;
    return parseStat(text);
}

std::optional<Status> ProcessFiles::status() const {
    std::string text;
    if (!readText(kStatus, text, 65536, true))
        return std::nullopt;
    return parseStatus(text);
}

bool ProcessFiles::commandLine(std::string& out, size_t limit) const {
    return readText(kCommandLine, out, limit, false);
}

std::optional<IoCounters> ProcessFiles::io() const {
    std::string text;
    if (!readText(kIo, text, 4096, true))
        return std::nullopt;
    return parseIo(text);
}

std::optional<std::string> ProcessFiles::link(const char* name) const {
    if (folder_ < 0)
        return std::nullopt;
    char buf[4096];
    ssize_t n = -1;
    // The running kernel's links are read through the descriptors kept of them; a tree's links are files that
    // a test may replace, read by their names.
    const File which = std::strcmp(name, "exe") == 0   ? kProgram
                       : std::strcmp(name, "cwd") == 0 ? kFolder
                                                       : kRoot;
    if (live_) {
        if (const int fd = file(which); fd >= 0)
            n = ::readlinkat(fd, "", buf, sizeof buf);
    } else {
        n = ::readlinkat(folder_, name, buf, sizeof buf);
    }
    if (n < 0)
        return std::nullopt;
    return std::string(buf, size_t(n));
}

std::optional<uint32_t> ProcessFiles::descriptorCount() const {
    if (folder_ < 0)
        return std::nullopt;
    // The kernel gives the count as the size of the folder of descriptors; a kernel that does not (before
    // Linux 6.2) gives 0, and so does a tree that stands in for the kernel's: there they are counted.
    if (live_) {
        const int fd = file(kDescriptors);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0)
            return std::nullopt;
        if (st.st_size > 0)
            return uint32_t(st.st_size);
    }
    const int fd = ::openat(folder_, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return std::nullopt;
    }
    uint32_t n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n;
}

bool ProcessFiles::program(struct stat& out) const {
    return folder_ >= 0 && ::fstatat(folder_, "exe", &out, 0) == 0;
}

} // namespace kern::procfs
