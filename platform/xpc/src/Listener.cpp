#include "xpc/Listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Settings.h"

namespace xpc {

std::shared_ptr<Listener> Listener::machService(const std::string& serviceName) {
    return std::shared_ptr<Listener>(new Listener(serviceName));
}

Listener::Listener(std::string serviceName)
    : serviceName_(std::move(serviceName)), path_(Connection::socketPath(serviceName_)),
      queue_(dispatch::makeSerialQueue("xpc.listener")) {}

Listener::~Listener() { invalidate(); }

bool Listener::resume() {
    if (fd_ >= 0) return true;
    std::string dir = ns::Settings::shared().socketDir();
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            log("listener: cannot make " + dir + ": " + std::strerror(errno));
            return false;
        }
        if (lstat(dir.c_str(), &st) != 0) return false;
    }
    // The folder must be ours and writable by nobody else, so that nobody can
    // put another socket in the service's place.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022)) {
        log("listener: socket folder " + dir + " is not a private folder of the service");
        return false;
    }
    struct stat old {};
    if (lstat(path_.c_str(), &old) == 0) {
        if (!S_ISSOCK(old.st_mode)) {
            log("listener: " + path_ + " exists and is not a socket");
            return false;
        }
        unlink(path_.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) {
        close(fd);
        log("listener: socket path too long");
        return false;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        log("listener: cannot listen on " + path_ + ": " + std::strerror(errno));
        close(fd);
        return false;
    }
    // Anyone may connect; the delegate's peer check decides who stays.
    chmod(path_.c_str(), 0666);
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        close(fd);
        return false;
    }
    fd_ = fd;
    thread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void Listener::invalidate() {
    if (fd_ < 0) return;
    stop_ = true;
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

void Listener::acceptLoop() {
    while (!stop_) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int cfd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) continue;
        auto conn = Connection::accepted(cfd, serviceName_);
        auto delegate = delegate_;
        queue_->async([conn, delegate] {
            bool ok = delegate && delegate(conn);
            if (!ok) conn->invalidate();
        });
    }
}

} // namespace xpc
