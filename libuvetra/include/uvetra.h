/*
 * libuvetra: activity monitor library. Plain C interface.
 *
 * Event records (uvetra_moninfo) are a fixed-layout format shared by the library, the service and
 * the app: every size and offset below is pinned. A record belongs to the library and is valid only
 * while a client callback runs; a client that keeps it copies at most uvetra_moninfo_size() bytes
 * of it (the class's size).
 *
 * Results are 0 or a negative errno number of this library's own (-12 out of memory, -14 failure,
 * -22 bad argument, -35 already done); uvetra_init answers 35 when already initialised.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "ulumex.h" /* ip_addr */

#ifdef __cplusplus
#define UVETRA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define UVETRA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(__GNUC__)
#define UVETRA_EXPORT __attribute__((visibility("default")))
#else
#define UVETRA_EXPORT
#endif

/* Return codes. */
#define UVETRA_OK 0
#define UVETRA_ALREADY 35 /* uvetra_init: already initialised */
#define UVETRA_DROPPED 12 /* an event dropped because the queue is full */
#define UVETRA_ENOMEM (-12)
#define UVETRA_EFAULT (-14)
#define UVETRA_EINVAL (-22)
#define UVETRA_EALREADY (-35)
#define UVETRA_ETIMEDOUT (-60) /* uvetra_flush: the time ran out first */

/* Event classes (mon_type). */
enum uvetra_mon_type { MT_execmon = 0, MT_filemon = 1, MT_procmon = 2, MT_netmon = 3, MT_maximum = 4 };

/* Event types (act) per class. Each class has room for 32 types. */
enum uvetra_execmon_act { EXEC_create = 0, EXEC_destroy = 1, EXEC_mmap = 2 };
enum uvetra_filemon_act {
    FILE_touch = 0,
    FILE_mkdir = 1,
    FILE_open = 2,
    FILE_modified = 3,
    FILE_readdir = 4,
    FILE_remove = 5,
    FILE_rmdir = 6,
    FILE_rename = 7,
    FILE_truncate = 8,
    FILE_mklink = 9,
    FILE_chmod = 10,
    FILE_chown = 11,
    FILE_setatr = 12,
    FILE_setsec = 13
};
enum uvetra_procmon_act {
    PROC_exec = 0,
    PROC_signal = 1,
    SYS_kextload = 2,
    SYS_kextunload = 3,
    SYS_iokit = 4,
    SYS_uipc_bind = 5,
    SYS_uipc_connect = 6
};
enum uvetra_netmon_act {
    NET_connect = 0,
    NET_listen = 1,
    NET_accept = 2,
    NET_send = 3,
    NET_recv = 4,
    NET_http = 5,
    NET_dnsreq = 6,
    NET_smbconn = 7
};

#define UVETRA_TYPES_PER_CLASS 32
/* Event id used by policies: class shifted left by 16, OR type. */
#define UVETRA_EVENT_ID(mon_type, act) ((((uint32_t)(mon_type)) << 16) | (uint32_t)(act))

#define UVETRA_PATH_SIZE 1024
#define UVETRA_NAME_SIZE 256
#define UVETRA_ATTR_NAME_SIZE 128
#define UVETRA_PAYLOAD_SIZE 256

/* The header of every record (72 bytes). */
typedef struct uvetra_moninfo_header {
    int32_t mon_type;
    uint32_t act;
    struct {
        int64_t tv_sec;
        int64_t tv_nsec;
    } time;              /* CLOCK_REALTIME when the record was built */
    int32_t notify_only; /* 1: sent to a policy owner for information only */
    uint32_t reserved0;
    union {
        int32_t i32;
        int64_t i64;
    } hdr_reserved;
    int32_t pid;
    uint32_t reserved1;
    uint64_t policy_handle;
    uint64_t policy_data;
    int64_t denied;
} uvetra_moninfo_header;

/* Process life (MT_execmon), at offset 72. */
typedef union uvetra_moninfo_execmon {
    struct {
        int32_t ppid;
        char path[UVETRA_PATH_SIZE];
        char cmdln[UVETRA_PATH_SIZE];
    } create;
    struct {
        char path[UVETRA_PATH_SIZE];
        int32_t stat;
    } destroy;
    struct {
        uint32_t prot;
        uint32_t max_prot;
        uint32_t flags;
        uint32_t reserved0;
        uint64_t file_pos;
        char path[UVETRA_PATH_SIZE];
    } mmap;
} uvetra_moninfo_execmon;

