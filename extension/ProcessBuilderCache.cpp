// The process records kept from one listing to the next: a record is read whole only when its process has
// run since it was read (or after a while); otherwise it is the kept one, brought up to date from the
// process's stat line, read through descriptors kept open for it.

#include "ProcessBuilder.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ProcessBuilderParts.h"
#include "foundation/Settings.h"
#include "kernel/ProcFs.h"
#include "kernel/Translate.h"

namespace {

// What shows whether a process has run since its last record: its CPU time, its faults and its threads, from
// its stat line, and the owner of its folder (its effective ids). A process that has not run cannot have
// changed its program, command line, folders, ids or disk I/O; what others change (its parent, its state, its
// resident size) comes from the stat line of every record.
struct RunMarks {
    std::string root;
    uint64_t starttime = 0, utime = 0, stime = 0, minflt = 0, majflt = 0;
    int64_t threads = 0;
    uint32_t owner = 0, group = 0;
    bool operator==(const RunMarks&) const = default;
};

RunMarks runMarks(std::string root, const kern::procfs::StatLine& st, const struct stat& folder) {
    return RunMarks{std::move(root),
                    st.starttime,
                    st.utime,
                    st.stime,
                    st.minflt,
                    st.majflt,
                    st.numThreads,
                    uint32_t(folder.st_uid),
                    uint32_t(folder.st_gid)};
}

// The folder and the stat file of a listed process, kept open so that its next record reads the stat line and
// the folder's owner without looking the process up by its path again. They stay with that process: once it
// has ended (its pid may be another process's by then), they answer nothing.
struct ProcessFiles {
    int folder = -1, stat = -1;
    ProcessFiles(const std::string& dir) {
        folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0)
            stat = ::openat(folder, "stat", O_RDONLY | O_CLOEXEC);
    }
    ~ProcessFiles() {
        for (int fd : {stat, folder})
            if (fd >= 0)
                ::close(fd);
    }
    ProcessFiles(const ProcessFiles&) = delete;
    ProcessFiles& operator=(const ProcessFiles&) = delete;
    bool open() const { return stat >= 0; }
    // The stat line and the folder's owner now; false once the process has ended (its files answer nothing,
    // or, in a tree that stands in for the kernel's, its folder is gone).
    bool read(std::optional<kern::procfs::StatLine>& st, struct stat& owner) const {
        char buf[4096];
        const ssize_t n = ::pread(stat, buf, sizeof buf, 0);
        if (n <= 0 || ::fstat(folder, &owner) != 0 || owner.st_nlink == 0)
            return false;
        st = kern::procfs::parseStat(std::string_view(buf, size_t(n)));
        return st.has_value();
    }
};

// How many processes' files are kept open: two descriptors each, within what the process may open (raised
// once to the most it is allowed), leaving room for everything else.
size_t filesKeptOpen() {
    static const size_t limit = [] {
        rlimit rl{};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
            return size_t(0);
        if (rl.rlim_cur < rl.rlim_max) {
            rlimit raised = rl;
            raised.rlim_cur = std::min<rlim_t>(rl.rlim_max, rlim_t(1) << 16);
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                rl = raised;
        }
        constexpr rlim_t kRoom = 1024;
        return rl.rlim_cur > 2 * kRoom ? std::min<size_t>(8192, size_t((rl.rlim_cur - kRoom) / 2))
                                       : size_t(0);
    }();
    return limit;
}

// The last complete record of each process, taken again while the process has not run since, for a minute or
// two: the CPU time counts in ticks, so a short run of a process that otherwise sleeps may move nothing of
// its marks, and what such a run changed (its command line, its folders, its disk I/O) shows after that while
// at the latest. (A process of one thread whose thread was not switched out meanwhile has certainly not run:
// its record then holds for another while.) Each process's while differs, so that the records of processes
// first seen in the same listing come due in different ones.
constexpr auto kRecordKeptAtLeast = std::chrono::seconds(60);
constexpr int kRecordKeptSpread = 61; // seconds more, by pid

struct KeptRecord {
    RunMarks marks;
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<const QXKProcess> record;
    ns::Value encoded; // the record as sent, once it has been sent unchanged
    std::shared_ptr<const ProcessFiles> files;
    std::optional<uint64_t> switches; // of its main thread, when the record was read whole
};

