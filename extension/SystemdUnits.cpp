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
#include "foundation/Settings.h"
#include "foundation/Task.h"
#include "security/PackageOwner.h"

namespace {

using folders::endsWith;
using folders::Fd;

// The kinds of unit that are items.
const char* const kItemSuffixes[] = {".service", ".socket", ".timer", ".path"};
// The folders of a unit's links, named after the unit that pulls the linked ones in.
const char* const kLinkFolderSuffixes[] = {".wants", ".requires", ".upholds"};
constexpr int kMaxDepth = 8;
constexpr int kMaxChase = 32;

constexpr auto validUnitName = &UnitFile::validName;
constexpr auto suffixOf = &UnitFile::suffixOf;
constexpr auto stemOf = &UnitFile::stemOf;
constexpr auto isTemplate = &UnitFile::isTemplate;
constexpr auto isInstance = &UnitFile::isInstance;
constexpr auto templateOf = &UnitFile::templateOf;
constexpr auto instanceOf = &UnitFile::instanceOf;
constexpr auto withInstance = &UnitFile::withInstance;

std::string root() {
    return ns::Settings::shared().launchdRoot();
}

std::mutex gReloaderLock;
SystemdUnits::Reloader& reloaderSlot() {
    static auto* r = new SystemdUnits::Reloader;
    return *r;
}

// ---------------------------------------------------------------------------------------------------------
// Unit names

bool isItemKind(const std::string& name) {
    const std::string suffix = suffixOf(name);
    return std::any_of(std::begin(kItemSuffixes), std::end(kItemSuffixes),
                       [&](const char* s) { return suffix == s; });
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An absolute path with "." and ".." taken away by their text (as a link's text is read).
std::string normalized(const std::string& path) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        std::string c = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (c == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(std::move(c));
        }
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// ---------------------------------------------------------------------------------------------------------
// The unit folders of a scope

struct Folder {
    std::string name;               // the folder as systemd names the files in it
    std::vector<std::string> names; // every name it goes by (both on a merged /usr)
    bool config = false;            // the administrator's or the user's: links are made and removed here
    bool home = false;              // the user's own
    Fd fd;                          // open for the whole request; -1 when it cannot be opened
};

// A top-level name of the folders, the first that the search order finds.
struct Entry {
    // A unit file; a masked name; a name whose file lies out of the folders; another name of a unit (alias).
    enum class Kind { file, masked, elsewhere, alias } kind = Kind::file;
    size_t folder = 0;    // where the unit file lies (for a link to a file of another folder, that folder)
    std::string fileName; // its name there (of an alias: the unit's name)
};

// A link: in a link folder ("multi-user.target.wants") of a folder, or an alias at a config folder's top.
struct Link {
    size_t folder = 0;
    std::string dir; // the link folder; empty at the top
    std::string name;
    std::string target;
};

// One item: the unit's name (an instance for a template) and its file.
struct Row {
    std::string name;
    size_t folder = 0;
    std::string fileName;
    bool vendor = false;  // started by the packages' links
    bool enabled = false; // linked by the administrator or the user
};

class Index {
  public:
    Index(SystemdUnits::Scope scope, const std::string& home);

    SystemdUnits::Scope scope;
    std::string rootPath, home;
    std::vector<Folder> folders;
    std::map<std::string, Entry> units;
    std::vector<Link> links;

    const UnitFile* parsed(size_t folder, const std::string& fileName);
    std::vector<Row> rows();
    // The row of an instance of an installable template in `folder` that no link names (yet, or any more):
    // it can be switched on, as `systemctl enable` takes any instance.
    std::optional<Row> instanceRow(const std::string& name, size_t folder);
    std::optional<SystemdUnits::Item> item(const Row& row);
    // The folder (index) that has the path among its names.
    std::optional<size_t> folderNamed(const std::string& path) const;
    // Where the text of a link in `folder`/`dir` points: a folder of the scope and a name in it.
    std::optional<std::pair<size_t, std::string>> inside(const std::string& target, size_t folder,
                                                         const std::string& dir) const;
    // The file entry of a unit or, for an instance without a file of its own, of its template.
    const Entry* fileOf(const std::string& name) const;

    bool enable(const Row& row, std::string* why);
    // Removes the links of `names` in the config folders of a row (systemctl's rules: a link of one of the
    // names, of an instance of one, or leading to a file of one of the names or to one of `paths`).
    bool removeLinks(const Row& row, std::set<std::string> names, std::set<std::string> paths,
                     std::string* why);
    // The config folders a row's links are made in (the first) and removed from (all).
    std::vector<size_t> configFolders(const Row& row) const;
    // The unit and the units of its Also= (and theirs), each with its file.
    std::vector<std::pair<std::string, const Entry*>> installSet(const std::string& name, const Entry& entry);

  private:
    void scan(size_t index);
    std::optional<std::vector<std::string>> programOf(const std::string& name, const UnitFile& unit);
    // The path of a program that ExecStart= names without a folder, as systemd finds it.
    std::string resolvedProgram(const std::string& program) const;
    bool linkedFrom(const std::string& name, const std::string& fileName, const UnitFile& unit,
                    bool config) const;
    std::string chase(size_t folder, const std::string& dir, const std::string& text) const;
    // One pass over a folder and the folders below it; `removed` tells whether a link went.
    bool walkRemove(size_t folder, int dirFd, const std::string& dir, int depth,
                    const std::set<std::string>& names, std::set<std::string>& paths, bool& removed,
                    std::string* why);
    std::map<std::pair<size_t, std::string>, std::optional<UnitFile>> parsed_;
};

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
        const std::string open = merged && lib ? "/usr" + p.name : p.name;
        f.fd = folders::openFolder(rootPath + open);
        folders.push_back(std::move(f));
    }
    for (size_t i = 0; i < folders.size(); ++i)
        scan(i);
}

std::optional<size_t> Index::folderNamed(const std::string& path) const {
    for (size_t i = 0; i < folders.size(); ++i)
        for (const std::string& n : folders[i].names)
            if (n == path)
                return i;
    return std::nullopt;
}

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
    int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return out;
    DIR* d = ::fdopendir(copy);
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
    std::sort(out.begin(), out.end());
    return out;
}

