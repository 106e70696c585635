#include "FanotifyRecords.h"
#include "LinuxFanotify.h"
#include "LinuxProcInfo.h"
#include "MonotonicTime.h"

#include "kernel/Translate.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <sstream>

using namespace fanotify;

namespace {

constexpr size_t kAttrsCacheLimit = 16384;
constexpr size_t kDirtyLimit = 16384;
constexpr int kNotifyReadsPerDrain = 8;
constexpr size_t kDirectoriesLimit = 256;

uint32_t modeOf(const struct stat& st) {
    return kern::fileModeFromLinux(st.st_mode);
}

uint32_t assumedMode(bool isDir) {
    return isDir ? kern::mode::IFDIR : kern::mode::IFREG;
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

uint64_t LinuxFanotify::drainNotify(const MessageSink& sink, uint64_t* readUntil, bool* emptied) {
    uint64_t lost = 0;
    if (readUntil)
        *readUntil = 0;
    if (emptied)
        *emptied = notifyFd_ < 0;
    if (notifyFd_ < 0)
        return lost;
    alignas(fanotify_event_metadata) unsigned char buf[64 * 1024];
    // A name, and where the read last removes it (kept between calls for its buckets).
    std::unordered_map<std::string_view, size_t>& goneAfter = goneAfter_;
    // A bounded share per call, so that held opens and execs are not kept waiting behind a flood.
    for (int reads = 0; reads < kNotifyReadsPerDrain; ++reads) {
        if (readUntil)
            *readUntil = monotonicNs();
        ssize_t n = ::read(notifyFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (emptied)
                *emptied = true;
            break;
        }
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
