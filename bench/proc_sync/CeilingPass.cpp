/*
 * Lists the numeric names under /proc, drops the kept descriptors of processes that are gone, then
 * refills one fixed-size record per remaining process. Descriptors live in a map by pid from one
 * pass to the next, so a later pass pays for reads but not for opens. The stat and status texts
 * share one buffer, so the figures of one must be taken out before the next is read. A process
 * whose stat or status cannot be read yields no record.
 */
#include "CeilingPass.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// The whole of a kept file, read again from its start.
bool readAll(int fd, std::string& out) {
    // Reading by offset leaves the descriptor's own position alone, so a kept file starts at 0
    // again. A full buffer may mean more text: 4096 bytes read doubles it to 8192 and reads on
    // from 4096.
    out.resize(4096);
    size_t n = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, out.data() + n, out.size() - n, off_t(n));
        if (got < 0)
            return false;
        n += size_t(got);
        if (got == 0 || n < out.size())
            break;
        out.resize(2 * out.size());
    }
    out.resize(n);
    return true;
}

// The empty path makes readlinkat read the link that fd itself refers to. A long target is cut to
// size - 1 bytes; a failure gives an empty string.
void readLink(int fd, char* out, size_t size) {
    const ssize_t n = fd >= 0 ? ::readlinkat(fd, "", out, size - 1) : -1;
    out[n > 0 ? size_t(n) : 0] = 0;
}

// The numbers after `key` in the status text.
void numbersAfter(const std::string& text, const char* key, uint64_t* out, int count) {
    // A missing key leaves `out` as it was, so the caller's initial value stands.
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return;
    const char* p = text.c_str() + at + std::strlen(key);
    for (int i = 0; i < count; ++i) {
        char* end;
        out[i] = std::strtoull(p, &end, 10);
        p = end;
    }
}

} // namespace

CeilingPass::~CeilingPass() {
    for (auto& [pid, f] : files_)
        close(f);
}

// The numbers are not reset to -1, so the entry must be discarded afterwards.
void CeilingPass::close(Files& f) {
    for (int fd : {f.stat, f.status, f.cmdline, f.exe, f.cwd, f.root, f.fds})
        if (fd >= 0)
            ::close(fd);
}

bool CeilingPass::fill(pid_t pid, Files& f, Record& r) {
    if (f.stat < 0) {
        const std::string dir = "/proc/" + std::to_string(pid) + "/";
        f.stat = ::open((dir + "stat").c_str(), O_RDONLY | O_CLOEXEC);
        f.status = ::open((dir + "status").c_str(), O_RDONLY | O_CLOEXEC);
        f.cmdline = ::open((dir + "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        // O_PATH with O_NOFOLLOW holds the link itself, not its target, as readLink() needs.
        for (auto [name, fd] : {std::pair{"exe", &f.exe}, {"cwd", &f.cwd}, {"root", &f.root}})
            *fd = ::open((dir + name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        f.fds = ::open((dir + "fd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // Records are reused between passes; zeroing also supplies the terminator after cmdline.
    std::memset(&r, 0, sizeof r);
    r.pid = pid;
    if (f.stat < 0 || !readAll(f.stat, text_))
        return false;
    // After the name: state, ppid, ..., flags (9), ..., utime (14), stime (15), ..., threads (20), ...,
    // vsize (23).
    const size_t paren = text_.rfind(')');
    // The name may itself hold spaces and parentheses, hence the last ')'. In "7 (a) b) S 1", the
    // state is two characters after it.
    if (paren == std::string::npos || paren + 2 >= text_.size())
        return false;
    const char* p = text_.c_str() + paren + 2;
    r.state = *p++;
    uint64_t field[21] = {};
    for (int i = 4; i <= 23; ++i) {
        char* end;
        // Field i goes to slot i - 3: ppid (4) to 1, vsize (23) to 20.
        field[i - 3] = std::strtoull(p, &end, 10);
        p = end;
    }
    r.ppid = int32_t(field[4 - 3]);
    r.flags = uint32_t(field[9 - 3]);
    r.utime = field[14 - 3];
    r.stime = field[15 - 3];
    r.threads = uint32_t(field[20 - 3]);
    r.vsize = field[23 - 3];
    if (f.status < 0 || !readAll(f.status, text_))
        return false;
    uint64_t ids[4] = {};
    numbersAfter(text_, "Uid:", ids, 3);
    for (int i = 0; i < 3; ++i)
        r.uid[i] = uint32_t(ids[i]);
    numbersAfter(text_, "Gid:", ids, 3);
    for (int i = 0; i < 3; ++i)
        r.gid[i] = uint32_t(ids[i]);
    uint64_t one = 0, other = 0;
    numbersAfter(text_, "VmRSS:", &one, 1);
    r.rss = one * 1024;
    numbersAfter(text_, "TracerPid:", &one, 1);
    numbersAfter(text_, "Seccomp:", &other, 1);
    r.flags |= (one ? 1u : 0u) | (other == 2 ? 2u : 0u);
    // This key is also the tail of the nonvoluntary one; the search finds the right line because
    // it comes first in status.
    numbersAfter(text_, "voluntary_ctxt_switches:", &one, 1);
    numbersAfter(text_, "nonvoluntary_ctxt_switches:", &other, 1);
    r.switches = one + other;
    if (f.cmdline >= 0 && readAll(f.cmdline, text_)) {
        const size_t n = std::min(text_.size(), sizeof r.cmdline - 1);
        std::memcpy(r.cmdline, text_.data(), n);
    }
    readLink(f.exe, r.path, sizeof r.path);
    readLink(f.cwd, r.cwd, sizeof r.cwd);
    readLink(f.root, r.root, sizeof r.root);
    struct stat st {};
    // Newer Linux kernels give the number of open descriptors as this directory's size; older ones
    // give 0.
    if (f.fds >= 0 && ::fstat(f.fds, &st) == 0)
        r.fds = uint32_t(st.st_size);
    return true;
}

size_t CeilingPass::run() {
    std::set<pid_t> seen;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
                seen.insert(pid_t(std::atoi(e->d_name)));
        ::closedir(d);
    }
    for (auto it = files_.begin(); it != files_.end();) {
        if (seen.count(it->first)) {
            ++it;
            continue;
        }
        close(it->second);
        it = files_.erase(it);
    }
    records_.resize(seen.size());
    size_t made = 0;
    for (pid_t pid : seen)
        if (fill(pid, files_[pid], records_[made]))
            ++made;
    return made;
}
