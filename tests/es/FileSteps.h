#pragma once
// One file's life in six steps taken by one process (made, renamed, its mode changed, truncated, linked,
// removed), and busy loops that keep the processors occupied meanwhile: for the tests of the order in which
// the live sources' records are told.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace estest {

// The steps as the tests write them down: what happened to which name, in order.
inline constexpr const char* kFileSteps =
    "made f, renamed f to r, mode of r, truncated r, linked r to l, removed r";

// A child process takes the six steps on "f<tag>" in `folder` ("f" becomes "r", linked as "l") and ends;
// answers its pid once it has ended successfully, else -1.
inline pid_t stepsOfOneFile(const std::string& folder, const std::string& tag) {
    const std::string f = folder + "/f" + tag, r = folder + "/r" + tag, l = folder + "/l" + tag;
    const pid_t child = ::fork(); // the child makes system calls only
    if (child == 0) {
        const int fd = ::open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 || ::close(fd) != 0 || ::rename(f.c_str(), r.c_str()) != 0 ||
            ::chmod(r.c_str(), 0600) != 0 || ::truncate(r.c_str(), 0) != 0 ||
            ::link(r.c_str(), l.c_str()) != 0 || ::unlink(r.c_str()) != 0)
            ::_exit(1);
        ::_exit(0);
    }
    if (child < 0)
        return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? child : -1;
}

// Processes of the test's own that keep `count` processors busy while it lasts.
class BusyLoops {
  public:
    explicit BusyLoops(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long n = 0;
                for (;;)
                    n = n + 1;
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

  private:
    std::vector<pid_t> pids_;
};

} // namespace estest
