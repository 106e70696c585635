/*
 * libulumex: process, thread, descriptor, socket and memory-region listings and
 * remote memory reads. Plain C interface; every record below is a wire format
 * (little-endian, natural alignment) whose size and offsets are pinned.
 *
 * Conventions:
 *  - counts are set to 0 by the caller before a call; a null result means
 *    "nothing to show";
 *  - every pointer returned (a list with its records, a process record with its
 *    four texts) is released by one ulumex_free; ulumex_free(NULL) does nothing;
 *  - regions are walked from address 0, each next call starting at the last
 *    region's address plus its size, until a negative result or a size of 0;
 *  - only the sign of ulumex_vmread's result matters (positive = whole buffer read).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ULUMEX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define ULUMEX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(__GNUC__)
#define ULUMEX_EXPORT __attribute__((visibility("default")))
#else
#define ULUMEX_EXPORT
#endif

ULUMEX_STATIC_ASSERT(sizeof(void*) == 8, "the records carry 64-bit pointers");

/* An IPv4 or IPv6 address (24 bytes). type: 0 = IPv4, 1 = IPv6. */
typedef struct ip_addr {
    uint32_t type;
    union {
        uint8_t ipv4[4]; /* network byte order */
        struct {
            uint8_t addr[16]; /* network byte order */
            uint32_t scope_id;
        } ipv6;
    } u;
} ip_addr;

ULUMEX_STATIC_ASSERT(sizeof(ip_addr) == 24, "ip_addr size");
ULUMEX_STATIC_ASSERT(offsetof(ip_addr, type) == 0, "ip_addr.type");
ULUMEX_STATIC_ASSERT(offsetof(ip_addr, u.ipv4) == 4, "ip_addr.ipv4");
ULUMEX_STATIC_ASSERT(offsetof(ip_addr, u.ipv6.addr) == 4, "ip_addr.ipv6");
ULUMEX_STATIC_ASSERT(offsetof(ip_addr, u.ipv6.scope_id) == 20, "ip_addr.scope_id");

/* Address mode of a process (the am field). */
enum address_mode {
    ULUMEX_AM_UNKNOWN = 0, /* kernel thread or unreadable executable */
    ULUMEX_AM_32 = 1,      /* 32-bit program */
    ULUMEX_AM_64 = 2       /* 64-bit program */
};

/* One process (96 bytes). The four texts belong to the record. */
typedef struct ulumex_proc_info {
    int32_t pid;
    int32_t ppid;
    uint32_t am; /* enum address_mode */
    uint32_t uid;
    uint32_t gid;
    uint32_t ruid;
    uint32_t rgid;
    uint32_t svuid;
    uint32_t svgid;
    uint32_t reserved0;
    char* pathname;
    char* cmdln;
    char* curdir;
    char* rootdir;
    uint64_t mem_virtual;
    uint64_t mem_resident;
    uint32_t flags;
    uint32_t stat;
} ulumex_proc_info;

ULUMEX_STATIC_ASSERT(sizeof(ulumex_proc_info) == 96, "ulumex_proc_info size");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, pid) == 0, "pid");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, ppid) == 4, "ppid");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, am) == 8, "am");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, uid) == 12, "uid");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, gid) == 16, "gid");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, ruid) == 20, "ruid");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, rgid) == 24, "rgid");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, svuid) == 28, "svuid");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, svgid) == 32, "svgid");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, pathname) == 40, "pathname");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, cmdln) == 48, "cmdln");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, curdir) == 56, "curdir");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, rootdir) == 64, "rootdir");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, mem_virtual) == 72, "mem_virtual");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, mem_resident) == 80, "mem_resident");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, flags) == 88, "flags");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_proc_info, stat) == 92, "stat");

/* Thread run states (3 bits of ulumex_thrd_info.state). */
enum ulumex_thread_state {
    ULUMEX_TH_STATE_RUNNING = 1,
    ULUMEX_TH_STATE_STOPPED = 2,
    ULUMEX_TH_STATE_WAITING = 3,
    ULUMEX_TH_STATE_UNINTERRUPTIBLE = 4,
    ULUMEX_TH_STATE_HALTED = 5
};

/* One thread (80 bytes). */
typedef struct ulumex_thrd_info {
    uint64_t addr; /* thread id here: there is no start address to show */
    char name[64];
    int32_t cpu_usage; /* percent of one processor (100: one fully used), over the last half second or more */
    uint32_t swapped : 1;
    uint32_t idle : 1;
    uint32_t state : 3;
    uint32_t reserved : 27;
} ulumex_thrd_info;

