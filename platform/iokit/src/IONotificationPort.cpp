#include "iokit/IONotificationPort.h"

#include "foundation/Settings.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace iokit {

namespace {

std::mutex gPortsLock;
std::vector<std::weak_ptr<IONotificationPort>>& ports() {
    // Never destroyed: the listener's thread reads it for as long as the process runs, exit included.
    static auto* p = new std::vector<std::weak_ptr<IONotificationPort>>;
    return *p;
}

std::string devicePath(const std::string& devpath) {
    char buf[PATH_MAX];
    std::string root = ns::Settings::shared().sysRoot();
    if (::realpath(root.c_str(), buf))
        root = buf;
    return root + devpath;
}

// The classes that every registry entry has, service or not.
bool isEntryClass(const std::string& className) {
    return className == "IORegistryEntry" || className == "OSObject";
}

} // namespace

std::shared_ptr<IONotificationPort> IONotificationPort::create() {
    auto port = std::make_shared<IONotificationPort>();
    port->queue_ = dispatch::mainQueue();
    {
        std::lock_guard<std::mutex> lock(gPortsLock);
        ports().push_back(port);
    }
    startListener();
    return port;
}

void IONotificationPort::setDispatchQueue(dispatch::QueuePtr queue) {
    std::lock_guard<std::mutex> lock(m_);
    queue_ = std::move(queue);
}

kern_return_t IONotificationPort::addMatchingNotification(const std::string& type,
                                                          const std::string& className, Callback callback,
                                                          std::vector<io_object_t>* existing) {
    if (!callback || className.empty() ||
        (type != kIOPublishNotification && type != kIOTerminatedNotification))
        return kIOReturnBadArgument;
    if (existing) {
        existing->clear();
        if (type == kIOPublishNotification)
            if (auto now = IOServiceGetMatchingServices(className))
                *existing = *now;
    }
    std::lock_guard<std::mutex> lock(m_);
    armed_.push_back(Armed{type, className, std::move(callback)});
    return kIOReturnSuccess;
}

void IONotificationPort::setLostNotificationsHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(m_);
    lostHandler_ = std::move(handler);
}

void IONotificationPort::deliver(const std::string& type, io_object_t handle) {
    std::vector<Callback> callbacks;
    dispatch::QueuePtr queue;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (const Armed& a : armed_) {
            if (a.type != type)
                continue;
            // A published object is told only when it is a service of the class (a kobject
            // without a uevent file, such as a network queue, is no service). A terminated one
            // can no longer tell its class: one that was seen as a service matches any, one that
            // never was (a network queue, or a path nobody saw) only the classes of every entry.
            const bool matches = type == kIOPublishNotification
                                     ? IOObjectConformsTo(handle, a.className)
                                     : seenAsDevice(handle) || isEntryClass(a.className);
            if (!matches)
                continue;
            callbacks.push_back(a.callback);
        }
        queue = queue_;
    }
    if (callbacks.empty() || !queue)
        return;
    for (auto& cb : callbacks) {
        IOObjectRetain(handle); // one reference for the receiver
        queue->async([cb, handle] { cb({handle}); });
    }
}

void IONotificationPort::deliverLost() {
    dispatch::QueuePtr queue;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!lostHandler_ || !queue_)
            return;
        queue = queue_;
    }
    if (lostPending_.exchange(true))
        return; // told already; the handler has not run yet
    std::weak_ptr<IONotificationPort> weak = weak_from_this();
    queue->async([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        self->lostPending_ = false;
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(self->m_);
            handler = self->lostHandler_;
        }
        if (handler)
            handler();
    });
}

std::vector<std::shared_ptr<IONotificationPort>> IONotificationPort::livePorts() {
    std::vector<std::shared_ptr<IONotificationPort>> live;
    std::lock_guard<std::mutex> lock(gPortsLock);
    auto& p = ports();
    for (auto it = p.begin(); it != p.end();) {
        if (auto s = it->lock()) {
            live.push_back(s);
            ++it;
        } else {
            it = p.erase(it);
        }
    }
    return live;
}

bool IONotificationPort::isDevicePath(const std::string& devpath) {
    if (devpath.compare(0, 9, "/devices/") != 0 || devpath.size() == 9 || devpath.size() >= PATH_MAX)
        return false;
    size_t pos = 9;
    while (pos <= devpath.size()) {
        size_t slash = devpath.find('/', pos);
        size_t end = slash == std::string::npos ? devpath.size() : slash;
        std::string_view part(devpath.data() + pos, end - pos);
        if (part.empty() || part == "." || part == "..")
            return false;
        pos = end + 1;
    }
    return devpath.find('\0') == std::string::npos;
}

