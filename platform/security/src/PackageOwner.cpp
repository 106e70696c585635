#include "security/PackageOwner.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/Settings.h"

namespace security {

namespace {

// Folders that a merged /usr reaches under both names.
const char* const kMergedFolders[] = {"/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/"};

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

void addAliases(const std::string& path, std::vector<std::string>& out) {
    auto add = [&out](std::string p) {
        if (std::find(out.begin(), out.end(), p) == out.end())
            out.push_back(std::move(p));
    };
    add(path);
    for (const char* folder : kMergedFolders) {
        const std::string plain(folder);
        if (startsWith(path, plain))
            add("/usr" + path);
        else if (startsWith(path, "/usr" + plain))
            add(path.substr(4));
    }
}

// Reads a whole file by descriptor relative to an open folder; false when it cannot be read.
bool readAll(int dirfd, const char* name, std::string& out) {
    const int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    out.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    out.resize(done);
    close(fd);
    return true;
}

// Whether the text holds the line exactly (lines end with "\n"; the last may not).
bool hasLine(const std::string& text, const std::string& line) {
    if (line.empty())
        return false;
    size_t at = 0;
    while ((at = text.find(line, at)) != std::string::npos) {
        const bool starts = at == 0 || text[at - 1] == '\n';
        const size_t end = at + line.size();
        const bool ends = end == text.size() || text[end] == '\n';
        if (starts && ends)
            return true;
        at = end;
    }
    return false;
}

} // namespace

std::vector<std::string> PackageOwner::candidateNames(const std::string& path) {
    std::vector<std::string> out;
    if (path.empty() || path[0] != '/')
        return out;
    addAliases(path, out);
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved))
        addAliases(resolved, out);
    return out;
}

std::optional<std::string> PackageOwner::owningPackage(const std::string& path, int* error) {
    if (error)
        *error = 0;
    const std::vector<std::string> names = candidateNames(path);
    if (names.empty())
        return std::nullopt;
    const std::string info = ns::Settings::shared().dpkgRoot() + "/info";
    const int dirfd = open(info.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        if (error)
            *error = errno;
        return std::nullopt;
    }
    DIR* dir = fdopendir(dirfd);
    if (!dir) {
        if (error)
            *error = errno;
        close(dirfd);
        return std::nullopt;
    }
    // In name order, so that the answer does not depend on the folder's order.
    std::vector<std::string> lists;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".list") == 0)
            lists.push_back(name);
    }
    std::sort(lists.begin(), lists.end());
    std::optional<std::string> owner;
    std::string text;
    for (const std::string& list : lists) {
        if (!readAll(dirfd, list.c_str(), text))
            continue;
        for (const std::string& name : names)
            if (hasLine(text, name)) {
                owner = list.substr(0, list.size() - 5);
                break;
            }
        if (owner)
            break;
    }
    closedir(dir);
    return owner;
}

} // namespace security
