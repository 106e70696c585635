#pragma once
// Process births, image changes and deaths from the kernel's process connector.

#include <cstdint>
#include <functional>
#include <sys/types.h>

class LinuxProcConnector {
  public:
    struct Event {
        enum Kind { Fork, Exec, Exit } kind = Exec;
        pid_t pid = 0;       // the process (thread-group leader)
        pid_t parent = 0;    // Fork: the parent process
        uint32_t status = 0; // Exit: wait status (code << 8 | signal)
        uint64_t timeNs = 0; // when the kernel told it (CLOCK_MONOTONIC)
    };

    LinuxProcConnector() = default;
    LinuxProcConnector(const LinuxProcConnector&) = delete;
    LinuxProcConnector& operator=(const LinuxProcConnector&) = delete;
    ~LinuxProcConnector() { close(); }

    // Opens the socket and starts listening: 0, or an errno value (EPERM without CAP_NET_ADMIN).
    int open();
    void close();
    int fd() const { return fd_; }
    // Starts or stops the kernel's messages (open() starts them). While stopped the kernel builds
    // none for any process of the machine; what was sent before stays readable.
    bool setListening(bool listen);
    bool listening() const { return listening_; }
    // Reads every message waiting on the socket; events of single threads are left out.
    // Answers the number of notifications the kernel reported lost (ENOBUFS).
    uint64_t drain(const std::function<void(const Event&)>& fn);

  private:
    int fd_ = -1;
    bool listening_ = false;
};