bool isLinkFolder(const std::string& name) {
    return std::any_of(std::begin(kLinkFolderSuffixes), std::end(kLinkFolderSuffixes), [&](const char* s) {
        return endsWith(name, s) && validUnitName(name.substr(0, name.size() - std::strlen(s)));
    });
}

void Index::scan(size_t index) {
    Folder& folder = folders[index];
    if (folder.fd.fd < 0)
        return;
    for (const std::string& name : namesIn(folder.fd.fd)) {
        struct stat st;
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
                if (auto text = folders::readLink(sub.fd, linkName.c_str()))
                    links.push_back({index, name, linkName, *text});
            }
            continue;
        }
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
            auto to = inside(*text, index, {});
            if (!to) {
                // A unit file elsewhere ("systemctl link"): not read, since the link is not followed.
                units[name] = {Entry::Kind::elsewhere, index, {}};
            } else if (to->second != name) {
                // An alias: the name is the other unit's here, whatever lower folders hold. Those of the config
                // folders count as links of the unit.
                units[name] = {Entry::Kind::alias, to->first, to->second};
                if (folder.config)
                    links.push_back({index, {}, name, *text});
            } else if (to->first != index && folders[to->first].fd.fd >= 0) {
                struct stat target;
                if (::fstatat(folders[to->first].fd.fd, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(target.st_mode))
                    units[name] = {Entry::Kind::file, to->first, name};
            }
        }
    }
}

const UnitFile* Index::parsed(size_t folder, const std::string& fileName) {
    auto key = std::make_pair(folder, fileName);
    auto found = parsed_.find(key);
    if (found == parsed_.end()) {
        std::optional<UnitFile> unit;
        if (folders[folder].fd.fd >= 0)
            if (auto text = folders::readSmallFile(folders[folder].fd.fd, fileName.c_str(),
                                                   SystemdUnits::kMaxUnitFileSize))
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
        folder = to->first;
        path = normalized((*next)[0] == '/' ? *next : folders[folder].name + "/" + *next);
    }
    return path;
}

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
    if (suffixOf(service) != ".service")
        return std::nullopt;
    const Entry* e = fileOf(service);
    if (!e)
        return std::nullopt;
    const UnitFile* started = parsed(e->folder, e->fileName);
    return started ? started->exec : std::nullopt;
}

