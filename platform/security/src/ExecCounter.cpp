/*
 * Loads and attaches the exec-marking BPF program and reads its marks from memory shared with the
 * kernel. A non-null state_ means that the program is attached: start sets it last, and mark
 * returns 0 before that. Built without BPF, start fails and gives the reason.
 */
#include "security/ExecCounter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#if TARVEX_HAVE_BPF
#include <bpf/libbpf.h>

#include "ExecMarks.h"
#include "tvx_execs.skel.h"
#endif

namespace security {

#if TARVEX_HAVE_BPF
struct ExecCounter::State {
    tvx_execs* skel = nullptr;
    ~State() {
        if (skel) tvx_execs__destroy(skel);
    }
};
#else
struct ExecCounter::State {};
#endif

ExecCounter::ExecCounter() = default;
ExecCounter::~ExecCounter() = default;

ExecCounter& ExecCounter::shared() {
    // Never deleted, so that code which still holds a pointer to it can read marks while static
    // destructors run.
    static auto* counter = new ExecCounter;
    return *counter;
}

#if TARVEX_HAVE_BPF

bool ExecCounter::start(std::string* why) {
    if (state_) return true;
    auto fail = [why](const std::string& what) {
        if (why) *why = what;
        return false;
    };
    // The kernel names processes by their pids in the initial pid namespace.
    constexpr ino_t kInitialPidNamespace = 0xEFFFFFFC;
    struct stat ns {};
    if (::stat("/proc/self/ns/pid", &ns) != 0 || ns.st_ino != kInitialPidNamespace)
        return fail("not in the initial pid namespace");
    // Kept local until attached: a failure destroys the skeleton through ~State and leaves state_
    // null, so start can be called again.
    auto state = std::make_unique<State>();
    state->skel = tvx_execs__open_and_load();
    if (!state->skel) return fail(std::string("loading the exec-marking program: ") + std::strerror(errno));
    if (int err = tvx_execs__attach(state->skel))
        return fail(std::string("attaching the exec-marking program: ") + std::strerror(-err));
    state_ = std::move(state);
    return true;
}

uint64_t ExecCounter::mark(pid_t pid) const {
    if (!state_) return 0;
    // The mask works because the slot count is a power of two: pid 65541 reads slot 5.
    return __atomic_load_n(&state_->skel->bss->marks[uint32_t(pid) & (TVX_EXEC_SLOTS - 1)], __ATOMIC_ACQUIRE);
}

#else

bool ExecCounter::start(std::string* why) {
    if (why) *why = "built without BPF";
    return false;
}

uint64_t ExecCounter::mark(pid_t) const { return 0; }

#endif

} // namespace security
