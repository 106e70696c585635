// Who starts each TCP connection: when a socket starts one (its state becomes SYN-SENT, in the
// connecting process), the socket's cookie and the process go into `owners`. The live flow source finds
// the socket of a new outbound connection through the kernel's socket diagnostics, which give the same
// cookie, and takes the owner from here instead of searching every process's descriptors for it. Only
// sockets of the network namespace that the source runs in are kept, with pids as its pid namespace
// sees them; the table forgets its oldest entries when full. Connections that the kernel opens itself
// (network file systems and the like, from a kernel thread) have no owner here: that thread is not
// the program they serve.

#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "Dual BSD/GPL";

#define TCP_SYN_SENT_STATE 2
#define PF_KTHREAD 0x00200000

const volatile __u32 netns_inum = 0;
const volatile __u64 pidns_dev = 0;
const volatile __u64 pidns_ino = 0;

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, __u64);   // socket cookie
    __type(value, __u32); // pid
} owners SEC(".maps");

SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(tvx_connecting, struct sock *sk, int oldstate, int newstate)
{
    if (newstate != TCP_SYN_SENT_STATE || BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum) != netns_inum)
        return 0;
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    if ((BPF_CORE_READ(task, flags) & PF_KTHREAD) || !BPF_CORE_READ(task, mm))
        return 0;
    struct bpf_pidns_info ns = {};
    if (bpf_get_ns_current_pid_tgid(pidns_dev, pidns_ino, &ns, sizeof ns) != 0)
        return 0;
    __u64 cookie = bpf_get_socket_cookie(sk);
    __u32 pid = ns.tgid;
    bpf_map_update_elem(&owners, &cookie, &pid, BPF_ANY);
    return 0;
}
