// The marks of the fanotify groups: which kernel events a subscription needs, on which folders or
// filesystems, and bringing the marks there.

#include "FanotifyRecords.h"
#include "LinuxFanotify.h"
#include "LinuxMounts.h"

#include "kernel/ProcFs.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

bool wants(const std::set<es_event_type_t>& events, std::initializer_list<es_event_type_t> types) {
    return std::any_of(types.begin(), types.end(), [&](es_event_type_t t) { return events.count(t) != 0; });
}


} // namespace

uint64_t LinuxFanotify::notifyMaskFor(const std::set<es_event_type_t>& events, bool haveRenameEvent) {
    uint64_t mask = 0;
    if (events.count(ES_EVENT_TYPE_NOTIFY_OPEN))
        mask |= FAN_OPEN;
    if (events.count(ES_EVENT_TYPE_NOTIFY_CLOSE))
        mask |= FAN_CLOSE_WRITE | FAN_MODIFY;
    if (events.count(ES_EVENT_TYPE_NOTIFY_CREATE))
        mask |= FAN_CREATE;
    if (events.count(ES_EVENT_TYPE_NOTIFY_UNLINK))
        mask |= FAN_DELETE;
    // A file changed and then renamed while open is closed under its new name: closes follow renames.
    if (wants(events, {ES_EVENT_TYPE_NOTIFY_RENAME, ES_EVENT_TYPE_NOTIFY_CLOSE}))
        mask |= haveRenameEvent ? FAN_RENAME : (FAN_MOVED_FROM | FAN_MOVED_TO);
    if (events.count(ES_EVENT_TYPE_NOTIFY_READDIR))
        mask |= FAN_ACCESS;
    if (wants(events,
              {ES_EVENT_TYPE_NOTIFY_SETMODE, ES_EVENT_TYPE_NOTIFY_SETOWNER, ES_EVENT_TYPE_NOTIFY_SETATTRLIST,
               ES_EVENT_TYPE_NOTIFY_SETEXTATTR, ES_EVENT_TYPE_NOTIFY_SETFLAGS}))
        mask |= FAN_ATTRIB;
    return mask ? mask | FAN_ONDIR : 0;
}

uint64_t LinuxFanotify::permMaskFor(const std::set<es_event_type_t>& events) {
    uint64_t mask = 0;
    if (events.count(ES_EVENT_TYPE_AUTH_OPEN))
        mask |= FAN_OPEN_PERM | FAN_ONDIR;
    if (events.count(ES_EVENT_TYPE_AUTH_EXEC))
        mask |= FAN_OPEN_EXEC_PERM;
    return mask;
}

std::vector<LinuxFanotify::Target>
LinuxFanotify::wantedTargets(const std::vector<std::string>& folders) const {
    std::vector<Target> wanted;
    if (!folders.empty()) {
        for (const std::string& f : folders)
            wanted.push_back(Target{f, false});
        return wanted;
    }
    if (!filesystems_.empty()) {
        for (const std::string& m : filesystems_)
            wanted.push_back(Target{m, true});
        return wanted;
    }
    std::string text;
    if (!kern::procfs::readFile("/proc/self/mounts", text))
        return {Target{"/", true}};
    std::set<dev_t> seen;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint, type;
        fields >> device >> mountPoint >> type;
        if (!LinuxMounts::isLocalFilesystem(type))
            continue;
        // Mount points escape blanks as octal; such rare points are left out.
        if (mountPoint.find('\\') != std::string::npos)
            continue;
        struct stat st {};
        if (::stat(mountPoint.c_str(), &st) != 0 || !seen.insert(st.st_dev).second)
            continue;
        wanted.push_back(Target{mountPoint, true});
    }
    return wanted;
}

void LinuxFanotify::rememberFilesystem(const std::string& path) {
    struct statfs sfs {};
    if (::statfs(path.c_str(), &sfs) != 0)
        return;
    int32_t v[2];
    std::memcpy(v, &sfs.f_fsid, sizeof v);
    auto key = std::make_pair(v[0], v[1]);
    if (mountFds_.count(key))
        return;
    // Handles are looked up relative to a real descriptor (not O_PATH). It is opened before the
    // filesystem's first mark, so that no permission mark of ours sees this open.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        mountFds_[key] = fd;
}

int LinuxFanotify::mountFdFor(const void* fsid) const {
    int32_t v[2];
    std::memcpy(v, fsid, sizeof v);
    auto it = mountFds_.find(std::make_pair(v[0], v[1]));
    return it == mountFds_.end() ? -1 : it->second;
}

