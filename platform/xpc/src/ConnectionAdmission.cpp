// How a connection comes to be: the client connects and waits for the service's Welcome before it sends;
// the service takes the credentials of the process that connected, refuses a peer that spoke before it was
// admitted, and welcomes the rest. A refused peer is told why.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ConnectionInternals.h"

namespace xpc {

using ns::Value;

namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// A pidfd of the process at the other end of an accepted socket: the one the
// kernel took at connect time where it offers it, else one opened for its pid.
int openPeerPidfd(int fd, pid_t pid) {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
        fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        return pidfd;
    }
    if (pid <= 0) return -1;
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

// The credentials the kernel took of the process at the other end of `fd` as it connected; left as they
// are when there are none.
void readPeerCredentials(int fd, pid_t& pid, uid_t& uid, gid_t& gid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
    pid = cred.pid;
    uid = cred.uid;
    gid = cred.gid;
}

} // namespace

void Connection::refuseSocket(int fd, const std::string& reason) {
    sayGoodbye(fd, reason);
    ::close(fd);
}

// Tells a peer that it is refused, and why, without waiting on it.
void Connection::sayGoodbye(int fd, const std::string& reason) {
    // Nothing more comes in, and what came is read away, so that closing does not
    // reset the peer's end before it has read why.
    ::shutdown(fd, SHUT_RD);
    char buf[256];
    for (int i = 0; i < 64 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
    }
    ns::Bytes m = Message{Message::Goodbye, {}, 0, {Value(reason)}}.encode();
    if (m.size() < kMaxPacketPayload) {
        m.insert(m.begin(), uint8_t(0));
        (void)!::send(fd, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

ConnectionPtr Connection::accepted(int fd, const std::string& serviceName) {
    ConnectionPtr c(new Connection(false, serviceName));
    readPeerCredentials(fd, c->peerPid_, c->peerUid_, c->peerGid_);
    c->peerPidfd_ = openPeerPidfd(fd, c->peerPid_);
    // Every packet then carries the credentials of the process that sent it.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    struct stat st {};
    if (fstat(fd, &st) == 0) c->socketInode_ = st.st_ino;
    c->sock_ = std::make_shared<Socket>(fd, false, c->dropped_, c->unsent_);
    return c;
}

void Connection::resume() {
    std::shared_ptr<Socket> sock;
    uint64_t gen = 0;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (state_ != State::Suspended) return;
        if (!client_ && sock_) {
            // Whatever the peer sent before it was admitted may have come from code that
            // ran before the admitted program (an exec after the connect): a client of
            // ours waits for the Welcome.
            char c;
            const ssize_t n = recv(sock_->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0 || (n == 0 && !peerClosed(sock_->fd))) failed = true;
        }
        if (failed) {
            // Refused below.
        } else if (client_) {
            state_ = State::Active;
            std::string why;
            if (!ensureSocketLocked(&why)) {
                log("connection to " + serviceName_ + " failed: " + why);
                failed = true;
            }
        } else {
            state_ = State::Active;
            sock = sock_;
            gen = ++generation_;
            sock->send(Message{Message::Welcome, {}, 0, {}}, Socket::Mode::Always);
        }
    }
    if (failed && !client_) {
        log("refused peer " + std::to_string(peerPid_) + ": it spoke before it was admitted");
        refuse("it spoke before it was admitted");
        return;
    }
    registerLive(shared_from_this());
    if (sock) startReader(sock, gen);
    if (failed) invalidate();
}

void Connection::refuse(const std::string& reason) {
    std::shared_ptr<Socket> sock;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (invalidationQueued_) return;
        invalidationQueued_ = true;
        state_ = State::Invalid;
        sock = std::move(sock_);
        ++generation_;
    }
    if (sock) {
        sayGoodbye(sock->fd, reason);
        ::shutdown(sock->fd, SHUT_WR);
    }
    auto self = shared_from_this();
    queue_->async([self] { self->finishInvalidation(); });
}

// Client side: connects the socket when there is none. Called with m_ held.
bool Connection::ensureSocketLocked(std::string* why) {
    if (sock_) return true;
    std::string path = socketPath(serviceName_);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        *why = std::string("no service socket at ") + path;
        return false;
    }
    // Only talk to a socket that root (or we ourselves) made.
    if (!S_ISSOCK(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
        *why = "service socket " + path + " is not a socket owned by root";
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        *why = "socket path too long";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *why = std::strerror(errno);
        ::close(fd);
        return false;
    }
    readPeerCredentials(fd, peerPid_, peerUid_, peerGid_);
    // Nothing goes out before the service's Welcome.
    sock_ = std::make_shared<Socket>(fd, true, dropped_, unsent_);
    goodbyeReceived_ = false;
    uint64_t gen = ++generation_;
    startReader(sock_, gen);
    return true;
}

} // namespace xpc
