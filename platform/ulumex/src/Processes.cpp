/*
 * Lists process ids and builds one record per process from its stat, status, cmdline and links
 * under the proc root. Failure to read or parse stat or status gives null, while an unreadable
 * exe, cwd or root link only leaves an empty string. The address mode comes from the ELF header of
 * the program and is cached behind a mutex, shared by all calling threads.
 */
#include "UlumexInternal.h"

#include "kernel/ProcFs.h"
#include "kernel/Translate.h"
#include "ulumex.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>
#include <utility>

using namespace kern;

extern "C" ULUMEX_EXPORT int32_t* ulumex_list_processes(int32_t* count) {
    std::vector<int32_t> pids = procfs::numericEntries(ulumex::procRoot());
    return ulumex::handOut(pids, count);
}

namespace {

// Needs only the ELF identification bytes. A file shorter than those, such as a tiny script, or
// one without the magic gives the unknown mode.
uint32_t readAddressMode(const std::string& exe) {
    int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ULUMEX_AM_UNKNOWN;
    unsigned char h[EI_NIDENT] = {};
    ssize_t n = ::pread(fd, h, sizeof h, 0);
    ::close(fd);
    if (n < EI_NIDENT || std::memcmp(h, ELFMAG, SELFMAG) != 0)
        return ULUMEX_AM_UNKNOWN;
    if (h[EI_CLASS] == ELFCLASS64)
        return ULUMEX_AM_64;
    return h[EI_CLASS] == ELFCLASS32 ? ULUMEX_AM_32 : ULUMEX_AM_UNKNOWN;
}

// The address mode comes from the program file's header. It is kept per process while the process (its
// start time) and its program (path, device, inode, size and change times) stay the same, so that a listing
// looks the file up without opening and reading it again; an exec or a replaced file reads the header anew.
struct ProgramKey {
    uint64_t starttime, dev, ino;
    int64_t size, mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
    std::string path;
    // Compares member by member, so a difference in any one of them makes the cached mode stale.
    // The start time tells a reused pid from the process that had it before.
    bool operator==(const ProgramKey&) const = default;
};

uint32_t addressMode(int32_t pid, uint64_t starttime, const std::string& dir, const std::string& path) {
    const std::string exe = dir + "/exe";
    struct stat st;
    // Follows the exe link, so the key describes the program file itself. A failure is not cached,
    // and the next call tries again.
    if (::stat(exe.c_str(), &st) != 0)
        return ULUMEX_AM_UNKNOWN;
    const ProgramKey key{starttime,           uint64_t(st.st_dev), uint64_t(st.st_ino),
                         int64_t(st.st_size), st.st_mtim.tv_sec,   st.st_mtim.tv_nsec,
                         st.st_ctim.tv_sec,   st.st_ctim.tv_nsec,  path};
    static std::mutex lock;
    static std::unordered_map<int32_t, std::pair<ProgramKey, uint32_t>> kept;
    {
        // The lock is held for the lookup only and released before the file is read, so a slow
        // file does not hold up other threads. Two threads may then read the same header, and the
        // later insert_or_assign replaces the earlier entry.
        std::lock_guard<std::mutex> lk(lock);
        if (auto it = kept.find(pid); it != kept.end() && it->second.first == key)
            return it->second.second;
    }
    const uint32_t mode = readAddressMode(exe);
    std::lock_guard<std::mutex> lk(lock);
    // Ended processes' entries go once the table has grown (a listing fills it again).
    if (kept.size() >= 8192)
        kept.clear();
    kept.insert_or_assign(pid, std::make_pair(key, mode));
    return mode;
}

} // namespace

// Reads the header on every call without the cache, which is keyed by process.
extern "C" ULUMEX_EXPORT uint32_t ulumex_program_address_mode(const char* path) {
    return path && *path ? readAddressMode(path) : uint32_t(ULUMEX_AM_UNKNOWN);
}

// The record and its four strings share one allocation: the string pointers lead into the same
// block, so a single free releases everything and ends their validity too.
extern "C" ULUMEX_EXPORT ulumex_proc_info* ulumex_info_process(int32_t pid) {
    if (pid <= 0)
        return nullptr;
    std::string dir = ulumex::pidDir(pid), text;
    if (!procfs::readFile(dir + "/stat", text))
        return nullptr;
    auto st = procfs::parseStat(text);
    if (!st || !procfs::readFile(dir + "/status", text))
        return nullptr;
    auto status = procfs::parseStatus(text);
    if (!status)
        return nullptr;

    // Kernel threads have no program file, so their links are not read and their address mode
    // stays unknown.
    bool kthread = (st->flags & procfs::kKernelThreadFlag) != 0;
    std::string path = kthread ? std::string() : procfs::readLink(dir + "/exe").value_or("");
    std::string raw;
    procfs::readFilePrefix(dir + "/cmdline", raw, 64 * 1024);
    std::string cmdln = procfs::commandLineText(std::move(raw), st->comm);
    std::string curdir = kthread ? std::string() : procfs::readLink(dir + "/cwd").value_or("");
    std::string rootdir = kthread ? std::string() : procfs::readLink(dir + "/root").value_or("");

    // The 4 is one terminator per string: lengths 8, 12, 1 and 1 take 26 bytes after the record. A
    // further string needs its size and terminator added here, or put would write past the block.
    size_t need = sizeof(ulumex_proc_info) + path.size() + cmdln.size() + curdir.size() + rootdir.size() + 4;
    auto* rec = static_cast<ulumex_proc_info*>(std::calloc(1, need));
    if (!rec)
        return nullptr;
    char* strings = reinterpret_cast<char*>(rec + 1);
    // Appends a string with its terminator at the cursor, moves the cursor past it and returns
    // where the string starts.
    auto put = [&strings](const std::string& s) {
        char* p = strings;
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
        strings += s.size() + 1;
        return p;
    };
    rec->pid = st->pid;
    rec->ppid = st->ppid;
    rec->am = kthread ? uint32_t(ULUMEX_AM_UNKNOWN) : addressMode(pid, st->starttime, dir, path);
    // The status file lists the real, effective and saved ids in that order, so index 1 is the
    // effective one.
    rec->uid = status->uid[1];
    rec->gid = status->gid[1];
    rec->ruid = status->uid[0];
    rec->rgid = status->gid[0];
    rec->svuid = status->uid[2];
    rec->svgid = status->gid[2];
    rec->pathname = put(path);
    rec->cmdln = put(cmdln);
    rec->curdir = put(curdir);
    rec->rootdir = put(rootdir);
    rec->mem_virtual = st->vsize;
    rec->mem_resident = status->vmRssBytes;
    uint32_t flags = 0;
    // Relies on rec->am, which must be set before this point.
    if (rec->am == ULUMEX_AM_64)
        flags |= pflag::LP64;
    if (kthread)
        flags |= pflag::SYSTEM;
    if (status->tracerPid != 0)
        flags |= pflag::TRACED;
    rec->flags = flags;
    rec->stat = processStateFromLinux(st->state);
    return rec;
}
