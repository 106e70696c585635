/*
 * Turns raw trace records, a tvx_event header followed by up to two NUL-ended texts, into
 * es_message_t notifications or TraceStamp values. A caller asks isStamp first and sends stamps to
 * decodeStamp, because decode refuses them. Paths walked by the kernel arrive with their mode,
 * while paths passed by a process are normalized and looked up on the spot, with inScope deciding
 * which events are worth it. The executables_ map ties events of one process together: exec writes
 * it, exit erases from it and the other kinds read it. Nothing here locks that map, the mount
 * table or the lists, so calls must not overlap.
 */
#include "TraceDecoder.h"
#include "LinuxProcInfo.h"
#include "TraceEvent.h"

#include "kernel/Translate.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Bounds the pid map, which would otherwise keep an entry for each process whose exit is not seen.
constexpr size_t kExecutablesLimit = 65536;
constexpr auto kMountsRefresh = std::chrono::seconds(2);

// The kernel's f_mode bits.
constexpr uint32_t kFmodeRead = 0x1, kFmodeWrite = 0x2;
// Set by the kernel on a file that the open made (since 4.19).
constexpr uint32_t kFmodeCreated = 0x100000;

// A name directly under the root ("/x") and a name without a slash both give "/"; "/a/b" gives
// "/a".
std::string dirName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

TraceDecoder::TraceDecoder() = default;

// Copies well-formed sequences and puts U+FFFD in place of each byte that does not begin one.
// After a bad byte it moves on by one byte only, so the good text behind it survives: "a", 0xFF,
// "b" becomes "a", U+FFFD, "b".
std::string TraceDecoder::validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // The number of continuation bytes the lead byte calls for; 4 marks a byte that cannot
        // start a character, such as a stray continuation byte.
        size_t need = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
        // Keeps the loop below inside the text: a three-byte lead at the second last position has
        // i + 2 equal to the size and is refused.
        bool ok = need < 4 && i + need < text.size();
        uint32_t cp = need == 0 ? c : need == 1 ? (c & 0x1F) : need == 2 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; ok && k <= need; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // The bytes C0 AF decode to 0x2F, below the 0x80 that a two-byte form must reach, and are
        // refused as overlong. At this point need is 1 to 3, since 4 has already cleared ok, so
        // the index stays inside kMin.
        if (ok && need && (cp < kMin[need] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
            ok = false;
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text.substr(i, need + 1));
        i += need + 1;
    }
    return out;
}

