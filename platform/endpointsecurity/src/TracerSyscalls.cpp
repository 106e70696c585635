/*
 * Lists which system call programs serve each event type and ties such a program to its kernel
 * trace event. The event numbers are read from the tracing filesystem once per process, and
 * attachSyscallEvent and syscallEventMissing both work from that one reading. A caller takes the
 * event's name from syscallEventOf, may skip it when the kernel lacks the call, attaches the
 * program and later hands all the links to destroyLinks.
 */
#include "TracerSyscalls.h"

#if TARVEX_HAVE_BPF
#include <bpf/libbpf.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#endif

namespace tracing {

// File and device opens share one list, because only the decoder, seeing the file's type, tells
// them apart. A caller that serves both types therefore meets the same program names twice. The
// table is built at the first call and lives as long as the process, so the reference may be kept.
const std::vector<SyscallGroup>& syscallGroups() {
    static const std::vector<SyscallProgram> opens = {{"tvx_open", 2},
                                                      {"tvx_creat", 85},
                                                      {"tvx_openat", 257},
                                                      {"tvx_open_handle", 304},
                                                      {"tvx_openat2", 437}};
    static const std::vector<SyscallGroup> groups = {
        {ES_EVENT_TYPE_NOTIFY_OPEN, opens},
        {ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN, opens},
        {ES_EVENT_TYPE_NOTIFY_MMAP, {{"tvx_mmap", 9}}},
        {ES_EVENT_TYPE_NOTIFY_TRUNCATE, {{"tvx_truncate", 76}, {"tvx_ftruncate", 77}}},
        {ES_EVENT_TYPE_NOTIFY_LINK, {{"tvx_link", 86}, {"tvx_linkat", 265}}},
        {ES_EVENT_TYPE_NOTIFY_SETMODE,
         {{"tvx_chmod", 90}, {"tvx_fchmod", 91}, {"tvx_fchmodat", 268}, {"tvx_fchmodat2", 452}}},
        {ES_EVENT_TYPE_NOTIFY_SETOWNER,
         {{"tvx_chown", 92}, {"tvx_fchown", 93}, {"tvx_lchown", 94}, {"tvx_fchownat", 260}}},
        {ES_EVENT_TYPE_NOTIFY_SETEXTATTR,
         {{"tvx_setxattr", 188}, {"tvx_lsetxattr", 189}, {"tvx_fsetxattr", 190}, {"tvx_setxattrat", 463}}},
        {ES_EVENT_TYPE_NOTIFY_SETATTRLIST,
         {{"tvx_utime", 132}, {"tvx_utimes", 235}, {"tvx_futimesat", 261}, {"tvx_utimensat", 280}}},
        {ES_EVENT_TYPE_NOTIFY_SETFLAGS, {{"tvx_ioctl", 16}}},
        {ES_EVENT_TYPE_NOTIFY_UIPC_BIND, {{"tvx_bind", 49}}},
        {ES_EVENT_TYPE_NOTIFY_UIPC_CONNECT, {{"tvx_connect", 42}}},
    };
    return groups;
}

// The types are the three that decodeStamp can give a stamp. Calls are grouped by their effect on
// names, so rmdir stands with unlink, and mkdir, mknod and symlink count as making a name.
const std::vector<SyscallGroup>& stampGroups() {
    static const std::vector<SyscallGroup> groups = {
        {ES_EVENT_TYPE_NOTIFY_RENAME, {{"tvx_rename", 82}, {"tvx_renameat", 264}, {"tvx_renameat2", 316}}},
        {ES_EVENT_TYPE_NOTIFY_UNLINK, {{"tvx_unlink", 87}, {"tvx_unlinkat", 263}, {"tvx_rmdir", 84}}},
        {ES_EVENT_TYPE_NOTIFY_CREATE,
         {{"tvx_mkdir", 83},
          {"tvx_mkdirat", 258},
          {"tvx_mknod", 133},
          {"tvx_mknodat", 259},
          {"tvx_symlink", 88},
          {"tvx_symlinkat", 266}}},
    };
    return groups;
}

#if TARVEX_HAVE_BPF
namespace {

// The numbers of the kernel's system call trace events, by event name ("sys_exit_openat"), read from
// the tracing filesystem. Where the machine has it mounted they are read there; otherwise it is
// mounted for a moment in a mount namespace of a short-lived thread of our own, which nobody else
// sees and which ends with the thread. Empty when neither can be done (no privilege, no tracefs).
struct SyscallEvents {
    std::map<std::string, uint64_t> ids;
    bool seen = false; // the events could be listed at all
};

// Adds to `out` what it can read and passes over the rest. `seen` is set as soon as the folder
// opens, which lets a caller tell "no such event" from "no way to look".
void readSyscallEvents(const std::string& root, SyscallEvents& out) {
    DIR* d = ::opendir(root.c_str());
    if (!d)
        return;
    out.seen = true;
    while (dirent* e = ::readdir(d)) {
        // The folder also holds control files and the "." and ".." entries, which have no number.
        if (std::strncmp(e->d_name, "sys_", 4) != 0)
            continue;
        const std::string idPath = root + "/" + e->d_name + "/id";
        const int fd = ::open(idPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buf[32];
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        buf[n] = 0;
        char* end = nullptr;
        // The file holds the number as text with a line end: "614\n" gives 614. When no digit was
        // read, end equals buf and the entry is left out rather than stored as 0.
        const unsigned long long id = std::strtoull(buf, &end, 10);
        if (end != buf)
            out.ids[e->d_name] = id;
    }
    ::closedir(d);
}

// Tries the usual mount point, then the older one under debugfs, and stops at the first that
// opens. The private mount is the last resort, and when it fails too the result is simply empty.
SyscallEvents listSyscallEvents() {
    SyscallEvents found;
    for (const char* root :
         {"/sys/kernel/tracing/events/syscalls", "/sys/kernel/debug/tracing/events/syscalls"}) {
        readSyscallEvents(root, found);
        if (found.seen)
            return found;
    }
    // The thread is joined at once, so its reference to `found` stays valid and the result is
    // complete on return. Without a thread of its own, unshare would leave the caller in the new
    // mount namespace for good.
    std::thread([&found] {
        // Only this thread's view changes: its own copy of the mounts, none of them shared back.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        const char* point = "/sys/kernel/tracing";
        if (::mount("tracefs", point, "tracefs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            return;
        readSyscallEvents(std::string(point) + "/events/syscalls", found);
        ::umount2(point, MNT_DETACH);
    }).join();
    return found;
}

// Even an empty result is kept, so a tracing filesystem mounted later goes unnoticed.
const SyscallEvents& syscallEvents() {
    static const SyscallEvents events = listSyscallEvents();
    return events;
}

} // namespace

// A section name without a slash stays whole: rfind gives npos, and npos + 1 wraps to 0.
std::string syscallEventOf(const bpf_program* prog) {
    std::string event = bpf_program__section_name(prog);
    event.erase(0, event.rfind('/') + 1);
    return event;
}

bool syscallEventMissing(const std::string& event) {
    const SyscallEvents& events = syscallEvents();
    return events.seen && !events.ids.count(event);
}

bpf_link* attachSyscallEvent(bpf_program* prog, const std::string& event) {
    const SyscallEvents& events = syscallEvents();
    auto it = events.ids.find(event);
    // Without a number the attaching is left to libbpf, which may still find the event by itself.
    if (it == events.ids.end())
        return bpf_program__attach(prog);
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = it->second;
    // The program hangs on the trace event, not on one CPU's counter, so a single descriptor for
    // CPU 0 lets it run for calls on all CPUs.
    const int pfd = static_cast<int>(::syscall(__NR_perf_event_open, &attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC));
    if (pfd < 0)
        return nullptr;
    bpf_link* link = bpf_program__attach_perf_event(prog, pfd); // owns the descriptor from here
    // Only a link that was made takes over the descriptor; after a failure it is still ours to
    // close.
    if (!link)
        ::close(pfd);
    return link;
}

// Each link but the first gets a thread, and the calling thread takes the first, so the waits
// overlap.
void destroyLinks(std::vector<bpf_link*> links) {
    std::vector<std::thread> threads;
    // Room is only reserved to spare later growth; should that fail, emplace_back asks for memory
    // itself, and its failure is handled link by link.
    try {
        threads.reserve(links.size());
    } catch (...) {
    }
    for (size_t i = 1; i < links.size(); ++i) {
        try {
            threads.emplace_back([link = links[i]] { bpf_link__destroy(link); });
        } catch (...) {
            bpf_link__destroy(links[i]); // no thread to be had: this one waits here
        }
    }
    if (!links.empty())
        bpf_link__destroy(links[0]);
    // On return all links are gone. Each thread must be joined, since destroying a joinable
    // std::thread ends the program.
    for (std::thread& t : threads)
        t.join();
}
#endif

} // namespace tracing
