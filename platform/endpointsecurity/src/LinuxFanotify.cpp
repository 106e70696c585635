#include "LinuxFanotify.h"
#include "LinuxMounts.h"
#include "LinuxProcInfo.h"

#include "kernel/ProcFs.h"
#include "kernel/Translate.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#ifndef FAN_MARK_IGNORE_SURV
#define FAN_MARK_IGNORE_SURV 0x00000440
#endif
#ifndef FAN_RENAME
#define FAN_RENAME 0x10000000
#endif
#ifndef FAN_EVENT_INFO_TYPE_OLD_DFID_NAME
#define FAN_EVENT_INFO_TYPE_OLD_DFID_NAME 10
#define FAN_EVENT_INFO_TYPE_NEW_DFID_NAME 12
#endif

namespace {

constexpr size_t kAttrsCacheLimit = 16384;
constexpr size_t kDirtyLimit = 16384;
constexpr int kNotifyReadsPerDrain = 8;
constexpr size_t kDirectoriesLimit = 256;

bool wants(const std::set<es_event_type_t>& events, std::initializer_list<es_event_type_t> types) {
    return std::any_of(types.begin(), types.end(), [&](es_event_type_t t) { return events.count(t) != 0; });
}

uint32_t modeOf(const struct stat& st) {
    return kern::fileModeFromLinux(st.st_mode);
}

uint32_t assumedMode(bool isDir) {
    return isDir ? kern::mode::IFDIR : kern::mode::IFREG;
}

// One event of a read, with its directory records (each a header, a filesystem id, a handle
// and a name).
struct NotifyEvent {
    fanotify_event_metadata meta;
    const unsigned char* dfid = nullptr;
    const unsigned char* oldDfid = nullptr;
    const unsigned char* newDfid = nullptr;
    const unsigned char* fid = nullptr; // the object itself (kernels that report it)
    size_t dfidLen = 0, oldLen = 0, newLen = 0, fidLen = 0;
};

// The event at `pos` of a read; false at the end. Records with names are padded to 4 bytes
// only: each header is copied out before it is read.
bool nextEvent(const unsigned char* buf, size_t len, size_t& pos, NotifyEvent& ev) {
    if (pos + sizeof(fanotify_event_metadata) > len)
        return false;
    std::memcpy(&ev.meta, buf + pos, sizeof ev.meta);
    if (ev.meta.event_len < sizeof ev.meta || pos + ev.meta.event_len > len)
        return false;
    const unsigned char* base = buf + pos;
    pos += ev.meta.event_len;
    ev.dfid = ev.oldDfid = ev.newDfid = ev.fid = nullptr;
    ev.dfidLen = ev.oldLen = ev.newLen = ev.fidLen = 0;
    for (size_t off = ev.meta.metadata_len; off + sizeof(fanotify_event_info_header) <= ev.meta.event_len;) {
        fanotify_event_info_header hdr;
        std::memcpy(&hdr, base + off, sizeof hdr);
        if (hdr.len < sizeof hdr || off + hdr.len > ev.meta.event_len)
            break;
        if (hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME || hdr.info_type == FAN_EVENT_INFO_TYPE_DFID) {
            ev.dfid = base + off;
            ev.dfidLen = hdr.len;
        } else if (hdr.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
            ev.oldDfid = base + off;
            ev.oldLen = hdr.len;
        } else if (hdr.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
            ev.newDfid = base + off;
            ev.newLen = hdr.len;
        } else if (hdr.info_type == FAN_EVENT_INFO_TYPE_FID) {
            ev.fid = base + off;
            ev.fidLen = hdr.len;
        }
        off += hdr.len;
    }
    return true;
}

// What the folders and their places are kept by: the filesystem id and the handle, side by side.
std::string folderKey(const unsigned char* fsid, const unsigned char* fh, size_t handleSize) {
    std::string key(reinterpret_cast<const char*>(fsid), sizeof(__kernel_fsid_t));
    key.append(reinterpret_cast<const char*>(fh), handleSize);
    return key;
}

// A handle record of an event: the filesystem id, the handle, and the name that follows them, when the record has
// one.
struct HandleRecord {
    const unsigned char* fsid = nullptr;
    const unsigned char* fh = nullptr;
    size_t handleSize = 0;
    std::string name;
    std::string key() const { return folderKey(fsid, fh, handleSize); }
};

// False when there is no record or it is too short for its handle.
bool parseHandleRecord(const unsigned char* info, size_t len, HandleRecord& r) {
    constexpr size_t kHeader = sizeof(fanotify_event_info_header) + sizeof(__kernel_fsid_t);
    if (!info || len < kHeader + sizeof(file_handle))
        return false;
    r.fsid = info + sizeof(fanotify_event_info_header);
    r.fh = info + kHeader;
    unsigned int handleBytes = 0;
    std::memcpy(&handleBytes, r.fh, sizeof handleBytes);
    r.handleSize = sizeof(file_handle) + handleBytes;
    if (handleBytes > MAX_HANDLE_SZ || kHeader + r.handleSize > len)
        return false;
    const char* nameStart = reinterpret_cast<const char*>(r.fh + r.handleSize);
    const size_t nameRoom = len - kHeader - r.handleSize;
    r.name.assign(nameStart, nameRoom ? strnlen(nameStart, nameRoom) : 0);
    return true;
}

// A name in its directory, as a directory record gives it (filesystem, handle, name); it points
// into the read's buffer.
std::string_view nameKey(const unsigned char* info, size_t len) {
    if (!info || len <= sizeof(fanotify_event_info_header))
        return {};
    std::string_view key(reinterpret_cast<const char*>(info) + sizeof(fanotify_event_info_header),
                         len - sizeof(fanotify_event_info_header));
    while (!key.empty() && key.back() == '\0')
        key.remove_suffix(1);
    return key;
}

} // namespace

