#include "kernel/ProcFs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <map>
#include <mutex>

namespace kern::procfs {

namespace {

// The files of a process that the kernel writes in one piece, whole on the first read (its stat, status
// and io, and the system's uptime): a read that leaves room in the buffer has reached the end, so the read
// that would only find the end is spared. (A listing such as maps comes a page at a time: there a short
// read says nothing.) Regular files of a fixture tree end the same way.
bool writtenInOnePiece(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    return name == "stat" || name == "status" || name == "io" || name == "uptime";
}

bool readText(const std::string& path, std::string& out, size_t limit, bool onePiece) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    bool ok = true;
    char buf[8192];
    // Past the first buffer, a long listing (the map of a process of many regions is megabytes) is read
    // straight into the text, in larger pieces.
    constexpr size_t kLongPiece = 65536;
    while (out.size() < limit) {
        const size_t used = out.size();
        const bool intoText = used >= sizeof buf;
        const size_t want = std::min(intoText ? kLongPiece : sizeof buf, limit - used);
        if (intoText)
            out.resize(used + want);
        ssize_t n = ::read(fd, intoText ? out.data() + used : buf, want);
        if (intoText)
            out.resize(used + size_t(n > 0 ? n : 0));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!intoText)
            out.append(buf, size_t(n));
        if (onePiece && size_t(n) < want)
            break;
    }
    ::close(fd);
    return ok;
}

} // namespace

bool readFilePrefix(const std::string& path, std::string& out, size_t limit) {
    return readText(path, out, limit, false);
}

namespace {
thread_local ReadOnce* tReadOnce = nullptr;
} // namespace

ReadOnce::ReadOnce() : outer_(tReadOnce) {
    if (!outer_)
        tReadOnce = this;
}

ReadOnce::~ReadOnce() {
    if (!outer_)
        tReadOnce = nullptr;
}

bool readFile(const std::string& path, std::string& out) {
    ReadOnce* scope = tReadOnce;
    const bool onePiece = writtenInOnePiece(path);
    if (!scope)
        return readText(path, out, size_t(1) << 30, onePiece);
    if (auto it = scope->texts_.find(path); it != scope->texts_.end()) {
        out = it->second.text;
        return it->second.ok;
    }
    const bool ok = readText(path, out, size_t(1) << 30, onePiece);
    scope->texts_.emplace(path, ReadOnce::Text{out, ok});
    return ok;
}

std::optional<std::string> readLink(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0)
        return std::nullopt;
    return std::string(buf, size_t(n));
}

std::vector<int32_t> numericEntries(const std::string& dir) {
    std::vector<int32_t> r;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return r;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (*n < '1' || *n > '9')
            continue;
        int32_t v = 0;
        auto [p, ec] = std::from_chars(n, n + std::strlen(n), v);
        if (ec == std::errc() && *p == '\0' && v > 0)
            r.push_back(v);
    }
    ::closedir(d);
    std::sort(r.begin(), r.end());
    return r;
}

namespace {
template <typename T> bool next(std::string_view& s, T& v) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc())
        return false;
    s.remove_prefix(size_t(p - s.data()));
    return true;
}
} // namespace

std::optional<StatLine> parseStat(std::string_view line) {
    StatLine st;
    size_t open = line.find('(');
    size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    std::string_view head = line.substr(0, open);
    if (!next(head, st.pid))
        return std::nullopt;
    st.comm.assign(line.substr(open + 1, close - open - 1));
    std::string_view s = line.substr(close + 1);
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    st.state = s.front();
    s.remove_prefix(1);
    int64_t skip = 0;
    if (!next(s, st.ppid) || !next(s, st.pgrp) || !next(s, st.session) || !next(s, st.ttyNr) ||
        !next(s, st.tpgid) || !next(s, st.flags) || !next(s, st.minflt) || !next(s, st.cminflt) ||
        !next(s, st.majflt) || !next(s, st.cmajflt) || !next(s, st.utime) || !next(s, st.stime) ||
        !next(s, skip) || !next(s, skip) || !next(s, st.priority) || !next(s, st.nice) ||
        !next(s, st.numThreads) || !next(s, skip) || !next(s, st.starttime) || !next(s, st.vsize) ||
        !next(s, st.rss))
        return std::nullopt;
    return st;
}

