#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>

// A running program of the user that the app may end with its own rights: a user-space process of the
// app's own real user (every user-space process when the app runs as root). The process is held by a
// descriptor of its own, so a signal never reaches another process that took the pid after it ended.
class RunningApplication {
  public:
    // The program of the pid, or nothing when there is no such process the app may end itself.
    static std::shared_ptr<RunningApplication> runningApplicationWithProcessIdentifier(pid_t pid);
    ~RunningApplication();
    RunningApplication(const RunningApplication&) = delete;
    RunningApplication& operator=(const RunningApplication&) = delete;

    pid_t processIdentifier() const { return pid_; }
    // Asks the program to quit (SIGTERM); true when the request was delivered.
    bool terminate();
    // Ends the program at once (SIGKILL); true when the signal was delivered.
    bool forceTerminate();

  private:
    RunningApplication(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    bool send(int signal);
    pid_t pid_;
    int pidfd_;
};