std::string LinuxFanotify::joinPath(const std::string& dir, const std::string& name) {
    if (name.empty() || name == ".")
        return dir;
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

bool LinuxFanotify::kernelAtLeast(int wantMajor, int wantMinor) {
    utsname u{};
    if (uname(&u) != 0)
        return false;
    int major = 0, minor = 0;
    std::istringstream in(u.release);
    char dot = 0;
    in >> major >> dot >> minor;
    return major > wantMajor || (major == wantMajor && minor >= wantMinor);
}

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

int LinuxFanotify::open() {
    close();
    renameEvent_ = kernelHasRenameEvent();
    // The object's own handle comes with each event where the kernel gives it: a folder that is made or
    // removed is then known by its handle, and so are the names in it when it is gone by the time they are read.
    // The queues have no limit (the service is root): a burst waits in the kernel until it is read,
    // rather than overflowing at the kernel's default of 16,384 events. The kernel charges what waits to
    // the memory control group of this process.
    notifyFd_ = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET | FAN_UNLIMITED_QUEUE | FAN_CLOEXEC |
                                  FAN_NONBLOCK,
                              O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (notifyFd_ < 0 && errno == EINVAL)
        notifyFd_ = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_UNLIMITED_QUEUE | FAN_CLOEXEC |
                                      FAN_NONBLOCK,
                                  O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (notifyFd_ < 0) {
        int err = errno;
        notifyFd_ = -1;
        return err;
    }
    permFd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE | FAN_CLOEXEC | FAN_NONBLOCK,
                            O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (permFd_ < 0) {
        int err = errno;
        close();
        return err;
    }
    return 0;
}

void LinuxFanotify::close() {
    if (notifyFd_ >= 0)
        ::close(notifyFd_);
    if (permFd_ >= 0)
        ::close(permFd_);
    notifyFd_ = permFd_ = -1;
    forgetDirectories();
    for (auto& [fsid, fd] : mountFds_)
        ::close(fd);
    mountFds_.clear();
    targets_.clear();
    dirty_.clear();
    attrs_.clear();
    pendingMoveFrom_.clear();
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

const LinuxFanotify::Directory* LinuxFanotify::directory(const unsigned char* fsid, const unsigned char* fh,
                                                          size_t handleSize, int depth) {
    std::string key = folderKey(fsid, fh, handleSize);
    bool lookUp = true;
    if (auto known = directories_.find(key); known != directories_.end()) {
        if (!known->second.path.empty())
            return &known->second;
        if (!places_.count(key))
            return nullptr;
        // Not found before; this read tells where it lay.
        directories_.erase(known);
        lookUp = false;
    }
    Directory dir;
    int mountFd = lookUp ? mountFdFor(fsid) : -1;
    if (mountFd >= 0) {
        alignas(file_handle) unsigned char handle[sizeof(file_handle) + MAX_HANDLE_SZ];
        std::memcpy(handle, fh, handleSize);
        // O_PATH: looking the directory up opens nothing that a permission mark would hold.
        dir.fd = open_by_handle_at(mountFd, reinterpret_cast<file_handle*>(handle), O_PATH | O_CLOEXEC);
        if (dir.fd >= 0)
            dir.path = LinuxProcInfo::descriptorPath(dir.fd);
        if (dir.fd >= 0 && dir.path.empty()) {
            ::close(dir.fd);
            dir.fd = -1;
        }
    }
    // A folder that is gone has a path still, where the read says it lay; nothing in it can be looked at.
    if (dir.fd < 0)
        dir.path = placeOf(key, depth);
    if (directories_.size() >= kDirectoriesLimit)
        forgetDirectories();
    auto it = directories_.emplace(std::move(key), std::move(dir)).first;
    return it->second.path.empty() ? nullptr : &it->second;
}

std::string LinuxFanotify::placeOf(const std::string& key, int depth) {
    constexpr int kDeepest = 64;
    auto place = places_.find(key);
    HandleRecord parent;
    if (place == places_.end() || depth >= kDeepest ||
        !parseHandleRecord(place->second.first, place->second.second, parent) || parent.name.empty() ||
        parent.name == "." || parent.name == "..")
        return {};
    const Directory* dir = directory(parent.fsid, parent.fh, parent.handleSize, depth + 1);
    return dir ? joinPath(dir->path, parent.name) : std::string();
}

void LinuxFanotify::forgetDirectories() {
    for (auto& [key, dir] : directories_)
        if (dir.fd >= 0)
            ::close(dir.fd);
    directories_.clear();
}

bool LinuxFanotify::resolve(const unsigned char* info, size_t len, bool isDir, bool look, Resolved& out,
                            std::string* name, std::string* dirPath) {
    HandleRecord record;
    if (!parseHandleRecord(info, len, record))
        return false;
    const std::string& childName = record.name;
    const Directory* dir = directory(record.fsid, record.fh, record.handleSize);
    if (!dir)
        return false;
    out.path = joinPath(dir->path, childName);
    out.file.path = out.path;
    bool self = childName.empty() || childName == ".";
    struct stat st {};
    int rc = -1;
    if (look)
        rc = self ? ::fstat(dir->fd, &st) : ::fstatat(dir->fd, childName.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    out.haveStat = rc == 0;
    if (rc == 0) {
        out.file.stat.st_mode = modeOf(st);
        out.uid = st.st_uid;
        out.gid = st.st_gid;
    } else {
        out.file.stat.st_mode = assumedMode(isDir);
    }
    if (name)
        *name = self ? std::string() : childName;
    if (dirPath)
        *dirPath = dir->path;
    out.ok = true;
    return true;
}

void LinuxFanotify::moveDirty(const std::string& from, const std::string& to, bool isDir) {
    if (dirty_.empty())
        return;
    // The new name is the moved object's now, whatever it named before.
    dirty_.erase(to);
    if (auto node = dirty_.extract(from)) {
        node.value() = to;
        dirty_.insert(std::move(node));
    }
    if (!isDir)
        return;
    // Files changed inside a folder that moved are closed under its new path.
    std::vector<std::string> inside;
    for (const std::string& path : dirty_)
        if (path.size() > from.size() && path[from.size()] == '/' && path.compare(0, from.size(), from) == 0)
            inside.push_back(path);
    for (const std::string& path : inside) {
        dirty_.erase(path);
        dirty_.insert(to + path.substr(from.size()));
    }
}

void LinuxFanotify::remember(const Resolved& r) {
    if (!r.haveStat)
        return;
    if (attrs_.size() >= kAttrsCacheLimit && !attrs_.count(r.path))
        attrs_.clear();
    attrs_[r.path] = Attrs{r.file.stat.st_mode, r.uid, r.gid};
}

void LinuxFanotify::emitAttrib(const Resolved& r, pid_t pid, const MessageSink& sink) {
    // The kernel says only that attributes changed; what changed is read from the file against
    // what was seen of it before.
    auto before = attrs_.find(r.path);
    Attrs now{r.file.stat.st_mode, r.uid, r.gid};
    bool have = r.haveStat;
    bool known = before != attrs_.end();
    Attrs old = known ? before->second : Attrs{};
    bool emitted = false;
    if (have && known && old.mode != now.mode) {
        std::unique_ptr<es_message_t> m(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_SETMODE, pid));
        m->event.setmode.target = r.file;
        m->event.setmode.target.stat.st_mode = now.mode;
        m->event.setmode.mode = now.mode & 07777; // the permission bits, as chmod takes them
        sink(std::move(m));
        emitted = true;
    }
    if (have && known && (old.uid != now.uid || old.gid != now.gid)) {
        std::unique_ptr<es_message_t> m(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_SETOWNER, pid));
        m->event.setowner.target = r.file;
        m->event.setowner.uid = now.uid;
        m->event.setowner.gid = now.gid;
        sink(std::move(m));
        emitted = true;
    }
    if (!emitted) {
        std::unique_ptr<es_message_t> m(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_SETATTRLIST, pid));
        m->event.setattrlist.target = r.file;
        sink(std::move(m));
    }
}

