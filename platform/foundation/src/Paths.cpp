#include "foundation/Paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/Settings.h"

namespace ns {

namespace {
bool isPrivateDir(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The user's own folder under `root` ("tarvex-UID", made private when absent), ending in "/"; "" when refused.
std::string userFolderUnder(const std::string& root) {
    const std::string dir = root + "/tarvex-" + std::to_string(geteuid());
    if (!ensurePrivateDirectory(dir)) return {};
    return dir + "/";
}
} // namespace

bool ensurePrivateDirectory(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (lstat(path.c_str(), &st) != 0) return false;
    }
    return isPrivateDir(st);
}

std::string homeDirectory() {
    if (auto* pw = getpwuid(geteuid())) return pw->pw_dir;
    const char* h = std::getenv("HOME");
    return h ? h : "/";
}

std::string temporaryDirectory() {
    std::string root = Settings::shared().tmpRoot();
    if (root.empty()) {
        const char* rt = std::getenv("XDG_RUNTIME_DIR");
        struct stat st {};
        if (rt && *rt && lstat(rt, &st) == 0 && isPrivateDir(st)) {
            std::string p = rt;
            if (p.back() != '/') p += '/';
            return p;
        }
        root = "/tmp";
    }
    return userFolderUnder(root);
}

std::string diskTemporaryDirectory() {
    const std::string root = Settings::shared().tmpRoot();
    return userFolderUnder(root.empty() ? "/var/tmp" : root);
}

} // namespace ns
