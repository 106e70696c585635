#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The processes that the app never pauses or quits: the app itself, its service and the display server it
// shows its windows on. Each is known by its pid and by its executable, so another instance of the same
// program is protected too, and nothing depends on names a program gives itself.
class ProcessIdentity {
  public:
    struct Identity {
        pid_t pid = 0;
        std::string executable; // empty when it cannot be read
    };

    // The protected processes as they are now: the app, the service of the current connection, the display
    // server (the last two only when there is one).
    static std::vector<Identity> protectedProcesses();
    // Whether a process (pid, and its executable when known) is one of them.
    static bool isProtected(pid_t pid, const std::optional<std::string>& executable);
    // Whether the service refuses to signal or end a process: init (pid 1), and the service itself, known by
    // its pid and its executable (its keeper runs the same program).
    static bool serviceRefuses(pid_t pid, const std::optional<std::string>& executable);
    // The executable of a pid ("" when it cannot be read).
    static std::string executableOf(pid_t pid);
};