std::mutex gRecordsLock;
std::unordered_map<int32_t, KeptRecord> gRecords;
size_t gFilesOpen = 0; // entries of gRecords with files

std::shared_ptr<const ProcessFiles> keptFiles(int32_t pid) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    auto it = gRecords.find(pid);
    return it == gRecords.end() ? nullptr : it->second.files;
}

// The kept record of a process with these marks, and its encoding when it has one.
struct Kept {
    std::shared_ptr<const QXKProcess> record;
    ns::Value encoded;
    bool due = false; // kept for its while: to be read whole again
    std::optional<uint64_t> switches;
};

std::optional<Kept> keptRecord(int32_t pid, const RunMarks& marks) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    auto it = gRecords.find(pid);
    if (it == gRecords.end() || !(it->second.marks == marks))
        return std::nullopt;
    const bool due = std::chrono::steady_clock::now() - it->second.at >=
                     kRecordKeptAtLeast + std::chrono::seconds(uint32_t(pid) % kRecordKeptSpread);
    return Kept{it->second.record, it->second.encoded, due, it->second.switches};
}

// A process of one thread that was not switched out since its record was read whole has not run since: its
// record holds for another while. (A process of several threads may have run in another thread.)
bool stillUnrun(const Kept& kept, const RunMarks& marks, const std::string& dir) {
    if (marks.threads != 1 || !kept.switches)
        return false;
    std::string text;
    if (!kern::procfs::readFile(dir + "/status", text))
        return false;
    auto status = kern::procfs::parseStatus(text);
    return status && status->voluntaryCtxt + status->nonvoluntaryCtxt == *kept.switches;
}

void renewRecord(int32_t pid, const RunMarks& marks) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    if (auto it = gRecords.find(pid); it != gRecords.end() && it->second.marks == marks)
        it->second.at = std::chrono::steady_clock::now();
}

void forgetRecordLocked(std::unordered_map<int32_t, KeptRecord>::iterator it) {
    if (it->second.files)
        --gFilesOpen;
    gRecords.erase(it);
}

// Forgets the record of a process that has ended.
void forgetRecord(int32_t pid) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    if (auto it = gRecords.find(pid); it != gRecords.end())
        forgetRecordLocked(it);
}

// At most this many records are kept; more processes than that are read whole at every listing.
constexpr size_t kRecordsKept = 16384;
std::chrono::steady_clock::time_point gLastSweep;

// Forgets the records of processes that have ended, at most once every few seconds: their open files go
// with them. Under gRecordsLock.
void sweepLocked(const std::string& root) {
    const auto now = std::chrono::steady_clock::now();
    if (now - gLastSweep < std::chrono::seconds(5))
        return;
    gLastSweep = now;
    std::erase_if(gRecords, [&](const auto& e) {
        struct stat owner {};
        if (!e.second.files)
            return ::stat((root + "/" + std::to_string(e.first)).c_str(), &owner) != 0;
        std::optional<kern::procfs::StatLine> st;
        if (e.second.files->read(st, owner))
            return false;
        --gFilesOpen;
        return true;
    });
}

void keepRecord(int32_t pid, const std::string& dir, KeptRecord kept) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    if (auto it = gRecords.find(pid); it != gRecords.end())
        forgetRecordLocked(it);
    if (gRecords.size() >= kRecordsKept || gFilesOpen >= filesKeptOpen())
        sweepLocked(kept.marks.root);
    if (gRecords.size() >= kRecordsKept)
        return;
    if (gFilesOpen < filesKeptOpen()) {
        auto files = std::make_shared<const ProcessFiles>(dir);
        if (files->open()) {
            kept.files = std::move(files);
            ++gFilesOpen;
        }
    }
    gRecords.emplace(pid, std::move(kept));
}

// The record as it is now, for a process that has not run since it was kept.
void keepRefreshed(int32_t pid, const RunMarks& marks, std::shared_ptr<const QXKProcess> record) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    if (auto it = gRecords.find(pid); it != gRecords.end() && it->second.marks == marks) {
        it->second.record = std::move(record);
        it->second.encoded = ns::Value();
    }
}