std::vector<Row> Index::rows() {
    std::vector<Row> out;
    auto add = [&](const std::string& name, const Entry& e) {
        const UnitFile* unit = parsed(e.folder, e.fileName);
        if (!unit)
            return;
        Row row{name, e.folder, e.fileName};
        row.vendor = linkedFrom(name, e.fileName, *unit, false);
        row.enabled = linkedFrom(name, e.fileName, *unit, true);
        if (!row.vendor && !row.enabled && !unit->installable())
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
        for (const Link& link : links)
            if (!link.dir.empty() && isInstance(link.name) && templateOf(link.name) == name &&
                !units.count(link.name))
                instances.insert(link.name);
        if (instances.empty()) {
            // None yet: the default instance, which enabling the template would link.
            const UnitFile* unit = parsed(e.folder, e.fileName);
            if (unit && unit->installable() && !unit->defaultInstance.empty() && !unit->specifiers) {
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

std::optional<Row> Index::instanceRow(const std::string& name, size_t folder) {
    if (!isInstance(name) || units.count(name))
        return std::nullopt;
    auto found = units.find(templateOf(name));
    if (found == units.end() || found->second.kind != Entry::Kind::file || found->second.folder != folder)
        return std::nullopt;
    const Entry& e = found->second;
    const UnitFile* unit = parsed(e.folder, e.fileName);
    if (!unit || !unit->installable())
        return std::nullopt;
    Row row{name, e.folder, e.fileName};
    row.vendor = linkedFrom(name, e.fileName, *unit, false);
    row.enabled = linkedFrom(name, e.fileName, *unit, true);
    return row;
}

std::optional<SystemdUnits::Item> Index::item(const Row& row) {
    const UnitFile* unit = parsed(row.folder, row.fileName);
    if (!unit)
        return std::nullopt;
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
    if (item && !row.vendor && !row.enabled)
        (*item)["disable"] = "disable";
    return item;
}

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
                                                                    const Entry& entry) {
    std::vector<std::pair<std::string, const Entry*>> out = {{name, &entry}};
    for (size_t i = 0; i < out.size(); ++i) {
        const UnitFile* unit = parsed(out[i].second->folder, out[i].second->fileName);
        if (!unit)
            continue;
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

std::string errorText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

bool Index::enable(const Row& row, std::string* why) {
    const std::vector<size_t> config = configFolders(row);
    if (config.empty() || folders[config[0]].fd.fd < 0) {
        *why = "its unit folder for links cannot be opened";
        return false;
    }
    const size_t at = config[0];
    const Folder& into = folders[at];
    auto rowEntry = std::find_if(units.begin(), units.end(), [&](const auto& u) {
        return u.second.kind == Entry::Kind::file && u.second.folder == row.folder &&
               u.second.fileName == row.fileName;
    });
    if (rowEntry == units.end()) {
        *why = "its unit file is gone";
        return false;
    }
    struct Want {
        std::string dir, name, target;
    };
    std::vector<Want> wants;
    for (const auto& [name, e] : installSet(row.name, rowEntry->second)) {
        const UnitFile* unit = parsed(e->folder, e->fileName);
        if (!unit)
            continue;
        if (unit->specifiers) {
            *why = "the [Install] section of " + name + " uses specifiers";
            return false;
        }
        const std::string target = folders[e->folder].name + "/" + e->fileName;
        std::string linked = name;
        if (isTemplate(name))
            linked =
                unit->defaultInstance.empty() ? std::string() : withInstance(name, unit->defaultInstance);
        for (const std::string& alias : unit->alias) {
            std::string a = alias;
            if (isTemplate(alias) && isInstance(linked))
                a = withInstance(alias, instanceOf(linked));
            if (validUnitName(a))
                wants.push_back({{}, a, target});
        }
        if (linked.empty())
            continue;
        auto by = [&](const std::vector<std::string>& targets, const char* suffix) {
            for (const std::string& t : targets)
                if (validUnitName(t))
                    wants.push_back({t + suffix, linked, target});
        };
        by(unit->wantedBy, ".wants");
        by(unit->requiredBy, ".requires");
        by(unit->upheldBy, ".upholds");
    }
    // First every check, then the changes: a conflict changes nothing.
    std::vector<const Want*> missing;
    for (const Want& w : wants) {
        Fd dir;
        int dirFd = into.fd.fd;
        if (!w.dir.empty()) {
            dir = Fd(::openat(into.fd.fd, w.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (dir.fd < 0) {
                if (errno == ENOENT) {
                    missing.push_back(&w);
                    continue;
                }
                // A link or a file in place of the folder: nothing is made through it.
                *why = into.name + "/" + w.dir + " is not a folder of its own";
                return false;
            }
            dirFd = dir.fd;
        }
        const std::string shown = into.name + "/" + (w.dir.empty() ? "" : w.dir + "/") + w.name;
        struct stat st;
        if (::fstatat(dirFd, w.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                *why = errorText(shown, errno);
                return false;
            }
            missing.push_back(&w);
            continue;
        }
        auto text = folders::readLink(dirFd, w.name.c_str());
        if (!text || inside(*text, at, w.dir) != inside(w.target, at, {})) {
            *why = shown + " already exists and does not lead to " + w.target;
            return false;
        }
    }
    struct stat owner;
    const bool chown = into.home && ::fstat(into.fd.fd, &owner) == 0;
    for (const Want* w : missing) {
        Fd dir;
        int dirFd = into.fd.fd;
        if (!w->dir.empty()) {
            if (::mkdirat(into.fd.fd, w->dir.c_str(), 0755) == 0 && chown)
                ::fchownat(into.fd.fd, w->dir.c_str(), owner.st_uid, owner.st_gid, AT_SYMLINK_NOFOLLOW);
            dir = Fd(::openat(into.fd.fd, w->dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (dir.fd < 0) {
                *why = errorText(into.name + "/" + w->dir, errno);
                return false;
            }
            dirFd = dir.fd;
        }
        if (::symlinkat(w->target.c_str(), dirFd, w->name.c_str()) != 0 && errno != EEXIST) {
            *why = errorText(into.name + "/" + (w->dir.empty() ? "" : w->dir + "/") + w->name, errno);
            return false;
        }
        if (chown)
            ::fchownat(dirFd, w->name.c_str(), owner.st_uid, owner.st_gid, AT_SYMLINK_NOFOLLOW);
    }
    return true;
}

bool Index::walkRemove(size_t folder, int dirFd, const std::string& dir, int depth,
                       const std::set<std::string>& names, std::set<std::string>& paths, bool& removed,
                       std::string* why) {
    bool ok = true;
    for (const std::string& name : namesIn(dirFd)) {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const std::string sub = dir.empty() ? name : dir + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxDepth)
                continue;
            Fd inner(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner.fd < 0)
                continue;
            bool removedInside = false;
            ok = walkRemove(folder, inner.fd, sub, depth + 1, names, paths, removedInside, why) && ok;
            // A folder that the removal emptied goes too, as systemctl leaves none behind.
            if (removedInside) {
                removed = true;
                if (namesIn(inner.fd).empty())
                    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
            }
            continue;
        }
        if (!S_ISLNK(st.st_mode) || !validUnitName(name))
            continue;
        bool found = names.count(name) || (isInstance(name) && names.count(templateOf(name)));
        if (!found) {
            auto text = folders::readLink(dirFd, name.c_str());
            if (!text)
                continue;
            const std::string dest = chase(folder, dir, *text);
            found = paths.count(dest) || names.count(baseName(dest));
        }
        if (!found)
            continue;
        if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
            *why = errorText(folders[folder].name + "/" + sub, errno);
            ok = false;
            continue;
        }
        // Links to the removed link go as well.
        paths.insert(folders[folder].name + "/" + sub);
        removed = true;
    }
    return ok;
}

bool Index::removeLinks(const Row& row, std::set<std::string> names, std::set<std::string> paths,
                        std::string* why) {
    bool ok = true;
    for (size_t f : configFolders(row)) {
        if (folders[f].fd.fd < 0)
            continue;
        // Again while a pass removes links: others may lead to those.
        for (int round = 0; round < kMaxChase; ++round) {
            bool removed = false;
            ok = walkRemove(f, folders[f].fd.fd, {}, 0, names, paths, removed, why) && ok;
            if (!removed)
                break;
        }
    }
    return ok;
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
    std::string joined;
    for (const std::string& p : *parts)
        joined += "/" + p;
    if (joined != rest)
        return std::nullopt;
    const std::string folder = joined.substr(0, joined.rfind('/'));
    const std::string& name = parts->back();
    if (!validUnitName(name))
        return std::nullopt;
    for (const char* f : {"/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"})
        if (folder == f)
            return Request{SystemdUnits::Scope::system, folder, name};
    std::vector<std::string> user = {"/etc/systemd/user", "/usr/lib/systemd/user", "/lib/systemd/user"};
    if (!home.empty() && home[0] == '/')
        user.push_back(normalized(home) + "/.config/systemd/user");
    for (const std::string& f : user)
        if (folder == f)
            return Request{SystemdUnits::Scope::user, folder, name};
    return std::nullopt;
}

const char* const kNotInside = "is not a unit of the unit folders";

// The item row that a request names, in an index of its scope.
std::optional<Row> rowOf(Index& index, const Request& request, std::string* why) {
    auto folder = index.folderNamed(request.folder);
    if (!folder || index.folders[*folder].fd.fd < 0) {
        *why = "its folder cannot be opened without following a link";
        return std::nullopt;
    }
    for (Row& row : index.rows())
        if (row.name == request.name && row.folder == *folder && index.item(row))
            return row;
    if (auto row = index.instanceRow(request.name, *folder); row && index.item(*row))
        return row;
    *why = "is not a startup item";
    return std::nullopt;
}

// The index of a request's scope and the item row that its path names.
struct RequestItem {
    std::unique_ptr<Index> index;
    Row row;
};

std::optional<RequestItem> itemOfRequest(const std::string& path, const std::string& home, std::string* why) {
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
        if (passwd* pw = ::getpwuid(st.st_uid))
            ns::Task::run("/bin/systemctl",
                          {"--user", "--machine", std::string(pw->pw_name) + "@.host", "daemon-reload"},
                          30.0);
    }
}

std::vector<SystemdUnits::Item> itemsOf(SystemdUnits::Scope scope, const std::string& home) {
    Index index(scope, home);
    std::vector<SystemdUnits::Item> out;
    for (const Row& row : index.rows())
        if (auto item = index.item(row))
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

bool SystemdUnits::isUnitPath(const std::string& path, const std::string& home) {
    return requestOf(path, home).has_value();
}

bool SystemdUnits::setEnabled(const std::string& path, bool enable, const std::string& home,
                              std::string* why) {
    auto item = itemOfRequest(path, home, why);
    if (!item)
        return false;
    Index& index = *item->index;
    const Row* row = &item->row;
    if (row->vendor) {
        *why = "is started by the links of the system's packages and has no switch";
        return false;
    }
    bool ok;
    if (enable) {
        ok = index.enable(*row, why);
    } else {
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

bool SystemdUnits::deleteUnit(const std::string& path, const std::string& home, std::string* why) {
    auto item = itemOfRequest(path, home, why);
    if (!item)
        return false;
    Index& index = *item->index;
    const Row* row = &item->row;
    const Folder& folder = index.folders[row->folder];
    const std::string file = folder.name + "/" + row->fileName;
    if (!folder.config) {
        *why = "its file " + file + " belongs to the system's packages";
        return false;
    }
    int error = 0;
    if (auto package = security::PackageOwner::owningPackage(file, &error)) {
        *why = "its file " + file + " belongs to the package " + *package;
        return false;
    }
    struct stat st;
    if (::fstatat(folder.fd.fd, row->fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        *why = "its file " + file + " is not a regular file";
        return false;
    }
    if (row->name != row->fileName) {
        // An instance: its template serves the other instances too.
        std::set<std::string> others;
        for (const Link& link : index.links)
            if (!link.dir.empty() && isInstance(link.name) && templateOf(link.name) == row->fileName &&
                link.name != row->name)
                others.insert(link.name);
        if (!others.empty()) {
            *why = "its template " + file + " also starts " + *others.begin();
            return false;
        }
    }
    if (::unlinkat(folder.fd.fd, row->fileName.c_str(), 0) != 0) {
        *why = errorText(file, errno);
        return false;
    }
    const bool ok = index.removeLinks(*row, {row->name, row->fileName}, {file}, why);
    if (ok)
        reloadAfterChange(index);
    return ok;
}

void SystemdUnits::setReloader(Reloader reloader) {
    std::lock_guard<std::mutex> hold(gReloaderLock);
    reloaderSlot() = std::move(reloader);
}