/* Files (MT_filemon), at offset 72. */
typedef struct uvetra_moninfo_filemon {
    int64_t directory;
    char path[UVETRA_PATH_SIZE];
    union {
        uint32_t mode;                  /* FILE_touch, FILE_mkdir, FILE_chmod */
        uint32_t flags;                 /* FILE_open */
        char dest_fn[UVETRA_PATH_SIZE]; /* FILE_rename */
        char link_fn[UVETRA_PATH_SIZE]; /* FILE_mklink */
        struct {
            uint32_t uid;
            uint32_t gid;
        } owner;                               /* FILE_chown */
        char attr_name[UVETRA_ATTR_NAME_SIZE]; /* FILE_setatr */
    } u;
} uvetra_moninfo_filemon;

/* Processes and system (MT_procmon), at offset 72. */
typedef union uvetra_moninfo_procmon {
    struct {
        int32_t target_pid;
        char path[UVETRA_PATH_SIZE];
        char cmdln[UVETRA_PATH_SIZE];
    } exec;
    struct {
        int32_t target_pid;
        int32_t sig;
    } signal;
    struct {
        char kext_id[UVETRA_NAME_SIZE];
    } kext; /* SYS_kextload, SYS_kextunload */
    struct {
        char usrclnt_name[UVETRA_NAME_SIZE];
    } iokit;
    struct {
        char name[UVETRA_PATH_SIZE];
        uint32_t mode;
    } uipc_bind;
    struct {
        char name[UVETRA_PATH_SIZE];
        int32_t domain;
        int32_t type;
        int32_t protocol;
    } uipc_connect;
} uvetra_moninfo_procmon;

/* Network (MT_netmon), at offset 72. The tcp flag lies behind all variants, at offset 648. */
typedef struct uvetra_moninfo_netmon {
    union {
        struct {
            ip_addr laddr;
            uint16_t lport;
            uint16_t reserved0;
            ip_addr raddr;
            uint16_t rport;
        } conn; /* NET_connect, NET_accept */
        struct {
            ip_addr laddr;
            uint16_t lport;
        } listen;
        struct {
            ip_addr raddr;
            uint16_t rport;
            uint8_t payload[UVETRA_PAYLOAD_SIZE];
            uint32_t payload_len;
        } data; /* NET_send, NET_recv */
        struct {
            char cmd[16];
            char url[384];
        } http;
        struct {
            char domain[128];
            uint16_t query_type;
            uint16_t query_class;
        } dnsreq;
        struct {
            ip_addr laddr;
            uint16_t lport;
            uint16_t reserved0;
            ip_addr raddr;
            uint16_t rport;
            int64_t outbound;
            char uri[512];
        } smbconn;
    } u;
    int64_t tcp; /* 1 TCP, 0 UDP */
} uvetra_moninfo_netmon;

typedef struct uvetra_moninfo {
    uvetra_moninfo_header header;
    union {
        uvetra_moninfo_execmon execmon;
        uvetra_moninfo_filemon filemon;
        uvetra_moninfo_procmon procmon;
        uvetra_moninfo_netmon netmon;
    };
} uvetra_moninfo;

/* Size of the record type, and of a record of classes 0, 1 and 2. */
#define UVETRA_MONINFO_SIZE 2128
/* Size of a record of class 3 (MT_netmon): the network variant with its tcp flag. Only these bytes
 * of a network record exist; a 2128-byte copy zero-fills the rest. */
#define UVETRA_NETMON_RECORD_SIZE 656
#define UVETRA_NETMON_TCP_OFFSET 648

/* Bytes of a record of the given class (0 for an unknown class). */
static inline size_t uvetra_moninfo_size(int32_t mon_type) {
    if (mon_type >= MT_execmon && mon_type <= MT_procmon)
        return UVETRA_MONINFO_SIZE;
    return mon_type == MT_netmon ? UVETRA_NETMON_RECORD_SIZE : 0;
}

