/*
 * Turns EndpointSecurity messages into monitor records and policy verdicts. One client delivers
 * each message to a callback: AUTH messages become policy queries and are answered at once or held
 * as a copy for the worker, while the others become broadcast records. The set of subscribed types
 * follows the policy and broadcast counts in evtdsc_table and changes only when
 * interceptor_restart_watchpoints is called, so a changed count has no effect here until then.
 * interceptor_init must come before that call, since without a client there is nothing to renew. A
 * held message is finished later through syncmsg_set_verdict and then syncmsg_spec_free.
 */
#include "Interceptor.h"
#include "Core.h"
#include "EndpointSecurity.h"
#include "EventTables.h"
#include "PolicyDomain.h"
#include "ProcessTable.h"
#include "kernel/Translate.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

// Null while no client exists. The callback works with the client it is handed; the interceptor
// functions below load this pointer and treat null as nothing to do or, for muting, as a failure.
std::atomic<es_client_t*> uvetra_esclnt{nullptr};
// The client's subscription as last renewed (under watchpoints_mutex).
bool subscribed[kEsListEnd] = {};
// The global sequence number of the client's last message: a gap counts lost messages.
std::atomic<uint64_t> last_global_seq{0};
// Besides guarding subscribed, this keeps a renewal and the removal of the client apart: a renewal
// holds it from loading the client pointer until its last use.
std::mutex watchpoints_mutex;
// Held shared while a flush uses the client, and alone while the client goes.
std::shared_mutex& client_use = *new std::shared_mutex;

// Selects the file type bits of st_mode; the permission bits below them must be masked off before
// comparing. Mode 0x41ED gives 0x4000, a directory, and 0x81A4 gives 0x8000, a regular file.
constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kTypeDir = 0x4000;
constexpr uint32_t kTypeReg = 0x8000;

// Other covers the remaining types, such as symbolic links, sockets and devices. File events on
// them are mostly passed over: no record is sent, and an AUTH message is allowed without a query.
enum class FileType { Directory, Regular, Other };

FileType fileType(const es_file_t& f) {
    uint32_t type = f.stat.st_mode & kTypeMask;
    return type == kTypeDir ? FileType::Directory : type == kTypeReg ? FileType::Regular : FileType::Other;
}
bool dirOrReg(const es_file_t& f) {
    return fileType(f) != FileType::Other;
}
// Returns 64 bits on purpose: the value goes through variadic arguments, where the width passed
// must match the width read. The literal int64_t(0) and int64_t(1) in the calls below keep the
// same rule.
int64_t dirFlag(const es_file_t& f) {
    return fileType(f) == FileType::Directory ? 1 : 0;
}

// Text values travel as (pointer, 64-bit length).
#define TXT(s) (s).c_str(), static_cast<uint64_t>((s).size())

// Joins the arguments with single spaces and adds no quoting, so the boundaries are lost: "cp", "a
// b", "c" gives "cp a b c". No arguments give an empty line.
std::string parse_exec_args(const es_event_exec_t& exec) {
    std::string line;
    for (size_t i = 0; i < exec.args.size(); ++i) {
        if (i)
            line += ' ';
        line += exec.args[i];
    }
    return line;
}

// A directory and a name with one slash between them: "/" and "x" give "/x", not "//x".
std::string joinPath(const es_file_t& dir, const std::string& name) {
    // The empty check must come first, because back() on an empty string is undefined. An empty
    // directory path therefore falls through and yields "/name".
    if (!dir.path.empty() && dir.path.back() == '/')
        return dir.path + name;
    return dir.path + "/" + name;
}

// Needed where one EndpointSecurity type serves two events: type 13 reports both FILE_touch and
// FILE_mkdir, and 32 both FILE_remove and FILE_rmdir. Subscribing for one of them also brings the
// other, which this test filters out.
bool broadcastWanted(uint32_t c, uint32_t t) {
    return evt_broadcast_count(c, t) != 0;
}

// Records the new image under the pid of the exec target, with its parent, path, command line and
// the message time. The message must be an exec, as event.exec is read without a check.
void replaceProcess(const es_message_t* msg, const std::string& cmdln) {
    const es_process_t& target = msg->event.exec.target;
    const std::string& path = target.executable.path;
    alloc_link_process(audit_token_to_pid(target.audit_token), target.ppid, path.c_str(), path.size(),
                       cmdln.c_str(), cmdln.size(), msg->time);
}

