#pragma once
// Small readers of the /proc text files, shared by the diagnostics library and the
// kernel-record stand-ins. Every reader takes the proc root (normally "/proc") so that
// fixture trees can stand in for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kern::procfs {

// Whole file into `out` (no stat, no seek: /proc files report size 0). False when it
// cannot be opened or read.
bool readFile(const std::string& path, std::string& out);

// While one lives on a thread, readFile() reads each path once on that thread: a later read
// of the same path gets what the first one got. One record of a process is built under one,
// so that the queries behind it read each of the process's files once and agree with each
// other. Scopes nest; the outermost one keeps the texts.
class ReadOnce {
  public:
    ReadOnce();
    ~ReadOnce();
    ReadOnce(const ReadOnce&) = delete;
    ReadOnce& operator=(const ReadOnce&) = delete;

  private:
    friend bool readFile(const std::string& path, std::string& out);
    struct Text {
        std::string text;
        bool ok;
    };
    std::unordered_map<std::string, Text> texts_; // by path
    ReadOnce* outer_;
};

// Reads at most `limit` bytes.
bool readFilePrefix(const std::string& path, std::string& out, size_t limit);
// Target of a symbolic link; none when it cannot be read.
std::optional<std::string> readLink(const std::string& path);

// Numeric entries of a folder (pids under the proc root, tids under task/), ascending.
std::vector<int32_t> numericEntries(const std::string& dir);

// One /proc/PID/stat (or task/TID/stat) line. The command sits between the first "("
// and the last ")", so a command holding ") " is read whole.
struct StatLine {
    int32_t pid = 0;
    std::string comm;
    char state = '?';
    int32_t ppid = 0, pgrp = 0, session = 0, ttyNr = 0, tpgid = 0;
    uint32_t flags = 0;
    uint64_t minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0;
    uint64_t utime = 0, stime = 0; // clock ticks
    int64_t priority = 0, nice = 0, numThreads = 0;
    uint64_t starttime = 0; // clock ticks after boot
    uint64_t vsize = 0;     // bytes
    int64_t rss = 0;        // pages
};
std::optional<StatLine> parseStat(std::string_view line);

// Kernel threads carry this flag in the stat line.
constexpr uint32_t kKernelThreadFlag = 0x00200000;

// The fields of /proc/PID/status that the records need.
struct Status {
    uint32_t uid[4] = {0, 0, 0, 0}; // real, effective, saved, filesystem
    uint32_t gid[4] = {0, 0, 0, 0};
    int32_t tracerPid = 0;
    int32_t seccomp = 0;
    uint64_t voluntaryCtxt = 0, nonvoluntaryCtxt = 0;
    // VmRSS is the exact count of its resident pages, as ps and top show it (the stat line's is approximate).
    uint64_t vmRssBytes = 0, vmSwapBytes = 0, rssAnonBytes = 0, rssFileBytes = 0, rssShmemBytes = 0;
    bool haveIds = false;
};
std::optional<Status> parseStatus(std::string_view text);

// The disk I/O of a process so far, from its io file, in bytes.
struct IoCounters {
    uint64_t readBytes = 0, writeBytes = 0, writtenChars = 0;
};
IoCounters parseIo(std::string_view text);

// The command line of a record from the arguments as the kernel keeps them (each ended by a NUL): the
// arguments joined by spaces; "[comm]" for a process without any (a kernel thread, a process that is ending).
std::string commandLineText(std::string raw, std::string_view comm);

// btime of <root>/stat: boot time in seconds since 1970; 0 when unknown.
uint64_t bootTime(const std::string& procRoot);
// The boot time on which process start times are built, in microseconds since 1970: for the
// running kernel, the wall clock less the time since boot, kept until the wall clock is stepped by
// half a second or more (start times built on a moving base would give one process a second
// identity); for a fixture tree, its btime as first read, kept while later reads stay within one
// second of it (the kernel rounds btime down from the wall clock, so it can move by one). 0 when
// unknown.
uint64_t startTimeBaseMicros(const std::string& procRoot);
// The start of a process in microseconds since 1970, from the start of its stat line (clock ticks after boot)
// and the base above.
uint64_t startMicros(uint64_t starttime, const std::string& procRoot);
// For tests: the running kernel's clocks as if the wall clock had been stepped by `seconds` (not
// added up; 0 undoes it). The base taken from the live /proc moves with it, as after a real step.
void stepWallClockForTesting(int64_t seconds);
long clockTicks();
long pageSize();

} // namespace kern::procfs
