#pragma once
// Marks that the kernel leaves at every exec, read without a system call (see bpf/execs.bpf.c): a process
// has run no exec while the mark of its slot is unchanged. Needs kernel tracing (BPF, with the kernel's
// types) and the right to load it, and the initial pid namespace; without them it does not start, and a
// program image is then compared by looking at the process.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace security {

class ExecCounter {
public:
    ExecCounter();
    ~ExecCounter();
    ExecCounter(const ExecCounter&) = delete;
    ExecCounter& operator=(const ExecCounter&) = delete;

    // The service's counter, started once for the life of the process.
    static ExecCounter& shared();

    // Loads and attaches the marking program; false (with the reason) when it cannot be had.
    bool start(std::string* why = nullptr);
    bool running() const { return bool(state_); }

    // The mark of the slot of `pid`: it changes whenever a process whose pid falls in that slot runs an
    // exec. 0 when the counter does not run.
    uint64_t mark(pid_t pid) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace security
