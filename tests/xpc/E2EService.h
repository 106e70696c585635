#pragma once
// Runs the real service binary for end-to-end tests: on a private socket
// folder, trusting a bundle that the test process runs from.
//
// A test program calls E2E::main() first: as root it copies itself into a
// root-owned bundle with the service's team identifier and runs from there, so
// that it passes the service's peer check like the installed app does.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace e2e {

// Returns -1 to go on with the tests, or an exit code (after running the copy).
int prepare(int argc, char** argv);

bool runningFromBundle();
const std::string& bundlePath();
// The path of the program that was started (outside the bundle).
const std::string& originalProgram();

class Service {
public:
    // The service keeps its socket ("sock"), preferences ("prefs"), temporary folder and log in `dir`.
    explicit Service(std::string dir) : dir_(std::move(dir)) {}
    ~Service() { stop(); }
    bool start(const std::string& extraEnv = "");
    void stop();     // SIGTERM and wait
    void kill9();    // dies without a word
    pid_t pid() const { return pid_; }
    std::string log() const;
    const std::string& socketDir() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

// A child held between its fork and its exec: it runs `program` with `args` (argv[0]
// included) once released, and is killed and reaped by end() or when the object goes.
class HeldChild {
public:
    HeldChild(const std::string& program, const std::vector<std::string>& args);
    ~HeldChild() { end(); }
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;
    pid_t pid() const { return pid_; }
    bool release();
    void end();

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

// A fresh private folder for one test.
std::string makeTempDir(const char* tag);

bool waitUntil(const std::function<bool()>& pred, double seconds);

// The threads /proc lists for a process (sanitizer runtimes add their own).
int taskCount(pid_t pid);
// The resident memory of a process in kB; -1 when it cannot be read.
long residentKb(pid_t pid);

// What a flood of connections reports.
struct FloodReport {
    int attempts;
    int connected;       // connections the service accepted
    int refusedByFolder; // connects refused for want of permission
    bool toldWhy;        // a refusal named the user as no administrator
};

// For a forked child: becomes user nobody and opens `perSecond` connections a second to the
// socket at `path` for `ms`, then writes its FloodReport to `reportFd`; `ms` < 0 goes on until
// the child is killed. `pastTheFolder`: keeps the right to pass any folder's permissions, as a
// user would whom the socket's folder did not keep out. Only system calls after the fork.
void floodAsNobody(const char* path, bool pastTheFolder, int perSecond, int ms, int reportFd);

// For a program of its own (not the trusted bundle's), run by the user it is started as: opens connections
// to the socket at `path` as fast as it can, keeping the last `open` of them open, until it is killed; writes
// 1 to `readyFd` once it has made that many (0, and returns 1, when it cannot keep them).
int floodKeepingOpen(const char* path, int open, int readyFd);

} // namespace e2e
