#include "kernel/ProcessFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace kern::procfs {

namespace {

// The clock of a process's run time, all its threads together (the kernel's CPU clock of a process, counted by
// the scheduler in nanoseconds).
clockid_t runTimeClock(int32_t pid) {
    constexpr unsigned kSchedulerClock = 2;
    return clockid_t((~unsigned(pid) << 3) | kSchedulerClock);
}

void closeIfOpen(int fd) {
    if (fd >= 0)
        ::close(fd);
}

} // namespace

ProcessFiles::ProcessFiles(const std::string& procRoot, int32_t pid) : root_(procRoot), pid_(pid) {
    live_ = procRoot == "/proc";
    if (pid <= 0)
        return;
    folder_ = ::open((procRoot + "/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0)
        return;
    stat_ = openFile("stat");
    status_ = openFile("status");
    cmdline_ = openFile("cmdline");
}

ProcessFiles::~ProcessFiles() {
    for (int fd : {io_, cmdline_, status_, stat_, folder_})
        closeIfOpen(fd);
}

int ProcessFiles::openFile(const char* name) const {
    return folder_ < 0 ? -1 : ::openat(folder_, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

int ProcessFiles::descriptorsHeld() const {
    int n = 0;
    for (int fd : {folder_, stat_, status_, cmdline_, io_})
        n += fd >= 0 ? 1 : 0;
    return n;
}

bool ProcessFiles::readText(int fd, std::string& out, size_t limit, bool onePiece) const {
    out.clear();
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

std::optional<uint64_t> ProcessFiles::runTime() const {
    if (folder_ < 0)
        return std::nullopt;
    if (live_) {
        timespec t{};
        if (::clock_gettime(runTimeClock(pid_), &t) != 0)
            return std::nullopt;
        return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
    }
    // A tree that stands in for the kernel's gives it as the first figure of the process's schedstat.
    const int fd = openFile("schedstat");
    std::string text;
    const bool read = readText(fd, text, 256, true);
    closeIfOpen(fd);
    uint64_t ns = 0;
    if (!read || std::from_chars(text.data(), text.data() + text.size(), ns).ec != std::errc())
        return std::nullopt;
    return ns;
}

std::optional<StatLine> ProcessFiles::stat() const {
    std::string text;
    if (!readText(stat_, text, 4096, true))
        return std::nullopt;
    return parseStat(text);
}

std::optional<Status> ProcessFiles::status() const {
    std::string text;
    if (!readText(status_, text, 65536, true))
        return std::nullopt;
    return parseStatus(text);
}

bool ProcessFiles::commandLine(std::string& out, size_t limit) const {
    return readText(cmdline_, out, limit, false);
}

std::optional<IoCounters> ProcessFiles::io() const {
    if (io_ == -2)
        io_ = openFile("io");
    std::string text;
    if (!readText(io_, text, 4096, true))
        return std::nullopt;
    return parseIo(text);
}

std::optional<std::string> ProcessFiles::link(const char* name) const {
    if (folder_ < 0)
        return std::nullopt;
    char buf[4096];
    const ssize_t n = ::readlinkat(folder_, name, buf, sizeof buf);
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
        struct stat st {};
        if (::fstatat(folder_, "fd", &st, 0) != 0)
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