// Builds a broadcast record for each event of interest and never answers the message. The values
// after the pid must keep the order and widths that the reader of that event expects, hence the
// explicit casts; text points into strings that have to outlive the call.
void handleNotify(const es_message_t* msg, int32_t pid) {
    const es_events_t& ev = msg->event;
    switch (msg->event_type) {
    case ES_EVENT_TYPE_NOTIFY_EXEC: {
        std::string cmdln = parse_exec_args(ev.exec);
        // With a policy on EXEC_create, AUTH_EXEC is subscribed as well and handleAuth has already
        // replaced the process. Without one, this is the place that keeps the process table
        // current.
        if (evt_policy_count(MT_execmon, EXEC_create) == 0)
            replaceProcess(msg, cmdln);
        const std::string& path = ev.exec.target.executable.path;
        int32_t ppid = ev.exec.target.ppid;
        // One exec gives two records seen from different sides: PROC_exec is filed under the
        // parent and carries the new pid, while EXEC_create is filed under the new pid and carries
        // the parent.
        uvetra_notify_user(MT_procmon, PROC_exec, ppid, static_cast<int>(pid), TXT(path), TXT(cmdln));
        uvetra_notify_user(MT_execmon, EXEC_create, pid, static_cast<int>(ppid), TXT(path), TXT(cmdln));
        break;
    }
    case ES_EVENT_TYPE_NOTIFY_EXIT: {
        // The exit record takes its path from the process table, since only the pid is used from
        // the message. A pid that is not in the table gives no record.
        process* p = unlink_process(pid);
        if (!p)
            break;
        // The path is copied before put_process, because the entry must not be touched once this
        // reference is given up. A null path becomes an empty string.
        std::string path = p->path ? p->path : "";
        put_process(p);
        uvetra_notify_user(MT_execmon, EXEC_destroy, pid, TXT(path), ev.exit.stat);
        break;
    }
    case ES_EVENT_TYPE_NOTIFY_MMAP:
        uvetra_notify_user(MT_execmon, EXEC_mmap, pid, static_cast<int>(ev.mmap.protection),
                           static_cast<int>(ev.mmap.max_protection), static_cast<int>(ev.mmap.flags),
                           static_cast<int64_t>(ev.mmap.file_pos), TXT(ev.mmap.source.path));
        break;
    case ES_EVENT_TYPE_NOTIFY_OPEN:
        if (dirOrReg(ev.open.file))
            uvetra_notify_user(MT_filemon, FILE_open, pid, dirFlag(ev.open.file), TXT(ev.open.file.path),
                               static_cast<int>(ev.open.fflag));
        break;
    case ES_EVENT_TYPE_NOTIFY_CLOSE:
        // A close counts as a modification only if the file was written while open and is a
        // regular file; the directory flag can therefore be the constant 0.
        if (ev.close.modified && fileType(ev.close.target) == FileType::Regular)
            uvetra_notify_user(MT_filemon, FILE_modified, pid, int64_t(0), TXT(ev.close.target.path));
        break;
    case ES_EVENT_TYPE_NOTIFY_CREATE: {
        std::string path;
        uint32_t mode;
        FileType type;
        // A new path has no file to inspect yet, so its type comes from the requested mode. For an
        // existing file both mode and type come from its stat data.
        if (ev.create.destination_type == ES_DESTINATION_TYPE_NEW_PATH) {
            path = joinPath(ev.create.new_path.dir, ev.create.new_path.filename);
            mode = ev.create.new_path.mode;
            type = (mode & kTypeMask) == kTypeDir   ? FileType::Directory
                   : (mode & kTypeMask) == kTypeReg ? FileType::Regular
                                                    : FileType::Other;
        } else {
            path = ev.create.existing_file.path;
            mode = ev.create.existing_file.stat.st_mode;
            type = fileType(ev.create.existing_file);
        }
        if (type == FileType::Directory && broadcastWanted(MT_filemon, FILE_mkdir))
            uvetra_notify_user(MT_filemon, FILE_mkdir, pid, int64_t(1), TXT(path), static_cast<int>(mode));
        else if (type == FileType::Regular && broadcastWanted(MT_filemon, FILE_touch))
            uvetra_notify_user(MT_filemon, FILE_touch, pid, int64_t(0), TXT(path), static_cast<int>(mode));
        break;
    }
    case ES_EVENT_TYPE_NOTIFY_READDIR:
        uvetra_notify_user(MT_filemon, FILE_readdir, pid, int64_t(1), TXT(ev.readdir.target.path));
        break;
    case ES_EVENT_TYPE_NOTIFY_UNLINK: {
        // The type of the removed file chooses between FILE_remove and FILE_rmdir, as both arrive
        // as the same message. Other types give no record.
        FileType type = fileType(ev.unlink.target);
        if (type == FileType::Regular && broadcastWanted(MT_filemon, FILE_remove))
            uvetra_notify_user(MT_filemon, FILE_remove, pid, int64_t(0), TXT(ev.unlink.target.path));
        else if (type == FileType::Directory && broadcastWanted(MT_filemon, FILE_rmdir))
            uvetra_notify_user(MT_filemon, FILE_rmdir, pid, int64_t(1), TXT(ev.unlink.target.path));
        break;
    }
    case ES_EVENT_TYPE_NOTIFY_RENAME: {
        if (!dirOrReg(ev.rename.source))
            break;
        // The destination is either a file that is being replaced, with its full path at hand, or
        // a directory and a name still to be joined. The matching member is the one that
        // destination_type names.
        std::string dest = ev.rename.destination_type == ES_DESTINATION_TYPE_EXISTING_FILE
                               ? ev.rename.existing_file.path
                               : joinPath(ev.rename.new_path.dir, ev.rename.new_path.filename);
        uvetra_notify_user(MT_filemon, FILE_rename, pid, dirFlag(ev.rename.source),
                           TXT(ev.rename.source.path), TXT(dest));
        break;
    }
    case ES_EVENT_TYPE_NOTIFY_TRUNCATE:
        uvetra_notify_user(MT_filemon, FILE_truncate, pid, int64_t(0), TXT(ev.truncate.target.path));
        break;
    case ES_EVENT_TYPE_NOTIFY_LINK: {
        if (!dirOrReg(ev.link.target_dir))
            break;
        std::string link = joinPath(ev.link.target_dir, ev.link.target_filename);
        uvetra_notify_user(MT_filemon, FILE_mklink, pid, dirFlag(ev.link.target_dir),
                           TXT(ev.link.source.path), TXT(link));
        break;
    }
    case ES_EVENT_TYPE_NOTIFY_SETMODE:
        if (dirOrReg(ev.setmode.target))
            uvetra_notify_user(MT_filemon, FILE_chmod, pid, dirFlag(ev.setmode.target),
                               TXT(ev.setmode.target.path), static_cast<int>(ev.setmode.mode));
        break;
    case ES_EVENT_TYPE_NOTIFY_SETOWNER:
        if (dirOrReg(ev.setowner.target))
            uvetra_notify_user(MT_filemon, FILE_chown, pid, dirFlag(ev.setowner.target),
                               TXT(ev.setowner.target.path), static_cast<int>(ev.setowner.uid),
                               static_cast<int>(ev.setowner.gid));
        break;
    case ES_EVENT_TYPE_NOTIFY_SETEXTATTR:
        if (dirOrReg(ev.setextattr.target))
            uvetra_notify_user(MT_filemon, FILE_setatr, pid, dirFlag(ev.setextattr.target),
                               TXT(ev.setextattr.target.path), TXT(ev.setextattr.extattr));
        break;
    case ES_EVENT_TYPE_NOTIFY_SETATTRLIST:
        if (dirOrReg(ev.setattrlist.target))
            uvetra_notify_user(MT_filemon, FILE_setsec, pid, dirFlag(ev.setattrlist.target),
                               TXT(ev.setattrlist.target.path));
        break;
    case ES_EVENT_TYPE_NOTIFY_SETFLAGS:
        if (dirOrReg(ev.setflags.target))
            uvetra_notify_user(MT_filemon, FILE_setsec, pid, dirFlag(ev.setflags.target),
                               TXT(ev.setflags.target.path));
        break;
    case ES_EVENT_TYPE_NOTIFY_SIGNAL:
        // Signal 0 delivers nothing and merely tests whether the target can be signalled, so it is
        // not reported.
        if (ev.signal.sig != 0)
            uvetra_notify_user(MT_procmon, PROC_signal, pid,
                               static_cast<int>(audit_token_to_pid(ev.signal.target.audit_token)),
                               ev.signal.sig);
        break;
    case ES_EVENT_TYPE_NOTIFY_KEXTLOAD:
        uvetra_notify_user(MT_procmon, SYS_kextload, pid, TXT(ev.kextload.identifier));
        break;
    case ES_EVENT_TYPE_NOTIFY_KEXTUNLOAD:
        uvetra_notify_user(MT_procmon, SYS_kextunload, pid, TXT(ev.kextunload.identifier));
        break;
    case ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN:
        uvetra_notify_user(MT_procmon, SYS_iokit, pid, TXT(ev.iokit_open.user_client_class));
        break;
    case ES_EVENT_TYPE_NOTIFY_UIPC_BIND: {
        std::string path = joinPath(ev.uipc_bind.dir, ev.uipc_bind.filename);
        uvetra_notify_user(MT_procmon, SYS_uipc_bind, pid, TXT(path), static_cast<int>(ev.uipc_bind.mode));
        break;
    }
    case ES_EVENT_TYPE_NOTIFY_UIPC_CONNECT:
        uvetra_notify_user(MT_procmon, SYS_uipc_connect, pid, TXT(ev.uipc_connect.file.path),
                           ev.uipc_connect.domain, ev.uipc_connect.type, ev.uipc_connect.protocol);
        break;
    default:
        break;
    }
}