void keepEncoded(int32_t pid, const std::shared_ptr<const QXKProcess>& record, const ns::Value& encoded) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    if (auto it = gRecords.find(pid); it != gRecords.end() && it->second.record == record)
        it->second.encoded = encoded;
}

// A kept record brought up to date with what may change while the process does not run (its parent, group,
// state and sizes, and the kernel's name of a process without a program); null when nothing did.
std::shared_ptr<QXKProcess> refreshed(const QXKProcess& kept, const kern::procfs::StatLine& st) {
    const uint32_t state = kern::processStateFromLinux(st.state);
    const uint64_t resident = uint64_t(st.rss > 0 ? st.rss : 0) * uint64_t(kern::procfs::pageSize());
    const bool named = kept.path() && !kept.path()->empty();
    if (kept.ppid() == st.ppid && kept.pgid() == st.pgrp && kept.stat() == state &&
        kept.mem_virtual() == st.vsize && kept.mem_resident() == resident &&
        (named || kept.showName() == st.comm))
        return nullptr;
    auto p = std::make_shared<QXKProcess>(kept);
    p->setPpid(st.ppid);
    p->setPgid(st.pgrp);
    p->setStat(state);
    p->setMem_virtual(st.vsize);
    p->setMem_resident(resident);
    if (!named)
        ProcessBuilder::fillBundleInfo(*p);
    return p;
}

// The record of the pid (null without one), and the kept encoding of it when it is a kept record unchanged.
std::pair<std::shared_ptr<const QXKProcess>, ns::Value> record(int32_t pid) {
    std::string root = ns::Settings::shared().procRoot();
    const std::string dir = root + "/" + std::to_string(pid);
    std::optional<kern::procfs::StatLine> st;
    struct stat owner {};
    bool read = false;
    if (auto files = keptFiles(pid)) {
        read = files->read(st, owner);
        if (!read)
            forgetRecord(pid); // ended; the pid may be another process's now
    }
    if (!read) {
        if (std::string text; kern::procfs::readFile(dir + "/stat", text))
            st = kern::procfs::parseStat(text);
        read = st && ::stat(dir.c_str(), &owner) == 0;
    }
    std::optional<RunMarks> marks;
    if (read)
        marks = runMarks(std::move(root), *st, owner);
    if (marks)
        if (auto kept = keptRecord(pid, *marks); kept && (!kept->due || stillUnrun(*kept, *marks, dir))) {
            if (kept->due)
                renewRecord(pid, *marks);
            if (std::shared_ptr<const QXKProcess> p = refreshed(*kept->record, *st)) {
                keepRefreshed(pid, *marks, p);
                return {std::move(p), ns::Value()};
            }
            return {std::move(kept->record), std::move(kept->encoded)};
        }
    ulumex_proc_info* info = ulumex_info_process(pid);
    if (!info)
        return {nullptr, ns::Value()};
    auto p = std::make_shared<QXKProcess>();
    const auto switches = procrecord::fillRecord(*p, *info);
    ulumex_free(info);
    if (marks)
        keepRecord(pid, dir,
                   KeptRecord{*marks, std::chrono::steady_clock::now(), p, ns::Value(), nullptr, switches});
    return {std::move(p), ns::Value()};
}

} // namespace

void ProcessBuilder::ageKeptRecords(int seconds) {
    std::lock_guard<std::mutex> lk(gRecordsLock);
    for (auto& [pid, kept] : gRecords)
        kept.at -= std::chrono::seconds(seconds);
}

void ProcessBuilder::forgetMemoryFigures() {
    procrecord::forgetMemory();
    procrecord::forgetPrograms();
    std::lock_guard<std::mutex> lk(gRecordsLock);
    gRecords.clear();
    gFilesOpen = 0;
}

std::shared_ptr<QXKProcess> ProcessBuilder::build(int32_t pid) {
    auto [p, encoded] = record(pid);
    // The kept record stays as it is: the caller gets a copy of its own.
    return p ? std::make_shared<QXKProcess>(*p) : nullptr;
}

ns::Value ProcessBuilder::encodedRecord(int32_t pid) {
    auto [p, encoded] = record(pid);
    if (!p || !encoded.isNull())
        return encoded;
    encoded = p->encodedObject();
    keepEncoded(pid, p, encoded);
    return encoded;
}
