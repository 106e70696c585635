/*
 * Looks up facts about a process, and the path behind one of our own descriptors, from /proc. A
 * process may be gone by the time it is asked about, so failed reads yield an empty string, an
 * empty list or 0 instead of an error.
 */
#include "LinuxProcInfo.h"

#include "kernel/ProcFs.h"

#include <string_view>

namespace {

std::string procPath(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

std::string withoutDeletedSuffix(std::string path) {
    static constexpr std::string_view kDeleted = " (deleted)";
    // The strict comparison keeps a path that consists of nothing but the suffix.
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        path.resize(path.size() - kDeleted.size());
    return path;
}

} // namespace

std::string LinuxProcInfo::executable(pid_t pid) {
    auto link = kern::procfs::readLink(procPath(pid, "exe"));
    return link ? withoutDeletedSuffix(*link) : std::string();
}

std::vector<std::string> LinuxProcInfo::arguments(pid_t pid) {
    std::vector<std::string> args;
    std::string text;
    // Reading is capped at 256 KiB, so a longer command line comes back incomplete.
    if (!kern::procfs::readFilePrefix(procPath(pid, "cmdline"), text, 256 * 1024))
        return args;
    size_t start = 0;
    while (start < text.size()) {
        // "ls\0-l\0" gives "ls" and "-l": start goes 0, 3, 6 and stops at the size. Empty
        // arguments between two terminators are kept, so positions stay right.
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        args.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return args;
}

pid_t LinuxProcInfo::parent(pid_t pid) {
    std::string text;
    if (!kern::procfs::readFilePrefix(procPath(pid, "stat"), text, 4096))
        return 0;
    auto stat = kern::procfs::parseStat(text);
    return stat ? stat->ppid : 0;
}

std::string LinuxProcInfo::descriptorPath(int fd) {
    auto link = kern::procfs::readLink("/proc/self/fd/" + std::to_string(fd));
    return link ? withoutDeletedSuffix(*link) : std::string();
}
