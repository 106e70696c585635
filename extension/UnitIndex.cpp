// Reading the unit folders of a scope: the units the search order finds, their links, the items among them
// with their programs.

#include "UnitIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Launchd.h"
#include "Util.h"
#include "foundation/FileIO.h"
#include "foundation/Settings.h"
#include "security/PackageOwner.h"

namespace unitindex {

// Index copies this into rootPath when it is built, so the folders it opens and the paths it
// reports later use one root even if the setting changes in between.
std::string root() {
    return ns::Settings::shared().launchdRoot();
}

// ---------------------------------------------------------------------------------------------------------
// Unit names

bool isItemKind(const std::string& name) {
    const std::string suffix = suffixOf(name);
    return std::any_of(std::begin(kItemSuffixes), std::end(kItemSuffixes),
                       [&](const char* s) { return suffix == s; });
}

// A path without a slash comes back whole, and one that ends in a slash gives an empty name.
std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An absolute path with "." and ".." taken away by their text (as a link's text is read).
std::string normalized(const std::string& path) {
    std::vector<std::string> parts;
    for (std::string& c : Util::pathComponents(path)) {
        if (c == "..") {
            // A ".." at the top has nothing to take away and is dropped: "/../etc" gives "/etc",
            // and "/etc/systemd/system/../user/a.service" gives "/etc/systemd/user/a.service".
            if (!parts.empty())
                parts.pop_back();
        } else if (c != ".") {
            parts.push_back(std::move(c));
        }
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// The places are listed in search order, which matters later: scan() lets the first folder with a
// name keep it. A folder's position here is also the index that entries, links and rows hold, so
// the order must not change afterwards.
Index::Index(SystemdUnits::Scope s, const std::string& h) : scope(s), rootPath(root()), home(h) {
    struct Place {
        std::string name;
        bool config, home;
    };
    std::vector<Place> places;
    if (scope == SystemdUnits::Scope::system) {
        places = {{"/etc/systemd/system", true, false},
                  {"/lib/systemd/system", false, false},
                  {"/usr/lib/systemd/system", false, false}};
    } else {
        // An empty or relative home adds no folder of the user's own; the user scope then consists
        // of the three shared places.
        if (!home.empty() && home[0] == '/')
            places.push_back({normalized(home) + "/.config/systemd/user", true, true});
        places.push_back({"/etc/systemd/user", true, false});
        places.push_back({"/usr/lib/systemd/user", false, false});
        places.push_back({"/lib/systemd/user", false, false});
    }
    // On a merged /usr, /lib is a link to usr/lib: its folders are those of /usr/lib, named as the search
    // order meets them first. No other link is followed.
    Fd top = folders::openFolder(rootPath.empty() ? std::string("/") : rootPath);
    bool merged = false;
    if (top.fd >= 0)
        if (auto text = folders::readLink(top.fd, "lib"))
            merged = *text == "usr/lib" || *text == "/usr/lib" || *text == "usr/lib/";
    for (const Place& p : places) {
        const bool lib = p.name.rfind("/lib/", 0) == 0, usrLib = p.name.rfind("/usr/lib/", 0) == 0;
        if (merged && (lib || usrLib)) {
            // The same folder under its other spelling. In the system scope "/lib/systemd/system"
            // comes first, and "/usr/lib/systemd/system" without its first four characters matches
            // it; in the user scope "/usr/lib" comes first and "/lib" is matched by putting "/usr"
            // in front. The second spelling is only added to names, so the folder is not scanned
            // twice.
            const std::string other = lib ? "/usr" + p.name : p.name.substr(4);
            auto known = std::find_if(folders.begin(), folders.end(),
                                      [&](const Folder& f) { return f.name == other; });
            if (known != folders.end()) {
                known->names.push_back(p.name);
                continue;
            }
        }
        Folder f;
        f.name = p.name;
        f.names = {p.name};
        f.config = p.config;
        f.home = p.home;
        // On a merged /usr the folder is opened by its real path, while f.name keeps the spelling
        // of the search order.
        const std::string open = merged && lib ? "/usr" + p.name : p.name;
        // A folder that cannot be opened stays in the list with a negative descriptor. It still
        // has an index and a name, so links into it can be recognised, but code that reads files
        // must check the descriptor first.
        f.fd = folders::openFolder(rootPath + open);
        folders.push_back(std::move(f));
    }
    // Scanning waits until the whole list is there: a link in the first folder may lead to the
    // last, and inside() can only name folders already listed.
    for (size_t i = 0; i < folders.size(); ++i)
        scan(i);
}

// The comparison is by exact text, so the path must be normalized first. On a merged /usr both
// spellings give the same index.
std::optional<size_t> Index::folderNamed(const std::string& path) const {
    for (size_t i = 0; i < folders.size(); ++i)
        for (const std::string& n : folders[i].names)
            if (n == path)
                return i;
    return std::nullopt;
}

// Works on text alone and does not ask whether the target exists. From "/etc/systemd/system" with
// dir "multi-user.target.wants", the text "../a.service" becomes "/etc/systemd/system/a.service",
// which gives that folder's index and "a.service". A target that lies deeper, such as in a link
// folder, is not inside, since its parent is not one of the folders' names.
std::optional<std::pair<size_t, std::string>> Index::inside(const std::string& target, size_t folder,
                                                            const std::string& dir) const {
    if (target.empty())
        return std::nullopt;
    const std::string base = folders[folder].name + (dir.empty() ? "" : "/" + dir);
    const std::string path = normalized(target[0] == '/' ? target : base + "/" + target);
    size_t slash = path.rfind('/');
    auto f = folderNamed(path.substr(0, slash));
    if (!f || slash + 1 >= path.size())
        return std::nullopt;
    return std::make_pair(*f, path.substr(slash + 1));
}

// Names in a folder, in order; the descriptor stays open.
std::vector<std::string> namesIn(int dirFd) {
    std::vector<std::string> out;
    // Opening "." gives a separate read position, and closedir() then closes this copy and not the
    // caller's descriptor. A dup() would share the position, so a second listing could start at
    // the end.
    int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return out;
    DIR* d = ::fdopendir(copy);
    // fdopendir() takes the descriptor over only when it succeeds; after a failure it must be
    // closed here.
    if (!d) {
        ::close(copy);
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            out.push_back(std::move(n));
    }
    ::closedir(d);
    // readdir() promises no order; sorting makes the order of the links, and so what is found
    // first among them, repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// "multi-user.target.wants" qualifies because "multi-user.target" is left once the suffix is cut
// off, and that must be a valid unit name itself.
bool isLinkFolder(const std::string& name) {
    return std::any_of(std::begin(kLinkFolderSuffixes), std::end(kLinkFolderSuffixes), [&](const char* s) {
        return name.ends_with(s) && validUnitName(name.substr(0, name.size() - std::strlen(s)));
    });
}

// Must run once for each folder, in search order. Top-level names go to units, where the first
// folder wins; links in link folders are gathered from all the folders, since a link in a lower
// folder still counts beside those of a higher one.
void Index::scan(size_t index) {
    Folder& folder = folders[index];
    if (folder.fd.fd < 0)
        return;
    for (const std::string& name : namesIn(folder.fd.fd)) {
        struct stat st;
        // The link itself is looked at, not its target, so that the cases below can tell files
        // from links. A name that vanished since the listing is passed over.
        if (::fstatat(folder.fd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (!isLinkFolder(name))
                continue;
            Fd sub(::openat(folder.fd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.fd < 0)
                continue;
            for (const std::string& linkName : namesIn(sub.fd)) {
                if (!validUnitName(linkName))
                    continue;
                // Names whose link text cannot be read, plain files among them, are left out of
                // links.
                if (auto text = folders::readLink(sub.fd, linkName.c_str()))
                    links.push_back({index, name, linkName, *text});
            }
            continue;
        }
        // A name that is already taken is skipped whatever its kind, so a mask or an alias in /etc
        // hides a real file of that name in /lib.
        if (!validUnitName(name) || units.count(name))
            continue;
        if (S_ISREG(st.st_mode)) {
            // An empty unit file masks the unit, as a link to /dev/null does.
            units[name] = {st.st_size == 0 ? Entry::Kind::masked : Entry::Kind::file, index, name};
        } else if (S_ISLNK(st.st_mode)) {
            auto text = folders::readLink(folder.fd.fd, name.c_str());
            if (!text)
                continue;
            if (*text == "/dev/null") {
                units[name] = {Entry::Kind::masked, index, {}};
                continue;
            }
            // Only the text of the link decides between the three cases below: outside the
            // folders, another name, or the same name in another folder.
            auto to = inside(*text, index, {});
            if (!to) {
                // A unit file elsewhere ("systemctl link"): not read, since the link is not followed.
                units[name] = {Entry::Kind::elsewhere, index, {}};
            } else if (to->second != name) {
                // An alias: the name is the other unit's here, whatever lower folders hold. Those of the config
                // folders count as links of the unit.
                units[name] = {Entry::Kind::alias, to->first, to->second};
                // Aliases in the packages' folders are kept as entries but not as links, so they
                // never make a row count as vendor.
                if (folder.config)
                    links.push_back({index, {}, name, *text});
            } else if (to->first != index && folders[to->first].fd.fd >= 0) {
                // The link and its target share one name, as with /etc/systemd/system/a.service
                // leading to /lib/systemd/system/a.service. The entry records the folder of the
                // file itself, which is where parsed() reads it. If no regular file is there, no
                // entry is made and a lower folder may still supply the name.
                struct stat target;
                if (::fstatat(folders[to->first].fd.fd, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(target.st_mode))
                    units[name] = {Entry::Kind::file, to->first, name};
            }
        }
    }
}

// Failures are cached too, as an empty optional, so a file is tried once per Index. The pointer
// stays valid while further files are parsed, because inserting into a std::map does not move its
// nodes; item() relies on this when programOf() parses a second unit.
const UnitFile* Index::parsed(size_t folder, const std::string& fileName) {
    auto key = std::make_pair(folder, fileName);
    auto found = parsed_.find(key);
    if (found == parsed_.end()) {
        std::optional<UnitFile> unit;
        if (folders[folder].fd.fd >= 0)
            if (auto text =
                    ns::readFileAt(folders[folder].fd.fd, fileName.c_str(), SystemdUnits::kMaxUnitFileSize))
                unit = UnitFile::parse(*text);
        found = parsed_.emplace(key, std::move(unit)).first;
    }
    return found->second ? &*found->second : nullptr;
}

const Entry* Index::fileOf(const std::string& name) const {
    std::string wanted = name;
    for (int i = 0; i < kMaxChase; ++i) {
        auto found = units.find(wanted);
        if (found == units.end() && isInstance(wanted))
            found = units.find(templateOf(wanted));
        if (found == units.end())
            return nullptr;
        if (found->second.kind == Entry::Kind::file)
            return &found->second;
        if (found->second.kind != Entry::Kind::alias)
            return nullptr;
        // Another name of a unit: that unit's file (an instance of an aliased template keeps its instance).
        wanted = isInstance(wanted) && isTemplate(found->second.fileName)
                     ? withInstance(found->second.fileName, instanceOf(wanted))
                     : found->second.fileName;
    }
    return nullptr;
}

// `config` chooses whose links are asked about: false for the packages' folders, true for those of
// the administrator and the user. rows() asks both questions to fill vendor and enabled.
bool Index::linkedFrom(const std::string& name, const std::string& fileName, const UnitFile& unit,
                       bool config) const {
    for (const Link& link : links) {
        if (folders[link.folder].config != config)
            continue;
        if (link.dir.empty()) {
            // An alias that the unit's [Install] section names, leading to its file.
            if (std::find(unit.alias.begin(), unit.alias.end(), link.name) != unit.alias.end() &&
                baseName(chase(link.folder, {}, link.target)) == fileName)
                return true;
            continue;
        }
        if (link.name == name)
            return true;
    }
    return false;
}

// Follows links by reading their text, within the scope's folders. It stops at the first path that
// is no readable link there or lies outside, and returns that path. After kMaxChase steps it
// returns the path reached, so a circle ends with a name as well.
std::string Index::chase(size_t folder, const std::string& dir, const std::string& text) const {
    std::string path = normalized(text.empty() || text[0] == '/'
                                      ? text
                                      : folders[folder].name + (dir.empty() ? "" : "/" + dir) + "/" + text);
    for (int i = 0; i < kMaxChase; ++i) {
        auto to = inside(path, folder, dir);
        if (!to || folders[to->first].fd.fd < 0)
            break;
        auto next = folders::readLink(folders[to->first].fd.fd, to->second.c_str());
        if (!next)
            break;
        // The folder must change before the next text is resolved: a relative link counts from the
        // folder it lies in, not from the one the chase began in.
        folder = to->first;
        path = normalized((*next)[0] == '/' ? *next : folders[folder].name + "/" + *next);
    }
    return path;
}

// A service runs its own program; the other kinds run that of the service they start. Without an
// explicit name, "a.timer" leads to "a.service", and "a.socket" to "a@.service" when accept is set
// and to "a.service" otherwise.
std::optional<std::vector<std::string>> Index::programOf(const std::string& name, const UnitFile& unit) {
    const std::string suffix = suffixOf(name);
    if (suffix == ".service")
        return unit.exec;
    std::string service;
    if (suffix == ".socket")
        service = !unit.service.empty() ? unit.service
                  : unit.accept         ? stemOf(name) + "@.service"
                                        : stemOf(name) + ".service";
    else
        service = !unit.unit.empty() ? unit.unit : stemOf(name) + ".service";
    // A unit that starts something other than a service, such as a target, has no program to show.
    if (suffixOf(service) != ".service")
        return std::nullopt;
    const Entry* e = fileOf(service);
    if (!e)
        return std::nullopt;
    const UnitFile* started = parsed(e->folder, e->fileName);
    return started ? started->exec : std::nullopt;
}

// Only names with a file of their own kind become rows: aliases and masked names give none, so a
// unit is not listed again under another name.
std::vector<Row> Index::rows() {
    std::vector<Row> out;
    auto add = [&](const std::string& name, const Entry& e) {
        const UnitFile* unit = parsed(e.folder, e.fileName);
        if (!unit)
            return;
        Row row{name, e.folder, e.fileName};
        row.vendor = linkedFrom(name, e.fileName, *unit, false);
        row.enabled = linkedFrom(name, e.fileName, *unit, true);
        if (!row.vendor && !row.enabled && !UnitInstall::installable(*unit))
            return; // it cannot start by itself
        out.push_back(std::move(row));
    };
    for (const auto& [name, e] : units) {
        if (e.kind != Entry::Kind::file || !isItemKind(name))
            continue;
        if (!isTemplate(name)) {
            add(name, e);
            continue;
        }
        // A template is shown by its instances that links name (those without a file of their own).
        std::set<std::string> instances;
        // Links at the top, whose dir is empty, do not count here. The set merges an instance that
        // several folders link, and an instance with its own file is left to its own entry in
        // units.
        for (const Link& link : links)
            if (!link.dir.empty() && isInstance(link.name) && templateOf(link.name) == name &&
                !units.count(link.name))
                instances.insert(link.name);
        if (instances.empty()) {
            // None yet: the default instance, which enabling the template would link.
            const UnitFile* unit = parsed(e.folder, e.fileName);
            // A template with specifiers gets no default row, since UnitInstall::links() refuses
            // to enable it.
            if (unit && UnitInstall::installable(*unit) && !unit->defaultInstance.empty() &&
                !unit->specifiers) {
                const std::string instance = withInstance(name, unit->defaultInstance);
                if (validUnitName(instance) && !units.count(instance))
                    instances.insert(instance);
            }
        }
        for (const std::string& instance : instances)
            add(instance, e);
    }
    return out;
}

// Unlike rows(), this needs no link that names the instance, but the template must be installable.
// The folder must be the one in which the search finds the template, so a request that names a
// hidden template of another folder gets nothing.
std::optional<Row> Index::instanceRow(const std::string& name, size_t folder) {
    if (!isInstance(name) || units.count(name))
        return std::nullopt;
    auto found = units.find(templateOf(name));
    if (found == units.end() || found->second.kind != Entry::Kind::file || found->second.folder != folder)
        return std::nullopt;
    const Entry& e = found->second;
    const UnitFile* unit = parsed(e.folder, e.fileName);
    if (!unit || !UnitInstall::installable(*unit))
        return std::nullopt;
    Row row{name, e.folder, e.fileName};
    row.vendor = linkedFrom(name, e.fileName, *unit, false);
    row.enabled = linkedFrom(name, e.fileName, *unit, true);
    return row;
}

std::optional<SystemdUnits::Item> Index::item(const Row& row, bool deletable) {
    const UnitFile* unit = parsed(row.folder, row.fileName);
    if (!unit)
        return std::nullopt;
    // A unit without a known program gives no item, even though rows() lists it; callers must
    // expect fewer items than rows.
    auto program = programOf(row.name, *unit);
    if (!program || program->empty())
        return std::nullopt;
    const bool user = scope == SystemdUnits::Scope::user;
    const std::string kind = row.vendor ? (user ? "SystemLaunchAgents" : "SystemLaunchDaemons")
                                        : (user ? "LaunchAgents" : "LaunchDaemons");
    std::optional<std::vector<std::string>> arguments;
    if (program->size() > 1)
        arguments = std::vector<std::string>(program->begin() + 1, program->end());
    auto item = Launchd::itemFor(resolvedProgram((*program)[0]), arguments,
                                 rootPath + folders[row.folder].name + "/" + row.name, kind);
    if (!item)
        return item;
    // Several units commonly run one program: a unit's item is named by the unit.
    (*item)["启动项"] = row.name;
    if (!row.vendor && !row.enabled)
        (*item)["disable"] = "disable";
    if (!deletable)
        (*item)["undeletable"] = "undeletable";
    return item;
}

std::string Index::filePath(const Row& row) const {
    return folders[row.folder].name + "/" + row.fileName;
}

// The order of the checks decides which reason is given. Vendor links come first, because such a
// unit is refused wherever its file lies.
std::optional<StartupRefusal> Index::deleteRefusal(const Row& row,
                                                   const std::map<std::string, std::string>& owners,
                                                   int databaseError) const {
    const std::string file = filePath(row);
    if (row.vendor)
        return StartupRefusal{StartupRefusal::vendorLinks,
                              {},
                              "is started by the links of the system's packages and cannot be deleted"};
    if (!folders[row.folder].config)
        return StartupRefusal{StartupRefusal::packagesFolder, file,
                              "its file " + file + " belongs to the system's packages"};
    // An owner that was found counts even if reading the database failed later; only the lack of
    // an owner needs a complete reading, which the next check asks for. Files outside the config
    // folders were refused above.
    if (auto owner = owners.find(file); owner != owners.end())
        return StartupRefusal{StartupRefusal::ownedByPackage, owner->second,
                              "its file " + file + " belongs to the package " + owner->second};
    // Nobody's only when the whole database says so.
    if (databaseError != 0)
        return StartupRefusal{StartupRefusal::packageDatabase, file,
                              "the package database cannot be read whole (" +
                                  std::string(std::strerror(databaseError)) + "), so " + file +
                                  " may belong to a package"};
    if (row.name != row.fileName) {
        // An instance: its template serves the other instances too.
        for (const Link& link : links)
            if (!link.dir.empty() && isInstance(link.name) && templateOf(link.name) == row.fileName &&
                link.name != row.name)
                return StartupRefusal{StartupRefusal::templateInUse, link.name,
                                      "its template " + file + " also starts " + link.name};
    }
    return std::nullopt;
}

// The search runs under rootPath but the result leaves it out, as the unit itself would name the
// program. A name with a slash, or one found in none of the folders, comes back unchanged.
std::string Index::resolvedProgram(const std::string& program) const {
    if (program.find('/') != std::string::npos)
        return program;
    // A bare name, which systemd looks for in its fixed folders.
    for (const char* folder :
         {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        struct stat st;
        const std::string path = std::string(folder) + "/" + program;
        if (::stat((rootPath + path).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return path;
    }
    return program;
}

// For a file in the user's own folder that folder is the only one. Otherwise, with the home folder
// at index 0 and /etc/systemd/user at 1, the result is 1, 0: the order matters, since the first is
// where links are made.
std::vector<size_t> Index::configFolders(const Row& row) const {
    std::vector<size_t> out;
    if (folders[row.folder].home) {
        out.push_back(row.folder);
        return out;
    }
    // The administrator's folder first: links are made there; the user's own links of the unit go as well.
    for (size_t i = 0; i < folders.size(); ++i)
        if (folders[i].config && !folders[i].home)
            out.insert(out.begin(), i);
        else if (folders[i].config)
            out.push_back(i);
    return out;
}

std::vector<std::pair<std::string, const Entry*>> Index::installSet(const std::string& name,
                                                                    const Entry& entry, bool enabling) {
    std::vector<std::pair<std::string, const Entry*>> out = {{name, &entry}};
    // The list grows while it is walked, so it is indexed rather than iterated: push_back may move
    // its elements. Names already in it are not added again, which ends units that name each other
    // in Also=.
    for (size_t i = 0; i < out.size(); ++i) {
        const UnitFile* unit = parsed(out[i].second->folder, out[i].second->fileName);
        if (!unit)
            continue;
        // The first unit is exempt, so that its own error reaches the caller through
        // UnitInstall::links() rather than leaving the set without it.
        if (enabling && i > 0 && UnitInstall::loadError(out[i].second->fileName, *unit)) {
            // Erasing moves the next unit into this position; stepping back lets the loop's
            // increment land on it. As i is above 0 here, it cannot wrap.
            out.erase(out.begin() + std::ptrdiff_t(i--));
            continue;
        }
        for (const std::string& also : unit->also) {
            if (!validUnitName(also) ||
                std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == also; }))
                continue;
            if (const Entry* e = fileOf(also))
                out.push_back({also, e});
        }
    }
    return out;
}

} // namespace unitindex
