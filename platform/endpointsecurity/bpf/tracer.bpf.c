// The kernel-tracing programs of the live EndpointSecurity backend. Only tracepoints are used
// (the scheduler's exec and exit, signal generation, and the exits of the system calls traced),
// so that the programs load wherever the kernel has BTF. Each program turns one kind of activity
// into a record in the ring buffer `events` (layout in TraceEvent.h). Paths of kernel objects are
// walked up the dentry tree in the kernel, with bounds, at the moment of the call, so that a
// process that ends at once is still described whole; paths that a process passed are joined to
// its working or named directory and checked in user space.
//
// One more program is attached nowhere: user space runs it once as tracing starts, to touch every
// page of the ring buffer before the first record is written there.
//
// What user space sets: which programs are attached, the kinds of open wanted, the scope (whole
// filesystems by device, or folders by directory inode), and the executables whose processes are
// muted. Records that may be lost first (opens) stop when the buffer is half full; every record
// that does not fit is counted in `dropped`.

#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "TraceEvent.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000

#define S_IFLNK 0120000

#define FMODE_PATH (1 << 14)
#define AF_UNIX 1
#define AT_FDCWD -100
#define TS_COMPAT 0x0002
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_SYMLINK_FOLLOW 0x400
#define AT_EMPTY_PATH 0x1000
#define MAP_ANONYMOUS 0x20
#define FS_IOC_SETFLAGS 0x40086602u
#define FS_IOC32_SETFLAGS 0x40046602u

#define SI_USER 0
#define SI_QUEUE -1
#define SI_TKILL -6

#define EEXIST 17

#define MAX_DEPTH 256
#define SYSCALLS 512
#define PATH_MASK (TVX_PATH_MAX - 1)
#define NAME_MASK (TVX_NAME_MAX - 1)

// x86_64 system call numbers.
enum {
    NR_ioctl = 16,
    NR_open = 2,
    NR_mmap = 9,
    NR_connect = 42,
    NR_bind = 49,
    NR_truncate = 76,
    NR_ftruncate = 77,
    NR_creat = 85,
    NR_link = 86,
    NR_chmod = 90,
    NR_fchmod = 91,
    NR_chown = 92,
    NR_fchown = 93,
    NR_lchown = 94,
    NR_utime = 132,
    NR_setxattr = 188,
    NR_lsetxattr = 189,
    NR_fsetxattr = 190,
    NR_utimes = 235,
    NR_openat = 257,
    NR_fchownat = 260,
    NR_futimesat = 261,
    NR_linkat = 265,
    NR_fchmodat = 268,
    NR_utimensat = 280,
    NR_open_by_handle_at = 304,
    NR_openat2 = 437,
    NR_fchmodat2 = 452,
    NR_setxattrat = 463,
};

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


// One step up: prepends the current name, or crosses from a mount's root to its mount point.
static long walk_step(__u32 index, void *unused) {
    __u32 zero = 0;
    struct scratch *s = bpf_map_lookup_elem(&scratch_map, &zero);
    if (!s)
        return 1;
    struct walk_state *w = &s->w;
    // Locals only: the CO-RE reads below must not see the walk's own structure.
    struct dentry *dentry = w->dentry;
    struct vfsmount *vfsmnt = w->vfsmnt;
    struct mount *mnt = w->mnt;
    if (dentry == w->root_dentry && vfsmnt == w->root_mnt) {
        w->done = true;
        return 1;
    }
    struct dentry *parent = BPF_CORE_READ(dentry, d_parent);
    if (dentry == BPF_CORE_READ(vfsmnt, mnt_root)) {
        struct mount *up = BPF_CORE_READ(mnt, mnt_parent);
        if (up == mnt) {
            w->done = true;
            return 1;
        }
        w->dentry = BPF_CORE_READ(mnt, mnt_mountpoint);
        w->mnt = up;
        w->vfsmnt = (struct vfsmount *)((char *)up + w->mnt_offset);
        return 0;
    }
    if (dentry == parent) {
        w->done = true;
        return 1;
    }
    struct qstr name;
    BPF_CORE_READ_INTO(&name, dentry, d_name);
    __u32 len = name.len;
    if (len > NAME_MASK)
        len = NAME_MASK;
    __u32 off = w->off;
    if (off > PATH_MASK || len + 1 > off)
        return 1;
    off -= len;
    bpf_probe_read_kernel(&s->walk[off & PATH_MASK], len & NAME_MASK, name.name);
    off -= 1;
    s->walk[off & PATH_MASK] = '/';
    w->off = off;
    w->dentry = parent;
    return 0;
}

