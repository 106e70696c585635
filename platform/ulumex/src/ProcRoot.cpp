/*
 * Builds the paths under the proc root and reads a process's descriptor links. The root is looked
 * up in the environment on each call, so a change to the variable takes effect on the next one.
 */
#include "UlumexInternal.h"

#include "kernel/ProcFs.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace ulumex {

// The view points into the environment's own string, so it must not be kept across a change to the
// environment; procRoot makes a copy.
std::string_view procRootView() {
    const char* r = std::getenv("TARVEX_PROC_ROOT");
    return r && *r ? std::string_view(r) : std::string_view("/proc");
}

std::string procRoot() {
    return std::string(procRootView());
}

std::string pidDir(int32_t pid) {
    return procRoot() + "/" + std::to_string(pid);
}

bool listFdLinks(int32_t pid, std::vector<FdLink>& out) {
    out.clear();
    std::string dir = pidDir(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    int dfd = ::dirfd(d);
    char buf[4096];
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        // Skips "." and "..", and also a leading minus, which from_chars would accept.
        if (*n < '0' || *n > '9')
            continue;
        int32_t fd = 0;
        auto [p, ec] = std::from_chars(n, n + std::strlen(n), fd);
        if (ec != std::errc() || *p != '\0')
            continue;
        // readlink only: the target itself is never opened here.
        ssize_t len = ::readlinkat(dfd, n, buf, sizeof buf - 1);
        if (len < 0)
            continue; // closed in the meantime
        // readlinkat writes no terminator, so the text is built from the returned length.
        out.push_back({fd, std::string(buf, size_t(len))});
    }
    ::closedir(d);
    // readdir promises no order.
    std::sort(out.begin(), out.end(), [](const FdLink& a, const FdLink& b) { return a.fd < b.fd; });
    return true;
}

} // namespace ulumex
