/*
 * Starts programs and collects their output, and builds a pair of joined network namespaces by
 * running `ip` commands that way. A child goes from spawn, through readLine or a read to the end,
 * to finish, which reaps it and closes its pipe. create moves the calling thread into the first
 * namespace, so destroy must run on that same thread to take it back.
 */
#include "NetnsSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "networkextension/LiveFlowSource.h"

extern char** environ;

namespace netest {

namespace {
// Shared by the pairs of this process, so that two alive together get different names and subnets,
// until the number wraps at 250.
std::atomic<int> serial{0};
}

bool canUseNamespaces() {
    const bool ip = ::access("/usr/sbin/ip", X_OK) == 0 || ::access("/sbin/ip", X_OK) == 0 ||
                    ::access("/usr/bin/ip", X_OK) == 0;
    return ::geteuid() == 0 && ne::LiveFlowSource::privileged() && ip;
}

int run(const std::vector<std::string>& argv, std::string* output) {
    Child c = spawn(argv);
    if (c.pid < 0)
        return -1;
    std::string all;
    char buf[4096];
    ssize_t n;
    // Reading to the end before waiting keeps a child with much output from blocking on a full
    // pipe.
    while ((n = ::read(c.out, buf, sizeof buf)) > 0)
        all.append(buf, size_t(n));
    if (output)
        *output = all;
    return finish(c);
}

Child spawn(const std::vector<std::string>& argv, const std::string& ns) {
    std::vector<std::string> full;
    if (!ns.empty())
        full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : full)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    Child c;
    // Close-on-exec keeps both original ends out of the child; the copies that dup2 makes as 1 and
    // 2 stay open there.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return c;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    // The parent's write end is closed next, or a reader would not see the end of the output when
    // the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (pid <= 0) {
        ::close(fds[0]);
        return c;
    }
    c.pid = pid;
    c.out = fds[0];
    return c;
}

std::string readLine(const Child& c, int timeoutMs) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Worked out again for each byte, so timeoutMs bounds the whole line; what was read by
        // then is returned.
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        pollfd p{c.out, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            return line;
        char ch;
        // One byte at a time leaves whatever follows the newline in the pipe for the next call.
        if (::read(c.out, &ch, 1) != 1 || ch == '\n')
            return line;
        line.push_back(ch);
    }
}

int finish(Child& c, int timeoutMs) {
    if (c.pid <= 0)
        return -1;
    int status = 0;
    int waited = 0;
    while (::waitpid(c.pid, &status, WNOHANG) == 0) {
        if (waited >= timeoutMs) {
            ::kill(c.pid, SIGKILL); // a child of this test, pid > 0
            ::waitpid(c.pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        waited += 5;
    }
    if (c.out >= 0)
        ::close(c.out);
    c.out = -1;
    c.pid = -1;
    // A child that exits with 3 gives 3; one ended by signal 9 gives 128 + 9 = 137.
    return status < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool NetnsPair::create(std::string* why) {
    const int n = serial.fetch_add(1) % 250;
    // The whole pid (at most 7 digits): two test processes running at once never share a name.
    const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(n);
    a = "tvx" + tag + "a";
    b = "tvx" + tag + "b";
    const std::string va = "tv" + tag + "a", vb = "tv" + tag + "b"; // at most 15 characters
    const std::string net = std::to_string(::getpid() % 200 + 20) + "." + std::to_string(n);
    addrA = "10." + net + ".1";
    addrB = "10." + net + ".2";
    addr6A = "fd00:" + std::to_string(::getpid() % 9000 + 1000) + ":" + std::to_string(n + 1) + "::1";
    addr6B = "fd00:" + std::to_string(::getpid() % 9000 + 1000) + ":" + std::to_string(n + 1) + "::2";
    // The namespaces must exist before the veth ends are placed in them. nodad skips duplicate
    // address detection, so the IPv6 addresses can be used at once.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", a},
        {"ip", "netns", "add", b},
        {"ip", "link", "add", va, "netns", a, "type", "veth", "peer", "name", vb, "netns", b},
        {"ip", "-n", a, "addr", "add", addrA + "/24", "dev", va},
        {"ip", "-n", b, "addr", "add", addrB + "/24", "dev", vb},
        {"ip", "-n", a, "addr", "add", addr6A + "/64", "dev", va, "nodad"},
        {"ip", "-n", b, "addr", "add", addr6B + "/64", "dev", vb, "nodad"},
        {"ip", "-n", a, "link", "set", va, "up"},
        {"ip", "-n", b, "link", "set", vb, "up"},
        {"ip", "-n", a, "link", "set", "lo", "up"},
        {"ip", "-n", b, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
        std::string out;
        if (run(step, &out) != 0) {
            if (why)
                *why = step[0] + " " + step[1] + " " + step[2] + ": " + out;
            destroy();
            return false;
        }
    }
    // setns moves just the calling thread, so the way back is taken from this thread's own entry.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + a).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        ::close(target);
    if (!entered) {
        if (why)
            *why = "cannot enter the namespace";
        destroy();
        return false;
    }
    entered_ = true;
    return true;
}

void NetnsPair::destroy() {
    if (entered_ && home_ >= 0)
        ::setns(home_, CLONE_NEWNET);
    entered_ = false;
    if (home_ >= 0)
        ::close(home_);
    home_ = -1;
    for (const auto& ns : {a, b})
        if (!ns.empty())
            run({"ip", "netns", "delete", ns});
    // With the names empty and home_ at -1, a second call, such as the destructor's, does nothing.
    a.clear();
    b.clear();
}

NetnsPair::~NetnsPair() {
    destroy();
}

} // namespace netest