std::optional<Status> parseStatus(std::string_view text) {
    Status st;
    bool uid = false, gid = false;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, colon);
        std::string_view v = line.substr(colon + 1);
        auto kb = [&](uint64_t& out) {
            uint64_t k = 0;
            if (next(v, k))
                out = k * 1024;
        };
        if (key == "Uid") {
            uid = next(v, st.uid[0]) && next(v, st.uid[1]) && next(v, st.uid[2]) && next(v, st.uid[3]);
        } else if (key == "Gid") {
            gid = next(v, st.gid[0]) && next(v, st.gid[1]) && next(v, st.gid[2]) && next(v, st.gid[3]);
        } else if (key == "TracerPid") {
            next(v, st.tracerPid);
        } else if (key == "Seccomp") {
            next(v, st.seccomp);
        } else if (key == "voluntary_ctxt_switches") {
            next(v, st.voluntaryCtxt);
        } else if (key == "nonvoluntary_ctxt_switches") {
            next(v, st.nonvoluntaryCtxt);
        } else if (key == "VmRSS") {
            kb(st.vmRssBytes);
        } else if (key == "VmSwap") {
            kb(st.vmSwapBytes);
        } else if (key == "RssAnon") {
            kb(st.rssAnonBytes);
        } else if (key == "RssFile") {
            kb(st.rssFileBytes);
        } else if (key == "RssShmem") {
            kb(st.rssShmemBytes);
        }
    }
    st.haveIds = uid && gid;
    if (!st.haveIds)
        return std::nullopt;
    return st;
}

IoCounters parseIo(std::string_view text) {
    IoCounters io;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, colon);
        std::string_view v = line.substr(colon + 1);
        if (key == "read_bytes")
            next(v, io.readBytes);
        else if (key == "write_bytes")
            next(v, io.writeBytes);
        else if (key == "wchar")
            next(v, io.writtenChars);
    }
    return io;
}

std::string commandLineText(std::string raw, std::string_view comm) {
    while (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    if (raw.empty())
        return "[" + std::string(comm) + "]";
    for (char& c : raw)
        if (c == '\0')
            c = ' ';
    return raw;
}

uint64_t bootTime(const std::string& procRoot) {
    std::string text;
    if (!readFile(procRoot + "/stat", text))
        return 0;
    size_t p = text.find("\nbtime ");
    if (p == std::string::npos)
        return 0;
    std::string_view v(text.data() + p + 7, text.size() - p - 7);
    uint64_t t = 0;
    next(v, t);
    return t;
}

namespace {
// Seconds a test has stepped the wall clock by, as this process sees it.
std::atomic<int64_t> gWallClockStep{0};

int64_t nanos(const timespec& t) {
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The wall clock at boot, in microseconds since 1970: the distance between the wall clock and the clock since
// boot, which only a step of the wall clock changes (a suspend moves both). Read where nothing came between
// the two readings of the wall clock around it, so that the figure is the same whenever it is read.
int64_t wallClockAtBootMicros() {
    int64_t best = 0, bestGap = -1;
    for (int i = 0; i < 5; ++i) {
        timespec before{}, boot{}, after{};
        clock_gettime(CLOCK_REALTIME, &before);
        clock_gettime(CLOCK_BOOTTIME, &boot);
        clock_gettime(CLOCK_REALTIME, &after);
        const int64_t gap = nanos(after) - nanos(before);
        if (bestGap < 0 || gap < bestGap) {
            bestGap = gap;
            best = (nanos(before) + gap / 2 - nanos(boot)) / 1000;
        }
        if (gap < 20000)
            break;
    }
    return best + gWallClockStep.load() * 1000000;
}
} // namespace

void stepWallClockForTesting(int64_t seconds) {
    gWallClockStep.store(seconds);
}

uint64_t startTimeBaseMicros(const std::string& procRoot) {
    static std::mutex m;
    static std::map<std::string, uint64_t> kept;
    // A fixture tree has only its btime, in whole seconds, which the kernel rounds down from the wall clock
    // and so can move by one between reads: kept while later reads stay within a second of it. The running
    // kernel's clocks give the base to the microsecond; it is kept until the wall clock is stepped by half a
    // second or more, so that one process keeps one start time.
    uint64_t now = 0, margin = 0;
    if (procRoot == "/proc") {
        const int64_t micros = wallClockAtBootMicros();
        now = micros > 0 ? uint64_t(micros) : 0;
        margin = 500000;
    } else {
        now = bootTime(procRoot) * 1000000;
        margin = 1000000;
    }
    std::lock_guard<std::mutex> lk(m);
    uint64_t& base = kept[procRoot];
    if (now != 0 && (base == 0 || now > base + margin || now + margin < base))
        base = now;
    return base;
}

uint64_t startMicros(uint64_t starttime, const std::string& procRoot) {
    const uint64_t hz = uint64_t(clockTicks());
    return startTimeBaseMicros(procRoot) + starttime / hz * 1000000 + (starttime % hz) * 1000000 / hz;
}

long clockTicks() {
    static const long t = [] {
        long v = ::sysconf(_SC_CLK_TCK);
        return v > 0 ? v : 100;
    }();
    return t;
}

long pageSize() {
    static const long p = [] {
        long v = ::sysconf(_SC_PAGESIZE);
        return v > 0 ? v : 4096;
    }();
    return p;
}

} // namespace kern::procfs
