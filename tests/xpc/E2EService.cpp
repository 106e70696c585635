/*
 * Builds the surroundings for the end-to-end tests: a bundle holding a copy of the test program,
 * service processes, and children that load the service's socket. prepare() comes first: run as
 * root it makes the bundle, runs the copy as a child with the paths in the environment and clears
 * up afterwards, while in that child it only reads the paths back. Service::start() then forks the
 * service with an environment of its own and learns from the log that it listens; stop() or
 * kill9() ends and reaps it. The flood functions are written for processes of their own, and
 * HeldChild keeps a child waiting before its exec.
 */
#include "E2EService.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "xpc/Connection.h"

extern char** environ;

namespace e2e {

namespace {
// Only prepare() sets these. The outer run and a run without root leave gBundle empty, which
// runningFromBundle() reports as false.
std::string gBundle, gOriginal;

std::string selfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return buf;
}

bool copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return bool(out);
}

// The shared libraries this program runs that are neither in a system library
// folder nor the program itself: the build tree's own, which the service would
// not trust there.
std::vector<std::string> ownLibraries(const std::string& self) {
    std::vector<std::string> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        // A mapping with no file has no slash. Of a library's several mappings the executable one
        // is taken, so /build/libx.so is listed from its r-xp line.
        if (slash == std::string::npos || line.find(" r-xp ") == std::string::npos) continue;
        std::string path = line.substr(slash);
        if (path == self || path.rfind("/usr/lib", 0) == 0 || path.rfind("/lib", 0) == 0) continue;
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
    }
    return out;
}
} // namespace

std::string makeTempDir(const char* tag) {
    std::string t = std::string("/tmp/tarvex-") + tag + "-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return {};
    return buf.data();
}

bool waitUntil(const std::function<bool()>& pred, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The last look after the deadline catches a change during the final sleep, and with seconds 0
    // it is the one look taken.
    return pred();
}

void floodAsNobody(const char* path, bool pastTheFolder, int perSecond, int ms, int reportFd) {
    FloodReport r{};
    struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct caps[2] = {};
    // Groups go first: once the user id is 65534 the process may no longer change them. A failed
    // step ends the process with 2, so this has to run in a child.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0) _exit(2);
    // Without this, giving up user id 0 clears the permitted capabilities, and the capset() below
    // could not raise one.
    if (pastTheFolder && prctl(PR_SET_KEEPCAPS, 1) != 0) _exit(2);
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    if (pastTheFolder) {
        caps[0].effective = caps[0].permitted = 1u << CAP_DAC_OVERRIDE;
        if (syscall(SYS_capset, &head, caps) != 0) _exit(2);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    const long gapNs = 1000000000L / (perSecond > 0 ? perSecond : 1000);
    timespec start{}, now{}, next{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    next = start;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ++r.attempts;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            ++r.connected;
            if (!r.toldWhy && r.connected == 1) {
                // The first refusal is read: it names its reason.
                static char buf[4096];
                pollfd p{fd, POLLIN, 0};
                ssize_t n = poll(&p, 1, 2000) == 1 ? recv(fd, buf, sizeof buf - 1, 0) : -1;
                r.toldWhy = n > 0 && memmem(buf, size_t(n), "is no administrator", 19) != nullptr;
            }
        } else if (errno == EACCES) {
            ++r.refusedByFolder;
        }
        close(fd);
        // The next start is counted from the last planned one, so a slow attempt, such as the
        // first with its read of up to 2 s, is made up by attempts without a pause.
        next.tv_nsec += gapNs;
        // clock_nanosleep() rejects a nanosecond field of a full second: 999000000 plus 5000000
        // carries into one second and 4000000. The gap is at most one second, so one carry is
        // enough.
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &now);
        // A negative ms runs until the process is killed, and the report below is then not
        // written.
        if (ms >= 0 && (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= ms) break;
    }
    (void)!write(reportFd, &r, sizeof r);
}

int floodKeepingOpen(const char* path, int open, int readyFd) {
    rlimit lim{rlim_t(open) + 64, rlim_t(open) + 64};
    char ok = setrlimit(RLIMIT_NOFILE, &lim) == 0 ? 1 : 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    std::deque<int> kept;
    for (int made = 0;;) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            continue;
        }
        if (fd < 0) continue;
        kept.push_back(fd);
        if (int(kept.size()) > open) {
            close(kept.front());
            kept.pop_front();
        }
        // Counting up, made meets open once, so readiness is told once and the loop then runs
        // until killed. If the limit could not be set, the first connection reports 0 and ends it.
        if (++made == open || !ok) {
            (void)!write(readyFd, &ok, 1);
            close(readyFd);
            if (!ok) return 1;
        }
    }
}

