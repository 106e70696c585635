/*
 * Accepts local connections for one named service on a Unix socket and offers them to the
 * service's delegate. resume() prepares the folder and the socket and starts a thread on
 * acceptLoop(), which reads the peer's credentials, applies the filters and the waiting limits,
 * and queues a connection that passes for the delegate. The pending counts are shared by that
 * thread and the queue, so both touch them under pendingLock_. invalidate() stops the thread with
 * a flag and a byte in a pipe, then releases the descriptors and the socket's name.
 */
#include "xpc/Listener.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/Settings.h"

namespace xpc {

std::shared_ptr<Listener> Listener::machService(const std::string& serviceName) {
    // acceptLoop() uses weak_from_this(), which gives a usable pointer only when a shared_ptr owns
    // the listener.
    return std::shared_ptr<Listener>(new Listener(serviceName));
}

Listener::Listener(std::string serviceName)
    : serviceName_(std::move(serviceName)), path_(Connection::socketPath(serviceName_)),
      queue_(dispatch::makeSerialQueue("xpc.listener")) {}

Listener::~Listener() { invalidate(); }

// The folder must be ours and writable by nobody else, so that nobody can put
// another socket in the service's place; only its group may reach into it.
bool Listener::prepareFolder(const std::string& dir) {
    struct stat st {};
    // lstat rather than stat: a link in the folder's place shows as a link and fails the S_ISDIR
    // test below.
    if (lstat(dir.c_str(), &st) != 0) {
        // EEXIST is no failure, since another process may have made the folder after the first
        // lstat. The second lstat loads whatever is there now, so the check below judges that.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            log("listener: cannot make " + dir + ": " + std::strerror(errno));
            return false;
        }
        if (lstat(dir.c_str(), &st) != 0) return false;
    }
    // 022 covers the write bits of group and others: 0750 passes, 0770 is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022)) {
        log("listener: socket folder " + dir + " is not a private folder of the service");
        return false;
    }
    // The group gets 0750 only after chown succeeded; otherwise the mode would open the folder to
    // whatever group owned it before. A failed chown is logged and the service goes on with a
    // folder for its owner alone.
    mode_t mode = 0700;
    if (group_ != gid_t(-1)) {
        if (chown(dir.c_str(), uid_t(-1), group_) == 0)
            mode = 0750;
        else
            log("listener: cannot give " + dir + " to group " + std::to_string(group_) + ": " + std::strerror(errno));
    }
    if (chmod(dir.c_str(), mode) != 0) {
        log("listener: cannot set the mode of " + dir + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

bool Listener::resume() {
    if (fd_ >= 0) return true;
    std::string dir = ns::Settings::shared().socketDir();
    if (!prepareFolder(dir)) return false;
    struct stat old {};
    // bind() fails on a name that exists, so a socket left by an earlier run is removed first.
    // Anything else under that name is kept and stops the start.
    if (lstat(path_.c_str(), &old) == 0) {
        if (!S_ISSOCK(old.st_mode)) {
            log("listener: " + path_ + " exists and is not a socket");
            return false;
        }
        unlink(path_.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Accepted sockets take this over: every packet carries its sender's credentials,
    // also those sent before the accept.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating null, so a path exactly as long as the array is
    // refused too: with Linux's 108 bytes, 107 characters still fit.
    if (path_.size() >= sizeof addr.sun_path) {
        close(fd);
        log("listener: socket path too long");
        return false;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
        log("listener: cannot listen on " + path_ + ": " + std::strerror(errno));
        close(fd);
        return false;
    }
    // The folder decides who reaches the socket; the user filter and the delegate's
    // peer check decide who stays.
    if (group_ != gid_t(-1)) (void)!chown(path_.c_str(), uid_t(-1), group_);
    // bind() makes the file with a mode cut by the umask, so the mode is set outright. Connecting
    // needs write permission on the socket file.
    chmod(path_.c_str(), 0660);
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        close(fd);
        return false;
    }
    // A non-negative fd_ marks a running listener for resume() and invalidate(), so it is set only
    // once socket and pipe exist. It must be set before the thread starts, because acceptLoop()
    // polls it.
    fd_ = fd;
    thread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void Listener::invalidate() {
    if (fd_ < 0) return;
    stop_ = true;
    // This byte is never read, so the pipe stays readable and each later poll in acceptLoop() or
    // pause() returns at once.
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
    fd_ = -1;
    unlink(path_.c_str());
}

// Returns true when the time has passed and accepting may go on, false when the listener is
// stopping. Waiting on the pipe instead of sleeping lets invalidate() cut a backoff short.
bool Listener::pause(int ms) {
    pollfd p{wake_[0], POLLIN, 0};
    return !(poll(&p, 1, ms) > 0 && p.revents) && !stop_;
}

void Listener::acceptLoop() {
    pthread_setname_np(pthread_self(), "xpc-listener"); // how top -H and the tests tell it apart
    int backoff = 0; // ms to wait after running out of descriptors or memory
    while (!stop_) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the socket, so a stop wins over connections still waiting in the backlog.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int cfd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) {
            const int err = errno;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // The connection stays in the backlog; try again a little later rather than spin.
                if (backoff == 0) log(std::string("listener: cannot accept: ") + std::strerror(err) + "; backing off");
                // Grows 10, 20, 40 and so on to 640, then stays at 1000 ms. Only the first failure
                // of a series is logged; a successful accept sets the wait back to 0.
                backoff = backoff == 0 ? 10 : std::min(backoff * 2, 1000);
                if (!pause(backoff)) return;
            }
            continue;
        }
        backoff = 0;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            Connection::refuseSocket(cfd, "no peer credentials");
            continue;
        }
        std::string why;
        if (userFilter_ && !userFilter_(cred.uid, &why)) {
            Connection::refuseSocket(cfd, why);
            continue;
        }
        if (programFilter_ && !programFilter_(cred.pid, &why)) {
            const auto now = std::chrono::steady_clock::now();
            // At most one line a second, so a peer that keeps retrying cannot flood the log. Five
            // refusals that fall between two lines appear in the next line as "5 more refused".
            if (now - lastRefusalLogged_ >= std::chrono::seconds(1)) {
                log("refused peer " + std::to_string(cred.pid) + ": " + why +
                    (refusalsNotLogged_ ? " (" + std::to_string(refusalsNotLogged_) + " more refused since the last line)" : ""));
                lastRefusalLogged_ = now;
                refusalsNotLogged_ = 0;
            } else {
                ++refusalsNotLogged_;
            }
            Connection::refuseSocket(cfd, why);
            continue;
        }
        {
            std::lock_guard<std::mutex> lk(pendingLock_);
            // These count connections queued but not yet answered by the delegate. The limit per
            // user keeps one user from taking up the whole total.
            if (pending_[cred.uid] >= kMaxPendingPerUser || pendingTotal_ >= kMaxPending) {
                // The lookup above made an entry of 0 for a user with nothing waiting; it is
                // removed so that the map keeps only users with pending connections.
                if (pending_[cred.uid] == 0) pending_.erase(cred.uid);
                why = "too many connections wait for admission";
            } else {
                ++pending_[cred.uid];
                ++pendingTotal_;
            }
        }
        // The refusal is made here, after the block, so that pendingLock_ is not held while the
        // socket is dealt with.
        if (!why.empty()) {
            Connection::refuseSocket(cfd, why);
            continue;
        }
        auto conn = Connection::accepted(cfd, serviceName_);
        auto delegate = delegate_;
        // The queued task must not keep the listener alive. It holds the connection and the
        // delegate itself, so it can still answer after the listener is gone.
        std::weak_ptr<Listener> weak = weak_from_this();
        const uid_t uid = cred.uid;
        queue_->async([conn, delegate, weak, uid] {
            bool ok = delegate && delegate(conn);
            if (!ok) conn->refuse("refused by the service");
            if (auto self = weak.lock()) {
                std::lock_guard<std::mutex> lk(self->pendingLock_);
                // The place is given back only after the delegate has answered, so a slow delegate
                // counts against the limits.
                if (--self->pending_[uid] <= 0) self->pending_.erase(uid);
                --self->pendingTotal_;
            }
        });
    }
}

} // namespace xpc
