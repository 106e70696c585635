#include "iokit/IONotificationPort.h"

#include "foundation/Settings.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace iokit {

namespace {

std::mutex gPortsLock;
std::vector<std::weak_ptr<IONotificationPort>>& ports() {
    static std::vector<std::weak_ptr<IONotificationPort>> p;
    return p;
}

std::string devicePath(const std::string& devpath) {
    char buf[PATH_MAX];
    std::string root = ns::Settings::shared().sysRoot();
    if (::realpath(root.c_str(), buf))
        root = buf;
    return root + devpath;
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

void IONotificationPort::deliver(const std::string& type, const std::string& path) {
    std::vector<Callback> callbacks;
    dispatch::QueuePtr queue;
    io_object_t handle = 0;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (const Armed& a : armed_) {
            if (a.type != type)
                continue;
            if (!handle)
                handle = handleForPath(path);
            // A service that is gone can no longer tell its class: it matches any.
            if (type == kIOPublishNotification && a.className != "IOService" &&
                !IOObjectConformsTo(handle, a.className))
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

void IONotificationPort::dispatchUevent(const std::string& action, const std::string& devpath) {
    const char* type = action == "add"      ? kIOPublishNotification
                       : action == "remove" ? kIOTerminatedNotification
                                            : nullptr;
    if (!type || devpath.compare(0, 9, "/devices/") != 0 || devpath.find("/..") != std::string::npos)
        return;
    std::string path = devicePath(devpath);
    std::vector<std::shared_ptr<IONotificationPort>> live;
    {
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
    }
    for (auto& port : live)
        port->deliver(type, path);
}

void IONotificationPort::injectUevent(const std::string& action, const std::string& devpath) {
    dispatchUevent(action, devpath);
}

void IONotificationPort::startListener() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        if (fd < 0)
            return;
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1; // the kernel's own announcements
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return;
        }
        std::thread([fd] {
            std::vector<char> buf(64 * 1024);
            for (;;) {
                sockaddr_nl from{};
                iovec iov{buf.data(), buf.size() - 1};
                msghdr msg{};
                msg.msg_name = &from;
                msg.msg_namelen = sizeof from;
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                ssize_t n = ::recvmsg(fd, &msg, 0);
                if (n <= 0)
                    continue;
                if (from.nl_pid != 0)
                    continue; // only the kernel speaks on this group
                buf[size_t(n)] = '\0';
                std::string action, devpath;
                for (size_t off = 0; off < size_t(n);) {
                    const char* kv = buf.data() + off;
                    size_t len = std::strlen(kv);
                    if (std::strncmp(kv, "ACTION=", 7) == 0)
                        action = kv + 7;
                    else if (std::strncmp(kv, "DEVPATH=", 8) == 0)
                        devpath = kv + 8;
                    off += len + 1;
                }
                dispatchUevent(action, devpath);
            }
        }).detach();
    });
}

} // namespace iokit