uint64_t LinuxFanotify::drainNotify(const MessageSink& sink, uint64_t* readUntil) {
    uint64_t lost = 0;
    if (readUntil)
        *readUntil = 0;
    if (notifyFd_ < 0)
        return lost;
    alignas(fanotify_event_metadata) unsigned char buf[64 * 1024];
    // A name, and where the read last removes it (kept between calls for its buckets).
    std::unordered_map<std::string_view, size_t>& goneAfter = goneAfter_;
    // A bounded share per call, so that held opens and execs are not kept waiting behind a flood.
    for (int reads = 0; reads < kNotifyReadsPerDrain; ++reads) {
        if (readUntil) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            *readUntil = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
        }
        ssize_t n = ::read(notifyFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t len = static_cast<size_t>(n);
        NotifyEvent ev;
        // A name that the same read deletes or moves away later is not looked at: the object is
        // gone from it by now, and a look-up of a missing name waits on its folder's lock, which
        // the process making the changes needs.
        goneAfter.clear();
        places_.clear();
        for (size_t pos = 0, at = 0; nextEvent(buf, len, pos, ev); at = pos) {
            if (ev.meta.mask & (FAN_DELETE | FAN_MOVED_FROM))
                goneAfter[nameKey(ev.dfid, ev.dfidLen)] = at;
            // Where the folders that the read makes, removes or moves lay (the first place told, which the
            // events before a move saw).
            if ((ev.meta.mask & FAN_ONDIR) && ev.fid) {
                const bool renamed = (ev.meta.mask & FAN_RENAME) && ev.oldDfid;
                HandleRecord self;
                if ((renamed || (ev.dfid && (ev.meta.mask & (FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO)))) &&
                    parseHandleRecord(ev.fid, ev.fidLen, self))
                    places_.emplace(self.key(), renamed ? std::make_pair(ev.oldDfid, ev.oldLen)
                                                        : std::make_pair(ev.dfid, ev.dfidLen));
            }
            if (ev.meta.mask & FAN_RENAME)
                goneAfter[nameKey(ev.oldDfid, ev.oldLen)] = at;
        }
        auto goneLater = [&](const unsigned char* info, size_t infoLen, size_t at) {
            if (goneAfter.empty())
                return false;
            auto it = goneAfter.find(nameKey(info, infoLen));
            return it != goneAfter.end() && it->second > at;
        };
        for (size_t pos = 0, at = 0; nextEvent(buf, len, pos, ev); at = pos) {
            const fanotify_event_metadata* md = &ev.meta;
            if (md->vers != FANOTIFY_METADATA_VERSION)
                continue;
            if (md->mask & FAN_Q_OVERFLOW) {
                ++lost;
                continue;
            }
            if (md->fd >= 0)
                ::close(md->fd);
            const uint64_t mask = md->mask;
            const bool isDir = (mask & FAN_ONDIR) != 0;
            // What the object is now is looked at only where a record tells it: not for a change
            // that only marks the file as written, nor for a name that is gone.
            const bool look = (mask & (FAN_CREATE | FAN_OPEN | FAN_ACCESS | FAN_ATTRIB | FAN_CLOSE_WRITE |
                                       FAN_MOVED_TO)) != 0 &&
                              !goneLater(ev.dfid, ev.dfidLen, at);
            // A folder that moved or went takes the paths looked up so far with it.
            if (isDir && (mask & (FAN_RENAME | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_DELETE)))
                forgetDirectories();
            const pid_t pid = md->pid;
            const unsigned char* dfid = ev.dfid;
            const unsigned char* oldDfid = ev.oldDfid;
            const unsigned char* newDfid = ev.newDfid;
            const size_t dfidLen = ev.dfidLen, oldLen = ev.oldLen, newLen = ev.newLen;

            if ((mask & FAN_RENAME) && oldDfid && newDfid) {
                Resolved from, to;
                std::string newName, newDir;
                // The object now lives under its new name; its type is read there.
                if (resolve(oldDfid, oldLen, isDir, false, from) &&
                    resolve(newDfid, newLen, isDir, !goneLater(newDfid, newLen, at), to, &newName, &newDir)) {
                    std::unique_ptr<es_message_t> m(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_RENAME, pid));
                    m->event.rename.source.path = from.path;
                    m->event.rename.source.stat = to.file.stat;
                    m->event.rename.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
                    m->event.rename.new_path.dir.path = newDir;
                    m->event.rename.new_path.dir.stat.st_mode = kern::mode::IFDIR;
                    m->event.rename.new_path.filename = newName;
                    attrs_.erase(from.path);
                    moveDirty(from.path, to.path, isDir);
                    sink(std::move(m));
                }
            }
            if (!dfid)
                continue;
            Resolved r;
            std::string name, dir;
            if (!resolve(dfid, dfidLen, isDir, look, r, &name, &dir))
                continue;

            if (mask & FAN_CREATE) {
                std::unique_ptr<es_message_t> m(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_CREATE, pid));
                m->event.create.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
                m->event.create.new_path.dir.path = dir;
                m->event.create.new_path.dir.stat.st_mode = kern::mode::IFDIR;
                m->event.create.new_path.filename = name;
                m->event.create.new_path.mode = r.file.stat.st_mode;
                sink(std::move(m));
            }
            if (mask & FAN_OPEN) {
                std::unique_ptr<es_message_t> m(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_OPEN, pid));
                m->event.open.file = r.file;
                // The kernel does not say how the file was opened; reading is the least claim.
                m->event.open.fflag = kern::fflag::READ;
                sink(std::move(m));
            }
            if ((mask & FAN_ACCESS) && isDir) {
                std::unique_ptr<es_message_t> m(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_READDIR, pid));
                m->event.readdir.target = r.file;
                sink(std::move(m));
            }
            if (mask & FAN_ATTRIB)
                emitAttrib(r, pid, sink);
            if (mask & FAN_MODIFY) {
                // Closes lost to an overflow would leave their names behind for good.
                if (dirty_.size() >= kDirtyLimit && !dirty_.count(r.path))
                    dirty_.clear();
                dirty_.insert(r.path);
            }
            if (mask & FAN_CLOSE_WRITE) {
                std::unique_ptr<es_message_t> m(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_CLOSE, pid));
                m->event.close.target = r.file;
                m->event.close.modified = dirty_.erase(r.path) != 0;
                sink(std::move(m));
            }
            if (mask & FAN_MOVED_FROM) {
                pendingMoveFrom_ = r.path;
                pendingMoveFromDir_ = isDir;
            }
            if ((mask & FAN_MOVED_TO) && !pendingMoveFrom_.empty()) {
                std::unique_ptr<es_message_t> m(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_RENAME, pid));
                m->event.rename.source.path = pendingMoveFrom_;
                m->event.rename.source.stat = r.file.stat;
                m->event.rename.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
                m->event.rename.new_path.dir.path = dir;
                m->event.rename.new_path.dir.stat.st_mode = kern::mode::IFDIR;
                m->event.rename.new_path.filename = name;
                attrs_.erase(pendingMoveFrom_);
                moveDirty(pendingMoveFrom_, r.path, isDir);
                pendingMoveFrom_.clear();
                sink(std::move(m));
            }
            if (mask & FAN_DELETE) {
                std::unique_ptr<es_message_t> m(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_UNLINK, pid));
                m->event.unlink.target.path = r.path;
                // Gone already: the type is what was seen of it, else what the kernel tells.
                auto seen = attrs_.find(r.path);
                m->event.unlink.target.stat.st_mode =
                    seen != attrs_.end() ? seen->second.mode : assumedMode(isDir);
                m->event.unlink.parent_dir.path = dir;
                m->event.unlink.parent_dir.stat.st_mode = kern::mode::IFDIR;
                attrs_.erase(r.path);
                dirty_.erase(r.path);
                sink(std::move(m));
                continue;
            }
            remember(r);
        }
    }
    goneAfter.clear(); // its names pointed into this call's buffer
    places_.clear();
    // Directories are looked up once per call, so that a burst in one folder costs one look-up;
    // none is held open after it (nor a path kept longer).
    forgetDirectories();
    return lost;
}