UVETRA_STATIC_ASSERT(sizeof(uvetra_moninfo_header) == 72, "header size");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo_header, mon_type) == 0, "mon_type");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo_header, act) == 4, "act");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo_header, time) == 8, "time");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo_header, notify_only) == 24, "notify_only");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo_header, hdr_reserved) == 32, "hdr_reserved");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo_header, pid) == 40, "pid");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo_header, policy_handle) == 48, "policy_handle");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo_header, policy_data) == 56, "policy_data");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo_header, denied) == 64, "denied");

UVETRA_STATIC_ASSERT(sizeof(uvetra_moninfo) == UVETRA_MONINFO_SIZE, "record size");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, execmon) == 72, "variant offset");

UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, execmon.create.ppid) == 72, "EXEC_create.ppid");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, execmon.create.path) == 76, "EXEC_create.path");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, execmon.create.cmdln) == 1100, "EXEC_create.cmdln");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, execmon.destroy.path) == 72, "EXEC_destroy.path");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, execmon.destroy.stat) == 1096, "EXEC_destroy.stat");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, execmon.mmap.prot) == 72, "EXEC_mmap.prot");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, execmon.mmap.max_prot) == 76, "EXEC_mmap.max_prot");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, execmon.mmap.flags) == 80, "EXEC_mmap.flags");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, execmon.mmap.file_pos) == 88, "EXEC_mmap.file_pos");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, execmon.mmap.path) == 96, "EXEC_mmap.path");

UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, filemon.directory) == 72, "filemon.directory");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, filemon.path) == 80, "filemon.path");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, filemon.u.mode) == 1104, "filemon.mode");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, filemon.u.flags) == 1104, "filemon.flags");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, filemon.u.dest_fn) == 1104, "filemon.dest_fn");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, filemon.u.link_fn) == 1104, "filemon.link_fn");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, filemon.u.owner.uid) == 1104, "filemon.uid");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, filemon.u.owner.gid) == 1108, "filemon.gid");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, filemon.u.attr_name) == 1104, "filemon.attr_name");

UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, procmon.exec.target_pid) == 72, "PROC_exec.target_pid");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, procmon.exec.path) == 76, "PROC_exec.path");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, procmon.exec.cmdln) == 1100, "PROC_exec.cmdln");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, procmon.signal.target_pid) == 72, "PROC_signal.target_pid");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, procmon.signal.sig) == 76, "PROC_signal.sig");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, procmon.kext.kext_id) == 72, "SYS_kextload.kext_id");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, procmon.iokit.usrclnt_name) == 72, "SYS_iokit.usrclnt_name");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, procmon.uipc_bind.name) == 72, "SYS_uipc_bind.name");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, procmon.uipc_bind.mode) == 1096, "SYS_uipc_bind.mode");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, procmon.uipc_connect.name) == 72, "SYS_uipc_connect.name");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, procmon.uipc_connect.domain) == 1096,
                     "SYS_uipc_connect.domain");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, procmon.uipc_connect.type) == 1100, "SYS_uipc_connect.type");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, procmon.uipc_connect.protocol) == 1104,
                     "SYS_uipc_connect.protocol");

UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.conn.laddr) == 72, "NET_connect.laddr");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.conn.lport) == 96, "NET_connect.lport");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.conn.raddr) == 100, "NET_connect.raddr");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.conn.rport) == 124, "NET_connect.rport");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.listen.laddr) == 72, "NET_listen.laddr");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.listen.lport) == 96, "NET_listen.lport");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.data.raddr) == 72, "NET_send.raddr");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.data.rport) == 96, "NET_send.rport");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.data.payload) == 98, "NET_send.payload");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.data.payload_len) == 356, "NET_send.payload_len");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.http.cmd) == 72, "NET_http.cmd");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.http.url) == 88, "NET_http.url");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.dnsreq.domain) == 72, "NET_dnsreq.domain");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.dnsreq.query_type) == 200, "NET_dnsreq.query_type");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.dnsreq.query_class) == 202, "NET_dnsreq.query_class");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.smbconn.laddr) == 72, "NET_smbconn.laddr");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.smbconn.lport) == 96, "NET_smbconn.lport");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.smbconn.raddr) == 100, "NET_smbconn.raddr");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.smbconn.rport) == 124, "NET_smbconn.rport");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.smbconn.outbound) == 128, "NET_smbconn.outbound");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.u.smbconn.uri) == 136, "NET_smbconn.uri");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon.tcp) == UVETRA_NETMON_TCP_OFFSET, "netmon.tcp");
UVETRA_STATIC_ASSERT(offsetof(uvetra_moninfo, netmon) + sizeof(uvetra_moninfo_netmon) ==
                         UVETRA_NETMON_RECORD_SIZE,
                     "class-3 record size");

