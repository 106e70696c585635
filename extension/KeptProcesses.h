#pragma once
// What the process builder keeps of each process from one of its records to the next, by pid: the process's
// files held open, the facts of its program, its disk I/O, the figures of the last walk of its memory and its
// last record (how the builder uses each part is told where it is used). An entry belongs to one process, its
// pid and start time, and goes as that process ends: when the service hears of its end, when a read of it
// fails, or when a listing of all processes no longer holds its pid. So the table holds the live processes
// and the few that ended a moment ago, whatever the number of processes that came and went.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "QXKProcess.h"
#include "foundation/Value.h"
#include "kernel/ProcessFiles.h"

class KeptProcesses {
  public:
    // What stays the same while a process runs one program file under the same ids.
    struct Program {
        std::string path;
        uint32_t uid = 0, gid = 0;
        dev_t dev = 0;
        ino_t ino = 0;
        struct timespec mtime {
        }, ctime{};
        std::optional<uint64_t> execMark; // the exec mark of the process's slot when it was looked at
        std::optional<std::string> uname, gname, showName, iconPath, bundle;
        uint32_t am = 0;
        std::optional<bool> restricted;
        std::optional<int32_t> cpuType;
    };

    // The figures of the last walk of the process's memory, and what they were taken under.
    struct Memory {
        uint64_t couldClean = 0, special = 0;
        bool haveSpecial = false;
        bool refused = false; // its task could not be inspected
        uint64_t vsize = 0, resident = 0, anon = 0, file = 0, shmem = 0, swap = 0;
        std::chrono::steady_clock::time_point at;
    };

    struct Entry {
        // Held while a record of the process is built.
        std::mutex lock;
        std::string root;
        uint64_t starttime = 0;
        // The process's files, kept open (null when they are not).
        std::unique_ptr<const kern::procfs::ProcessFiles> files;
        std::optional<Program> program;
        // Its disk I/O, and the count of switches of its one thread that it was read at (see where it is
        // used).
        std::optional<kern::procfs::IoCounters> io;
        std::optional<uint64_t> ioSwitches;
        std::optional<Memory> memory;
        // The record last built, and its coding once it has been sent unchanged.
        std::shared_ptr<const QXKProcess> record;
        ns::Value encoded;

        ~Entry();
    };

    static KeptProcesses& shared();

    // The entry of the pid, whichever process it belongs to; null without one.
    std::shared_ptr<Entry> find(int32_t pid) const;
    // The entry of the process (its pid and start time under the proc root), made when there is none; an
    // entry of an earlier process under the pid is dropped.
    std::shared_ptr<Entry> entry(int32_t pid, const std::string& root, uint64_t starttime);
    // Whether the files of one more process may be kept open; true counts them as kept (until their entry
    // goes).
    bool keepFiles();

    // The process under the pid has ended.
    void ended(int32_t pid);
    // Every process but these has ended (the pids of a listing of all processes).
    void keepOnly(std::vector<int32_t> pids);
    // Forgets every entry.
    void clear();
    size_t size() const;

    // True the first time a refusal of the process's task is asked about, false after that. The refusals told
    // are kept apart from the entries: forgetting the entries does not tell them again.
    bool firstRefusal(int32_t pid, const std::string& root, uint64_t starttime);

  private:
    KeptProcesses() = default;
    static size_t filesKeptAtMost();

    mutable std::mutex lock_;
    std::unordered_map<int32_t, std::shared_ptr<Entry>> entries_;
    std::unordered_map<int32_t, std::pair<std::string, uint64_t>> refused_;
    std::atomic<size_t> filesKept_{0};
};