int taskCount(pid_t pid) {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // A line such as `VmRSS:  1234 kB` gives 1234: stol() skips the blanks and stops at the unit.
    // -1 means no such line or no such process.
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

bool runningFromBundle() { return !gBundle.empty(); }
const std::string& bundlePath() { return gBundle; }
const std::string& originalProgram() { return gOriginal; }

// Returns -1 when the caller should go on in this process, else the exit status of the run inside
// the bundle, or 2 when a copy failed.
int prepare(int argc, char** argv) {
    if (const char* b = std::getenv("TARVEX_E2E_BUNDLE")) {
        gBundle = b;
        gOriginal = std::getenv("TARVEX_E2E_ORIGINAL") ? std::getenv("TARVEX_E2E_ORIGINAL") : "";
        return -1;
    }
    gOriginal = selfPath();
    if (geteuid() != 0) return -1; // the tests skip themselves
    std::string root = makeTempDir("bundle");
    std::string bundle = root + "/Tarvex.app";
    mkdir(bundle.c_str(), 0755);
    mkdir((bundle + "/Contents").c_str(), 0755);
    mkdir((bundle + "/Contents/MacOS").c_str(), 0755);
    // mkdtemp() makes the folder for its owner alone; other user ids need to pass through it to
    // reach the bundle.
    chmod(root.c_str(), 0755);
    {
        std::ofstream plist(bundle + "/Contents/Info.plist");
        plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>CFBundleIdentifier</key><string>cn.morvane.Tarvex</string>"
                 "<key>TeamIdentifier</key><string>ZK81VW36TQ</string></dict></plist>\n";
    }
    std::string copy = bundle + "/Contents/MacOS/Tarvex";
    if (!copyFile(gOriginal, copy)) return 2;
    chmod(copy.c_str(), 0755);
    chmod((bundle + "/Contents/Info.plist").c_str(), 0644);
    // The build tree's libraries go into the bundle, as the installed app has them.
    const std::string frameworks = bundle + "/Contents/Frameworks";
    mkdir(frameworks.c_str(), 0755);
    std::vector<std::string> libs;
    for (const auto& lib : ownLibraries(gOriginal)) {
        std::string to = frameworks + "/" + lib.substr(lib.rfind('/') + 1);
        if (!copyFile(lib, to)) return 2;
        chmod(to.c_str(), 0755);
        libs.push_back(to);
    }
    // The loader reads this at program start, so it has to be set before the exec for the copy to
    // find the bundled libraries.
    setenv("LD_LIBRARY_PATH", frameworks.c_str(), 1);
    setenv("TARVEX_E2E_BUNDLE", bundle.c_str(), 1);
    setenv("TARVEX_E2E_ORIGINAL", gOriginal.c_str(), 1);
    pid_t pid = fork();
    if (pid == 0) {
        argv[0] = const_cast<char*>(copy.c_str());
        execv(copy.c_str(), argv);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(copy.c_str());
    for (const auto& lib : libs) unlink(lib.c_str());
    rmdir(frameworks.c_str());
    unlink((bundle + "/Contents/Info.plist").c_str());
    rmdir((bundle + "/Contents/MacOS").c_str());
    rmdir((bundle + "/Contents").c_str());
    rmdir(bundle.c_str());
    rmdir(root.c_str());
    (void)argc;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

bool Service::start(const std::string& extraEnv) {
    const std::string log = dir_ + "/service.log";
    // Everything the service keeps lies in the test's folder: its socket, the shared preferences (the
    // content filter's among them) and its temporary folder. Live file monitoring watches only the test's
    // own folder, never a whole filesystem; the content filter stays off the live network unless a test asks
    // for it (in a namespace of its own). The environment is made before the fork: a child of a process
    // with threads may only make system calls until its exec.
    std::vector<std::pair<std::string, std::string>> set = {
        {"TARVEX_SOCKET_DIR", dir_ + "/sock"}, {"TARVEX_PREFS_DIR", dir_ + "/prefs"}, {"TARVEX_TMPDIR", dir_},
        {"TARVEX_TRUSTED_BUNDLE", gBundle},     {"TARVEX_LIVE_FLOWS", "0"}};
    if (!getenv("TARVEX_WATCH_ROOTS")) set.emplace_back("TARVEX_WATCH_ROOTS", dir_);
    // The test's own setting wins.
    if (const size_t eq = extraEnv.find('='); eq != std::string::npos) {
        const std::string name = extraEnv.substr(0, eq);
        std::erase_if(set, [&](const auto& kv) { return kv.first == name; });
        set.emplace_back(name, extraEnv.substr(eq + 1));
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (std::none_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; }))
            env.push_back(entry);
    }
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The service says so once it listens. Its socket file alone does not tell: one that an earlier service
    // of this test left stays until the new one has replaced it.
    auto listening = [this] {
        const std::string text = this->log();
        size_t n = 0;
        for (size_t at = text.find(" listening on "); at != std::string::npos; at = text.find(" listening on ", at + 1))
            ++n;
        return n;
    };
    // The log is appended to across restarts, so a second start finds one line already and has to
    // wait for two.
    const size_t listenedBefore = listening();
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execle(TARVEX_EX_PATH, "TarvexEx", nullptr, envp.data());
        // A failed exec shows to the parent only as a missing line: start() returns false after 30
        // s, and pid_ still names the child for stop() to reap.
        _exit(127);
    }
    return waitUntil([&] { return listening() > listenedBefore; }, 30);
}

void Service::stop() {
    // kill() with 0 or -1 would signal the whole process group or every process it may reach, so
    // the guard comes first. It also makes a second stop() do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
}

void Service::kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
}

HeldChild::HeldChild(const std::string& program, const std::vector<std::string>& args) {
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0)
        return;
    // Everything the child needs is made before the fork: it may only read and exec.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        char b;
        // Blocks until release() writes, so the caller knows the pid before the program runs.
        if (read(go[0], &b, 1) == 1)
            execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(go[0]);
    if (pid_ > 0)
        go_ = go[1];
    else
        close(go[1]);
}

// True means the byte went into the pipe, not that the exec worked. It works once: go_ is -1
// afterwards, and a second call gives false.
bool HeldChild::release() {
    bool ok = go_ >= 0 && write(go_, "x", 1) == 1;
    if (go_ >= 0)
        close(go_);
    go_ = -1;
    return ok;
}

// The child holds a copy of the write end too, so closing go_ does not wake it; SIGKILL ends it,
// before or after its exec.
void HeldChild::end() {
    if (go_ >= 0)
        close(go_);
    go_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

// Reads the whole file anew on each call; a missing file gives an empty string.
std::string Service::log() const {
    std::ifstream in(dir_ + "/service.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace e2e