/* Monitor clients. */
typedef struct uvetra_amclnt uvetra_amclnt;
/* Called on the library's worker thread with (record, context, act); for a record aimed at a policy
 * owner the result is the owner's verdict (non-zero deny), for broadcasts it is ignored. No lock of
 * the library is held during the call: a callback may set masks and create or destroy clients.
 * Once the release of a client's last reference has returned (outside a callback), it is not called
 * any more. */
typedef int (*uvetra_amclnt_cb)(const uvetra_moninfo* info, void* context, unsigned act);

/* Policies. */
typedef struct uvetra_poldom uvetra_poldom;

enum uvetra_policy_kind { UVETRA_POLICY_RESOURCE = 0, UVETRA_POLICY_ACTION = 1 };
enum uvetra_resource_class { UVETRA_RESOURCE_FILE = 0, UVETRA_RESOURCE_NETWORK = 1 };
/* Verdict modes; any other value: the owner decides at once. */
enum uvetra_verdict_mode {
    UVETRA_VERDICT_DENY = 0,
    UVETRA_VERDICT_NOTIFY = -1,
    UVETRA_VERDICT_EXEMPT = 2,
    UVETRA_VERDICT_OWNER_LATER = 1
};

typedef struct uvetra_policy_resource {
    uint32_t res_class; /* enum uvetra_resource_class */
    const char* text;   /* null: no resource */
} uvetra_policy_resource;

typedef struct uvetra_policy_blob {
    const void* bytes; /* null: no blob */
    int32_t len;
} uvetra_policy_blob;

typedef struct uvetra_policy_spec {
    const char* proc_path; /* each pattern: null stands for "*" */
    const char* proc_cmdln;
    const char* parent_path;
    const char* parent_cmdln;
    uvetra_policy_resource resa;
    uvetra_policy_resource resb;
    uvetra_policy_blob blob;
    int32_t kind;      /* enum uvetra_policy_kind */
    uint32_t event_id; /* UVETRA_EVENT_ID */
    int32_t verdict_mode;
    uint64_t user_data; /* copied into policy_data of every record the policy produces */
} uvetra_policy_spec;

UVETRA_STATIC_ASSERT(sizeof(uvetra_policy_spec) == 104, "policy spec size");
UVETRA_STATIC_ASSERT(offsetof(uvetra_policy_spec, resa) == 32, "resa");
UVETRA_STATIC_ASSERT(offsetof(uvetra_policy_spec, resb) == 48, "resb");
UVETRA_STATIC_ASSERT(offsetof(uvetra_policy_spec, blob) == 64, "blob");
UVETRA_STATIC_ASSERT(offsetof(uvetra_policy_spec, kind) == 80, "kind");
UVETRA_STATIC_ASSERT(offsetof(uvetra_policy_spec, event_id) == 84, "event_id");
UVETRA_STATIC_ASSERT(offsetof(uvetra_policy_spec, verdict_mode) == 88, "verdict_mode");
UVETRA_STATIC_ASSERT(offsetof(uvetra_policy_spec, user_data) == 96, "user_data");

UVETRA_EXPORT int32_t uvetra_init(void);
/* Called from inside a client's callback (on the thread that runs it), finalize returns at once
 * without finalizing, since it would wait for that very call to end: finalize from outside the
 * callbacks. */
UVETRA_EXPORT void uvetra_finalize(void);
UVETRA_EXPORT void uvetra_free(void* ptr);

UVETRA_EXPORT int32_t uvetra_amclnt_creat(uvetra_amclnt** handle, uvetra_amclnt_cb callback, void* context);
UVETRA_EXPORT int32_t uvetra_amclnt_destroy(uvetra_amclnt* handle);
UVETRA_EXPORT int32_t uvetra_amclnt_set_broadcast_masks(uvetra_amclnt* handle, const uint64_t* masks);
/* Events lost since the library started, never silently: those the event source could not deliver
 * (its kernel queues overflowed) and those dropped at the full queue (UVETRA_DROPPED). A host that
 * shows its records says so with this count. */
