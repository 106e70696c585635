// Every exec on the machine leaves a mark: the next number of a sequence that never repeats, in the slot
// of the process's pid (its pid modulo the number of slots). The service reads the marks from user space
// without a system call: a connection's process has run no exec while the mark in its slot is the one
// seen when it was admitted. (A mark that changed may be another process's whose pid shares the slot:
// the service then looks at the process itself.) The mark is left during the exec, before the new
// program runs, so it is there before anything that program sends. Pids are those of the initial pid
// namespace.

#include "vmlinux.h"

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "ExecMarks.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

__u64 last_mark = 0;
__u64 marks[TVX_EXEC_SLOTS] = {};

SEC("tp_btf/sched_process_exec")
int BPF_PROG(tvx_mark_exec, struct task_struct *p, pid_t old_pid, struct linux_binprm *bprm)
{
    __u32 slot = (__u32)p->tgid & (TVX_EXEC_SLOTS - 1);
    marks[slot] = __sync_fetch_and_add(&last_mark, 1) + 1;
    return 0;
}