// Verdict 0 allows and any other value denies. An open must be answered with the flags granted
// instead of allow or deny: all requested flags when allowed, none when denied. The final false
// keeps the result from being cached, so later events of the same kind are asked about again.
void answer(es_client_t* client, const es_message_t* msg, uint32_t verdict) {
    if (msg->event_type == ES_EVENT_TYPE_AUTH_OPEN)
        es_respond_flags_result(client, msg, verdict ? 0 : static_cast<uint32_t>(msg->event.open.fflag),
                                false);
    else
        es_respond_auth_result(client, msg, verdict ? ES_AUTH_RESULT_DENY : ES_AUTH_RESULT_ALLOW, false);
}

// Holds the message for the worker: 0 held, -12 answered at once because no copy could be made.
int es_queue_syncmsg(uvetra_delayed_context* ctx, es_client_t* client, const es_message_t* msg) {
    // The message is valid only during the callback, while the worker answers after it has
    // returned; hence the copy, which syncmsg_spec_free releases later.
    es_message_t* copy = es_copy_message(msg);
    if (!copy) {
        // Without a copy nobody could answer later, so the operation is allowed now and the
        // context is discarded rather than queued.
        answer(client, msg, 0);
        delayed_context_discard(ctx);
        return -12;
    }
    // The requested open flags travel with the block because an allowed open is answered with
    // flags. For other types they are 0 and play no part in the answer.
    uint32_t flags =
        msg->event_type == ES_EVENT_TYPE_AUTH_OPEN ? static_cast<uint32_t>(msg->event.open.fflag) : 0;
    uvetra_queue_syncmsg(ctx, nullptr, flags, client, copy);
    return 0;
}

