/*
 * Translates numbers, flags and letters between Linux's encoding and the one the kern constants
 * use, so callers need not know both. Signals and address families go both ways; the rest is only
 * read from Linux. Each function is a pure mapping without shared mutable state, and both signal
 * directions and the exit status rest on one table. What has no counterpart comes back as nullopt,
 * -1, 0, an unset bit or the unchanged input, depending on the function, so callers must check for
 * the right one.
 */
#include "kernel/Translate.h"

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace kern {

namespace {
// Index: our signal number; value: the Linux number (0 = none).
constexpr int kToLinux[32] = {
    0,       SIGHUP, SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,  0 /*EMT*/,  SIGFPE,  SIGKILL, SIGBUS,
    SIGSEGV, SIGSYS, SIGPIPE, SIGALRM, SIGTERM,   SIGURG,  SIGSTOP,  SIGTSTP,    SIGCONT, SIGCHLD, SIGTTIN,
    SIGTTOU, SIGIO,  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, 0 /*INFO*/, SIGUSR1, SIGUSR2,
};
} // namespace

std::optional<int> signalToLinux(int ourSignal) {
    // Signal 0 only probes whether a target exists, so it must pass before the table check, where
    // 0 means no counterpart.
    if (ourSignal == 0)
        return 0;
    // The range test comes first, since it guards the array index. For example, 30 gives SIGUSR1,
    // while 7 and 32 give nothing.
    if (ourSignal < 0 || ourSignal >= 32 || kToLinux[ourSignal] == 0)
        return std::nullopt;
    return kToLinux[ourSignal];
}

std::optional<int> signalFromLinux(int linuxSignal) {
    if (linuxSignal == 0)
        return 0;
    // A reverse search of the same table keeps both directions in step. Linux signals absent from
    // it, such as the real-time ones, find no match.
    for (int i = 1; i < 32; ++i)
        if (kToLinux[i] == linuxSignal)
            return i;
    return std::nullopt;
}

int exitStatusFromLinux(int linuxStatus) {
    const int sig = linuxStatus & 0x7f;
    if (sig == 0 || sig == 0x7f) // an exit code, or a stop (no end at all)
        return linuxStatus;
    const std::optional<int> ours = signalFromLinux(sig);
    // Only the low seven bits are replaced, so the core-dump bit 0x80 survives: where SIGBUS is 7,
    // status 0x87 becomes 0x8a. A signal without a counterpart leaves the status as it was.
    return ours ? (linuxStatus & ~0x7f) | *ours : linuxStatus;
}

std::optional<int> addressFamilyToLinux(int ourFamily) {
    switch (ourFamily) {
    case af::UNIX:
        return AF_UNIX;
    case af::INET:
        return AF_INET;
    case af::INET6:
        return AF_INET6;
    default:
        return std::nullopt;
    }
}

std::optional<int> addressFamilyFromLinux(int linuxFamily) {
    switch (linuxFamily) {
    case AF_UNIX:
        return af::UNIX;
    case AF_INET:
        return af::INET;
    case AF_INET6:
        return af::INET6;
    default:
        return std::nullopt;
    }
}

int tcpStateFromLinux(int linuxState) {
    switch (linuxState) {
    case 1:
        return tcps::ESTABLISHED;
    case 2:
        return tcps::SYN_SENT;
    case 3:
    case 12: // NEW_SYN_RECV
        return tcps::SYN_RECEIVED;
    case 4:
        return tcps::FIN_WAIT_1;
    case 5:
        return tcps::FIN_WAIT_2;
    case 6:
        return tcps::TIME_WAIT;
    case 7:
        return tcps::CLOSED;
    case 8:
        return tcps::CLOSE_WAIT;
    case 9:
        return tcps::LAST_ACK;
    case 10:
        return tcps::LISTEN;
    case 11:
        return tcps::CLOSING;
    default:
        return -1;
    }
}

uint32_t processStateFromLinux(char state) {
    switch (state) {
    case 'R':
        return pstate::RUN;
    case 'S':
    case 'D':
    case 'I':
    case 'W':
    case 'P':
        return pstate::SLEEP;
    case 'T':
    case 't':
        return pstate::STOP;
    case 'Z':
    case 'X':
    case 'x':
        return pstate::ZOMB;
    default:
        return 0;
    }
}

int mmapFlagsFromLinux(int f) {
    int r = 0;
    if (f & MAP_SHARED)
        r |= mapf::SHARED;
    if (f & MAP_PRIVATE)
        r |= mapf::PRIVATE;
    if (f & MAP_FIXED)
        r |= mapf::FIXED;
    if (f & MAP_NORESERVE)
        r |= mapf::NORESERVE;
    if (f & MAP_ANONYMOUS)
        r |= mapf::ANON;
    return r;
}

int openFlagsFromLinux(int f) {
    int r = 0;
    // The access mode is a small number, not a set of bits: O_RDONLY is 0, so testing it with &
    // would never succeed.
    switch (f & O_ACCMODE) {
    case O_RDONLY:
        r |= fflag::READ;
        break;
    case O_WRONLY:
        r |= fflag::WRITE;
        break;
    case O_RDWR:
        r |= fflag::READ | fflag::WRITE;
        break;
    default:
        break;
    }
    if (f & O_NONBLOCK)
        r |= fflag::NONBLOCK;
    if (f & O_APPEND)
        r |= fflag::APPEND;
    if (f & O_ASYNC)
        r |= fflag::ASYNC;
    // O_SYNC includes the O_DSYNC bit, so all its bits must match; a plain & would report O_DSYNC
    // alone as FSYNC.
    if ((f & O_SYNC) == O_SYNC)
        r |= fflag::FSYNC;
    else if (f & O_DSYNC)
        r |= fflag::DSYNC;
    return r;
}

uint16_t fileModeFromLinux(uint32_t m) {
    uint16_t type = 0;
    switch (m & S_IFMT) {
    case S_IFIFO:
        type = mode::IFIFO;
        break;
    case S_IFCHR:
        type = mode::IFCHR;
        break;
    case S_IFDIR:
        type = mode::IFDIR;
        break;
    case S_IFBLK:
        type = mode::IFBLK;
        break;
    case S_IFREG:
        type = mode::IFREG;
        break;
    case S_IFLNK:
        type = mode::IFLNK;
        break;
    case S_IFSOCK:
        type = mode::IFSOCK;
        break;
    default:
        break;
    }
    // The mask 07777 keeps setuid, setgid and sticky along with the permissions. An unknown type
    // leaves the type bits zero.
    return uint16_t(type | (m & 07777));
}

uint32_t protectionFromMapsPerms(const char* p) {
    uint32_t r = vmprot::NONE;
    if (!p)
        return r;
    if (p[0] == 'r')
        r |= vmprot::READ;
    // Testing the earlier characters first stops the read at the terminator of a short string.
    // "r-xp" gives READ and EXECUTE.
    if (p[0] && p[1] == 'w')
        r |= vmprot::WRITE;
    if (p[0] && p[1] && p[2] == 'x')
        r |= vmprot::EXECUTE;
    return r;
}

uint32_t shareModeFromMaps(const char* p, bool fileBacked) {
    if (p && p[0] && p[1] && p[2] && p[3] == 's')
        return sharemode::SHARED;
    // A private mapping of a file is copy-on-write; a null or short string is treated as not
    // shared.
    return fileBacked ? sharemode::COW : sharemode::PRIVATE;
}

} // namespace kern