ULUMEX_STATIC_ASSERT(sizeof(ulumex_thrd_info) == 80, "ulumex_thrd_info size");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_thrd_info, addr) == 0, "addr");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_thrd_info, name) == 8, "name");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_thrd_info, cpu_usage) == 72, "cpu_usage");

/* The status record of an open object, 64-bit inode layout (144 bytes). */
typedef struct ulumex_timespec {
    int64_t tv_sec;
    int64_t tv_nsec;
} ulumex_timespec;

typedef struct ulumex_stat {
    int32_t st_dev;
    uint16_t st_mode; /* file type and permission bits */
    uint16_t st_nlink;
    uint64_t st_ino;
    uint32_t st_uid;
    uint32_t st_gid;
    int32_t st_rdev;
    int32_t reserved0;
    ulumex_timespec st_atimespec;
    ulumex_timespec st_mtimespec;
    ulumex_timespec st_ctimespec;
    ulumex_timespec st_birthtimespec;
    int64_t st_size;
    int64_t st_blocks;
    int32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
    int32_t st_lspare;
    int64_t st_qspare[2];
} ulumex_stat;

ULUMEX_STATIC_ASSERT(sizeof(ulumex_stat) == 144, "ulumex_stat size");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_stat, st_mode) == 4, "st_mode");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_stat, st_ino) == 8, "st_ino");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_stat, st_atimespec) == 32, "st_atimespec");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_stat, st_size) == 96, "st_size");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_stat, st_blksize) == 112, "st_blksize");

/* Descriptor status word bits. */
enum ulumex_fd_status {
    ULUMEX_FD_STAT_VALID = 1u << 0,  /* st was filled */
    ULUMEX_FD_STAT_SOCKET = 1u << 1, /* the descriptor is a socket */
    ULUMEX_FD_STAT_PIPE = 1u << 2    /* the descriptor is a pipe */
};

/* One open file descriptor (1184 bytes). */
typedef struct ulumex_fd_info {
    int32_t fd;
    uint32_t status; /* enum ulumex_fd_status */
    uint32_t guard_flags;
    char path[1024];
    uint32_t reserved0;
    ulumex_stat st;
} ulumex_fd_info;

ULUMEX_STATIC_ASSERT(sizeof(ulumex_fd_info) == 1184, "ulumex_fd_info size");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_fd_info, fd) == 0, "fd");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_fd_info, status) == 4, "status");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_fd_info, guard_flags) == 8, "guard_flags");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_fd_info, path) == 12, "path");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_fd_info, st) == 1040, "st");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_fd_info, st.st_mode) == 1044, "st.st_mode");

/* One memory region (1048 bytes). */
typedef struct ulumex_mmblock_info {
    uint64_t address;
    uint32_t prot;     /* VM_PROT bits: 1 read, 2 write, 4 execute */
    uint32_t max_prot; /* VM_PROT bits */
    uint32_t size;
    uint32_t share_mode;
    char path[1024];
} ulumex_mmblock_info;

ULUMEX_STATIC_ASSERT(sizeof(ulumex_mmblock_info) == 1048, "ulumex_mmblock_info size");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_mmblock_info, address) == 0, "address");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_mmblock_info, prot) == 8, "prot");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_mmblock_info, max_prot) == 12, "max_prot");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_mmblock_info, size) == 16, "size");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_mmblock_info, share_mode) == 20, "share_mode");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_mmblock_info, path) == 24, "path");

/* Socket types, in BSD's numbering; what a socket is besides its IP protocol (a raw TCP socket is
 * ULUMEX_SOCK_RAW with protocol 6, a ping socket ULUMEX_SOCK_DGRAM with protocol 1 or 58). */
#define ULUMEX_SOCK_STREAM 1
#define ULUMEX_SOCK_DGRAM 2
#define ULUMEX_SOCK_RAW 3

/* One socket descriptor (68 bytes). */
typedef struct ulumex_sockfd_info {
    int32_t fd;
    int32_t protocol; /* IP protocol: 6 TCP, 17 UDP, 136 UDP-Lite, 1 ICMP, 58 ICMPv6; a raw socket's own */
    uint16_t lport;   /* network byte order; 0 for a raw socket, which has no ports */
    uint16_t type;    /* socket type (ULUMEX_SOCK_*); 0 when not told */
    ip_addr laddr;
    uint16_t rport; /* network byte order */
    uint16_t reserved1;
    ip_addr raddr;
    int32_t tcp_stat; /* TCP state (BSD numbering); -1 for a socket without states (all but TCP) */
} ulumex_sockfd_info;

