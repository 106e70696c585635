#pragma once
// Who installed a program: the Debian package whose file list in dpkg's database names the file. The
// database is read under the settings' dpkg root ("/var/lib/dpkg"); nothing is run.

#include <map>
#include <optional>
#include <vector>
#include <string>

namespace security {

class PackageOwner {
public:
    // The package that owns the absolute path (with the architecture suffix that dpkg gives it, such as
    // "libc6:amd64"). The path is looked up as given, as resolved on disk, and under its other name on a
    // merged /usr ("/bin/ls" and "/usr/bin/ls"). Nothing when no package lists it; `error` then receives
    // the error number when the database cannot be read whole (its folder, or one of its file lists), else 0:
    // "nobody's" holds only with 0.
    static std::optional<std::string> owningPackage(const std::string& path, int* error = nullptr);
    // The same for several paths in one pass over the database: the owner of each path that a package lists.
    static std::map<std::string, std::string> owningPackages(const std::vector<std::string>& paths,
                                                             int* error = nullptr);

    // The names under which dpkg may list a path (for tests).
    static std::vector<std::string> candidateNames(const std::string& path);
};

} // namespace security
