/*
 * Runs a program and collects its output and errors until both streams end or the time is up. Both
 * pipes are polled together, so a child that fills one while the other is quiet does not block.
 */
#include "foundation/Task.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ns {

namespace {
// The monotonic clock, so that setting the system time does not move a deadline.
double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
} // namespace

TaskResult Task::run(const std::string& path, const std::vector<std::string>& arguments, double timeoutSeconds) {
    TaskResult r;
    int out[2], err[2];
    // Close-on-exec keeps the pipes out of other children; the copies that dup2 makes at 1 and 2
    // stay open in this one.
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A name without a slash is looked up in PATH.
    int rc = path.find('/') == std::string::npos
                 ? posix_spawnp(&pid, path.c_str(), &fa, nullptr, argv.data(), environ)
                 : posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or the reads would never see the end of the stream.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }
    double deadline = now() + timeoutSeconds;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    char buf[8192];
    while (open > 0) {
        // Whole milliseconds: with 0.0004 s left this is 0 and the child is killed.
        int left = int((deadline - now()) * 1000);
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int n = poll(fds, 2, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? r.output : r.errorOutput).append(buf, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // After a timeout or a death by signal the status keeps its initial value; output read so far
    // is returned.
    if (!killed && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

} // namespace ns