ULUMEX_STATIC_ASSERT(sizeof(ulumex_sockfd_info) == 68, "ulumex_sockfd_info size");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_sockfd_info, fd) == 0, "fd");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_sockfd_info, protocol) == 4, "protocol");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_sockfd_info, lport) == 8, "lport");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_sockfd_info, type) == 10, "type");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_sockfd_info, laddr) == 12, "laddr");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_sockfd_info, rport) == 36, "rport");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_sockfd_info, raddr) == 40, "raddr");
ULUMEX_STATIC_ASSERT(offsetof(ulumex_sockfd_info, tcp_stat) == 64, "tcp_stat");

ULUMEX_EXPORT int32_t* ulumex_list_processes(int32_t* count);
ULUMEX_EXPORT ulumex_proc_info* ulumex_info_process(int32_t pid);
/* Address mode of a program file, from its header (enum address_mode): for a process that is gone, what it ran. */
ULUMEX_EXPORT uint32_t ulumex_program_address_mode(const char* path);
ULUMEX_EXPORT ulumex_thrd_info* ulumex_list_threads(int32_t pid, int32_t* count);
/* flag: 0 = paths only, else also the status record of each open object. */
ULUMEX_EXPORT ulumex_fd_info* ulumex_list_fds(int32_t pid, int32_t flag, int32_t* count);
ULUMEX_EXPORT ulumex_sockfd_info* ulumex_list_sockfds(int32_t pid, int32_t* count);
/* The socket tables of a listing of many processes: each network namespace's tables are read once,
 * through the first of its processes that is listed, and the sockets of every later one are found in
 * them. One handle may be used from several threads at once; ulumex_list_sockfds is the same listing
 * for a single process. */
typedef struct ulumex_socket_tables ulumex_socket_tables;
ULUMEX_EXPORT ulumex_socket_tables* ulumex_socket_tables_open(void);
ULUMEX_EXPORT ulumex_sockfd_info* ulumex_socket_tables_list(ulumex_socket_tables* tables, int32_t pid,
                                                            int32_t* count);
ULUMEX_EXPORT void ulumex_socket_tables_close(ulumex_socket_tables* tables);
ULUMEX_EXPORT int32_t ulumex_info_mmblock(int32_t pid, uint64_t address, ulumex_mmblock_info* info);
/* The regions of a process in one pass over its map: the records, in their order, that the walk with
 * ulumex_info_mmblock from address 0 gives. For each record, `slot` names where it goes (told its index
 * and the number of records the visit will fill): the same record each time, or the next of a buffer of
 * the caller's; NULL ends the visit. `slot` is asked for a record before the one before it is filled, so
 * what it named earlier must stay where it is until the visit ends. What `slot` names must hold zeros or a
 * record that an earlier visit filled there: only the bytes that differ from it are written. `filled`, when set, is told of each
 * record once it is filled; a non-zero result ends the visit. When `fill_while_reading` is non-zero and
 * `filled` is not set, records are filled while the map is still being read: `slot` is then asked with
 * count -1, each record's place when it is due, on a thread of the visit's own for a long map (never on two
 * threads at once; the visit returns once that thread has ended, and what `slot` throws there is thrown to
 * the visit's caller); should the map list a region out of order (not the kernel's form), the visit fills
 * every record again from index 0, with the count known. Returns the number of records filled, or -1 when
 * the process's map cannot be read. */
typedef struct ulumex_mmblock_visit {
    void* context;
    ulumex_mmblock_info* (*slot)(void* context, int32_t index, int32_t count);
    int32_t (*filled)(void* context, const ulumex_mmblock_info* info, int32_t index);
    int32_t fill_while_reading;
} ulumex_mmblock_visit;
ULUMEX_EXPORT int32_t ulumex_visit_mmblocks(int32_t pid, const ulumex_mmblock_visit* visit);
ULUMEX_EXPORT int32_t ulumex_vmread(int32_t pid, uint64_t address, void* buffer, uint32_t size);
ULUMEX_EXPORT void ulumex_free(void* ptr);

#ifdef __cplusplus
}
#endif