UVETRA_EXPORT uint64_t uvetra_lost_count(void);
/* Waits until every event that the EndpointSecurity client's source had before the call has become a
 * record, and every record queued before the call has been delivered (the callbacks have returned); what
 * the source lost before the call is in uvetra_lost_count() by then. 0 when all had, UVETRA_ETIMEDOUT when
 * timeout_ms passed first, UVETRA_EINVAL from inside a client's callback (it would wait for itself).
 * Records queued meanwhile may be delivered too. */
UVETRA_EXPORT int32_t uvetra_flush(int32_t timeout_ms);

UVETRA_EXPORT uvetra_poldom* uvetra_poldom_creat(uvetra_amclnt* owner);
UVETRA_EXPORT void uvetra_poldom_destroy(uvetra_poldom* domain);
UVETRA_EXPORT int32_t uvetra_alloc_policy(uvetra_poldom* domain, const uvetra_policy_spec* specs,
                                          uint64_t* handles, int32_t count);
UVETRA_EXPORT int32_t uvetra_free_policy(uvetra_poldom* domain, const uint64_t* handles, int32_t count);

/* Network-filter hooks. The content-filter provider describes each socket flow in a flow
 * descriptor (104 bytes, built on the provider's stack for each call) and asks for a verdict:
 * 0 allow, 1 drop, 2 allow and show the flow's data. */
typedef struct nwflt_flowinfo {
    void* flow;       /* the provider's flow object, not retained */
    uint8_t uuid[16]; /* the flow's identifier */
    int32_t pid;      /* the process that owns the flow */
    uint32_t reserved0;
    int64_t outbound; /* 1 for an outbound flow, else 0 */
    ip_addr raddr;    /* remote endpoint, network byte order */
    ip_addr laddr;    /* local endpoint */
    uint16_t rport;   /* remote port, host byte order */
    uint16_t lport;   /* local port, host byte order */
    int32_t family;
    int32_t type;
    int32_t protocol; /* 6 TCP, 17 UDP; the hooks act on these two only */
} nwflt_flowinfo;

UVETRA_STATIC_ASSERT(sizeof(nwflt_flowinfo) == 104, "flow descriptor size");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, uuid) == 8, "uuid");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, pid) == 24, "pid");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, outbound) == 32, "outbound");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, raddr) == 40, "raddr");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, laddr) == 64, "laddr");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, rport) == 88, "rport");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, lport) == 90, "lport");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, family) == 92, "family");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, type) == 96, "type");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, protocol) == 100, "protocol");

/* The provider's callback for resuming a paused flow: (flow, data flag, verdict, provider). */
typedef void (*nwflt_resume_fn)(void* flow, int64_t data, int32_t verdict, void* provider);

enum nwflt_verdict { NWFLT_ALLOW = 0, NWFLT_DROP = 1, NWFLT_INSPECT = 2, NWFLT_PAUSE = 3 };

/* Longest address text with its NUL: "TCP:[" + 39 + "]:" + 5 digits. */
#define NWFLT_ADDRESS_TEXT_SIZE 52

/* 0 enabled; -22 when resume or *resume is null; -35 when already enabled. Neither the callback
 * nor the provider is kept. */
UVETRA_EXPORT int32_t nwflt_init(nwflt_resume_fn* resume, void* provider);
UVETRA_EXPORT void nwflt_finalize(void);
UVETRA_EXPORT int32_t nwflt_on_connect(const nwflt_flowinfo* flow);
UVETRA_EXPORT int32_t nwflt_on_send(const nwflt_flowinfo* flow, uint64_t offset, const void* bytes,
                                    uint32_t len);
UVETRA_EXPORT int32_t nwflt_on_recv(const nwflt_flowinfo* flow, uint64_t offset, const void* bytes,
                                    uint32_t len);
UVETRA_EXPORT void nwflt_on_flow_complete(const uint8_t* uuid);

#ifdef __cplusplus
}
#endif
