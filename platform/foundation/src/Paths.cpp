#include "foundation/Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/Settings.h"

namespace ns {

namespace {
bool isPrivateDir(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Whether `path` is a private folder of the user's as it stands (a link is not followed).
bool isPrivateDirAt(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && isPrivateDir(st);
}

std::string userFolderName() {
    return "tarvex-" + std::to_string(geteuid());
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

// The user's folders of their own with a random name ("tarvex-UID-XXXXXX") under `root`, by name.
std::vector<std::string> ownFoldersUnder(const std::string& root) {
    std::vector<std::string> found;
    DIR* d = opendir(root.c_str());
    if (!d)
        return found;
    const std::string prefix = userFolderName() + "-";
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
            isPrivateDirAt(root + "/" + name))
            found.push_back(root + "/" + name);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

// A private folder of the user's under `root` in place of the predictable name, which is taken: the one an
// earlier run made (so that two runs of the user still meet in one folder), else a new one with a random
// name. Nobody else can take it from the user: another user cannot make a folder that the user owns, and in a
// sticky root (/tmp, /var/tmp) cannot move or remove the user's. "" when none can be made.
std::string ownFolderUnder(const std::string& root) {
    static std::mutex m;
    static std::map<std::string, std::string> chosen; // by root, for this run
    std::lock_guard<std::mutex> lock(m);
    auto known = chosen.find(root);
    if (known != chosen.end() && isPrivateDirAt(known->second))
        return known->second;
    std::vector<std::string> earlier = ownFoldersUnder(root);
    std::string dir;
    if (!earlier.empty()) {
        dir = earlier.front();
    } else {
        std::string made = root + "/" + userFolderName() + "-XXXXXX";
        // mkdtemp makes it 0700 and fails where the name exists; what stands there now is checked all the
        // same.
        if (!mkdtemp(made.data()) || !isPrivateDirAt(made))
            return {};
        dir = made;
    }
    chosen[root] = dir;
    return dir;
}

// Says once per run and folder that the predictable name is taken and where the files go instead.
void sayTaken(const std::string& refused, const std::string& instead) {
    static std::mutex m;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> lock(m);
    if (!said.insert(refused).second)
        return;
    std::fprintf(stderr, "%s %s; temporary files go to %s\n", refused.c_str(), refusal(refused).c_str(),
                 instead.empty() ? "no folder (none could be made)" : instead.c_str());
}

// The user's own folder under `root`, ending in "/": "tarvex-UID" (made private when absent), or where
// another user took that name first or opened it to others, a private folder of the user's made in its place.
// "" when neither can be had.
std::string userFolderUnder(const std::string& root) {
    const std::string dir = root + "/" + userFolderName();
    if (ensurePrivateDirectory(dir))
        return dir + "/";
    const std::string instead = ownFolderUnder(root);
    sayTaken(dir, instead);
    return instead.empty() ? instead : instead + "/";
}
} // namespace

bool ensurePrivateDirectory(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return false;
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (lstat(path.c_str(), &st) != 0)
            return false;
    }
    return isPrivateDir(st);
}

std::string homeDirectory() {
    if (auto* pw = getpwuid(geteuid()))
        return pw->pw_dir;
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
            if (p.back() != '/')
                p += '/';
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

std::string provideRuntimeDirectory() {
    auto usable = [](const std::string& dir) {
        struct stat st {};
        return !dir.empty() && lstat(dir.c_str(), &st) == 0 && isPrivateDir(st) &&
               (st.st_mode & 0777) == 0700;
    };
    if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set && usable(set))
        return set;
    // The session's own runtime folder where the system made one for the user (a login of root has one), else
    // the user's private temporary folder.
    std::string dir = "/run/user/" + std::to_string(geteuid());
    if (!usable(dir)) {
        unsetenv("XDG_RUNTIME_DIR"); // not to be taken for the user's by temporaryDirectory()
        dir = temporaryDirectory();
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        if (!usable(dir))
            return {};
    }
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    return dir;
}

} // namespace ns