uint64_t LinuxFanotify::drainPerm(const std::function<void(const PermEvent&)>& fn) {
    uint64_t lost = 0;
    if (permFd_ < 0)
        return lost;
    alignas(fanotify_event_metadata) unsigned char buf[16 * 1024];
    for (;;) {
        ssize_t n = ::read(permFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t len = static_cast<size_t>(n);
        for (auto* md = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(md, len);
             md = FAN_EVENT_NEXT(md, len)) {
            if (md->vers != FANOTIFY_METADATA_VERSION)
                continue;
            if (md->mask & FAN_Q_OVERFLOW) {
                ++lost;
                continue;
            }
            if (md->fd < 0)
                continue;
            if (!(md->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM))) {
                ::close(md->fd);
                continue;
            }
            fn(PermEvent{md->fd, md->pid, (md->mask & FAN_OPEN_EXEC_PERM) != 0});
        }
    }
    return lost;
}

void LinuxFanotify::answer(int fd, bool allow) {
    if (fd < 0)
        return;
    if (permFd_ >= 0) {
        fanotify_response response{};
        response.fd = fd;
        response.response = allow ? FAN_ALLOW : FAN_DENY;
        ssize_t rc;
        do {
            rc = ::write(permFd_, &response, sizeof response);
        } while (rc < 0 && errno == EINTR);
    }
    ::close(fd);
}
