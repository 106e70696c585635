#include "systemextensions/KeepAlive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/LogFile.h"

namespace sysext {

namespace {

using Clock = std::chrono::steady_clock;

pid_t keeperOfThisService = 0;

bool endsAsAsked(int sig) {
    return sig == SIGTERM || sig == SIGINT || sig == SIGHUP;
}

// Puts the log behind standard output and error again, under its name: the service may have rotated it.
void reopenLog(const std::string& path) {
    if (path.empty())
        return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
}

// Ends the keeper as a signal would, without a core dump of its own.
[[noreturn]] void endBy(int sig, const sigset_t& mask) {
    ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_UNBLOCK, &mask, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

std::string describe(int status) {
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(WEXITSTATUS(status));
}

} // namespace

void keepServiceAlive(double throttleSeconds) {
    const char* wanted = std::getenv(kKeepAliveVariable);
    if (!wanted)
        return;
    const bool keep = std::strcmp(wanted, "1") == 0;
    ::unsetenv(kKeepAliveVariable);
    if (!keep)
        return;

    sigset_t mask, old;
    sigemptyset(&mask);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&mask, sig);
    ::sigprocmask(SIG_BLOCK, &mask, &old);
    const pid_t keeper = ::getpid();
    const std::string log = ns::logFilePath(1);
    const auto throttle = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::isfinite(throttleSeconds) && throttleSeconds > 0 ? throttleSeconds : 0));

    // Waits for one of the signals until the deadline (for ever without one); 0 when the time ran out.
    auto waitSignal = [&](const Clock::time_point* deadline) {
        for (;;) {
            int sig;
            if (!deadline) {
                sig = ::sigwaitinfo(&mask, nullptr);
            } else {
                const auto left = *deadline - Clock::now();
                if (left <= Clock::duration::zero())
                    return 0;
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
                sig = ::sigtimedwait(&mask, nullptr, &ts);
                if (sig < 0 && errno == EAGAIN)
                    return 0;
            }
            if (sig > 0)
                return sig;
        }
    };

    for (;;) {
        const Clock::time_point started = Clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            // The service ends with its keeper; a keeper that ended before this line leaves no service behind.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != keeper)
                ::_exit(0);
            ::sigprocmask(SIG_SETMASK, &old, nullptr);
            keeperOfThisService = keeper;
            return;
        }
        int stopSignal = 0;
        int status = 0;
        if (child < 0) {
            reopenLog(log);
            std::fprintf(stderr, "keeper: cannot start the service: %s\n", std::strerror(errno));
        } else {
            for (;;) {
                const int sig = waitSignal(nullptr);
                if (sig == SIGCHLD) {
                    pid_t r;
                    while ((r = ::waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
                    }
                    if (r == child)
                        break;
                    continue;
                }
                // Asked to end: the service is asked the same, and the keeper waits for it.
                stopSignal = sig;
                ::kill(child, sig);
            }
            if (stopSignal) {
                if (WIFEXITED(status))
                    ::_exit(WEXITSTATUS(status));
                endBy(stopSignal, mask);
            }
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                ::_exit(0);
            if (WIFSIGNALED(status) && endsAsAsked(WTERMSIG(status)))
                endBy(WTERMSIG(status), mask);
            reopenLog(log);
            std::fprintf(stderr, "keeper: the service (pid %d) ended with %s\n", int(child), describe(status).c_str());
        }
        // No sooner than the throttle after the last start; a request to end meanwhile ends the keeper.
        const Clock::time_point next = started + throttle;
        for (;;) {
            const int sig = waitSignal(&next);
            if (sig == 0)
                break;
            if (sig != SIGCHLD)
                endBy(sig, mask);
        }
        std::fprintf(stderr, "keeper: starting the service again\n");
        std::fflush(stderr);
    }
}

int keeperPid() {
    return keeperOfThisService;
}

} // namespace sysext