// Asks the policies about one message and sees that it gets an answer. The verdict starts at 0, so
// each early break, such as for a file that is neither directory nor regular, allows the
// operation. An asynchronous query may set ctx; then the answer is left to the worker, otherwise
// the returned verdict is sent at the end.
void handleAuth(es_client_t* client, const es_message_t* msg, int32_t pid) {
    const es_events_t& ev = msg->event;
    uvetra_delayed_context* ctx = nullptr;
    uint32_t verdict = 0;
    switch (msg->event_type) {
    case ES_EVENT_TYPE_AUTH_EXEC: {
        std::string cmdln = parse_exec_args(ev.exec);
        // The process entry is replaced before either query, so that policies looking up this pid
        // find the new image and not the one it had before the exec.
        replaceProcess(msg, cmdln);
        const std::string& path = ev.exec.target.executable.path;
        int32_t ppid = ev.exec.target.ppid;
        // First the parent is judged for starting the program, matched on path and command line;
        // then, unless that denied it, the new process itself, matched on the command line. A
        // denial by the first skips the second.
        verdict =
            uvetra_query_verdict(MT_procmon, PROC_exec, ppid, nullptr, 0, path.c_str(), path.size(),
                                 cmdln.c_str(), cmdln.size(), static_cast<int>(pid), TXT(path), TXT(cmdln));
        if (!verdict)
            verdict =
                uvetra_query_verdict(MT_execmon, EXEC_create, pid, nullptr, 0, cmdln.c_str(), cmdln.size(),
                                     nullptr, 0, static_cast<int>(ppid), TXT(path), TXT(cmdln));
        break;
    }
    case ES_EVENT_TYPE_AUTH_OPEN: {
        if (!dirOrReg(ev.open.file))
            break;
        const std::string& path = ev.open.file.path;
        verdict = uvetra_query_verdict_async(&ctx, MT_filemon, FILE_open, pid, nullptr, 0, path.c_str(),
                                             path.size(), nullptr, 0, dirFlag(ev.open.file), TXT(path),
                                             static_cast<int>(ev.open.fflag));
        break;
    }
    case ES_EVENT_TYPE_AUTH_KEXTLOAD: {
        const std::string& id = ev.kextload.identifier;
        verdict = uvetra_query_verdict_async(&ctx, MT_procmon, SYS_kextload, pid, nullptr, 0, id.c_str(),
                                             id.size(), nullptr, 0, TXT(id));
        break;
    }
    case ES_EVENT_TYPE_AUTH_MMAP: {
        const std::string& path = ev.mmap.source.path;
        // A mapping with no source path leaves nothing to match a policy against, so it is allowed
        // without a query.
        if (path.empty())
            break;
        verdict = uvetra_query_verdict_async(
            &ctx, MT_execmon, EXEC_mmap, pid, nullptr, 0, path.c_str(), path.size(), nullptr, 0,
            static_cast<int>(ev.mmap.protection), static_cast<int>(ev.mmap.max_protection),
            static_cast<int>(ev.mmap.flags), static_cast<int64_t>(ev.mmap.file_pos), TXT(path));
        break;
    }
    case ES_EVENT_TYPE_AUTH_RENAME: {
        if (!dirOrReg(ev.rename.source))
            break;
        bool dir = fileType(ev.rename.source) == FileType::Directory;
        const std::string& src = ev.rename.source.path;
        std::string dest = ev.rename.destination_type == ES_DESTINATION_TYPE_EXISTING_FILE
                               ? ev.rename.existing_file.path
                               : joinPath(ev.rename.new_path.dir, ev.rename.new_path.filename);
        // A rename is judged as two acts: creating the destination, then removing the source.
        // Moving the regular file /a to /b asks FILE_touch for /b and, if that is allowed,
        // FILE_remove for /a. Both queries are synchronous, so the combined verdict is known
        // before the answer.
        verdict = uvetra_query_verdict(MT_filemon, dir ? FILE_mkdir : FILE_touch, pid, nullptr, 0,
                                       dest.c_str(), dest.size(), nullptr, 0, int64_t(dir), TXT(dest), 0);
        if (!verdict)
            verdict = uvetra_query_verdict(MT_filemon, dir ? FILE_rmdir : FILE_remove, pid, nullptr, 0,
                                           src.c_str(), src.size(), nullptr, 0, int64_t(dir), TXT(src));
        break;
    }
    case ES_EVENT_TYPE_AUTH_SIGNAL: {
        // Signal numbers are the system's own (continue is 19), never the host's.
        if (ev.signal.sig == 0 || ev.signal.sig == kern::sig::CONT)
            break;
        const std::string& target = ev.signal.target.executable.path;
        // The policy is matched on the path of the target's executable, while the record carries
        // the target's pid and the signal number.
        verdict = uvetra_query_verdict_async(
            &ctx, MT_procmon, PROC_signal, pid, nullptr, 0, target.c_str(), target.size(), nullptr, 0,
            static_cast<int>(audit_token_to_pid(ev.signal.target.audit_token)), ev.signal.sig);
        break;
    }
    case ES_EVENT_TYPE_AUTH_UNLINK: {
        if (!dirOrReg(ev.unlink.target))
            break;
        bool dir = fileType(ev.unlink.target) == FileType::Directory;
        const std::string& path = ev.unlink.target.path;
        verdict =
            uvetra_query_verdict_async(&ctx, MT_filemon, dir ? FILE_rmdir : FILE_remove, pid, nullptr, 0,
                                       path.c_str(), path.size(), nullptr, 0, int64_t(dir), TXT(path));
        break;
    }
    case ES_EVENT_TYPE_AUTH_TRUNCATE: {
        const std::string& path = ev.truncate.target.path;
        verdict = uvetra_query_verdict(MT_filemon, FILE_truncate, pid, nullptr, 0, path.c_str(), path.size(),
                                       nullptr, 0, int64_t(0), TXT(path));
        break;
    }
    case ES_EVENT_TYPE_AUTH_LINK: {
        if (!dirOrReg(ev.link.target_dir))
            break;
        const std::string& src = ev.link.source.path;
        std::string link = joinPath(ev.link.target_dir, ev.link.target_filename);
        // Both names are given for matching, the existing source first and the new link second, in
        // the same order as in the record.
        verdict = uvetra_query_verdict_async(&ctx, MT_filemon, FILE_mklink, pid, nullptr, 0, src.c_str(),
                                             src.size(), link.c_str(), link.size(),
                                             dirFlag(ev.link.target_dir), TXT(src), TXT(link));
        break;
    }
    case ES_EVENT_TYPE_AUTH_CREATE: {
        std::string path;
        uint32_t mode;
        if (ev.create.destination_type == ES_DESTINATION_TYPE_NEW_PATH) {
            path = joinPath(ev.create.new_path.dir, ev.create.new_path.filename);
            mode = ev.create.new_path.mode;
        } else {
            path = ev.create.existing_file.path;
            mode = ev.create.existing_file.stat.st_mode;
        }
        // Here the type bits of the mode decide for new and existing files alike, and they also
        // choose between FILE_mkdir and FILE_touch.
        uint32_t type = mode & kTypeMask;
        if (type != kTypeDir && type != kTypeReg)
            break;
        bool dir = type == kTypeDir;
        verdict = uvetra_query_verdict_async(&ctx, MT_filemon, dir ? FILE_mkdir : FILE_touch, pid, nullptr, 0,
                                             path.c_str(), path.size(), nullptr, 0, int64_t(dir), TXT(path),
                                             static_cast<int>(mode));
        break;
    }
    case ES_EVENT_TYPE_AUTH_SETATTRLIST:
    case ES_EVENT_TYPE_AUTH_SETFLAGS: {
        // Both message types belong to FILE_setsec, whose row lists AUTH types 45 and 47. The
        // event member must be picked by the message type, as each message fills only its own.
        const es_file_t& f =
            msg->event_type == ES_EVENT_TYPE_AUTH_SETFLAGS ? ev.setflags.target : ev.setattrlist.target;
        if (!dirOrReg(f))
            break;
        verdict = uvetra_query_verdict_async(&ctx, MT_filemon, FILE_setsec, pid, nullptr, 0, f.path.c_str(),
                                             f.path.size(), nullptr, 0, dirFlag(f), TXT(f.path));
        break;
    }
    case ES_EVENT_TYPE_AUTH_SETEXTATTR: {
        const es_file_t& f = ev.setextattr.target;
        if (!dirOrReg(f))
            break;
        const std::string& attr = ev.setextattr.extattr;
        verdict = uvetra_query_verdict_async(&ctx, MT_filemon, FILE_setatr, pid, nullptr, 0, f.path.c_str(),
                                             f.path.size(), attr.c_str(), attr.size(), dirFlag(f),
                                             TXT(f.path), TXT(attr));
        break;
    }
    case ES_EVENT_TYPE_AUTH_SETMODE: {
        const es_file_t& f = ev.setmode.target;
        if (!dirOrReg(f))
            break;
        verdict = uvetra_query_verdict_async(&ctx, MT_filemon, FILE_chmod, pid, nullptr, 0, f.path.c_str(),
                                             f.path.size(), nullptr, 0, dirFlag(f), TXT(f.path),
                                             static_cast<int>(ev.setmode.mode));
        break;
    }
    case ES_EVENT_TYPE_AUTH_SETOWNER: {
        const es_file_t& f = ev.setowner.target;
        if (!dirOrReg(f))
            break;
        verdict = uvetra_query_verdict_async(
            &ctx, MT_filemon, FILE_chown, pid, nullptr, 0, f.path.c_str(), f.path.size(), nullptr, 0,
            dirFlag(f), TXT(f.path), static_cast<int>(ev.setowner.uid), static_cast<int>(ev.setowner.gid));
        break;
    }
    case ES_EVENT_TYPE_AUTH_READDIR: {
        const std::string& path = ev.readdir.target.path;
        verdict = uvetra_query_verdict_async(&ctx, MT_filemon, FILE_readdir, pid, nullptr, 0, path.c_str(),
                                             path.size(), nullptr, 0, int64_t(1), TXT(path));
        break;
    }
    case ES_EVENT_TYPE_AUTH_UIPC_BIND: {
        std::string path = joinPath(ev.uipc_bind.dir, ev.uipc_bind.filename);
        verdict = uvetra_query_verdict_async(&ctx, MT_procmon, SYS_uipc_bind, pid, nullptr, 0, path.c_str(),
                                             path.size(), nullptr, 0, TXT(path),
                                             static_cast<int>(ev.uipc_bind.mode));
        break;
    }
    case ES_EVENT_TYPE_AUTH_UIPC_CONNECT: {
        const std::string& path = ev.uipc_connect.file.path;
        verdict = uvetra_query_verdict_async(
            &ctx, MT_procmon, SYS_uipc_connect, pid, nullptr, 0, path.c_str(), path.size(), nullptr, 0,
            TXT(path), ev.uipc_connect.domain, ev.uipc_connect.type, ev.uipc_connect.protocol);
        break;
    }
    default:
        break;
    }
    // A set ctx means the verdict is still open, so the local value must not be sent.
    // es_queue_syncmsg takes the context over in either case and has already answered if it fails,
    // which is why its result is not needed here.
    if (ctx) {
        es_queue_syncmsg(ctx, client, msg);
        return;
    }
    answer(client, msg, verdict);
}

