#pragma once
// The one place where Linux numbers meet the numbers the rest of the system speaks
// (signals, address families, TCP and process states, mmap and open flags, file modes,
// memory protections and share modes). Everything above this layer sees only the
// latter; these functions convert where facts enter and where calls leave.

#include <cstdint>
#include <optional>

namespace kern {

// Signals: 1 SIGHUP ... 17 SIGSTOP, 18 SIGTSTP, 19 SIGCONT, ... 31 SIGUSR2.
namespace sig {
constexpr int HUP = 1, INT = 2, QUIT = 3, ILL = 4, TRAP = 5, ABRT = 6, EMT = 7, FPE = 8, KILL = 9, BUS = 10,
              SEGV = 11, SYS = 12, PIPE = 13, ALRM = 14, TERM = 15, URG = 16, STOP = 17, TSTP = 18, CONT = 19,
              CHLD = 20, TTIN = 21, TTOU = 22, IO = 23, XCPU = 24, XFSZ = 25, VTALRM = 26, PROF = 27,
              WINCH = 28, INFO = 29, USR1 = 30, USR2 = 31;
}
// Our signal number to the Linux one; none for a signal Linux lacks (EMT, INFO) or
// a number out of range. 0 stays 0 (the existence probe of kill).
std::optional<int> signalToLinux(int ourSignal);
// A Linux signal number to ours; none for a signal we have no number for.
std::optional<int> signalFromLinux(int linuxSignal);
// The status of an ended process (the wait status: exit code in bits 8-15, or the ending signal in
// bits 0-6 with the core-dump flag 0x80) with the signal in our numbering. A signal we have no number
// for is left as it is.
int exitStatusFromLinux(int linuxStatus);

// Address families.
namespace af {
constexpr int UNIX = 1, INET = 2, INET6 = 30;
}
std::optional<int> addressFamilyToLinux(int ourFamily);
std::optional<int> addressFamilyFromLinux(int linuxFamily);

// TCP states (BSD numbering).
namespace tcps {
constexpr int CLOSED = 0, LISTEN = 1, SYN_SENT = 2, SYN_RECEIVED = 3, ESTABLISHED = 4, CLOSE_WAIT = 5,
              FIN_WAIT_1 = 6, CLOSING = 7, LAST_ACK = 8, FIN_WAIT_2 = 9, TIME_WAIT = 10;
}
// The state column of /proc/net/tcp* (1 ESTABLISHED ... 12 NEW_SYN_RECV) to ours; -1 when unknown.
int tcpStateFromLinux(int linuxState);

// Process states: 1 SIDL, 2 SRUN, 3 SSLEEP, 4 SSTOP, 5 SZOMB.
namespace pstate {
constexpr uint32_t IDL = 1, RUN = 2, SLEEP = 3, STOP = 4, ZOMB = 5;
}
// The state letter of /proc/PID/stat to ours; 0 for an unknown letter.
uint32_t processStateFromLinux(char state);

// mmap flags.
namespace mapf {
constexpr int SHARED = 0x1, PRIVATE = 0x2, FIXED = 0x10, NORESERVE = 0x40, ANON = 0x1000;
}
int mmapFlagsFromLinux(int linuxFlags);

// Open-file flags (the kernel's FREAD/FWRITE form).
namespace fflag {
constexpr int READ = 0x1, WRITE = 0x2, NONBLOCK = 0x4, APPEND = 0x8, ASYNC = 0x40, FSYNC = 0x80,
              DSYNC = 0x400000;
}
int openFlagsFromLinux(int linuxOpenFlags);

// File modes, 16-bit: file type bits and permission bits.
namespace mode {
constexpr uint16_t IFMT = 0170000, IFIFO = 0010000, IFCHR = 0020000, IFDIR = 0040000, IFBLK = 0060000,
                   IFREG = 0100000, IFLNK = 0120000, IFSOCK = 0140000, IFWHT = 0160000;
}
uint16_t fileModeFromLinux(uint32_t linuxMode);

// Memory protections and share modes.
namespace vmprot {
constexpr uint32_t NONE = 0, READ = 1, WRITE = 2, EXECUTE = 4, ALL = 7;
}
namespace sharemode {
constexpr uint32_t COW = 1, PRIVATE = 2, EMPTY = 3, SHARED = 4, TRUESHARED = 5, PRIVATE_ALIASED = 6,
                   SHARED_ALIASED = 7, LARGE_PAGE = 8;
}
// From the permission column of /proc/PID/maps ("rwxp").
uint32_t protectionFromMapsPerms(const char* perms);
// From the permission column and whether the region maps a file (inode not 0).
uint32_t shareModeFromMaps(const char* perms, bool fileBacked);

// Process flags of a process record.
namespace pflag {
constexpr uint32_t LP64 = 0x10, TRACED = 0x800, SYSTEM = 0x200; // LP64: a 64-bit program
}

} // namespace kern
