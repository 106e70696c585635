// Switching a unit as systemctl does on disk: the links of its [Install] section made in the first config
// folder of its scope, and every link of it removed from all of them.

#include "UnitIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace unitindex {

// Makes and removes the symlinks that switch a unit on and off. Enabling collects the wanted
// links, checks all of them against the first config folder, then creates the missing ones.
// Removal walks each open config folder in repeated recursive passes that share one growing set of
// removed paths, so links to removed links are caught as well. Subfolders are opened relative to
// their parent's descriptor and never through a symlink. Failures return false with the reason in
// *why, which errorText builds from an errno value.
StartupRefusal errorText(const std::string& what, int error) {
    return {StartupRefusal::failed, what, what + ": " + std::strerror(error)};
}

// Links that already lead to the right file are left as they are, so true may also mean that there
// was nothing to do.
bool Index::enable(const Row& row, StartupRefusal* why) {
    const std::vector<size_t> config = configFolders(row);
    if (config.empty() || folders[config[0]].fd.fd < 0) {
        *why = {StartupRefusal::failed, {}, "its unit folder for links cannot be opened"};
        return false;
    }
    const size_t at = config[0];
    const Folder& into = folders[at];
    // The row is matched by folder and file name, not by the map's key, and only an entry of kind
    // file counts.
    auto rowEntry = std::find_if(units.begin(), units.end(), [&](const auto& u) {
        return u.second.kind == Entry::Kind::file && u.second.folder == row.folder &&
               u.second.fileName == row.fileName;
    });
    if (rowEntry == units.end()) {
        *why = {StartupRefusal::missing, row.fileName, "its unit file is gone"};
        return false;
    }
    struct Want {
        std::string dir, name, target;
    };
    std::vector<Want> wants;
    for (const auto& [name, e] : installSet(row.name, rowEntry->second, true)) {
        // A unit that cannot be parsed is left out; the others of the set are still enabled.
        const UnitFile* unit = parsed(e->folder, e->fileName);
        if (!unit)
            continue;
        auto links = UnitInstall::links(name, e->fileName, *unit, why);
        if (!links)
            return false;
        // The link leads to the file's own name, which can differ from the name the unit is
        // enabled under.
        const std::string target = folders[e->folder].name + "/" + e->fileName;
        for (UnitInstall::Link& link : *links)
            wants.push_back({std::move(link.dir), std::move(link.name), target});
    }
    // First every check, then the changes: a conflict changes nothing.
    std::vector<const Want*> missing;
    // missing keeps pointers into wants, so wants must not grow or be reordered from here on.
    for (const Want& w : wants) {
        Fd dir;
        int dirFd = into.fd.fd;
        if (!w.dir.empty()) {
            dir = Fd(::openat(into.fd.fd, w.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (dir.fd < 0) {
                // Without the folder the link cannot exist either; the second loop makes both.
                if (errno == ENOENT) {
                    missing.push_back(&w);
                    continue;
                }
                // A link or a file in place of the folder: nothing is made through it.
                *why = {StartupRefusal::inTheWay, into.name + "/" + w.dir,
                        into.name + "/" + w.dir + " is not a folder of its own"};
                return false;
            }
            dirFd = dir.fd;
        }
        const std::string shown = into.name + "/" + (w.dir.empty() ? "" : w.dir + "/") + w.name;
        struct stat st;
        // The entry itself is examined, not what it leads to, so a dangling link counts as
        // existing.
        if (::fstatat(dirFd, w.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                *why = errorText(shown, errno);
                return false;
            }
            missing.push_back(&w);
            continue;
        }
        auto text = folders::readLink(dirFd, w.name.c_str());
        // The found text is resolved from the link's own subfolder and the wanted target from the
        // top, so the two are compared as destinations and not as spellings. An entry that cannot
        // be read as a link is in the way too.
        if (!text || inside(*text, at, w.dir) != inside(w.target, at, {})) {
            *why = {StartupRefusal::inTheWay, shown,
                    shown + " already exists and does not lead to " + w.target};
            return false;
        }
    }
    struct stat owner;
    // Links made in a home folder get that folder's owner, not the user this process runs as. If
    // the owner cannot be read, ownership is left alone.
    const bool chown = into.home && ::fstat(into.fd.fd, &owner) == 0;
    // Nothing is rolled back here: after a failure the links made so far stay, and a later call
    // finds them in place.
    for (const Want* w : missing) {
        Fd dir;
        int dirFd = into.fd.fd;
        if (!w->dir.empty()) {
            // Two wanted links can share one new folder, so the second mkdirat fails with EEXIST.
            // The result is therefore not an error by itself: the openat below decides, and only a
            // folder made by this call changes owner.
            if (::mkdirat(into.fd.fd, w->dir.c_str(), 0755) == 0 && chown)
                ::fchownat(into.fd.fd, w->dir.c_str(), owner.st_uid, owner.st_gid, AT_SYMLINK_NOFOLLOW);
            dir = Fd(::openat(into.fd.fd, w->dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (dir.fd < 0) {
                *why = errorText(into.name + "/" + w->dir, errno);
                return false;
            }
            dirFd = dir.fd;
        }
        // EEXIST passes because the same link may be wanted twice.
        if (::symlinkat(w->target.c_str(), dirFd, w->name.c_str()) != 0 && errno != EEXIST) {
            *why = errorText(into.name + "/" + (w->dir.empty() ? "" : w->dir + "/") + w->name, errno);
            return false;
        }
        if (chown)
            ::fchownat(dirFd, w->name.c_str(), owner.st_uid, owner.st_gid, AT_SYMLINK_NOFOLLOW);
    }
    return true;
}

// One pass over a folder and its subfolders. It goes on after a failure, so *why ends up with the
// last one; removed tells the caller whether another pass could find more.
bool Index::walkRemove(size_t folder, int dirFd, const std::string& dir, int depth,
                       const std::set<std::string>& names, std::set<std::string>& paths, bool& removed,
                       StartupRefusal* why) {
    bool ok = true;
    for (const std::string& name : namesIn(dirFd)) {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const std::string sub = dir.empty() ? name : dir + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            // The top folder is depth 0, so folders nested more than kMaxDepth levels below it are
            // not entered.
            if (depth >= kMaxDepth)
                continue;
            Fd inner(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner.fd < 0)
                continue;
            bool removedInside = false;
            // The call stands before "&& ok" so that an earlier failure does not skip this
            // subfolder.
            ok = walkRemove(folder, inner.fd, sub, depth + 1, names, paths, removedInside, why) && ok;
            // A folder that the removal emptied goes too, as systemctl leaves none behind.
            if (removedInside) {
                removed = true;
                if (namesIn(inner.fd).empty())
                    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
            }
            continue;
        }
        // Only symlinks with a unit's name are candidates; regular unit files are never deleted.
        if (!S_ISLNK(st.st_mode) || !validUnitName(name))
            continue;
        bool found = names.count(name) || (isInstance(name) && names.count(templateOf(name)));
        if (!found) {
            auto text = folders::readLink(dirFd, name.c_str());
            if (!text)
                continue;
            const std::string dest = chase(folder, dir, *text);
            // A link under another name is caught by where it leads: web.service leading to
            // /usr/lib/systemd/system/nginx.service goes when names holds nginx.service.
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

// paths is a copy that grows during the walk. It carries over between passes and folders, so a
// link in a later folder that leads to one removed earlier matches.
bool Index::removeLinks(const Row& row, std::set<std::string> names, std::set<std::string> paths,
                        StartupRefusal* why) {
    bool ok = true;
    for (size_t f : configFolders(row)) {
        if (folders[f].fd.fd < 0)
            continue;
        // Again while a pass removes links: others may lead to those.
        for (int round = 0; round < kMaxChase; ++round) {
            bool removed = false;
            // A link that cannot be deleted does not set removed, so it cannot keep the passes
            // going, but ok stays false.
            ok = walkRemove(f, folders[f].fd.fd, {}, 0, names, paths, removed, why) && ok;
            if (!removed)
                break;
        }
    }
    return ok;
}

} // namespace unitindex
