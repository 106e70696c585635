// OCUtil's processes: the kernel records of one process, ending and signalling it, and the trial open of
// the sources of file and process events.

#include "OCUtil.h"

#include "foundation/Settings.h"
#include "kernel/ProcFs.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The result of the call is dropped, so the record is cleared first: if nothing is written, the
// caller sees zeros and not stack contents.
kern::proc_taskinfo OCUtil::procTaskinfo(int32_t pid) {
    kern::proc_taskinfo r;
    std::memset(&r, 0, sizeof r);
    kern::proc_pidinfo(pid, kern::PROC_PIDTASKINFO, 0, &r, int(sizeof r));
    return r;
}

kern::proc_bsdinfo OCUtil::proc_bsdinfo(int32_t pid) {
    kern::proc_bsdinfo r;
    std::memset(&r, 0, sizeof r);
    kern::proc_pidinfo(pid, kern::PROC_PIDTBSDINFO, 0, &r, int(sizeof r));
    return r;
}

uint64_t OCUtil::startTimeBaseMicros() {
    return kern::procfs::startTimeBaseMicros(ns::Settings::shared().procRoot());
}

kern::rusage_info_v4 OCUtil::rusage_info_v4(int32_t pid) {
    kern::rusage_info_v4 r;
    std::memset(&r, 0, sizeof r);
    kern::proc_pid_rusage(pid, kern::RUSAGE_INFO_V4, &r);
    return r;
}

// Only the call's result goes back to the caller; whatever is put into sig is dropped.
int32_t OCUtil::proc_terminate(int32_t pid) {
    int sig = 0;
    return kern::proc_terminate(pid, &sig);
}

bool OCUtil::kill(int32_t pid, int32_t signal) {
    return kern::sendSignal(pid, signal);
}

// Opens each event source in turn and closes it at once, so nothing stays open. The first step
// that fails decides the code, and success needs all of them to work.
int32_t OCUtil::tryNewEsClient() {
    constexpr int32_t kSuccess = 0, kInternal = 2, kNotPermitted = 4, kTooManyClients = 6;
    // Maps errno to the result codes: EACCES gives 4, EMFILE gives 6, and an error outside the two
    // groups, such as EINVAL, gives 2.
    auto result = [](int err) {
        if (err == EPERM || err == EACCES)
            return kNotPermitted;
        if (err == EMFILE || err == ENFILE)
            return kTooManyClients;
        return kInternal;
    };
    // File events with permission decisions.
    int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fan < 0)
        return result(errno);
    ::close(fan);
    // Process events from the proc connector.
    int nl = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (nl < 0)
        return result(errno);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // This field is a bit mask of groups; CN_IDX_PROC is 1, which is also the bit of group 1. The
    // group is joined in bind, so an open socket alone doesn't show that process events can be
    // had.
    addr.nl_groups = CN_IDX_PROC;
    // With 0 the kernel assigns the socket's address itself, so it can't clash with another
    // netlink socket of this process.
    addr.nl_pid = 0;
    int rc = ::bind(nl, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved before close, which may overwrite errno. The value counts only when bind has failed.
    int err = errno;
    ::close(nl);
    if (rc != 0)
        return result(err);
    return kSuccess;
}
