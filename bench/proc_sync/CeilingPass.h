#pragma once
// What a refresh of the process tab cannot cost less than on this machine: for every process, the files that
// a listing reads afresh (stat, status, the command line, the program, working and root folder links, the
// count of open descriptors) read and the figures shown taken out of them into a fixed-size record, with
// nothing of the service in it (no link, no process records, no coding). Each process's files are opened once
// and kept, as the service keeps them.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CeilingPass {
  public:
    CeilingPass() = default;
    ~CeilingPass();
    CeilingPass(const CeilingPass&) = delete;
    CeilingPass& operator=(const CeilingPass&) = delete;

    // One pass over the processes there are now; the number of records made.
    size_t run();

  private:
    struct Files {
        int stat = -1, status = -1, cmdline = -1, exe = -1, cwd = -1, root = -1, fds = -1;
    };
    // The figures of one process as a listing shows them, as a fixed-size record.
    struct Record {
        int32_t pid, ppid;
        uint32_t uid[3], gid[3];
        uint64_t utime, stime, vsize, rss, switches;
        uint32_t fds, threads, flags;
        char state;
        char path[256], cwd[256], root[256], cmdline[1024];
    };
    static void close(Files& f);
    bool fill(pid_t pid, Files& f, Record& r);

    std::map<pid_t, Files> files_;
    std::vector<Record> records_;
    std::string text_;
};
