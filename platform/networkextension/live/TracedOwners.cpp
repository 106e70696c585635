/*
 * Loads a BPF program that records who starts TCP connections, and hands each record out once by
 * socket cookie. state_ is set only after loading and attaching have both worked, so a non-null
 * state_ means the trace is active. In a build without BPF, open() fails and take() returns 0, so
 * callers need no case of their own.
 */
#include "TracedOwners.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#if TARVEX_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "tvx_owners.skel.h"
#endif

namespace ne {

#if TARVEX_HAVE_BPF
struct TracedOwners::State {
    tvx_owners* skel = nullptr;
    int map = -1;
    // Destroying the skeleton also detaches the program and closes its maps, so `map` is not
    // closed separately.
    ~State() {
        if (skel)
            tvx_owners__destroy(skel);
    }
};
#else
struct TracedOwners::State {};
#endif

TracedOwners::TracedOwners() = default;

TracedOwners::~TracedOwners() {
    close();
}

void TracedOwners::close() {
    state_.reset();
}

#if TARVEX_HAVE_BPF

bool TracedOwners::open(std::string* why) {
    close();
    auto fail = [why](const char* what, int err) {
        if (why)
            *why = std::string(what) + ": " + std::strerror(err);
        return false;
    };
    struct stat net {}, pid {};
    if (::stat("/proc/thread-self/ns/net", &net) != 0 || ::stat("/proc/thread-self/ns/pid", &pid) != 0)
        return fail("namespaces", errno);
    // Held locally until the end, so each early return destroys a half-built program.
    auto state = std::make_unique<State>();
    state->skel = tvx_owners__open();
    if (!state->skel)
        return fail("opening the connection-owner program", errno);
    // Read-only data can be set only between open and load.
    state->skel->rodata->netns_inum = uint32_t(net.st_ino);
    state->skel->rodata->pidns_dev = uint64_t(pid.st_dev);
    state->skel->rodata->pidns_ino = uint64_t(pid.st_ino);
    // libbpf returns a negative errno; strerror() wants it positive.
    if (int err = tvx_owners__load(state->skel))
        return fail("loading the connection-owner program", -err);
    if (int err = tvx_owners__attach(state->skel))
        return fail("attaching the connection-owner program", -err);
    state->map = bpf_map__fd(state->skel->maps.owners);
    state_ = std::move(state);
    return true;
}

int32_t TracedOwners::take(uint64_t cookie) {
    uint32_t pid = 0;
    if (!state_ || bpf_map_lookup_and_delete_elem(state_->map, &cookie, &pid) != 0)
        return 0;
    return int32_t(pid);
}

#else

bool TracedOwners::open(std::string* why) {
    if (why)
        *why = "built without BPF";
    return false;
}

int32_t TracedOwners::take(uint64_t) {
    return 0;
}

#endif

} // namespace ne
