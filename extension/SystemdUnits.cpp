// Systemd units as startup items: the requests (list, switch, delete) on the unit folders, and the
// reload that a running systemd is asked for after a change.

#include "SystemdUnits.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "FolderAccess.h"
#include "Launchd.h"
#include "UnitFile.h"
#include "UnitIndex.h"
#include "foundation/Settings.h"
#include "foundation/Task.h"
#include "security/PackageOwner.h"

namespace {

using namespace unitindex;

// Guards the slot only; the reloader itself is called without it.
std::mutex gReloaderLock;
SystemdUnits::Reloader& reloaderSlot() {
    static auto* r = new SystemdUnits::Reloader;
    return *r;
}

// ---------------------------------------------------------------------------------------------------------
// Requests

struct Request {
    SystemdUnits::Scope scope;
    std::string folder; // the folder's name, without the root
    std::string name;
};

// The folder and unit name that a request's path names; none for a path outside the unit folders.
std::optional<Request> requestOf(const std::string& path, const std::string& home) {
    const std::string r = root();
    if (path.compare(0, r.size(), r) != 0)
        return std::nullopt;
    const std::string rest = path.substr(r.size());
    auto parts = folders::components(rest);
    if (!parts || parts->size() < 2)
        return std::nullopt;
    // The root was matched by characters alone, so a root of /mnt also lets /mntx/etc through.
    // Rejoining the parts, each after a slash, and comparing refuses that, and lets the folder
    // comparisons below be exact.
    std::string joined;
    for (const std::string& p : *parts)
        joined += "/" + p;
    if (joined != rest)
        return std::nullopt;
    const std::string folder = joined.substr(0, joined.rfind('/'));
    const std::string& name = parts->back();
    if (!validUnitName(name))
        return std::nullopt;
    // The whole folder must match, so a link in a subfolder, such as
    // /etc/systemd/system/x.wants/a.service, is not taken for a unit.
    for (const char* f : {"/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"})
        if (folder == f)
            return Request{SystemdUnits::Scope::system, folder, name};
    std::vector<std::string> user = {"/etc/systemd/user", "/usr/lib/systemd/user", "/lib/systemd/user"};
    // An empty or relative home adds no folder; the three shared user folders are still accepted.
    if (!home.empty() && home[0] == '/')
        user.push_back(normalized(home) + "/.config/systemd/user");
    for (const std::string& f : user)
        if (folder == f)
            return Request{SystemdUnits::Scope::user, folder, name};
    return std::nullopt;
}

const StartupRefusal kNotInside{StartupRefusal::notAnItem, {}, "is not a unit of the unit folders"};

// The item row that a request names, in an index of its scope.
std::optional<Row> rowOf(Index& index, const Request& request, StartupRefusal* why) {
    auto folder = index.folderNamed(request.folder);
    if (!folder || index.folders[*folder].fd.fd < 0) {
        *why = {StartupRefusal::notAnItem, request.folder,
                "its folder cannot be opened without following a link"};
        return std::nullopt;
    }
    // Name and folder must both match, as a unit of the same name in another folder is not the one
    // the path names.
    for (Row& row : index.rows())
        if (row.name == request.name && row.folder == *folder && index.item(row))
            return row;
    // Tried when no listed row matches; the row it gives must also yield an item.
    if (auto row = index.instanceRow(request.name, *folder); row && index.item(*row))
        return row;
    *why = {StartupRefusal::notAnItem, request.name, "is not a startup item"};
    return std::nullopt;
}

// The index of a request's scope and the item row that its path names.
struct RequestItem {
    // Row::folder is a position in this index's folders, so a row means something only with its
    // own index, and the two travel together.
    std::unique_ptr<Index> index;
    Row row;
};

std::optional<RequestItem> itemOfRequest(const std::string& path, const std::string& home,
                                         StartupRefusal* why) {
    auto request = requestOf(path, home);
    if (!request) {
        *why = kNotInside;
        return std::nullopt;
    }
    RequestItem item{std::make_unique<Index>(request->scope, home), {}};
    auto row = rowOf(*item.index, *request, why);
    if (!row)
        return std::nullopt;
    item.row = std::move(*row);
    return item;
}

// Asks a manager to reload only where its runtime folder shows that one is running. For user units
// the owner of the home folder picks the manager: a home owned by uid 1000 is checked at
// /run/user/1000/systemd. These checks come before the reloader that setReloader() plugged in, so
// that one is not called without a manager either.
void reloadAfterChange(const Index& index) {
    const std::string r = index.rootPath;
    struct stat st;
    if (index.scope == SystemdUnits::Scope::system) {
        if (::stat((r + "/run/systemd/system").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return;
    } else {
        if (index.home.empty() || ::stat((r + index.home).c_str(), &st) != 0)
            return;
        struct stat manager;
        if (::stat((r + "/run/user/" + std::to_string(st.st_uid) + "/systemd").c_str(), &manager) != 0)
            return;
    }
    SystemdUnits::Reloader reloader;
    {
        // Copied under the lock and called after it is released, so a slow reloader holds up
        // nobody and may call setReloader() itself.
        std::lock_guard<std::mutex> hold(gReloaderLock);
        reloader = reloaderSlot();
    }
    if (reloader) {
        reloader(index.scope, index.home);
        return;
    }
    if (!r.empty())
        return; // the folders are not the machine's own: no manager reads them
    if (index.scope == SystemdUnits::Scope::system) {
        ns::Task::run("/bin/systemctl", {"daemon-reload"}, 30.0);
    } else if (::stat(index.home.c_str(), &st) == 0) {
        // The name@.host form reaches that user's own manager from a process of another account.
        // Without a passwd entry there is no name to give, and no reload is asked for.
        if (passwd* pw = ::getpwuid(st.st_uid))
            ns::Task::run("/bin/systemctl",
                          {"--user", "--machine", std::string(pw->pw_name) + "@.host", "daemon-reload"},
                          30.0);
    }
}

// The packages of the files of rows that only they could refuse to delete, and the error of reading the
// database (0: read whole).
std::map<std::string, std::string> ownersOf(const Index& index, const std::vector<Row>& rows, int* error) {
    // Asking for a refusal with no owners and no error leaves the files whose deletion depends on
    // the package database. When none are left, the database is not read.
    std::vector<std::string> files;
    for (const Row& row : rows)
        if (!index.deleteRefusal(row, {}, 0))
            files.push_back(index.filePath(row));
    *error = 0;
    return files.empty() ? std::map<std::string, std::string>()
                         : security::PackageOwner::owningPackages(files, error);
}

// Looks up the owners of all rows in one go, then asks for each row's refusal again with the real
// answer; the result tells item() whether the unit can be deleted. Rows that yield no item are
// left out.
std::vector<SystemdUnits::Item> itemsOf(SystemdUnits::Scope scope, const std::string& home) {
    Index index(scope, home);
    const std::vector<Row> rows = index.rows();
    int databaseError = 0;
    const auto owners = ownersOf(index, rows, &databaseError);
    std::vector<SystemdUnits::Item> out;
    for (const Row& row : rows)
        if (auto item = index.item(row, !index.deleteRefusal(row, owners, databaseError)))
            out.push_back(std::move(*item));
    return out;
}

} // namespace

std::vector<SystemdUnits::Item> SystemdUnits::daemons() {
    return itemsOf(Scope::system, {});
}

std::vector<SystemdUnits::Item> SystemdUnits::agents(const std::string& home) {
    return itemsOf(Scope::user, home);
}

// Judges the path alone and builds no index, so true does not mean that the unit exists or is a
// startup item.
bool SystemdUnits::isUnitPath(const std::string& path, const std::string& home) {
    return requestOf(path, home).has_value();
}

bool SystemdUnits::setEnabled(const std::string& path, bool enable, const std::string& home,
                              StartupRefusal* why) {
    auto item = itemOfRequest(path, home, why);
    if (!item)
        return false;
    Index& index = *item->index;
    const Row* row = &item->row;
    // Refused before any link is touched, for enabling and disabling alike.
    if (row->vendor) {
        *why = {StartupRefusal::vendorLinks,
                {},
                "is started by the links of the system's packages and has no switch"};
        return false;
    }
    bool ok;
    if (enable) {
        ok = index.enable(*row, why);
    } else {
        // The links to remove go by the names that installSet() gives for the unit's file, each
        // kept once. When the index has no file for the unit, the set stays empty.
        std::set<std::string> names;
        if (const Entry* e = index.fileOf(row->name))
            for (const auto& [name, entry] : index.installSet(row->name, *e))
                names.insert(name);
        ok = index.removeLinks(*row, names, {}, why);
    }
    if (ok)
        reloadAfterChange(index);
    return ok;
}

bool SystemdUnits::deleteUnit(const std::string& path, const std::string& home, StartupRefusal* why) {
    auto item = itemOfRequest(path, home, why);
    if (!item)
        return false;
    Index& index = *item->index;
    const Row* row = &item->row;
    const Folder& folder = index.folders[row->folder];
    const std::string file = index.filePath(*row);
    int databaseError = 0;
    // The error is passed on with the owners, so that deleteRefusal() can tell a database that was
    // not read whole from a file without an owner.
    const auto owners = ownersOf(index, {*row}, &databaseError);
    if (auto refusal = index.deleteRefusal(*row, owners, databaseError)) {
        *why = std::move(*refusal);
        return false;
    }
    struct stat st;
    // Not following links makes a symbolic link fail the regular-file test, so it is refused, not
    // deleted. Both this check and the unlink go through the folder's open descriptor, so they act
    // on the folder the index opened even if its path now leads elsewhere.
    if (::fstatat(folder.fd.fd, row->fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        *why = {StartupRefusal::notAnItem, file, "its file " + file + " is not a regular file"};
        return false;
    }
    if (::unlinkat(folder.fd.fd, row->fileName.c_str(), 0) != 0) {
        *why = errorText(file, errno);
        return false;
    }
    // The links are removed after the file, looked for under the unit's name and its file name,
    // which a row keeps apart.
    const bool ok = index.removeLinks(*row, {row->name, row->fileName}, {file}, why);
    if (ok)
        reloadAfterChange(index);
    return ok;
}

// An empty function brings back the systemctl calls.
void SystemdUnits::setReloader(Reloader reloader) {
    std::lock_guard<std::mutex> hold(gReloaderLock);
    reloaderSlot() = std::move(reloader);
}