// Writes the path of a dentry on a mount into s->walk, ending at walk[TVX_PATH_MAX - 1] (its
// NUL), up to the calling process's root, and answers where it starts.
static __always_inline __u32 walk(struct scratch *s, struct dentry *dentry, struct vfsmount *vfsmnt, __u16 trunc) {
    struct task_struct *task = bpf_get_current_task_btf();
    struct walk_state *w = &s->w;
    w->dentry = dentry;
    w->vfsmnt = vfsmnt;
    w->mnt_offset = bpf_core_field_offset(struct mount, mnt);
    w->mnt = (struct mount *)((char *)vfsmnt - w->mnt_offset);
    w->root_dentry = BPF_CORE_READ(task, fs, root.dentry);
    w->root_mnt = BPF_CORE_READ(task, fs, root.mnt);
    w->off = TVX_PATH_MAX - 1;
    w->done = false;
    s->walk[TVX_PATH_MAX - 1] = 0;
    bpf_loop(MAX_DEPTH, walk_step, NULL, 0);
    if (!w->done)
        s->ev.flags |= trunc;
    __u32 off = w->off;
    if (off > PATH_MASK)
        off = PATH_MASK;
    if (off == TVX_PATH_MAX - 1) {
        off -= 1;
        s->walk[off & PATH_MASK] = '/';
    }
    return off;
}

// Copies the walked path to the data area at `pos`; answers its length with the NUL.
static __always_inline __u32 put_walked(struct scratch *s, __u32 pos, __u32 off) {
    __u32 len = TVX_PATH_MAX - (off & PATH_MASK);
    if (len > TVX_PATH_MAX)
        len = TVX_PATH_MAX;
    if (pos > TVX_TEXT_MAX)
        return 0;
    if (bpf_probe_read_kernel(&s->data[pos], len, &s->walk[off & PATH_MASK]))
        return 0;
    return len;
}

// Text 0 is the path of a kernel object, with its mode, device and inode.
static __always_inline void put_object0(struct scratch *s, struct dentry *dentry, struct vfsmount *mnt) {
    set_object(s, dentry);
    s->ev.len0 = put_walked(s, 0, walk(s, dentry, mnt, TVX_F_TRUNC0));
}


static __always_inline struct file *fd_file(long fd) {
    struct task_struct *task = bpf_get_current_task_btf();
    struct fdtable *fdt = BPF_CORE_READ(task, files, fdt);
    unsigned int max = BPF_CORE_READ(fdt, max_fds);
    if (fd < 0 || fd >= max)
        return NULL;
    struct file **fds = BPF_CORE_READ(fdt, fd);
    struct file *file = NULL;
    bpf_probe_read_kernel(&file, sizeof(file), &fds[fd]);
    return file;
}

