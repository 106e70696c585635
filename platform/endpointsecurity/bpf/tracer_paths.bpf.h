// The paths of the kernel-tracing programs (included by tracer.bpf.c, after tracer_records.bpf.h):
// kernel objects' paths walked up the dentry tree, and the paths a process passed, joined to its
// working or named directory.

#pragma once

#define AT_FDCWD -100

#define MAX_DEPTH 256
#define PATH_MASK (TVX_PATH_MAX - 1)
#define NAME_MASK (TVX_NAME_MAX - 1)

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
