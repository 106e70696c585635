/*
 * Holds a process through a pidfd and sends it signals through that descriptor. The factory opens
 * the descriptor first and checks the process afterwards, so an object exists only for a process
 * that passed; the destructor closes the descriptor.
 */
#include "RunningApplication.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

std::shared_ptr<RunningApplication> RunningApplication::runningApplicationWithProcessIdentifier(pid_t pid) {
    if (pid <= 0)
        return nullptr;
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return nullptr;
    // Checked after the descriptor was taken: what it holds is the process looked at here.
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st {};
    char exe[16];
    const bool userSpace =
        ::readlink((dir + "/exe").c_str(), exe, sizeof exe) > 0; // kernel threads have none
    // Root may take a process of any owner; another user needs the /proc folder to belong to the
    // same user id.
    const uid_t me = ::getuid();
    if (::stat(dir.c_str(), &st) != 0 || !userSpace || (me != 0 && st.st_uid != me)) {
        ::close(pidfd);
        return nullptr;
    }
    // The constructor is private, which std::make_shared could not call.
    return std::shared_ptr<RunningApplication>(new RunningApplication(pid, pidfd));
}

RunningApplication::~RunningApplication() {
    ::close(pidfd_);
}

bool RunningApplication::send(int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0;
}

bool RunningApplication::terminate() {
    return send(SIGTERM);
}

bool RunningApplication::forceTerminate() {
    return send(SIGKILL);
}
