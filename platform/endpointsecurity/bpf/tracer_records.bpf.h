// The records of the kernel-tracing programs (included by tracer.bpf.c, after vmlinux.h and
// TraceEvent.h): what user space sets, the ring buffer and the maps, the per-processor scratch space a
// record is put together in, and whether a record is wanted (scope, muted executables) and fits.

#pragma once

#define SYSCALLS 512

const volatile __u64 droppable_limit = 0; // bytes waiting in the buffer beyond which opens stop

__u32 scope_folders = 0; // 0: whole filesystems in scope_devs; 1: folders in scope_dirs
__u32 want_file_open = 0;
__u32 want_device_open = 0;
__u64 want_syscalls[SYSCALLS / 64] = {}; // the calls that the program at every call's end traces
__u32 mute_count = 0;
__u64 dropped[TVX_KINDS] = {};
// Until this moment (CLOCK_MONOTONIC ns) the reader looks at the buffer anyway: records written
// before it wake nobody, so that a stream of records costs the reader one wake-up per look.
__u64 quiet_until_ns = 0;

struct key_ino {
    __u32 dev;
    __u32 pad;
    __u64 ino;
};

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 22);
} events SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1024);
    __type(key, struct key_ino);
    __type(value, __u8);
} scope_dirs SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 256);
    __type(key, __u32);
    __type(value, __u8);
} scope_devs SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 256);
    __type(key, struct key_ino);
    __type(value, __u8);
} muted_exes SEC(".maps");

// A process whose last threads end together: each of them may see that none is left, so the first
// to get its process in here tells the exit. The leader's start time tells a reused pid apart; old
// entries give way to new ones.
struct key_process {
    __u32 tgid;
    __u32 pad;
    __u64 start_ns;
};

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 8192);
    __type(key, struct key_process);
    __type(value, __u8);
} exited SEC(".maps");

// The path walk keeps its state here rather than on the stack, so that the verifier checks one
// step of it, not every step with every value.
struct walk_state {
    struct dentry *dentry;
    struct vfsmount *vfsmnt;
    struct mount *mnt;
    struct dentry *root_dentry;
    struct vfsmount *root_mnt;
    __u64 mnt_offset;
    __u32 off;
    bool done;
};

// A record is written out from `ev` on: its texts must follow the header directly.
struct scratch {
    struct tvx_event ev;
    char data[TVX_DATA_MAX];
    struct walk_state w;
    char walk[2 * TVX_PATH_MAX];
    char user[TVX_PATH_MAX];
};

_Static_assert(__builtin_offsetof(struct scratch, data) == sizeof(struct tvx_event), "texts follow the header");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct scratch);
} scratch_map SEC(".maps");

static __always_inline void count_drop(__u32 kind) {
    if (kind < TVX_KINDS)
        __sync_fetch_and_add(&dropped[kind], 1);
}

static __always_inline bool muted(void) {
    if (!mute_count)
        return false;
    struct task_struct *task = bpf_get_current_task_btf();
    struct file *exe = BPF_CORE_READ(task, mm, exe_file);
    if (!exe)
        return false;
    struct key_ino key = {};
    key.dev = BPF_CORE_READ(exe, f_inode, i_sb, s_dev);
    key.ino = BPF_CORE_READ(exe, f_inode, i_ino);
    return bpf_map_lookup_elem(&muted_exes, &key) != NULL;
}

static __always_inline bool dir_watched(struct dentry *dir) {
    struct key_ino key = {};
    key.dev = BPF_CORE_READ(dir, d_sb, s_dev);
    key.ino = BPF_CORE_READ(dir, d_inode, i_ino);
    return bpf_map_lookup_elem(&scope_dirs, &key) != NULL;
}

// Watched folders cover themselves and their direct entries. Whole filesystems cover files and
// directories on the listed filesystems, and device nodes and sockets (any_fs) anywhere.
static __always_inline bool in_scope(struct dentry *dentry, bool any_fs) {
    if (!scope_folders) {
        if (any_fs)
            return true;
        __u32 dev = BPF_CORE_READ(dentry, d_sb, s_dev);
        return bpf_map_lookup_elem(&scope_devs, &dev) != NULL;
    }
    return dir_watched(BPF_CORE_READ(dentry, d_parent)) || dir_watched(dentry);
}

static __always_inline struct scratch *begin(__u32 kind) {
    __u32 zero = 0;
    struct scratch *s = bpf_map_lookup_elem(&scratch_map, &zero);
    if (!s)
        return NULL;
    __builtin_memset(&s->ev, 0, sizeof(s->ev));
    s->ev.kind = kind;
    s->ev.tgid = bpf_get_current_pid_tgid() >> 32;
    s->ev.time_ns = bpf_ktime_get_ns();
    return s;
}

static __always_inline void set_object(struct scratch *s, struct dentry *dentry) {
    s->ev.mode = BPF_CORE_READ(dentry, d_inode, i_mode);
    s->ev.dev = BPF_CORE_READ(dentry, d_sb, s_dev);
    s->ev.ino = BPF_CORE_READ(dentry, d_inode, i_ino);
}

static __always_inline __u64 wake_flags(__u64 now) {
    return now < quiet_until_ns ? BPF_RB_NO_WAKEUP : 0;
}

static __always_inline void emit(struct scratch *s, bool droppable) {
    __u32 kind = s->ev.kind;
    __u64 size = sizeof(struct tvx_event) + s->ev.len0 + s->ev.len1;
    if (size > sizeof(struct tvx_event) + TVX_DATA_MAX)
        return;
    if (droppable && bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA) > droppable_limit) {
        count_drop(kind);
        return;
    }
    if (bpf_ringbuf_output(&events, &s->ev, size, wake_flags(s->ev.time_ns)))
        count_drop(kind);
}
