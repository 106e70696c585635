#pragma once
// Kernel tracing's programs at the exits of system calls: which calls each event type needs, and
// attaching a program to its call's trace event, also where no tracing filesystem is mounted.

#include "EndpointSecurity.h"

#include <string>
#include <vector>

struct bpf_link;
struct bpf_program;

namespace tracing {

// The programs at the exits of system calls (each named after its call, with the call's x86_64
// number), by the event types they serve.
struct SyscallProgram {
    const char* name;
    int call;
};
struct SyscallGroup {
    es_event_type_t type;
    std::vector<SyscallProgram> programs;
};
const std::vector<SyscallGroup>& syscallGroups();
// The programs that stamp the calls whose changes the file events report (names made, removed, moved), by the
// file event type they date: the file events give those types, the stamps only their moments.
const std::vector<SyscallGroup>& stampGroups();

#if TARVEX_HAVE_BPF
// The trace event of a program's section ("sys_exit_openat" of "tracepoint/syscalls/sys_exit_openat").
std::string syscallEventOf(const bpf_program* prog);
// Whether the kernel lists system call events but not `event` (a call this kernel does not have);
// false when the events cannot be seen at all.
bool syscallEventMissing(const std::string& event);
// Attaches a program of a system call's trace event by the event's number, as libbpf would; libbpf finds
// the number only in a mounted tracing filesystem, and the machine may have none.
bpf_link* attachSyscallEvent(bpf_program* prog, const std::string& event);
// Takes the links off together. Taking a link off a system call's tracepoint waits for the kernel's
// grace period (tens of milliseconds); one after another, the links of every file type took seconds,
// with the caller's locks held. Taken off together, they wait for about one.
void destroyLinks(std::vector<bpf_link*> links);
#endif

} // namespace tracing
