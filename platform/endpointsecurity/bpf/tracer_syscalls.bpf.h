// The system calls that the kernel-tracing programs trace at their exits (included by tracer.bpf.c,
// after tracer_paths.bpf.h): each call's record from its arguments and result.

#pragma once

#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000

#define S_IFLNK 0120000

#define FMODE_PATH (1 << 14)
#define AF_UNIX 1
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_SYMLINK_FOLLOW 0x400
#define AT_EMPTY_PATH 0x1000
#define MAP_ANONYMOUS 0x20
#define FS_IOC_SETFLAGS 0x40086602u
#define FS_IOC32_SETFLAGS 0x40046602u

// x86_64 system call numbers.
enum {
    NR_ioctl = 16,
    NR_open = 2,
    NR_mmap = 9,
    NR_connect = 42,
    NR_bind = 49,
    NR_truncate = 76,
    NR_rename = 82,
    NR_mkdir = 83,
    NR_rmdir = 84,
    NR_ftruncate = 77,
    NR_creat = 85,
    NR_link = 86,
    NR_unlink = 87,
    NR_symlink = 88,
    NR_chmod = 90,
    NR_fchmod = 91,
    NR_chown = 92,
    NR_fchown = 93,
    NR_lchown = 94,
    NR_utime = 132,
    NR_mknod = 133,
    NR_setxattr = 188,
    NR_lsetxattr = 189,
    NR_fsetxattr = 190,
    NR_utimes = 235,
    NR_openat = 257,
    NR_mkdirat = 258,
    NR_mknodat = 259,
    NR_fchownat = 260,
    NR_futimesat = 261,
    NR_unlinkat = 263,
    NR_renameat = 264,
    NR_linkat = 265,
    NR_symlinkat = 266,
    NR_fchmodat = 268,
    NR_utimensat = 280,
    NR_open_by_handle_at = 304,
    NR_renameat2 = 316,
    NR_openat2 = 437,
    NR_fchmodat2 = 452,
    NR_setxattrat = 463,
};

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

// The end of a call whose change the file events report (a name made, removed or moved): its moment, with
// the name it was passed, by which user space finds the file event and dates it. Nothing is walked or looked
// up. A stamp that is not written loses no record (the file event is dated by when it was read) and is not
// counted; it is left out where the opens would be.
static __always_inline void stamp(__u32 step, const char *upath) {
    struct scratch *s = begin(TVX_STAMP);
    if (!s)
        return;
    long n = bpf_probe_read_user_str(s->data, TVX_PATH_MAX, upath);
    if (n <= 1 || n > TVX_PATH_MAX)
        return;
    s->ev.len0 = n;
    s->ev.a0 = step;
    __u64 size = sizeof(struct tvx_event) + s->ev.len0;
    if (size > sizeof(struct tvx_event) + TVX_PATH_MAX)
        return;
    if (bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA) > droppable_limit)
        return;
    // The file event wakes the reader; the stamp waits for it.
    bpf_ringbuf_output(&events, &s->ev, size, BPF_RB_NO_WAKEUP);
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
    case NR_rename:
        stamp(TVX_STEP_RENAME, (const char *)a1);
        break;
    case NR_renameat:
    case NR_renameat2:
        stamp(TVX_STEP_RENAME, (const char *)a3);
        break;
    case NR_unlink:
    case NR_rmdir:
        stamp(TVX_STEP_REMOVE, (const char *)a0);
        break;
    case NR_unlinkat:
        stamp(TVX_STEP_REMOVE, (const char *)a1);
        break;
    case NR_mkdir:
    case NR_mknod:
        stamp(TVX_STEP_MAKE, (const char *)a0);
        break;
    case NR_mkdirat:
    case NR_mknodat:
    case NR_symlink:
        stamp(TVX_STEP_MAKE, (const char *)a1);
        break;
    case NR_symlinkat:
        stamp(TVX_STEP_MAKE, (const char *)a2);
        break;
    case NR_connect:
        local_socket(TVX_CONNECT, a0);
        break;
    default:
        break;
    }
}
