/*
 * Finds the package that owns a path by searching the ".list" files of dpkg's database for a line
 * equal to one of the path's names. owningPackages turns every path into its candidate names, then
 * reads the lists in order until each path has an owner or no list is left; owningPackage is the
 * same search for one path. Results are keyed by the path as the caller wrote it.
 */
#include "security/PackageOwner.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "foundation/FileIO.h"
#include "foundation/Settings.h"

namespace security {

namespace {

// Folders that a merged /usr reaches under both names.
const char* const kMergedFolders[] = {"/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/"};

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Adds the path and its twin, without repeats: "/bin/ls" brings "/usr/bin/ls", and "/usr/bin/ls"
// loses its first four characters to bring "/bin/ls".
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

} // namespace

std::vector<std::string> PackageOwner::candidateNames(const std::string& path) {
    std::vector<std::string> out;
    if (path.empty() || path[0] != '/')
        return out;
    addAliases(path, out);
    char resolved[PATH_MAX];
    // A path that does not exist, such as a program since removed, keeps its unresolved names.
    if (realpath(path.c_str(), resolved))
        addAliases(resolved, out);
    return out;
}

std::optional<std::string> PackageOwner::owningPackage(const std::string& path, int* error) {
    auto owners = owningPackages({path}, error);
    auto found = owners.find(path);
    return found == owners.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::map<std::string, std::string> PackageOwner::owningPackages(const std::vector<std::string>& paths,
                                                                int* error) {
    int failure = 0;
    std::map<std::string, std::string> owners;
    // Each name under which dpkg may list a path, with the paths it stands for.
    std::unordered_map<std::string, std::vector<const std::string*>> wanted;
    // The map points into `paths`, which outlives it. Two paths may share a name, hence a list for
    // each name.
    for (const std::string& path : paths)
        for (std::string& name : candidateNames(path))
            wanted[std::move(name)].push_back(&path);
    const std::string info = ns::Settings::shared().dpkgRoot() + "/info";
    // Without a single absolute path there is nothing to look up: the database stays closed and
    // the error is 0.
    const int dirfd = wanted.empty() ? -1 : open(info.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = dirfd < 0 ? nullptr : fdopendir(dirfd);
    if (!wanted.empty() && !dir) {
        failure = errno;
        // Only a failed fdopendir leaves the descriptor to be closed here; otherwise it belongs to
        // `dir`, and closedir ends both.
        if (dirfd >= 0)
            close(dirfd);
    }
    if (dir) {
        // In name order, so that the answer does not depend on the folder's order.
        std::vector<std::string> lists;
        errno = 0;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".list") == 0)
                lists.push_back(name);
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart, so what the body left in it is cleared before the next call.
            errno = 0;
        }
        failure = errno;
        std::sort(lists.begin(), lists.end());
        // Allows an early stop. A relative or repeated path keeps the count above 0, and then all
        // the lists are read.
        size_t unowned = paths.size();
        for (size_t i = 0; i < lists.size() && unowned > 0; ++i) {
            int readError = 0;
            auto text = ns::readFileAt(dirfd, lists[i].c_str(), SIZE_MAX, &readError);
            if (!text) {
                // A list that cannot be read may name any of them.
                failure = failure ? failure : (readError ? readError : EIO);
                continue;
            }
            const std::string package = lists[i].substr(0, lists[i].size() - 5);
            size_t start = 0;
            while (start < text->size() && unowned > 0) {
                size_t end = text->find('\n', start);
                if (end == std::string::npos)
                    end = text->size();
                auto found = end > start ? wanted.find(text->substr(start, end - start)) : wanted.end();
                if (found != wanted.end())
                    for (const std::string* path : found->second)
                        if (owners.emplace(*path, package).second)
                            --unowned;
                start = end + 1;
            }
        }
        closedir(dir);
    }
    if (error)
        *error = failure;
    return owners;
}

} // namespace security