// Entry point for every message of the client. Loss is counted before dispatch, so even messages
// of types ignored below keep the numbering in step.
void es_callback_block_invoke(es_client_t* client, const es_message_t* msg) {
    if (uint64_t seq = msg->global_seq_num) {
        // After number 10, number 14 reports 14 - 10 - 1 = 3 lost messages. The first message
        // finds 0 and reports nothing, and a number at or below the last one is no gap.
        uint64_t last = last_global_seq.exchange(seq);
        if (last && seq > last + 1)
            uvetra_note_lost(seq - last - 1);
    }
    int32_t pid = audit_token_to_pid(msg->process.audit_token);
    if (msg->action_type == ES_ACTION_TYPE_AUTH)
        handleAuth(client, msg, pid);
    else
        handleNotify(msg, pid);
}

} // namespace

// Creates the client without any subscription; interceptor_restart_watchpoints adds those. Returns
// 0, or -14 if no client could be created, in which case the stored pointer is left as it was.
int interceptor_init() {
    es_client_t* client = nullptr;
    // Cleared before the new client exists, so that its first number is not compared with the last
    // one of an earlier client and counted as a gap.
    last_global_seq.store(0);
    if (es_new_client(&client, es_callback_block_invoke) != ES_NEW_CLIENT_RESULT_SUCCESS)
        return -14;
    // Installed before the client is published, and thus before a renewal can subscribe it and
    // start events.
    es_set_burst_handler(client, [](es_client_t*, bool begins) { uvetra_event_run(begins); });
    {
        std::lock_guard<std::mutex> lock(watchpoints_mutex);
        std::fill(std::begin(subscribed), std::end(subscribed), false);
    }
    // Published last: from here on a renewal can find the client, and by now subscribed matches
    // its empty state.
    uvetra_esclnt.store(client);
    return 0;
}

