#pragma once
// A proc tree that stands in for the kernel's (through the proc root setting and the library's variable)
// while the object lives, with the files the service's records read of each process.

#include <memory>
#include <string>

#include "../core/FixtureTree.h"
#include "foundation/Settings.h"

class ProcTree {
  public:
    // The fields of one stat line that the tests vary.
    struct Stat {
        int pid = 0;
        std::string comm;
        unsigned flags = kUser;
        char state = 'S';
        int ppid = 0;
        unsigned long minflt = 10, utime = 50, starttime = 1000;
        long rss = 1;
        int threads = 1;
    };
    static constexpr unsigned kKernelThread = 0x00208040, kUser = 0x00400100;

    ProcTree() {
        t.file("proc/stat", "cpu  1 2 3\nbtime 1700000000\n");
        t.file("proc/uptime", "100.00 50.00\n");
        saved_ = ns::Settings::shared().procRoot();
        env_ = std::make_unique<ScopedEnv>("TARVEX_PROC_ROOT", t.path("proc"));
        ns::Settings::shared().setProcRoot(t.path("proc"));
    }
    ~ProcTree() {
        env_.reset();
        ns::Settings::shared().setProcRoot(saved_);
    }

    static std::string statLine(const Stat& s) {
        const std::string pid = std::to_string(s.pid);
        return pid + " (" + s.comm + ") " + s.state + " " + std::to_string(s.ppid) + " " + pid + " " + pid +
               " 34816 " + pid + " " + std::to_string(s.flags) + " " + std::to_string(s.minflt) + " 0 2 0 " +
               std::to_string(s.utime) + " 25 0 0 20 0 " + std::to_string(s.threads) + " 0 " +
               std::to_string(s.starttime) + " 4096 " + std::to_string(s.rss) +
               " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    }
    // `residentKb`: its resident memory, to the page; `switches`: how often its main thread was switched out.
    static std::string status(const std::string& name, unsigned long residentKb = 4,
                              unsigned long switches = 0) {
        return "Name:\t" + name +
               "\nUmask:\t0022\nState:\tS (sleeping)\nPPid:\t0\nTracerPid:\t0\n"
               "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nVmRSS:\t" +
               std::to_string(residentKb) + " kB\nvoluntary_ctxt_switches:\t" + std::to_string(switches) +
               "\nnonvoluntary_ctxt_switches:\t0\n";
    }

    // A process with its stat, status, command line and thread files.
    void process(const Stat& s) const {
        const std::string dir = "proc/" + std::to_string(s.pid);
        t.file(dir + "/stat", statLine(s));
        t.file(dir + "/status", status(s.comm));
        t.file(dir + "/cmdline", "");
        t.file(dir + "/task/" + std::to_string(s.pid) + "/stat", statLine(s));
    }
    // Its stat line changed in place.
    void restat(const Stat& s) const { t.file("proc/" + std::to_string(s.pid) + "/stat", statLine(s)); }
    // Its status changed in place: its resident memory as the kernel counts it exactly, in kB, and how often
    // its main thread was switched out.
    void restatus(const Stat& s, unsigned long residentKb, unsigned long switches = 0) const {
        t.file("proc/" + std::to_string(s.pid) + "/status", status(s.comm, residentKb, switches));
    }

    FixtureTree t;

  private:
    std::string saved_;
    std::unique_ptr<ScopedEnv> env_;
};