bool LinuxFanotify::markTarget(Target& target, uint64_t notifyMask, uint64_t permMask) {
    if (notifyMask || permMask)
        rememberFilesystem(target.path);
    unsigned int kind = target.filesystem ? FAN_MARK_FILESYSTEM : FAN_MARK_INODE;
    uint64_t child = target.filesystem ? 0 : FAN_EVENT_ON_CHILD;
    bool ok = true;
    auto change = [&](int fd, uint64_t had, uint64_t want) {
        if (fd < 0)
            return;
        uint64_t hadEvents = had & ~uint64_t(FAN_ONDIR | FAN_EVENT_ON_CHILD);
        uint64_t wantEvents = want & ~uint64_t(FAN_ONDIR | FAN_EVENT_ON_CHILD);
        if (wantEvents) {
            // Adding first and removing after keeps the events that both masks share flowing.
            if (fanotify_mark(fd, FAN_MARK_ADD | kind, want | child, AT_FDCWD, target.path.c_str()) != 0)
                ok = false;
        }
        uint64_t gone = hadEvents & ~wantEvents;
        if (!wantEvents && hadEvents)
            fanotify_mark(fd, FAN_MARK_REMOVE | kind, had | child, AT_FDCWD, target.path.c_str());
        else if (gone)
            fanotify_mark(fd, FAN_MARK_REMOVE | kind, gone, AT_FDCWD, target.path.c_str());
    };
    change(notifyFd_, target.notifyMask, notifyMask);
    change(permFd_, target.permMask, permMask);
    // Directory reads come as accesses, and so does every read of a file. An ignore mask without
    // FAN_ONDIR (kernels from 6.0) keeps the file reads in the kernel; older kernels report them and
    // they are dropped when read.
    bool hadAccess = target.notifyMask & FAN_ACCESS, wantAccess = ok && (notifyMask & FAN_ACCESS);
    if (notifyFd_ >= 0 && wantAccess && !hadAccess)
        fanotify_mark(notifyFd_, FAN_MARK_ADD | kind | FAN_MARK_IGNORE_SURV, FAN_ACCESS | child, AT_FDCWD,
                      target.path.c_str());
    else if (notifyFd_ >= 0 && hadAccess && !wantAccess)
        fanotify_mark(notifyFd_, FAN_MARK_REMOVE | kind | FAN_MARK_IGNORE_SURV, FAN_ACCESS | child, AT_FDCWD,
                      target.path.c_str());
    target.notifyMask = ok ? notifyMask : 0;
    target.permMask = ok ? permMask : 0;
    if (!ok) {
        // Nothing half-marked stays behind.
        if (notifyFd_ >= 0)
            fanotify_mark(notifyFd_, FAN_MARK_REMOVE | kind, notifyMask | child, AT_FDCWD,
                          target.path.c_str());
        if (permFd_ >= 0 && permMask)
            fanotify_mark(permFd_, FAN_MARK_REMOVE | kind, permMask | child, AT_FDCWD, target.path.c_str());
    }
    return ok;
}

bool LinuxFanotify::apply(const std::set<es_event_type_t>& events, const std::vector<std::string>& folders) {
    if (notifyFd_ < 0)
        return false;
    uint64_t notifyMask = notifyMaskFor(events, renameEvent_);
    uint64_t permMask = permMaskFor(events);
    std::vector<Target> wanted = (notifyMask || permMask) ? wantedTargets(folders) : std::vector<Target>{};

    std::vector<Target> next;
    // Targets that are no longer wanted lose their marks.
    for (Target& t : targets_) {
        bool keep = std::any_of(wanted.begin(), wanted.end(), [&](const Target& w) {
            return w.path == t.path && w.filesystem == t.filesystem;
        });
        if (!keep)
            markTarget(t, 0, 0);
    }
    bool allOk = true;
    bool anyOk = false;
    for (const Target& w : wanted) {
        Target t = w;
        auto old = std::find_if(targets_.begin(), targets_.end(), [&](const Target& o) {
            return o.path == w.path && o.filesystem == w.filesystem;
        });
        if (old != targets_.end())
            t = *old;
        bool ok = markTarget(t, notifyMask, permMask);
        allOk = allOk && ok;
        anyOk = anyOk || ok;
        if (ok)
            next.push_back(t);
    }
    targets_ = std::move(next);
    if (wanted.empty())
        return true;
    bool wholeFilesystems = folders.empty();
    return wholeFilesystems ? anyOk : allOk;
}