// Takes the client out of view first and then destroys it. A repeated call finds null and does
// nothing.
void interceptor_finalize() {
    es_client_t* client;
    {
        // No subscription renewal holds the old client once it has been taken out.
        std::lock_guard<std::mutex> lock(watchpoints_mutex);
        client = uvetra_esclnt.exchange(nullptr);
    }
    if (client) {
        // Waits for flushes already using the client. One that starts later finds the pointer null
        // and returns, so nothing flushes a deleted client.
        std::unique_lock<std::shared_mutex> use(client_use);
        es_unsubscribe_all(client);
        es_delete_client(client);
    }
}

// Waits until the client has delivered its pending events or the deadline passes, and returns
// whether it finished. Messages reported lost meanwhile are added to the loss count. With no
// client there is nothing pending, so the result is true.
bool interceptor_flush(std::chrono::steady_clock::time_point deadline) {
    // Taken before the pointer is loaded; in the other order the client could be deleted between
    // the load and the lock.
    std::shared_lock<std::shared_mutex> use(client_use);
    es_client_t* client = uvetra_esclnt.load();
    if (!client)
        return true;
    uint64_t lost = 0;
    const bool complete = es_flush(client, deadline, &lost);
    uvetra_note_lost(lost);
    return complete;
}

int interceptor_mute_path_prefix(const char* path) {
    es_client_t* client = uvetra_esclnt.load();
    if (!client || es_mute_path_prefix(client, path) != ES_RETURN_SUCCESS)
        return -14;
    return 0;
}

