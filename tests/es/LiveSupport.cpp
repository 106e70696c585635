/*
 * Runs child processes for the tests and captures their output through a pipe. A child is started
 * either directly or held under ptrace at its exec, and the caller gets its pid and the pipe's
 * read end. Both go to finish(), which drains the pipe, closes it and reaps the child. A held
 * child needs resume() before that, or finish() would wait on a pipe that never closes.
 */
#include "LiveSupport.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace estest {

TempFolder::TempFolder() {
    char templ[] = "/tmp/tarvex-es-XXXXXX";
    // mkdtemp fills in the X's in place; on failure the path stays empty, which the destructor
    // takes as nothing to remove.
    char* made = mkdtemp(templ);
    path_ = made ? made : "";
}

TempFolder::~TempFolder() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

pid_t start(const std::vector<std::string>& argv, int* outputFd) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, finish() would never read end of file.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return -1;
    }
    *outputFd = pipeFds[0];
    return pid;
}

pid_t startStoppedAfterExec(const std::vector<std::string>& argv, int* outputFd) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    // Built before the fork because allocating memory is not async-signal-safe.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls here.
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return -1;
    }
    int status = 0;
    // The exec stops the traced child with SIGTRAP once the new image is in place.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *outputFd = pipeFds[0];
    return pid;
}

void resume(pid_t pid) {
    // ptrace takes requests only from the tracing thread, so call this on the thread that started
    // the child.
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
}

ChildResult finish(pid_t pid, int outputFd) {
    ChildResult r;
    r.pid = pid;
    char buf[4096];
    ssize_t n;
    // Output is drained before the wait, since a child blocked on a full pipe could never exit. An
    // interrupted read is retried.
    while ((n = read(outputFd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            r.output.append(buf, size_t(n));
    close(outputFd);
    while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

ChildResult run(const std::vector<std::string>& argv) {
    int fd = -1;
    pid_t pid = start(argv, &fd);
    if (pid < 0)
        return {};
    return finish(pid, fd);
}

pid_t openRepeatedly(const std::string& path, int times) {
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < times; ++i) {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
        }
        _exit(0);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The child is already reaped, so the pid only serves to match recorded messages.
    return pid;
}

std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    // A path that cannot be resolved comes back unchanged.
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

} // namespace estest