void IONotificationPort::dispatchUevent(const std::string& action, const std::string& devpath,
                                        const std::string& devpathOld) {
    if (!isDevicePath(devpath))
        return;
    if (action == "add") {
        announce(kIOPublishNotification, devpath);
    } else if (action == "remove") {
        announce(kIOTerminatedNotification, devpath);
    } else if (action == "move") {
        // The device under its old path ends (its subtree with it), and the device under its new path is
        // published with its subtree; a move whose old path is refused only publishes.
        if (isDevicePath(devpathOld) && devpathOld != devpath)
            announce(kIOTerminatedNotification, devpathOld);
        announce(kIOPublishNotification, devpath);
    }
}

void IONotificationPort::announce(const char* type, const std::string& devpath) {
    std::string path = devicePath(devpath);
    // The removed device's life ends here: its handle still names it for the receivers, and
    // a device added later at the same path is another service (also when it is there already).
    // The announcement holds the handle while it is delivered; a removed device no receiver took
    // is forgotten when it lets go.
    io_object_t handle = std::strcmp(type, kIOTerminatedNotification) == 0
                             ? takeLifeAtPath(path)
                             : handleForPath(path, /*retained=*/true);
    for (auto& port : livePorts())
        port->deliver(type, handle);
    IOObjectRelease(handle);
}

void IONotificationPort::dispatchLost() {
    for (auto& port : livePorts())
        port->deliverLost();
}

void IONotificationPort::injectUevent(const std::string& action, const std::string& devpath,
                                      const std::string& devpathOld) {
    dispatchUevent(action, devpath, devpathOld);
}

void IONotificationPort::injectLostUevents() {
    dispatchLost();
}

namespace {
std::atomic<bool> gKernelAnnouncements{true};
} // namespace

void IONotificationPort::setKernelAnnouncements(bool on) {
    gKernelAnnouncements.store(on);
}

std::optional<IONotificationPort::Uevent> IONotificationPort::parseKernelMessage(const char* data, size_t size,
                                                                                const sockaddr_nl& from,
                                                                                const ucred* credentials) {
    // Only the kernel speaks from port 0 with root's credentials; a program's message (udev's
    // rebroadcast included) carries its own port and credentials.
    if (from.nl_family != AF_NETLINK || from.nl_pid != 0 || !credentials || credentials->uid != 0 ||
        credentials->pid != 0)
        return std::nullopt;
    Uevent u;
    for (size_t off = 0; off < size;) {
        const char* kv = data + off;
        size_t len = strnlen(kv, size - off);
        std::string_view field(kv, len);
        if (field.substr(0, 7) == "ACTION=")
            u.action = std::string(field.substr(7));
        else if (field.substr(0, 8) == "DEVPATH=")
            u.devpath = std::string(field.substr(8));
        else if (field.substr(0, 12) == "DEVPATH_OLD=")
            u.devpathOld = std::string(field.substr(12));
        off += len + 1;
    }
    if (u.action.empty() || !isDevicePath(u.devpath))
        return std::nullopt;
    return u;
}

void IONotificationPort::startListener() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        if (fd < 0) {
            std::fprintf(stderr, "IOKit: device announcements unavailable (%s)\n", std::strerror(errno));
            return;
        }
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        // Bursts (a hot-plugged hub, a namespace with many interfaces) fit in a larger buffer;
        // the forced size needs the right to exceed the system's limit.
        int size = 4 * 1024 * 1024;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1; // the kernel's own announcements
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::fprintf(stderr, "IOKit: device announcements unavailable (%s)\n", std::strerror(errno));
            ::close(fd);
            return;
        }
        std::thread([fd] {
            std::vector<char> buf(64 * 1024);
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            for (;;) {
                sockaddr_nl from{};
                iovec iov{buf.data(), buf.size()};
                msghdr msg{};
                msg.msg_name = &from;
                msg.msg_namelen = sizeof from;
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                ssize_t n = ::recvmsg(fd, &msg, 0);
                if (n < 0) {
                    if (errno == ENOBUFS) {
                        if (gKernelAnnouncements.load())
                            dispatchLost();
                    } else if (errno != EINTR && errno != EAGAIN)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                if (n == 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
                    continue;
                const ucred* credentials = nullptr;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                        c->cmsg_len == CMSG_LEN(sizeof(ucred)))
                        credentials = reinterpret_cast<const ucred*>(CMSG_DATA(c));
                if (!gKernelAnnouncements.load())
                    continue;
                if (auto u = parseKernelMessage(buf.data(), size_t(n), from, credentials))
                    dispatchUevent(u->action, u->devpath, u->devpathOld);
            }
        }).detach();
    });
}

} // namespace iokit