// At `pos`: the path a process passed, joined to its working directory or to the directory
// `dfd` names when it is relative. Answers the length with the NUL; 0 when it cannot be read.
static __always_inline __u32 put_joined(struct scratch *s, __u32 pos, long dfd, const char *upath, __u16 trunc) {
    if (pos > TVX_TEXT_MAX)
        return 0;
    long n = bpf_probe_read_user_str(s->user, TVX_PATH_MAX, upath);
    if (n <= 1 || n > TVX_PATH_MAX)
        return 0;
    __u32 len = 0;
    if (s->user[0] != '/') {
        struct dentry *dentry;
        struct vfsmount *mnt;
        if ((int)dfd == AT_FDCWD) {
            struct task_struct *task = bpf_get_current_task_btf();
            dentry = BPF_CORE_READ(task, fs, pwd.dentry);
            mnt = BPF_CORE_READ(task, fs, pwd.mnt);
        } else {
            struct file *dir = fd_file(dfd);
            if (!dir)
                return 0;
            dentry = BPF_CORE_READ(dir, f_path.dentry);
            mnt = BPF_CORE_READ(dir, f_path.mnt);
        }
        __u32 off = walk(s, dentry, mnt, trunc) & PATH_MASK;
        len = (TVX_PATH_MAX - 1) - off;
        if (len > TVX_PATH_MAX - 1)
            return 0;
        if (bpf_probe_read_kernel(&s->data[pos], len, &s->walk[off]))
            return 0;
        __u32 at = pos + len;
        if (at >= TVX_DATA_MAX)
            return 0;
        s->data[at] = '/';
        len += 1;
    }
    __u32 at = pos + len;
    if (at > TVX_DATA_MAX - TVX_PATH_MAX)
        return 0;
    if (bpf_probe_read_kernel(&s->data[at], n, s->user))
        return 0;
    return len + n;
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

SEC("tp_btf/sched_process_exec")
int BPF_PROG(tvx_exec, struct task_struct *p, pid_t old_pid, struct linux_binprm *bprm) {
    // A muted image is still told, without its arguments: user space knows each process's
    // executable from these records (and leaves the muted ones out by that path).
    bool quiet = muted();
    struct scratch *s = begin(TVX_EXEC);
    if (!s)
        return 0;
    s->ev.ppid = BPF_CORE_READ(p, real_parent, tgid);
    put_object0(s, BPF_CORE_READ(bprm, file, f_path.dentry), BPF_CORE_READ(bprm, file, f_path.mnt));
    if (quiet) {
        emit(s, false);
        return 0;
    }

    // The new image's arguments, as the kernel has just laid them out on its stack.
    unsigned long start = BPF_CORE_READ(p, mm, arg_start);
    unsigned long end = BPF_CORE_READ(p, mm, arg_end);
    __u64 len = end > start ? end - start : 0;
    if (len > TVX_ARGS_MAX) {
        len = TVX_ARGS_MAX;
        s->ev.flags |= TVX_F_TRUNC1;
    }
    __u32 pos = s->ev.len0;
    if (pos > TVX_PATH_MAX)
        return 0;
    if (len && !bpf_probe_read_user(&s->data[pos], len, (const void *)start)) {
        __u64 last = pos + len - 1;
        if (last < TVX_DATA_MAX)
            s->data[last] = 0;
        s->ev.len1 = len;
    }
    emit(s, false);
    return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(tvx_exit, struct task_struct *p) {
    // Only the last thread of a process ends the process, and it is told once; also for a muted
    // image (user space leaves it out by its path), so that user space forgets the process.
    if (BPF_CORE_READ(p, signal, live.counter) != 0)
        return 0;
    struct key_process key = {};
    key.tgid = BPF_CORE_READ(p, tgid);
    key.start_ns = BPF_CORE_READ(p, group_leader, start_time);
    __u8 one = 1;
    if (bpf_map_update_elem(&exited, &key, &one, BPF_NOEXIST) == -EEXIST)
        return 0;
    struct scratch *s = begin(TVX_EXIT);
    if (!s)
        return 0;
    s->ev.tgid = BPF_CORE_READ(p, tgid);
    s->ev.ppid = BPF_CORE_READ(p, real_parent, tgid);
    s->ev.a0 = BPF_CORE_READ(p, exit_code);
    emit(s, false);
    return 0;
}

// Signals that a process sends (kill, sigqueue, tkill); the kernel's own are left out. No
// scratch space: the kernel may send a signal from an interrupt, inside another program.
SEC("tp_btf/signal_generate")
int BPF_PROG(tvx_signal, int sig, struct kernel_siginfo *info, struct task_struct *task, int group, int result) {
    if ((unsigned long)info <= 1)
        return 0;
    int code = BPF_CORE_READ(info, si_code);
    if (code != SI_USER && code != SI_QUEUE && code != SI_TKILL)
        return 0;
    if (muted())
        return 0;
    struct tvx_event ev = {};
    ev.kind = TVX_SIGNAL;
    ev.tgid = bpf_get_current_pid_tgid() >> 32;
    ev.time_ns = bpf_ktime_get_ns();
    ev.a0 = BPF_CORE_READ(task, tgid);
    ev.a1 = sig;
    if (bpf_ringbuf_output(&events, &ev, sizeof(ev), wake_flags(ev.time_ns)))
        count_drop(TVX_SIGNAL);
    return 0;
}

// A record about the file behind a descriptor of the calling process, with the file as text 0;
// null when there is no such file or it is out of scope.
static __always_inline struct scratch *fd_begin(__u32 kind, long fd, struct file **out) {
    struct file *file = fd_file(fd);
    if (!file)
        return NULL;
    struct dentry *dentry = BPF_CORE_READ(file, f_path.dentry);
    if (!in_scope(dentry, false))
        return NULL;
    struct scratch *s = begin(kind);
    if (!s)
        return NULL;
    put_object0(s, dentry, BPF_CORE_READ(file, f_path.mnt));
    *out = file;
    return s;
}

static __always_inline void fd_event(__u32 kind, long fd, __u32 a0, __u32 a1) {
    struct file *file = NULL;
    struct scratch *s = fd_begin(kind, fd, &file);
    if (!s)
        return;
    struct dentry *dentry = BPF_CORE_READ(file, f_path.dentry);
    if (kind == TVX_CHOWN) {
        if (a0 == (__u32)-1)
            a0 = BPF_CORE_READ(dentry, d_inode, i_uid.val);
        if (a1 == (__u32)-1)
            a1 = BPF_CORE_READ(dentry, d_inode, i_gid.val);
    }
    s->ev.a0 = a0;
    s->ev.a1 = a1;
    emit(s, false);
}

// Text 1: a name (of an extended attribute) that the process passed.
static __always_inline void put_user_name1(struct scratch *s, const char *name) {
    __u32 pos = s->ev.len0;
    if (pos > TVX_TEXT_MAX)
        return;
    long n = bpf_probe_read_user_str(&s->data[pos], TVX_NAME_MAX, name);
    s->ev.len1 = n > 0 ? n : 0;
}

// An event about a path that the process passed, relative to `dfd`. With AT_EMPTY_PATH and an
// empty path the object is `dfd` itself.
static __always_inline void path_event(__u32 kind, long dfd, const char *upath, __u32 at_flags, __u32 a0,
                                       __u32 a1, const char *name) {
    struct scratch *s = begin(kind);
    if (!s)
        return;
    s->ev.len0 = put_joined(s, 0, dfd, upath, TVX_F_TRUNC0);
    if (!s->ev.len0) {
        if (at_flags & AT_EMPTY_PATH)
            fd_event(kind, dfd, a0, a1);
        else
            count_drop(kind);
        return;
    }
    s->ev.flags |= TVX_F_JOINED0 | ((at_flags & AT_SYMLINK_NOFOLLOW) ? TVX_F_NOFOLLOW0 : 0);
    s->ev.a0 = a0;
    s->ev.a1 = a1;
    if (name)
        put_user_name1(s, name);
    emit(s, false);
}

static __always_inline void xattr_fd_event(long fd, const char *name) {
    struct file *file = NULL;
    struct scratch *s = fd_begin(TVX_SETXATTR, fd, &file);
    if (!s)
        return;
    put_user_name1(s, name);
    emit(s, false);
}

static __always_inline void link_event(long olddfd, const char *oldpath, long newdfd, const char *newpath,
                                       __u32 at_flags) {
    struct scratch *s = begin(TVX_LINK);
    if (!s)
        return;
    s->ev.len0 = put_joined(s, 0, olddfd, oldpath, TVX_F_TRUNC0);
    if (s->ev.len0) {
        s->ev.flags |= TVX_F_JOINED0 | ((at_flags & AT_SYMLINK_FOLLOW) ? 0 : TVX_F_NOFOLLOW0);
    } else if (at_flags & AT_EMPTY_PATH) {
        struct file *file = fd_file(olddfd);
        if (!file)
            return;
        put_object0(s, BPF_CORE_READ(file, f_path.dentry), BPF_CORE_READ(file, f_path.mnt));
    }
    if (!s->ev.len0) {
        count_drop(TVX_LINK);
        return;
    }
    s->ev.len1 = put_joined(s, s->ev.len0, newdfd, newpath, TVX_F_TRUNC1);
    if (!s->ev.len1) {
        count_drop(TVX_LINK);
        return;
    }
    s->ev.flags |= TVX_F_JOINED1 | TVX_F_NOFOLLOW1;
    emit(s, false);
}

static __always_inline void opened(long fd) {
    struct file *file = fd_file(fd);
    if (!file || (BPF_CORE_READ(file, f_mode) & FMODE_PATH))
        return;
    struct dentry *dentry = BPF_CORE_READ(file, f_path.dentry);
    __u32 type = BPF_CORE_READ(dentry, d_inode, i_mode) & S_IFMT;
    bool device = type == S_IFCHR || type == S_IFBLK;
    if (device ? !want_device_open : (!want_file_open || (type != S_IFREG && type != S_IFDIR)))
        return;
    if (!in_scope(dentry, device))
        return;
    struct scratch *s = begin(TVX_OPEN);
    if (!s)
        return;
    put_object0(s, dentry, BPF_CORE_READ(file, f_path.mnt));
    s->ev.a0 = BPF_CORE_READ(file, f_mode);
    s->ev.a1 = BPF_CORE_READ(file, f_flags);
    emit(s, true);
}

static __always_inline void mapped(long fd, __u32 prot, __u32 flags, __u64 offset) {
    struct file *file = NULL;
    struct scratch *s = fd_begin(TVX_MMAP, fd, &file);
    if (!s)
        return;
    s->ev.a0 = prot;
    s->ev.a1 = flags;
    s->ev.a2 = BPF_CORE_READ(file, f_mode);
    s->ev.b = offset;
    emit(s, false);
}

// A local socket bound to a path, or connected to one (abstract names have no file).
static __always_inline void local_socket(__u32 kind, long fd) {
    struct file *file = fd_file(fd);
    if (!file || (BPF_CORE_READ(file, f_inode, i_mode) & S_IFMT) != S_IFSOCK)
        return;
    struct socket *sock = BPF_CORE_READ(file, private_data);
    struct sock *sk = BPF_CORE_READ(sock, sk);
    if (!sk || BPF_CORE_READ(sk, __sk_common.skc_family) != AF_UNIX)
        return;
    struct unix_sock *u = (struct unix_sock *)sk;
    if (kind == TVX_CONNECT)
        u = (struct unix_sock *)BPF_CORE_READ(u, peer);
    if (!u)
        return;
    struct dentry *dentry = BPF_CORE_READ(u, path.dentry);
    if (!dentry || !in_scope(dentry, true))
        return;
    struct scratch *s = begin(kind);
    if (!s)
        return;
    put_object0(s, dentry, BPF_CORE_READ(u, path.mnt));
    if (kind == TVX_BIND) {
        s->ev.a0 = s->ev.mode;
    } else {
        s->ev.a0 = BPF_CORE_READ(sock, type);
        s->ev.a1 = BPF_CORE_READ(sk, sk_protocol);
    }
    emit(s, false);
}

// The end of one system call, when it succeeded. Its arguments are still in the registers the call
// was made with.
static __always_inline void syscall_done(__u32 id, struct pt_regs *regs, long ret) {
    if (muted())
        return;
    unsigned long a0 = BPF_CORE_READ(regs, di), a1 = BPF_CORE_READ(regs, si), a2 = BPF_CORE_READ(regs, dx),
                  a3 = BPF_CORE_READ(regs, r10), a4 = BPF_CORE_READ(regs, r8), a5 = BPF_CORE_READ(regs, r9);
    switch (id) {
    case NR_open:
    case NR_creat:
    case NR_openat:
    case NR_openat2:
    case NR_open_by_handle_at:
        opened(ret);
        break;
    case NR_mmap:
        if (!(a3 & MAP_ANONYMOUS))
            mapped(a4, a2, a3, a5);
        break;
    case NR_truncate:
        path_event(TVX_TRUNCATE, AT_FDCWD, (const char *)a0, 0, 0, 0, NULL);
        break;
    case NR_ftruncate:
        fd_event(TVX_TRUNCATE, a0, 0, 0);
        break;
    case NR_chmod:
        path_event(TVX_CHMOD, AT_FDCWD, (const char *)a0, 0, a1, 0, NULL);
        break;
    case NR_fchmod:
        fd_event(TVX_CHMOD, a0, a1, 0);
        break;
    case NR_fchmodat:
        path_event(TVX_CHMOD, a0, (const char *)a1, 0, a2, 0, NULL);
        break;
    case NR_fchmodat2:
        path_event(TVX_CHMOD, a0, (const char *)a1, a3, a2, 0, NULL);
        break;
    case NR_chown:
        path_event(TVX_CHOWN, AT_FDCWD, (const char *)a0, 0, a1, a2, NULL);
        break;
    case NR_lchown:
        path_event(TVX_CHOWN, AT_FDCWD, (const char *)a0, AT_SYMLINK_NOFOLLOW, a1, a2, NULL);
        break;
    case NR_fchown:
        fd_event(TVX_CHOWN, a0, a1, a2);
        break;
    case NR_fchownat:
        path_event(TVX_CHOWN, a0, (const char *)a1, a4, a2, a3, NULL);
        break;
    case NR_link:
        link_event(AT_FDCWD, (const char *)a0, AT_FDCWD, (const char *)a1, 0);
        break;
    case NR_linkat:
        link_event(a0, (const char *)a1, a2, (const char *)a3, a4);
        break;
    case NR_setxattr:
        path_event(TVX_SETXATTR, AT_FDCWD, (const char *)a0, 0, 0, 0, (const char *)a1);
        break;
    case NR_lsetxattr:
        path_event(TVX_SETXATTR, AT_FDCWD, (const char *)a0, AT_SYMLINK_NOFOLLOW, 0, 0, (const char *)a1);
        break;
    case NR_fsetxattr:
        xattr_fd_event(a0, (const char *)a1);
        break;
    case NR_setxattrat:
        path_event(TVX_SETXATTR, a0, (const char *)a1, a2, 0, 0, (const char *)a3);
        break;
    case NR_utime:
    case NR_utimes:
        path_event(TVX_SETTIMES, AT_FDCWD, (const char *)a0, 0, 0, 0, NULL);
        break;
    case NR_futimesat:
        path_event(TVX_SETTIMES, a0, (const char *)a1, 0, 0, 0, NULL);
        break;
    case NR_utimensat:
        if (a1)
            path_event(TVX_SETTIMES, a0, (const char *)a1, a3, 0, 0, NULL);
        else
            fd_event(TVX_SETTIMES, a0, 0, 0);
        break;
    case NR_ioctl:
        if ((__u32)a1 == FS_IOC_SETFLAGS || (__u32)a1 == FS_IOC32_SETFLAGS) {
            __u32 flags = 0;
            if (!bpf_probe_read_user(&flags, sizeof(flags), (const void *)a2))
                fd_event(TVX_SETFLAGS, a0, flags, 0);
        }
        break;
    case NR_bind:
        local_socket(TVX_BIND, a0);
        break;
    case NR_connect:
        local_socket(TVX_CONNECT, a0);
        break;
    default:
        break;
    }
}

// Each call that a wanted type needs has a program of its own at the call's exit tracepoint (below),
// attached only while wanted, so that the other calls of the machine (reads, writes, closes, ...) run
// nothing of ours: the kernel looks at one bit for them. The kernel leaves out 32-bit processes.
//
// Where those tracepoints cannot be used (no tracing filesystem), the calls go to the program at the
// end of every system call instead, which checks `want_syscalls` first.
SEC("tp_btf/sys_exit")
int BPF_PROG(tvx_sys_exit, struct pt_regs *regs, long ret) {
    if (ret < 0)
        return 0;
    // This runs at the end of every system call of the machine: the call's number is read straight
    // from the trusted registers (no helper call) and checked against the set first.
    __u64 id = regs->orig_ax;
    if (id >= SYSCALLS)
        return 0;
    if (!(want_syscalls[(id / 64) & (SYSCALLS / 64 - 1)] & (1ull << (id % 64))))
        return 0;
    struct task_struct *task = bpf_get_current_task_btf();
    if (BPF_CORE_READ(task, thread_info.status) & TS_COMPAT)
        return 0;
    syscall_done(id, regs, ret);
    return 0;
}

// What a system call's exit tracepoint passes: the common fields, the call's number, its result.
struct sys_exit_args {
    __u64 common;
    int nr;
    long ret;
};

// One program per call, named after it (the kernel keeps 15 characters of a program's name).
#define SYSCALL_EXIT(prog, call, nr)                                                             \
    SEC("tracepoint/syscalls/sys_exit_" #call)                                                   \
    int prog(struct sys_exit_args *ctx) {                                                        \
        if (ctx->ret < 0)                                                                        \
            return 0;                                                                            \
        struct task_struct *task = bpf_get_current_task_btf();                                   \
        syscall_done(nr, (struct pt_regs *)bpf_task_pt_regs(task), ctx->ret);                    \
        return 0;                                                                                \
    }

SYSCALL_EXIT(tvx_open, open, NR_open)
SYSCALL_EXIT(tvx_creat, creat, NR_creat)
SYSCALL_EXIT(tvx_openat, openat, NR_openat)
SYSCALL_EXIT(tvx_openat2, openat2, NR_openat2)
SYSCALL_EXIT(tvx_open_handle, open_by_handle_at, NR_open_by_handle_at)
SYSCALL_EXIT(tvx_mmap, mmap, NR_mmap)
SYSCALL_EXIT(tvx_truncate, truncate, NR_truncate)
SYSCALL_EXIT(tvx_ftruncate, ftruncate, NR_ftruncate)
SYSCALL_EXIT(tvx_link, link, NR_link)
SYSCALL_EXIT(tvx_linkat, linkat, NR_linkat)
SYSCALL_EXIT(tvx_chmod, chmod, NR_chmod)
SYSCALL_EXIT(tvx_fchmod, fchmod, NR_fchmod)
SYSCALL_EXIT(tvx_fchmodat, fchmodat, NR_fchmodat)
SYSCALL_EXIT(tvx_fchmodat2, fchmodat2, NR_fchmodat2)
SYSCALL_EXIT(tvx_chown, chown, NR_chown)
SYSCALL_EXIT(tvx_fchown, fchown, NR_fchown)
SYSCALL_EXIT(tvx_lchown, lchown, NR_lchown)
SYSCALL_EXIT(tvx_fchownat, fchownat, NR_fchownat)
SYSCALL_EXIT(tvx_setxattr, setxattr, NR_setxattr)
SYSCALL_EXIT(tvx_lsetxattr, lsetxattr, NR_lsetxattr)
SYSCALL_EXIT(tvx_fsetxattr, fsetxattr, NR_fsetxattr)
SYSCALL_EXIT(tvx_setxattrat, setxattrat, NR_setxattrat)
SYSCALL_EXIT(tvx_utime, utime, NR_utime)
SYSCALL_EXIT(tvx_utimes, utimes, NR_utimes)
SYSCALL_EXIT(tvx_futimesat, futimesat, NR_futimesat)
SYSCALL_EXIT(tvx_utimensat, utimensat, NR_utimensat)
SYSCALL_EXIT(tvx_ioctl, ioctl, NR_ioctl)
SYSCALL_EXIT(tvx_bind, bind, NR_bind)
SYSCALL_EXIT(tvx_connect, connect, NR_connect)

// Touches every page of the ring buffer once, as tracing starts: a record reserved and discarded
// per page, which user space then reads past. On virtual machines the first write into a page of a
// new buffer costs tens of microseconds, far more than a record; without this the process whose
// call wrote the first record into each page would pay it, on the first lap of the buffer.
#define WARM_RECORD (4096 - 8) // with its 8-byte header, one page

static long warm_page(__u32 index, void *unused) {
    void *rec = bpf_ringbuf_reserve(&events, WARM_RECORD, 0);
    if (!rec)
        return 1;
    bpf_ringbuf_discard(rec, BPF_RB_NO_WAKEUP);
    return 0;
}

SEC("syscall")
int tvx_warm(void *ctx) {
    bpf_loop(1 << 20, warm_page, NULL, 0);
    return 0;
}
