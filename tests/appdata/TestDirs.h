/*
 * Folder creation and removal are tied to a C++ scope: Scoped makes a folder when built and
 * deletes it when destroyed. SmallTmpfs mounts over a folder that already exists; declared after
 * the Scoped holding that folder, it is unmounted before the removal. The two query functions use
 * lstat, so a link is measured itself, not its target.
 */
#pragma once
// Private folders for one test, removed afterwards.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testdirs {

inline std::string make(const char* tag) {
    std::string t = std::string("/tmp/tarvex-appdata-") + tag + "-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    // mkdtemp overwrites the X's in place, hence the writable, NUL-ended copy.
    if (!mkdtemp(buf.data()))
        return {};
    return buf.data();
}

inline void remove(const std::string& dir) {
    if (dir.empty())
        return;
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

struct Scoped {
    std::string path;
    explicit Scoped(const char* tag) : path(make(tag)) {}
    ~Scoped() { remove(path); }
};

inline off_t fileSize(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

inline mode_t fileMode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A 1 MiB tmpfs mounted on a folder of a test (root only), unmounted when it goes.
struct SmallTmpfs {
    std::string path;
    bool mounted = false;
    explicit SmallTmpfs(std::string at, const std::string& size = "1m") : path(std::move(at)) {
        mounted = mount("tarvex-test", path.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
    }
    ~SmallTmpfs() {
        // A failed mount left nothing of ours to detach.
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
};

} // namespace testdirs
