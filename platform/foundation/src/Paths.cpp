#include "foundation/Paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

// Why `path` is not a private folder of the user's.
std::string refusal(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return std::string("cannot be created: ") + std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return "is a link";
    if (!S_ISDIR(st.st_mode))
        return "is not a folder";
    if (st.st_uid != geteuid())
        return "belongs to another user";
    return "is open to other users";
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
    if (!root.empty())
        return userFolderUnder(root);
    std::string dir = userFolderUnder("/var/tmp");
    if (!dir.empty())
        return dir;
    // The name under /var/tmp is known to every user, so anyone can take it first; the private temporary
    // folder keeps the files working then.
    dir = temporaryDirectory();
    static std::once_flag said;
    std::call_once(said, [&dir] {
        const std::string refused = "/var/tmp/tarvex-" + std::to_string(geteuid());
        std::printf("%s %s; large temporary files go to %s\n", refused.c_str(), refusal(refused).c_str(),
                    dir.empty() ? "no folder (refused as well)" : dir.c_str());
        std::fflush(stdout);
    });
    return dir;
}

} // namespace ns