// Works on the text alone, without asking the filesystem: "/a/./b/../c" gives "/a/c", repeated and
// trailing slashes vanish, and a ".." at the root is dropped. Because links are not followed,
// "/a/link/.." gives "/a" wherever the link points. The result is absolute and has no trailing
// slash, except for "/" itself.
std::string TraceDecoder::normalize(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// Resolves links in the folders, since inScope compares paths as text; a folder that cannot be
// resolved is kept in its normalized form. Loading the mounts here gives the first look-ups a
// table and starts the refresh clock.
void TraceDecoder::setFolders(const std::vector<std::string>& folders) {
    folders_.clear();
    for (const std::string& f : folders) {
        char real[PATH_MAX];
        folders_.push_back(normalize(realpath(f.c_str(), real) ? std::string(real) : f));
    }
    mounts_.load();
    mountsRead_ = std::chrono::steady_clock::now();
}

// The match is on text, not on whole path components: the prefix "/usr/b" also mutes "/usr/bin/x".
// An empty prefix is skipped because it would match every path.
bool TraceDecoder::isMutedPath(const std::string& path) const {
    for (const std::string& prefix : mutedPrefixes_)
        if (!prefix.empty() && path.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// Hands over the (device, inode) pairs that exec events have queued and leaves the list empty, so
// each pair is given out once. A muted program that starts again is queued again.
std::vector<std::pair<uint32_t, uint64_t>> TraceDecoder::takeNewlyMuted() {
    return std::exchange(newlyMuted_, {});
}

// Answers from the map when it can, since /proc no longer has an answer for a process that is
// gone. A failed look-up is not stored, so the next event of that pid tries again.
std::string TraceDecoder::executable(pid_t pid) {
    auto it = executables_.find(pid);
    if (it != executables_.end())
        return it->second;
    std::string path = LinuxProcInfo::executable(pid);
    // A full map is emptied as a whole; live processes find their way back in through this
    // look-up.
    if (executables_.size() >= kExecutablesLimit)
        executables_.clear();
    if (!path.empty())
        executables_.emplace(pid, path);
    return path;
}

// Reads the mount table again only when the last reading is more than two seconds old, so a burst
// of events costs one reading. A new mount may therefore go unnoticed for that long.
void TraceDecoder::refreshMounts() {
    auto now = std::chrono::steady_clock::now();
    if (now - mountsRead_ > kMountsRefresh) {
        mounts_.load();
        mountsRead_ = now;
    }
}

// With folders set, only a folder itself and its direct children count: for "/a/b", the path
// "/a/b/c" is in scope and "/a/b/c/d" is not. Without folders, the path must lie on a mount of a
// local filesystem type, and a path with no known mount is out.
bool TraceDecoder::inScope(const std::string& path) {
    if (!folders_.empty()) {
        std::string dir = dirName(path);
        for (const std::string& f : folders_)
            if (path == f || dir == f)
                return true;
        return false;
    }
    refreshMounts();
    const LinuxMounts::Mount* m = mounts_.mountOf(path);
    return m && LinuxMounts::isLocalFilesystem(m->type);
}

// The object at a path, looked up from the root of the mount that holds it without leaving that
// mount: a link into another filesystem, or a filesystem mounted on the way, ends the look-up instead
// of waiting on that filesystem (a user-space one may never answer).
bool TraceDecoder::lookUp(const std::string& path, bool follow, struct stat& st) {
    refreshMounts();
    const LinuxMounts::Mount* m = mounts_.mountOf(path);
    if (!m)
        return false;
    // A path on the root filesystem is resolved from the root itself.
    bool onRoot = m->point == "/";
    // Zeroed as a whole because openat2 refuses a structure with stray values, such as a mode
    // without O_CREAT.
    open_how how{};
    int root = AT_FDCWD;
    if (!onRoot) {
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        root = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, m->point.c_str(), &how, sizeof how));
        if (root < 0)
            return false;
    }
    // For "/mnt/usb/a/b" on the mount "/mnt/usb" this leaves "/a/b", and the loop below makes it
    // "a/b". An absolute path would make openat2 ignore the mount's descriptor and start from the
    // root.
    std::string rest = onRoot ? path : path.substr(std::min(path.size(), m->point.size()));
    while (!onRoot && !rest.empty() && rest[0] == '/')
        rest.erase(0, 1);
    int fd = root;
    if (!rest.empty()) {
        // O_PATH gets a handle on the object without opening it, so looking at a device or a pipe
        // has no effect on it. With O_NOFOLLOW a final link is itself the object found.
        how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
        how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
        fd = static_cast<int>(::syscall(SYS_openat2, root, rest.c_str(), &how, sizeof how));
        // Closed before the result is tested, so a failed open does not leak the mount's
        // descriptor. When nothing is left of the path, fd is the mount point itself and is closed
        // after the status is read.
        if (root != AT_FDCWD)
            ::close(root);
        if (fd < 0)
            return false;
    }
    bool found = ::fstatat(fd, "", &st, AT_EMPTY_PATH) == 0;
    if (fd != AT_FDCWD)
        ::close(fd);
    return found;
}

// A path that a process passed: its type (and owner) are read now; a file that is already gone, or
// that lies on another filesystem than the path's own, counts as a regular file.
bool TraceDecoder::fillJoined(es_file_t& file, const std::string& path, bool follow, uint32_t* uid, uint32_t* gid) {
    file.path = path;
    struct stat st {};
    bool found = lookUp(path, follow, st);
    file.stat.st_mode = found ? kern::fileModeFromLinux(st.st_mode) : kern::mode::IFREG;
    // To chown, an id of -1 means "leave as it is", which arrives here as UINT32_MAX. It is
    // replaced by the object's present owner, or stays UINT32_MAX when the object cannot be found.
    if (uid && *uid == UINT32_MAX)
        *uid = found ? st.st_uid : UINT32_MAX;
    if (gid && *gid == UINT32_MAX)
        *gid = found ? st.st_gid : UINT32_MAX;
    return found;
}

// Only looks at the kind and counts nothing as rejected, so it can be asked of any record, also
// one that is too short.
bool TraceDecoder::isStamp(const void* data, size_t size) {
    tvx_event ev;
    if (!data || size < sizeof ev)
        return false;
    std::memcpy(&ev, data, sizeof ev);
    return ev.kind == TVX_STAMP;
}

// On false, `out` is untouched and the record is counted in rejected_. On success only the last
// name of the path is kept, with the pid, the type and the moment, as the stamp carries no full
// object.
bool TraceDecoder::decodeStamp(const void* data, size_t size, TraceStamp& out) {
    tvx_event ev;
    if (!data || size < sizeof ev) {
        ++rejected_;
        return false;
    }
    std::memcpy(&ev, data, sizeof ev);
    const char* text = static_cast<const char*>(data) + sizeof ev;
    // Indexed by the step's distance from TVX_STEP_MAKE, so the order must follow the TVX_STEP
    // values; the range test on a0 below keeps the index inside.
    static const es_event_type_t types[] = {ES_EVENT_TYPE_NOTIFY_CREATE, ES_EVENT_TYPE_NOTIFY_UNLINK,
                                            ES_EVENT_TYPE_NOTIFY_RENAME};
    if (ev.kind != TVX_STAMP || ev.a0 < TVX_STEP_MAKE || ev.a0 > TVX_STEP_RENAME || ev.len0 < 2 ||
        ev.len0 > TVX_PATH_MAX || sizeof ev + size_t(ev.len0) > size || text[ev.len0 - 1] != '\0') {
        ++rejected_;
        return false;
    }
    // The last name of the path as passed: "a/b/" names "b".
    std::string_view path(text, ev.len0 - 1);
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    out.pid = static_cast<pid_t>(ev.tgid);
    out.type = types[ev.a0 - TVX_STEP_MAKE];
    out.name = validUtf8(path);
    out.ns = ev.time_ns;
    return true;
}

// Null comes back both for a malformed record, which reject() counts, and for a well-formed one
// that is of no interest, such as signal 0. The header is copied out because the buffer need not
// be aligned for it. The lengths are checked against the buffer once, up front, and the helpers
// below rely on that.
std::unique_ptr<es_message_t> TraceDecoder::decode(const void* data, size_t size, uint64_t* monotonicNs) {
    tvx_event ev;
    if (!data || size < sizeof ev) {
        ++rejected_;
        return nullptr;
    }
    std::memcpy(&ev, data, sizeof ev);
    const char* texts = static_cast<const char*>(data) + sizeof ev;
    if (ev.kind == 0 || ev.kind >= TVX_KINDS || ev.len0 > TVX_TEXT_MAX || ev.len1 > TVX_TEXT_MAX ||
        sizeof ev + size_t(ev.len0) + ev.len1 > size) {
        ++rejected_;
        return nullptr;
    }
    // Each text ends with its NUL; a path has no other NUL and is absolute.
    auto text = [&](int which, std::string& out) {
        const char* t = which == 0 ? texts : texts + ev.len0;
        size_t len = which == 0 ? ev.len0 : ev.len1;
        if (len == 0 || t[len - 1] != '\0')
            return false;
        out.assign(t, len - 1);
        return true;
    };
    // A path the kernel walked is already in its final form; only one joined from a process's
    // folder and argument may hold "." or "..". Normalizing comes before the UTF-8 repair, so it
    // works on the bytes as they were passed.
    auto path = [&](int which, std::string& out) {
        if (!text(which, out) || out.find('\0') != std::string::npos || out.empty() || out[0] != '/')
            return false;
        bool joined = ev.flags & (which == 0 ? TVX_F_JOINED0 : TVX_F_JOINED1);
        out = validUtf8(joined ? normalize(out) : out);
        return true;
    };
    auto reject = [&]() {
        ++rejected_;
        return nullptr;
    };
    // Set before the kind is handled, so the caller has the time even when the event is then
    // dropped.
    if (monotonicNs)
        *monotonicNs = ev.time_ns;
    const auto pid = static_cast<pid_t>(ev.tgid);
    const bool joined0 = ev.flags & TVX_F_JOINED0;
    const bool follow0 = !(ev.flags & TVX_F_NOFOLLOW0);
    std::string p0;

    // The object of a file event: walked by the kernel (its mode came with it) or passed by the
    // process (looked up now, and kept only when in scope).
    auto object = [&](es_file_t& file) {
        if (!path(0, p0))
            return false;
        if (joined0) {
            if (!inScope(p0))
                return false;
            fillJoined(file, p0, follow0);
        } else {
            file.path = p0;
            file.stat.st_mode = kern::fileModeFromLinux(ev.mode);
        }
        file.path_truncated = ev.flags & TVX_F_TRUNC0;
        return true;
    };

    std::unique_ptr<es_message_t> msg;
    switch (ev.kind) {
    case TVX_EXEC: {
        if (!path(0, p0))
            return reject();
        msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_EXEC, pid));
        es_process_t& target = msg->event.exec.target;
        target.audit_token = audit_token_for_pid(pid);
        target.ppid = static_cast<pid_t>(ev.ppid);
        target.executable.path = p0;
        target.executable.path_truncated = ev.flags & TVX_F_TRUNC0;
        target.executable.stat.st_mode = kern::fileModeFromLinux(ev.mode);
        std::string args;
        // The arguments are one text with NULs between them: "ls", NUL, "-l", NUL has length 6,
        // loses its last NUL and splits into "ls" and "-l". Empty arguments are kept, and an exec
        // without readable arguments is still reported.
        if (ev.len1 && text(1, args)) {
            size_t start = 0;
            while (start <= args.size()) {
                size_t end = args.find('\0', start);
                if (end == std::string::npos)
                    end = args.size();
                msg->event.exec.args.push_back(validUtf8(std::string_view(args).substr(start, end - start)));
                start = end + 1;
            }
        }
        // After an exec the acting process is the new program, so both places in the message
        // describe the same one.
        msg->process = target;
        if (executables_.size() >= kExecutablesLimit)
            executables_.clear();
        // Overwrites the entry of the program that the pid ran before; emplace would keep the old
        // path.
        executables_[pid] = p0;
        // The event is still delivered; the file's identity is only queued for takeNewlyMuted.
        if (isMutedPath(p0))
            newlyMuted_.emplace_back(ev.dev, ev.ino);
        return msg;
    }
    case TVX_EXIT: {
        msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_EXIT, pid));
        msg->process.ppid = static_cast<pid_t>(ev.ppid);
        msg->process.executable.path = executable(pid);
        msg->event.exit.stat = kern::exitStatusFromLinux(static_cast<int>(ev.a0));
        // Erased after the path has been read, as executable() may itself add the entry. A later
        // process with the same pid must not inherit this path.
        executables_.erase(pid);
        return msg;
    }
    case TVX_SIGNAL: {
        auto sig = kern::signalFromLinux(static_cast<int>(ev.a1));
        // Signal 0 only tests whether a process exists and delivers nothing, and a signal without
        // a counterpart cannot be reported.
        if (!sig || *sig == 0)
            return nullptr;
        msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_SIGNAL, pid));
        msg->event.signal.sig = *sig;
        const auto target = static_cast<pid_t>(ev.a0);
        msg->event.signal.target.audit_token = audit_token_for_pid(target);
        msg->event.signal.target.executable.path = executable(target);
        break;
    }
    case TVX_MMAP: {
        msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_MMAP, pid));
        es_event_mmap_t& m = msg->event.mmap;
        if (!object(m.source))
            return nullptr;
        m.protection = ev.a0 & (PROT_READ | PROT_WRITE | PROT_EXEC);
        // What the mapping could be changed to: a private copy may always be written.
        m.max_protection = kern::vmprot::READ | kern::vmprot::EXECUTE;
        // A shared mapping can gain write access only when its file was opened for writing, which
        // a2 tells.
        if ((ev.a1 & MAP_PRIVATE) || (ev.a2 & kFmodeWrite))
            m.max_protection |= kern::vmprot::WRITE;
        m.flags = static_cast<uint32_t>(kern::mmapFlagsFromLinux(static_cast<int>(ev.a1)));
        m.file_pos = ev.b;
        break;
    }
    case TVX_OPEN: {
        uint32_t type = ev.mode & S_IFMT;
        // Opening a device node is reported as a different event type, with the node's path as the
        // class.
        if (type == S_IFCHR || type == S_IFBLK) {
            if (!path(0, p0))
                return reject();
            msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN, pid));
            msg->event.iokit_open.user_client_class = p0;
            break;
        }
        msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_OPEN, pid));
        if (!object(msg->event.open.file))
            return reject();
        // How it was opened: reading and writing from the file's mode, the rest from its flags.
        int access = (ev.a0 & kFmodeRead) && (ev.a0 & kFmodeWrite) ? O_RDWR
                     : (ev.a0 & kFmodeWrite)                       ? O_WRONLY
                                                                   : O_RDONLY;
        // With a0 = 0x100003 both mode bits are set, giving O_RDWR, and the file counts as
        // created. The access bits in the flags are masked off, so that the mode alone decides
        // them.
        msg->event.open.fflag = kern::openFlagsFromLinux(access | (static_cast<int>(ev.a1) & ~O_ACCMODE));
        msg->event.open.created = (ev.a0 & kFmodeCreated) != 0;
        break;
    }
    case TVX_TRUNCATE:
        msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_TRUNCATE, pid));
        if (!object(msg->event.truncate.target))
            return nullptr;
        break;
    case TVX_LINK: {
        msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_LINK, pid));
        es_event_link_t& l = msg->event.link;
        std::string p1;
        if (!path(1, p1))
            return reject();
        // The new name decides whether the link matters; the source is reported wherever it lies.
        if (!inScope(p1))
            return nullptr;
        if (!path(0, p0))
            return reject();
        if (joined0) {
            fillJoined(l.source, p0, follow0);
        } else {
            l.source.path = p0;
            l.source.stat.st_mode = kern::fileModeFromLinux(ev.mode);
        }
        l.target_dir.path = dirName(p1);
        l.target_dir.stat.st_mode = kern::mode::IFDIR;
        l.target_filename = baseName(p1);
        break;
    }
    case TVX_CHMOD:
        msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_SETMODE, pid));
        if (!object(msg->event.setmode.target))
            return nullptr;
        msg->event.setmode.mode = ev.a0 & 07777;
        break;
    case TVX_CHOWN: {
        msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_SETOWNER, pid));
        es_event_setowner_t& o = msg->event.setowner;
        o.uid = ev.a0;
        o.gid = ev.a1;
        // A joined path goes to fillJoined directly rather than through object(), so that ids left
        // unchanged can be filled in from the same look-up.
        if (joined0) {
            if (!path(0, p0) || !inScope(p0))
                return nullptr;
            fillJoined(o.target, p0, follow0, &o.uid, &o.gid);
        } else if (!object(o.target)) {
            return nullptr;
        }
        break;
    }
    case TVX_SETXATTR: {
        msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_SETEXTATTR, pid));
        std::string name;
        // An attribute name is not a path, so it is read as plain text and only an empty name or
        // an inner NUL is refused.
        if (!text(1, name) || name.empty() || name.find('\0') != std::string::npos)
            return reject();
        if (!object(msg->event.setextattr.target))
            return nullptr;
        msg->event.setextattr.extattr = validUtf8(name);
        break;
    }
    case TVX_SETTIMES:
        msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_SETATTRLIST, pid));
        if (!object(msg->event.setattrlist.target))
            return nullptr;
        break;
    case TVX_SETFLAGS:
        msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_SETFLAGS, pid));
        if (!object(msg->event.setflags.target))
            return nullptr;
        msg->event.setflags.flags = ev.a0;
        break;
    case TVX_BIND: {
        if (!path(0, p0))
            return reject();
        msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_UIPC_BIND, pid));
        es_event_uipc_bind_t& b = msg->event.uipc_bind;
        // "/run/x.sock" is reported as the folder "/run" and the name "x.sock".
        b.dir.path = dirName(p0);
        b.dir.stat.st_mode = kern::mode::IFDIR;
        b.filename = baseName(p0);
        b.mode = kern::fileModeFromLinux(ev.a0);
        break;
    }
    case TVX_CONNECT: {
        if (!path(0, p0))
            return reject();
        msg.reset(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_UIPC_CONNECT, pid));
        es_event_uipc_connect_t& c = msg->event.uipc_connect;
        c.file.path = p0;
        c.file.stat.st_mode = kern::fileModeFromLinux(ev.mode);
        c.domain = kern::af::UNIX;
        c.type = static_cast<int>(ev.a0);
        c.protocol = static_cast<int>(ev.a1);
        break;
    }
    default:
        return reject();
    }
    // Exec and exit have returned by now: exec knows its path from the record, and exit must drop
    // the entry that this call would bring back.
    msg->process.executable.path = executable(pid);
    return msg;
}