// Brings the subscription in line with the current policy and broadcast counts. Returns 1 when it
// was renewed, and 0 when there is no client or the renewal failed.
int interceptor_restart_watchpoints() {
    std::lock_guard<std::mutex> lock(watchpoints_mutex);
    es_client_t* client = uvetra_esclnt.load();
    if (!client)
        return 0;
    // Counts how many events want each type, as several can share one: EXEC_create and PROC_exec
    // both list AUTH type 0, so policies on both give counters[0] = 2. Type numbers run from 0 to
    // 87, which leaves 88 free as the list end.
    int counters[kEsListEnd] = {};
    for (uint32_t c = 0; c < MT_maximum; ++c) {
        for (uint32_t t = 0; t < UVETRA_TYPES_PER_CLASS; ++t) {
            const evtdsc& e = evtdsc_table[c][t];
            const int32_t* row = es_evtype_map[c][t];
            if ((e.flags & EVT_HAS_AUTH) && e.policy_count.load() != 0) {
                // Stops at three entries or at 88. The FILE_setsec row 45, 47, 88, 26, 28, 88
                // counts 45 and 47 here and 26 and 28 in the NOTIFY loop; a row that starts with
                // 88 has no AUTH type and counts none.
                for (int i = 0; i < 3 && row[i] != kEsListEnd; ++i)
                    ++counters[row[i]];
            }
            if ((e.flags & EVT_HAS_NOTIFY) && e.broadcast_count.load() != 0) {
                for (int i = 3; i < 6 && row[i] != kEsListEnd; ++i)
                    ++counters[row[i]];
            }
        }
    }
    // Renewed by differences: what is new is added before what went is taken away, so that a
    // type wanted before and after is never dropped in between (sources would stop and restart).
    std::vector<es_event_type_t> added, removed;
    // If 9 and 13 were subscribed and 9 and 32 are wanted now, 32 is added, 13 is removed and 9 is
    // left alone.
    for (int type = 0; type < kEsListEnd; ++type) {
        bool want = counters[type] != 0;
        if (want && !subscribed[type])
            added.push_back(static_cast<es_event_type_t>(type));
        else if (!want && subscribed[type])
            removed.push_back(static_cast<es_event_type_t>(type));
    }
    // The removal is skipped if adding fails. After either failure subscribed is cleared below, so
    // the next renewal adds every wanted type afresh.
    bool ok = es_subscribe(client, added.data(), static_cast<uint32_t>(added.size())) == ES_RETURN_SUCCESS &&
              es_unsubscribe(client, removed.data(), static_cast<uint32_t>(removed.size())) == ES_RETURN_SUCCESS;
    // A failure leaves the client with no subscription.
    for (int type = 0; type < kEsListEnd; ++type)
        subscribed[type] = ok && counters[type] != 0;
    return ok ? 1 : 0;
}

// Answers a held message with the verdict reached later, following the same rules as answer. The
// open flags come from the block, not from the message copy. A block without a message or client
// is left alone. It must run before syncmsg_spec_free, which releases the copy read here.
void syncmsg_set_verdict(uvetra_msghead* head, uint32_t verdict) {
    auto* msg = static_cast<es_message_t*>(head->esmsg);
    auto* client = static_cast<es_client_t*>(head->esclnt);
    if (!msg || !client)
        return;
    if (msg->event_type == ES_EVENT_TYPE_AUTH_OPEN)
        es_respond_flags_result(client, msg, verdict ? 0 : head->open_flags, false);
    else
        es_respond_auth_result(client, msg, verdict ? ES_AUTH_RESULT_DENY : ES_AUTH_RESULT_ALLOW, false);
}

void syncmsg_spec_free(uvetra_msghead* head) {
    if (head->esmsg)
        es_free_message(static_cast<es_message_t*>(head->esmsg));
    // Clearing the pointer makes a second call harmless and turns a late syncmsg_set_verdict into
    // a no-op instead of a use of freed memory.
    head->esmsg = nullptr;
}
