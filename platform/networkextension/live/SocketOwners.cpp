/*
 * Finds the pid that holds a local socket and aborts local TCP connections. owner() asks the
 * kernel over netlink for the socket's inode and cookie, then goes from cheap to costly: the
 * traced record, the cached inode, recent owners' latest descriptors, a scan of those owners, and
 * last a scan of the remaining processes. What these steps confirm or meet on the way feeds the
 * cache for later calls. cacheLock_ guards the maps and the recent owners, poolLock_ the idle
 * netlink sockets, and neither is held while waiting for the kernel or reading descriptor links.
 * Lookups fail until open() has succeeded.
 */
#include "SocketOwners.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "foundation/Settings.h"

namespace ne {

namespace {

constexpr uint8_t kTcpListen = 10;
constexpr size_t kRecentOwners = 8;
constexpr size_t kRecentFds = 8;     // per recent owner
constexpr size_t kRecentChecks = 16; // descriptors tried before the owners' descriptors are listed
// A limit on idle sockets, not on lookups: when more run at once, the surplus sockets are closed
// on release.
constexpr size_t kPooledSockets = 8;

struct DiagRequest {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
};

void fillRequest(DiagRequest& r, const SocketKey& key, uint16_t type, uint32_t seq) {
    // The zeroes count: an IPv4 address fills only 4 of the 16 address bytes, and a zero interface
    // index leaves the lookup open to any interface.
    std::memset(&r, 0, sizeof r);
    r.nlh.nlmsg_len = sizeof r;
    r.nlh.nlmsg_type = type;
    // A lookup is answered by the socket's record; a destroy returns no data, so only a requested
    // ACK tells how it went.
    r.nlh.nlmsg_flags = NLM_F_REQUEST | (type == SOCK_DESTROY ? NLM_F_ACK : 0);
    r.nlh.nlmsg_seq = seq;
    r.req.sdiag_family = key.family == 4 ? AF_INET : AF_INET6;
    r.req.sdiag_protocol = key.protocol;
    r.req.idiag_states = ~0u;
    // TCP takes the socket's own end as the source; UDP takes it as the destination of a packet that
    // the socket would receive.
    const bool own = key.protocol == IPPROTO_TCP;
    const size_t size = key.family == 4 ? 4 : 16;
    // The key's ports are in host order, the request's in network order. For local port 50000 and
    // remote port 443, TCP sends source 50000 and destination 443, UDP the reverse.
    r.req.id.idiag_sport = htons(own ? key.localPort : key.remotePort);
    r.req.id.idiag_dport = htons(own ? key.remotePort : key.localPort);
    std::memcpy(r.req.id.idiag_src, own ? key.local.data() : key.remote.data(), size);
    std::memcpy(r.req.id.idiag_dst, own ? key.remote.data() : key.local.data(), size);
    // Matches by addresses and ports alone; abort() overwrites this with the cookie it has looked
    // up.
    r.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

// Sends a request and reads its answer into buf; the answer's length, or -1.
ssize_t exchange(int fd, const DiagRequest& r, char* buf, size_t size) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &r, sizeof r, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return -1;
    for (;;) {
        const ssize_t n = ::recv(fd, buf, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A receive timeout ends here too, since recv() then returns -1; acquire() sets it to one
        // second.
        if (n < ssize_t(sizeof(nlmsghdr)))
            return -1;
        // Answers to an earlier, abandoned request are skipped.
        const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
        if (h->nlmsg_seq != r.nlh.nlmsg_seq)
            continue;
        return n;
    }
}

} // namespace

SocketOwners::~SocketOwners() {
    close();
}

int SocketOwners::open() {
    // Only tests that the kernel offers socket diagnostics; the sockets for lookups are opened by
    // acquire().
    const int probe = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (probe < 0)
        return errno;
    ::close(probe);
    std::string why;
    // Not an error for the caller: without the trace, take() returns 0 and owner() goes on to the
    // search.
    if (!traced_.open(&why)) {
        std::printf("content filter: owners of new connections are searched for (%s)\n", why.c_str());
        std::fflush(stdout);
    }
    // Raised last, so that no lookup gets as far as traced_ while it is still being set up.
    open_ = true;
    return 0;
}

void SocketOwners::close() {
    open_ = false;
    traced_.close();
    {
        std::lock_guard<std::mutex> lk(cacheLock_);
        // A lookup that still shares a folder keeps its descriptor open until it is done. The
        // inode cache may stay, because owner() checks an entry against /proc before using it.
        folders_.clear();
    }
    std::lock_guard<std::mutex> lk(poolLock_);
    for (int fd : pool_)
        ::close(fd);
    pool_.clear();
}

// The caller owns the socket until it passes it to release(); -1 when none could be opened.
int SocketOwners::acquire() {
    {
        std::lock_guard<std::mutex> lk(poolLock_);
        if (!pool_.empty()) {
            const int fd = pool_.back();
            pool_.pop_back();
            return fd;
        }
    }
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd >= 0) {
        timeval timeout{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    return fd;
}

void SocketOwners::release(int fd, bool reusable) {
    if (reusable) {
        std::lock_guard<std::mutex> lk(poolLock_);
        // Looked at under the pool's lock, which close() takes after lowering it: nothing is pooled after.
        if (open_ && pool_.size() < kPooledSockets) {
            pool_.push_back(fd);
            return;
        }
    }
    ::close(fd);
}

bool SocketOwners::lookup(const SocketKey& key, Found& out, int* socketOut) {
    if (!open_)
        return false;
    const int fd = acquire();
    if (fd < 0)
        return false;
    DiagRequest r;
    fillRequest(r, key, SOCK_DIAG_BY_FAMILY, ++seq_);
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = exchange(fd, r, buf, sizeof buf);
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    // When no socket matches, the kernel answers with an error message of another type. That
    // counts as not found, but the exchange itself worked, so the netlink socket can still be
    // pooled.
    const bool ok = n >= 0 && NLMSG_OK(h, size_t(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                    h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg));
    if (ok) {
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        out.inode = msg->idiag_inode;
        out.state = msg->idiag_state;
        out.remotePort = msg->id.idiag_dport;
        out.cookie[0] = msg->id.idiag_cookie[0];
        out.cookie[1] = msg->id.idiag_cookie[1];
    }
    // Handed over only on success; in the other cases it is released here, so a caller that gets
    // false has nothing to give back.
    if (ok && socketOut)
        *socketOut = fd;
    else
        release(fd, n >= 0); // answers that come after a timeout are told apart by their sequence
    return ok;
}

SocketOwners::FdFolder::~FdFolder() {
    if (fd >= 0)
        ::close(fd);
}

uint32_t SocketOwners::socketAt(pid_t pid, int fd, const FdFolder* folder) const {
    char name[64];
    char target[64];
    ssize_t n;
    // Reading relative to the open folder saves resolving the whole path for each descriptor. A
    // folder that could not be opened has fd -1 and takes the path below.
    if (folder && folder->fd >= 0) {
        std::snprintf(name, sizeof name, "%d", fd);
        n = ::readlinkat(folder->fd, name, target, sizeof target - 1);
    } else {
        std::snprintf(name, sizeof name, "/%d/fd/%d", pid, fd);
        n = ::readlink((ns::Settings::shared().procRoot() + name).c_str(), target, sizeof target - 1);
    }
    // The prefix "socket:[" is 8 characters long, so a link with an inode has at least 9; a
    // readlink failure of -1 ends here as well.
    if (n <= 8)
        return 0;
    // readlink() adds no terminator, which is why one byte of the buffer was held back.
    // "socket:[48213]" then gives 48213, as strtoul stops at the bracket.
    target[n] = '\0';
    if (std::strncmp(target, "socket:[", 8) != 0)
        return 0;
    return uint32_t(std::strtoul(target + 8, nullptr, 10));
}

std::shared_ptr<SocketOwners::FdFolder> SocketOwners::folderOf(pid_t pid) {
    auto& folder = folders_[pid];
    // A failed open is kept as well, with fd -1, and is not tried again until the entry is
    // dropped.
    if (!folder) {
        folder = std::make_shared<FdFolder>();
        const std::string path = ns::Settings::shared().procRoot() + "/" + std::to_string(pid) + "/fd";
        folder->fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return folder;
}

void SocketOwners::remember(uint32_t inode, pid_t pid, int fd) {
    // A full cache is emptied rather than trimmed: a lost entry only costs a new search. Both maps
    // go together, so that byPid_ lists no inodes from before.
    if (byInode_.size() >= kMaxCached) {
        byInode_.clear();
        byPid_.clear();
    }
    auto [it, added] = byInode_.try_emplace(inode, Entry{pid, fd});
    // For the same pid the inode is already in its byPid_ list, and only the fd changes. If inode
    // 500 moves from pid 10 to pid 20, it stays in pid 10's list too; processExited() allows for
    // that.
    if (!added) {
        if (it->second.pid == pid) {
            it->second.fd = fd;
            return;
        }
        it->second = Entry{pid, fd};
    }
    byPid_[pid].push_back(inode);
}

// Reads on after a match, so that found() can cache all the sockets of the process. An unreadable
// folder gives -1, just like no match; if several descriptors share the inode, the last one read
// wins.
int SocketOwners::scanProcess(pid_t pid, uint32_t inode, std::vector<Seen>& seen) const {
    const std::string dir = ns::Settings::shared().procRoot() + "/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return -1;
    int match = -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        char target[64];
        const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
        if (n <= 8)
            continue;
        target[n] = '\0';
        if (std::strncmp(target, "socket:[", 8) != 0)
            continue;
        const Seen s{uint32_t(std::strtoul(target + 8, nullptr, 10)), std::atoi(e->d_name)};
        seen.push_back(s);
        if (s.inode == inode)
            match = s.fd;
    }
    ::closedir(d);
    return match;
}

int32_t SocketOwners::found(pid_t pid, int fd, uint32_t inode, const std::vector<Seen>& seen) {
    std::lock_guard<std::mutex> lk(cacheLock_);
    for (const Seen& s : seen)
        remember(s.inode, pid, s.fd);
    // Done again after the loop because `seen` may be empty, and because remember() may have
    // emptied a full cache after adding this inode.
    remember(inode, pid, fd);
    auto& fds = lastFds_[pid];
    // Moves the fd to the front without a duplicate: finding 5 in {7, 5, 9} gives {5, 7, 9}. One
    // entry is added at most, so dropping one is enough.
    fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    fds.push_front(fd);
    if (fds.size() > kRecentFds)
        fds.pop_back();
    recent_.erase(std::remove(recent_.begin(), recent_.end(), pid), recent_.end());
    recent_.push_front(pid);
    // The owner found longest ago leaves together with its fds and folder, so these maps stay as
    // small as recent_.
    if (recent_.size() > kRecentOwners) {
        lastFds_.erase(recent_.back());
        folders_.erase(recent_.back());
        recent_.pop_back();
    }
    return int32_t(pid);
}

int32_t SocketOwners::owner(const SocketKey& key) {
    Found f;
    // Inode 0 means that no open file stands behind the socket any more, as in TIME_WAIT, so there
    // is no descriptor to search for.
    if (!lookup(key, f) || f.inode == 0)
        return 0;
    // The first cookie word is the low half: {2, 1} becomes 0x100000002. The record is used up by
    // this call, so a later one for the same socket relies on the steps below.
    if (const int32_t pid = traced_.take(uint64_t(f.cookie[0]) | uint64_t(f.cookie[1]) << 32))
        return pid;
    struct Try {
        pid_t pid;
        int fd;
        // Shared ownership keeps the descriptor valid after cacheLock_ is released, even if
        // another thread drops this owner meanwhile.
        std::shared_ptr<FdFolder> folder;
    };
    Entry cached{0, -1};
    std::shared_ptr<FdFolder> cachedFolder;
    std::vector<pid_t> recent;
    std::vector<Try> tries; // recent owners' descriptors, the likeliest first
    {
        std::lock_guard<std::mutex> lk(cacheLock_);
        if (auto it = byInode_.find(f.inode); it != byInode_.end()) {
            cached = it->second;
            if (auto folder = folders_.find(cached.pid); folder != folders_.end())
                cachedFolder = folder->second;
        }
        recent.assign(recent_.begin(), recent_.end());
        // Goes by rank, not by owner: with A {7, 5} and B {9} the order is A7, B9, A5. Eight
        // owners with two fds or more use up the 16 checks in two rounds.
        for (size_t i = 0; i < kRecentFds && tries.size() < kRecentChecks; ++i)
            for (pid_t pid : recent_)
                if (auto it = lastFds_.find(pid); it != lastFds_.end() && i < it->second.size() &&
                                                  tries.size() < kRecentChecks)
                    tries.push_back({pid, it->second[i], folderOf(pid)});
    }
    // The cached entry is only a hint, since the descriptor may have been closed or reused; the
    // link must still name this inode.
    if (cached.pid > 0 && socketAt(cached.pid, cached.fd, cachedFolder.get()) == f.inode)
        return cached.pid;
    // The other sockets met on the way are most often the next ones to look up (new connections of
    // the same program).
    std::vector<std::pair<pid_t, Seen>> met;
    int32_t owner = 0;
    for (const Try& t : tries) {
        const uint32_t inode = socketAt(t.pid, t.fd, t.folder.get());
        if (inode == f.inode) {
            owner = found(t.pid, t.fd, f.inode, {});
            break;
        }
        if (inode != 0)
            met.push_back({t.pid, Seen{inode, t.fd}});
    }
    // Collected first and stored here, so that the lock is taken once and not held during the
    // reads above.
    if (!met.empty()) {
        std::lock_guard<std::mutex> lk(cacheLock_);
        for (const auto& [pid, s] : met)
            remember(s.inode, pid, s.fd);
    }
    if (owner != 0)
        return owner;
    std::vector<Seen> seen;
    for (pid_t pid : recent) {
        seen.clear();
        // Descriptor 0 is a valid match, hence the comparison with 0 rather than a plain truth
        // test.
        if (const int match = scanProcess(pid, f.inode, seen); match >= 0)
            return found(pid, match, f.inode, seen);
    }
    // Every process, the newest first: a new socket most often belongs to a new process.
    std::vector<pid_t> pids;
    if (DIR* d = ::opendir(ns::Settings::shared().procRoot().c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
                pids.push_back(pid_t(std::atoi(e->d_name)));
        ::closedir(d);
    }
    // Sorting through reverse iterators puts the highest pid first.
    std::sort(pids.rbegin(), pids.rend());
    for (pid_t pid : pids) {
        if (std::find(recent.begin(), recent.end(), pid) != recent.end())
            continue;
        seen.clear();
        if (const int match = scanProcess(pid, f.inode, seen); match >= 0)
            return found(pid, match, f.inode, seen);
    }
    return 0;
}

bool SocketOwners::abort(const SocketKey& key) {
    if (key.protocol != IPPROTO_TCP)
        return false;
    Found f;
    int fd = -1;
    // Only the connection's own socket: never the listener that a lookup finds for a new connection.
    if (!lookup(key, f, &fd))
        return false;
    bool aborted = false;
    // The reported port is in network order, so the key's is converted. A listener reports remote
    // port 0, which is why a key with port 0 is refused as well.
    if (f.state != kTcpListen && key.remotePort != 0 && f.remotePort == htons(key.remotePort)) {
        DiagRequest r;
        fillRequest(r, key, SOCK_DESTROY, ++seq_);
        // Ties the request to the socket just looked up: if it has closed and another now uses the
        // same addresses and ports, the cookie does not match and nothing is aborted.
        r.req.id.idiag_cookie[0] = f.cookie[0];
        r.req.id.idiag_cookie[1] = f.cookie[1];
        alignas(nlmsghdr) char buf[1024];
        const ssize_t n = exchange(fd, r, buf, sizeof buf);
        const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
        // An ACK is an NLMSG_ERROR message with error 0; a refusal has the same type with a
        // negative errno.
        aborted = n >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR &&
                  static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == 0;
    }
    release(fd, true);
    return aborted;
}

void SocketOwners::processExited(pid_t pid) {
    std::lock_guard<std::mutex> lk(cacheLock_);
    recent_.erase(std::remove(recent_.begin(), recent_.end(), pid), recent_.end());
    lastFds_.erase(pid);
    folders_.erase(pid);
    auto it = byPid_.find(pid);
    if (it == byPid_.end())
        return;
    for (uint32_t inode : it->second) {
        auto e = byInode_.find(inode);
        // The inode may have passed to another process since, through remember(); that process's
        // entry must stay.
        if (e != byInode_.end() && e->second.pid == pid)
            byInode_.erase(e);
    }
    byPid_.erase(it);
}

size_t SocketOwners::cachedCount() const {
    std::lock_guard<std::mutex> lk(cacheLock_);
    return byInode_.size();
}

} // namespace ne
