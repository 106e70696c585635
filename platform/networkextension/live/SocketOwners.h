#pragma once
// Which process owns a local socket: the socket's inode and cookie from the kernel's socket diagnostics
// (sock_diag); the process that started a TCP connection on it from the kernel's own record of that
// (TracedOwners) when there is one, otherwise the inode's process from the descriptors under /proc,
// kept in a bounded cache that process exits keep fresh. Also aborts a local TCP socket, as `ss -K` does.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "TracedOwners.h"
#include "networkextension/FlowEngine.h"

namespace ne {

class SocketOwners {
  public:
    static constexpr size_t kMaxCached = 65536;

    SocketOwners() = default;
    ~SocketOwners();
    SocketOwners(const SocketOwners&) = delete;
    SocketOwners& operator=(const SocketOwners&) = delete;

    // 0, or an errno value.
    int open();
    void close();

    // The owner's pid, 0 when the socket or its process cannot be found.
    int32_t owner(const SocketKey& key);
    // Aborts the connected TCP socket of `key` (never a listening one). True when it was aborted.
    bool abort(const SocketKey& key);
    // A process ended: its sockets are forgotten.
    void processExited(pid_t pid);

    size_t cachedCount() const;
    // Whether the kernel tells who starts TCP connections (no search for their owners).
    bool traced() const { return traced_.active(); }

  private:
    struct Found {
        uint32_t inode = 0;
        uint8_t state = 0;
        uint16_t remotePort = 0; // network byte order, as reported
        uint32_t cookie[2] = {0, 0};
    };
    struct Seen {
        uint32_t inode;
        int fd;
    };
    // An open descriptor of a recent owner's descriptor folder (/proc/<pid>/fd), closed by the last one
    // to let it go.
    struct FdFolder {
        int fd = -1;
        FdFolder() = default;
        FdFolder(const FdFolder&) = delete;
        FdFolder& operator=(const FdFolder&) = delete;
        ~FdFolder();
    };
    // On a socket of its own, so that lookups run side by side; false when none was found. With
    // `socketOut` the socket is handed over (give it back with release()).
    bool lookup(const SocketKey& key, Found& out, int* socketOut = nullptr);
    // Diagnostics sockets are kept for the next lookups rather than opened for each.
    int acquire();
    void release(int fd, bool reusable);
    // The process's sockets; the fd of `inode` among them, or -1.
    int scanProcess(pid_t pid, uint32_t inode, std::vector<Seen>& seen) const;
    // The socket inode that a process's descriptor refers to, 0 for anything else; through the owner's
    // open folder when there is one.
    uint32_t socketAt(pid_t pid, int fd, const FdFolder* folder) const;
    std::shared_ptr<FdFolder> folderOf(pid_t pid); // cacheLock_ held: opened for a recent owner
    void remember(uint32_t inode, pid_t pid, int fd); // cacheLock_ held
    int32_t found(pid_t pid, int fd, uint32_t inode, const std::vector<Seen>& seen);

    std::atomic<bool> open_{false};
    std::atomic<uint32_t> seq_{0};

    mutable std::mutex cacheLock_;
    struct Entry {
        pid_t pid;
        int fd;
    };
    std::unordered_map<uint32_t, Entry> byInode_;
    std::unordered_map<pid_t, std::vector<uint32_t>> byPid_;
    std::deque<pid_t> recent_; // owners found lately: new sockets are most often theirs
    // The fds of each recent owner's last new sockets, the latest first: a program that opens a socket
    // after closing one mostly gets a descriptor it had before.
    std::unordered_map<pid_t, std::deque<int>> lastFds_;
    std::unordered_map<pid_t, std::shared_ptr<FdFolder>> folders_; // of the recent owners

    TracedOwners traced_; // the owners of outbound TCP connections, when the kernel can tell them

    std::mutex poolLock_;
    std::vector<int> pool_;
};

} // namespace ne
