/*
 * Listens to the kernel's process events over a netlink socket and passes process forks, execs and
 * exits to a callback. open subscribes and leaves a non-blocking socket in fd_; drain then empties
 * whatever is queued, and close unsubscribes. setListening pauses or resumes the flow without
 * giving up the socket, with listening_ holding the last state that was sent successfully.
 */
#include "LinuxProcConnector.h"

#include <cerrno>
#include <cstring>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool sendListen(int fd, proc_cn_mcast_op op) {
    // Zeroed, so the header fields not set below go out as 0, and aligned because the buffer is
    // accessed through header structs.
    alignas(nlmsghdr) char buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* nl = reinterpret_cast<nlmsghdr*>(buf);
    nl->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    nl->nlmsg_type = NLMSG_DONE;
    nl->nlmsg_pid = static_cast<uint32_t>(getpid());
    auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
    cn->id.idx = CN_IDX_PROC;
    cn->id.val = CN_VAL_PROC;
    cn->len = sizeof(proc_cn_mcast_op);
    std::memcpy(cn->data, &op, sizeof op);
    return ::send(fd, buf, nl->nlmsg_len, 0) == static_cast<ssize_t>(nl->nlmsg_len);
}

} // namespace

int LinuxProcConnector::open() {
    // Opening again drops the earlier socket instead of leaking it.
    close();
    int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (fd < 0)
        return errno;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !sendListen(fd, PROC_CN_MCAST_LISTEN)) {
        // Saved before ::close can overwrite it. Zero would read as success to the caller, hence
        // EIO in its place.
        int err = errno;
        ::close(fd);
        return err ? err : EIO;
    }
    // A bigger receive buffer rides out bursts of short-lived processes.
    int size = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    fd_ = fd;
    listening_ = true;
    return 0;
}

bool LinuxProcConnector::setListening(bool listen) {
    // Nothing is sent when the state already matches; the result then just tells whether a socket
    // is open.
    if (fd_ < 0 || listen == listening_)
        return fd_ >= 0;
    if (!sendListen(fd_, listen ? PROC_CN_MCAST_LISTEN : PROC_CN_MCAST_IGNORE))
        return false;
    // Changed after a successful send, so that a failed switch can be tried again.
    listening_ = listen;
    return true;
}

void LinuxProcConnector::close() {
    if (fd_ < 0)
        return;
    if (listening_)
        sendListen(fd_, PROC_CN_MCAST_IGNORE);
    listening_ = false;
    ::close(fd_);
    fd_ = -1;
}

// Returns how often the receive queue overran, not how many events went missing: one overrun can
// swallow many.
uint64_t LinuxProcConnector::drain(const std::function<void(const Event&)>& fn) {
    uint64_t lost = 0;
    if (fd_ < 0)
        return lost;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS) {
                // The overrun is reported once and the socket stays usable, so reading goes on
                // with what is still queued.
                ++lost;
                continue;
            }
            break; // EAGAIN: nothing more
        }
        if (n == 0)
            break;
        size_t len = static_cast<size_t>(n);
        for (auto* nl = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nl, len); nl = NLMSG_NEXT(nl, len)) {
            // NLMSG_DONE must not be skipped here: connector messages carry that type.
            if (nl->nlmsg_type == NLMSG_ERROR || nl->nlmsg_type == NLMSG_NOOP)
                continue;
            // Guarantees that the copy below stays inside the message.
            if (nl->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event)))
                continue;
            auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
            if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC)
                continue;
            proc_event ev;
            // Copied, not cast: the payload starts 16 + 20 = 36 bytes into the message, which does
            // not suit the 8-byte timestamp in proc_event.
            std::memcpy(&ev, cn->data, sizeof ev);
            Event out;
            out.timeNs = ev.timestamp_ns;
            switch (ev.what) {
            case proc_event::PROC_EVENT_FORK:
                // A new thread has its own pid but shares the tgid, such as pid 105 in tgid 100.
                // The continue moves to the next message, so fn is not called.
                if (ev.event_data.fork.child_pid != ev.event_data.fork.child_tgid)
                    continue; // a new thread
                out.kind = Event::Fork;
                out.pid = ev.event_data.fork.child_tgid;
                out.parent = ev.event_data.fork.parent_tgid;
                break;
            case proc_event::PROC_EVENT_EXEC:
                out.kind = Event::Exec;
                out.pid = ev.event_data.exec.process_tgid;
                break;
            case proc_event::PROC_EVENT_EXIT:
                if (ev.event_data.exit.process_pid != ev.event_data.exit.process_tgid)
                    continue; // a thread, not the process
                out.kind = Event::Exit;
                out.pid = ev.event_data.exit.process_tgid;
                // Passed on in wait status layout: exit(1) arrives as 256.
                out.status = ev.event_data.exit.exit_code;
                break;
            default:
                continue;
            }
            fn(out);
        }
    }
    return lost;
}
