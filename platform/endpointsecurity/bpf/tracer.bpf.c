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
//
// This file holds the programs; the records and maps they share, the path walks and the system calls
// traced are in the files it includes.

#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "TraceEvent.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

#define TS_COMPAT 0x0002

#define SI_USER 0
#define SI_QUEUE -1
#define SI_TKILL -6

#define EEXIST 17

#include "tracer_records.bpf.h"
#include "tracer_paths.bpf.h"
#include "tracer_syscalls.bpf.h"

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
// Stamps of the calls whose changes the file events report.
SYSCALL_EXIT(tvx_rename, rename, NR_rename)
SYSCALL_EXIT(tvx_renameat, renameat, NR_renameat)
SYSCALL_EXIT(tvx_renameat2, renameat2, NR_renameat2)
SYSCALL_EXIT(tvx_unlink, unlink, NR_unlink)
SYSCALL_EXIT(tvx_unlinkat, unlinkat, NR_unlinkat)
SYSCALL_EXIT(tvx_rmdir, rmdir, NR_rmdir)
SYSCALL_EXIT(tvx_mkdir, mkdir, NR_mkdir)
SYSCALL_EXIT(tvx_mkdirat, mkdirat, NR_mkdirat)
SYSCALL_EXIT(tvx_mknod, mknod, NR_mknod)
SYSCALL_EXIT(tvx_mknodat, mknodat, NR_mknodat)
SYSCALL_EXIT(tvx_symlink, symlink, NR_symlink)
SYSCALL_EXIT(tvx_symlinkat, symlinkat, NR_symlinkat)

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
