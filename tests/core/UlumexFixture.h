#pragma once
// The diagnostics library's fixture: a proc tree of known processes (a program with ") " in its command, its
// threads, descriptors, sockets and memory map; a kernel thread; a process that ended while it was listed),
// with the settings' proc root pointed at it for the test.

#include "FixtureTree.h"
#include "foundation/Settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ulumexfixture {

inline std::string statLine(int pid, const std::string& comm, char state, int ppid, unsigned flags,
                            int threads, unsigned long long start, unsigned long long vsize, long rss) {
    return std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid) + " " +
           std::to_string(pid) + " " + std::to_string(pid) + " 34816 " + std::to_string(pid) + " " +
           std::to_string(flags) + " 10 0 2 0 50 25 0 0 20 0 " + std::to_string(threads) + " 0 " +
           std::to_string(start) + " " + std::to_string(vsize) + " " + std::to_string(rss) +
           " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

inline const char* const kStatus =
    "Name:\tprog\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t100\nPid:\t100\nPPid:\t1\n"
    "TracerPid:\t0\nUid:\t1000\t1001\t1002\t1003\nGid:\t2000\t2001\t2002\t2003\n"
    "VmRSS:\t1200 kB\nRssAnon:\t800 kB\nVmSwap:\t16 kB\nSeccomp:\t2\n"
    "voluntary_ctxt_switches:\t7\nnonvoluntary_ctxt_switches:\t3\n";

inline const char* const kNetHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

class UlumexFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string elf64("\x7f"
                          "ELF\x02\x01\x01",
                          7);
        elf64.resize(64, '\0');
        elf64[18] = 0x3e; // x86-64
        t.file("bin/prog", elf64);
        t.file("data/file.txt", "hello");
        t.file("proc/stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
        t.file("proc/uptime", "100.00 50.00\n");
        t.file("proc/meminfo", "MemTotal:       16384 kB\nMemFree: 1 kB\n");
        // A process whose command holds ") ".
        t.file("proc/100/stat", statLine(100, "we) ird) name", 'S', 1, 0x400100, 2, 1000, 123456789, 3));
        t.file("proc/100/status", kStatus);
        t.file("proc/100/cmdline", std::string("prog\0--flag\0x y\0", 16));
        t.file("proc/100/io", "rchar: 1\nwchar: 2\nread_bytes: 4096\nwrite_bytes: 8192\n");
        t.link("proc/100/exe", t.path("bin/prog"));
        t.link("proc/100/cwd", "/home/someone");
        t.link("proc/100/root", "/");
        t.file("proc/100/task/100/stat", statLine(100, "we) ird) name", 'R', 1, 0x400100, 2, 1000, 0, 0));
        t.file("proc/100/task/101/stat", statLine(101, "worker", 'D', 1, 0x400140, 2, 5000, 0, 0));
        t.dir("proc/100/task/102"); // ended between the listing and the read
        t.link("proc/100/fd/0", t.path("data/file.txt"));
        t.link("proc/100/fd/3", "socket:[5555]");
        t.link("proc/100/fd/4", "socket:[6666]");
        t.link("proc/100/fd/5", "pipe:[777]");
        t.link("proc/100/fd/7", "socket:[5555]"); // a duplicate of 3
        t.link("proc/100/fd/9", "socket:[9999]"); // a socket of another kind
        t.file("proc/100/net/tcp", std::string(kNetHeader) +
                                       "   0: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 "
                                       "00000000     0        0 5555 1 0000000000000000 100 0 0 10 0\n");
        t.file("proc/100/net/tcp6",
               std::string(kNetHeader) +
                   "   0: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:9C40 01 "
                   "00000000:00000000 00:00000000 00000000     0        0 6666 1 0000000000000000 20 4 0 10 "
                   "-1\n");
        t.file("proc/100/net/udp", kNetHeader);
        t.file("proc/100/net/udp6", kNetHeader);
        t.file(
            "proc/100/maps",
            "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/prog with space\n"
            "00652000-00653000 rw-p 00052000 08:02 173521      /usr/bin/prog with space\n"
            "7f0000000000-7f0280000000 rw-p 00000000 00:00 0 \n"
            "7f0280000000-7f0280001000 rw-s 00000000 00:05 42                         /dev/zero (deleted)\n"
            "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]\n");
        // A kernel thread.
        t.file("proc/2/stat", statLine(2, "kthreadd", 'S', 0, 0x208040, 1, 2, 0, 0));
        t.file("proc/2/status", "Name:\tkthreadd\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
        t.file("proc/2/cmdline", "");
        t.dir("proc/2/task/2");
        t.file("proc/2/task/2/stat", statLine(2, "kthreadd", 'S', 0, 0x208040, 1, 2, 0, 0));
        // Listed, but gone before it could be read.
        t.dir("proc/300");
        t.dir("proc/self");
        t.dir("proc/sys");
        // Settings read the environment when first used: take the saved root before the
        // variable changes.
        savedProc = ns::Settings::shared().procRoot();
        env = std::make_unique<ScopedEnv>("TARVEX_PROC_ROOT", t.path("proc"));
        ns::Settings::shared().setProcRoot(t.path("proc"));
    }
    void TearDown() override {
        env.reset();
        ns::Settings::shared().setProcRoot(savedProc);
    }
    std::string savedProc;

    FixtureTree t;
    std::unique_ptr<ScopedEnv> env;
};

} // namespace ulumexfixture
