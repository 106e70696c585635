#include "SocketOwners.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/Settings.h"

namespace ne {

namespace {

constexpr uint8_t kTcpListen = 10;
constexpr size_t kRecentOwners = 8;

struct DiagRequest {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
};

void fillRequest(DiagRequest& r, const SocketKey& key, uint16_t type, uint32_t seq) {
    std::memset(&r, 0, sizeof r);
    r.nlh.nlmsg_len = sizeof r;
    r.nlh.nlmsg_type = type;
    r.nlh.nlmsg_flags = NLM_F_REQUEST | (type == SOCK_DESTROY ? NLM_F_ACK : 0);
    r.nlh.nlmsg_seq = seq;
    r.req.sdiag_family = key.family == 4 ? AF_INET : AF_INET6;
    r.req.sdiag_protocol = key.protocol;
    r.req.idiag_states = ~0u;
    // TCP takes the socket's own end as the source; UDP takes it as the destination of a packet that
    // the socket would receive.
    const bool own = key.protocol == IPPROTO_TCP;
    const size_t size = key.family == 4 ? 4 : 16;
    r.req.id.idiag_sport = htons(own ? key.localPort : key.remotePort);
    r.req.id.idiag_dport = htons(own ? key.remotePort : key.localPort);
    std::memcpy(r.req.id.idiag_src, own ? key.local.data() : key.remote.data(), size);
    std::memcpy(r.req.id.idiag_dst, own ? key.remote.data() : key.local.data(), size);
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
    std::lock_guard<std::mutex> lk(diagLock_);
    if (diag_ >= 0)
        return 0;
    diag_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag_ < 0)
        return errno;
    timeval timeout{1, 0};
    ::setsockopt(diag_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return 0;
}

void SocketOwners::close() {
    std::lock_guard<std::mutex> lk(diagLock_);
    if (diag_ >= 0)
        ::close(diag_);
    diag_ = -1;
}

bool SocketOwners::lookup(const SocketKey& key, Found& out) {
    if (diag_ < 0)
        return false;
    DiagRequest r;
    fillRequest(r, key, SOCK_DIAG_BY_FAMILY, ++seq_);
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = exchange(diag_, r, buf, sizeof buf);
    if (n < 0)
        return false;
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (!NLMSG_OK(h, size_t(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return false;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    out.inode = msg->idiag_inode;
    out.state = msg->idiag_state;
    out.remotePort = msg->id.idiag_dport;
    out.cookie[0] = msg->id.idiag_cookie[0];
    out.cookie[1] = msg->id.idiag_cookie[1];
    return true;
}

bool SocketOwners::valid(pid_t pid, int fd, uint32_t inode) const {
    const std::string link =
        ns::Settings::shared().procRoot() + "/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[64];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return std::strcmp(target, ("socket:[" + std::to_string(inode) + "]").c_str()) == 0;
}

void SocketOwners::remember(uint32_t inode, pid_t pid, int fd) {
    if (byInode_.size() >= kMaxCached) {
        byInode_.clear();
        byPid_.clear();
    }
    auto [it, added] = byInode_.try_emplace(inode, Entry{pid, fd});
    if (!added) {
        if (it->second.pid == pid) {
            it->second.fd = fd;
            return;
        }
        it->second = Entry{pid, fd};
    }
    byPid_[pid].push_back(inode);
}

bool SocketOwners::scanProcess(pid_t pid, uint32_t inode) {
    const std::string dir = ns::Settings::shared().procRoot() + "/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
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
        const uint32_t seen = uint32_t(std::strtoul(target + 8, nullptr, 10));
        remember(seen, pid, std::atoi(e->d_name));
        found = found || seen == inode;
    }
    ::closedir(d);
    return found;
}

int32_t SocketOwners::owner(const SocketKey& key) {
    Found f;
    {
        std::lock_guard<std::mutex> lk(diagLock_);
        if (!lookup(key, f) || f.inode == 0)
            return 0;
    }
    std::lock_guard<std::mutex> lk(cacheLock_);
    if (auto it = byInode_.find(f.inode); it != byInode_.end()) {
        if (valid(it->second.pid, it->second.fd, f.inode))
            return it->second.pid;
        byInode_.erase(it);
    }
    auto found = [&](pid_t pid) {
        recent_.erase(std::remove(recent_.begin(), recent_.end(), pid), recent_.end());
        recent_.push_front(pid);
        if (recent_.size() > kRecentOwners)
            recent_.pop_back();
        return int32_t(pid);
    };
    for (pid_t pid : std::vector<pid_t>(recent_.begin(), recent_.end()))
        if (scanProcess(pid, f.inode))
            return found(pid);
    // Every process, the newest first: a new socket most often belongs to a new process.
    std::vector<pid_t> pids;
    if (DIR* d = ::opendir(ns::Settings::shared().procRoot().c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
                pids.push_back(pid_t(std::atoi(e->d_name)));
        ::closedir(d);
    }
    std::sort(pids.rbegin(), pids.rend());
    for (pid_t pid : pids)
        if (std::find(recent_.begin(), recent_.end(), pid) == recent_.end() && scanProcess(pid, f.inode))
            return found(pid);
    return 0;
}

bool SocketOwners::abort(const SocketKey& key) {
    if (key.protocol != 6)
        return false;
    std::lock_guard<std::mutex> lk(diagLock_);
    Found f;
    // Only the connection's own socket: never the listener that a lookup finds for a new connection.
    if (!lookup(key, f) || f.state == kTcpListen || f.remotePort != htons(key.remotePort) || key.remotePort == 0)
        return false;
    DiagRequest r;
    fillRequest(r, key, SOCK_DESTROY, ++seq_);
    r.req.id.idiag_cookie[0] = f.cookie[0];
    r.req.id.idiag_cookie[1] = f.cookie[1];
    alignas(nlmsghdr) char buf[1024];
    const ssize_t n = exchange(diag_, r, buf, sizeof buf);
    if (n < ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))))
        return false;
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    return h->nlmsg_type == NLMSG_ERROR && static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == 0;
}

void SocketOwners::processExited(pid_t pid) {
    std::lock_guard<std::mutex> lk(cacheLock_);
    recent_.erase(std::remove(recent_.begin(), recent_.end(), pid), recent_.end());
    auto it = byPid_.find(pid);
    if (it == byPid_.end())
        return;
    for (uint32_t inode : it->second) {
        auto e = byInode_.find(inode);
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
