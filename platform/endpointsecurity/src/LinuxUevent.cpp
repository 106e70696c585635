/*
 * Reports kernel modules being loaded and unloaded, as broadcast on the kernel's uevent netlink
 * socket. After open, drain reads the queued datagrams until none is left, lets parse pick out the
 * module events and calls back for each. Without an open socket drain does nothing.
 */
#include "LinuxUevent.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

int LinuxUevent::open() {
    // Lets open be called again without leaking the earlier socket.
    close();
    int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return errno;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1; // the kernel's own broadcasts
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Kept because ::close may change errno.
        int err = errno;
        ::close(fd);
        return err;
    }
    fd_ = fd;
    return 0;
}

void LinuxUevent::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Returns false for anything but a module's add or remove, and then leaves out untouched.
bool LinuxUevent::parse(const char* data, size_t len, ModuleEvent& out) {
    std::string_view action, devpath, subsystem;
    size_t pos = 0;
    bool first = true;
    while (pos < len) {
        // strnlen stops at the end of the data, so a last line without a terminator is not read
        // past; pos then lands beyond len and ends the loop.
        std::string_view line(data + pos, strnlen(data + pos, len - pos));
        pos += line.size() + 1;
        if (first) {
            first = false; // "add@/module/x": the same facts follow as keys
            continue;
        }
        if (line.substr(0, 7) == "ACTION=")
            action = line.substr(7);
        else if (line.substr(0, 8) == "DEVPATH=")
            devpath = line.substr(8);
        else if (line.substr(0, 10) == "SUBSYSTEM=")
            subsystem = line.substr(10);
    }
    // "/module/" is 8 characters long, so a path of exactly that size has no module name.
    // "/module/loop" yields "loop".
    if (subsystem != "module" || devpath.substr(0, 8) != "/module/" || devpath.size() == 8)
        return false;
    if (action == "add")
        out.loaded = true;
    else if (action == "remove")
        out.loaded = false;
    else
        return false;
    out.name = std::string(devpath.substr(8));
    return true;
}

void LinuxUevent::drain(const std::function<void(const ModuleEvent&)>& fn) {
    if (fd_ < 0)
        return;
    char buf[8192];
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            // ENOBUFS means that messages were dropped; those still queued can be read, so the
            // loop goes on. The caller is not told of the gap.
            if (errno == EINTR || errno == ENOBUFS)
                continue;
            // The socket is non-blocking, so an empty queue ends up here as EAGAIN.
            break;
        }
        // Only the kernel (port 0) speaks for modules; user-space relays are not believed.
        if (n == 0 || from.nl_pid != 0)
            continue;
        ModuleEvent ev;
        if (parse(buf, static_cast<size_t>(n), ev))
            fn(ev);
    }
}
