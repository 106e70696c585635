#pragma once
// Who started each TCP connection, as the kernel tells it the moment the connection starts (a BPF
// program, see bpf/owners.bpf.c): the owner of a new outbound connection's socket without a search of
// every process's descriptors. Sockets of the network namespace of the thread that opened it only; when
// the kernel or the build has no BPF, open() fails and the search stays the only way.

#include <cstdint>
#include <memory>
#include <string>

namespace ne {

class TracedOwners {
  public:
    TracedOwners();
    ~TracedOwners();
    TracedOwners(const TracedOwners&) = delete;
    TracedOwners& operator=(const TracedOwners&) = delete;

    // Loads and attaches the program; false with `why` when it cannot.
    bool open(std::string* why);
    void close();
    bool active() const { return state_ != nullptr; }
    // The pid of the process that started a TCP connection on the socket with this cookie (its entry
    // is taken out), 0 when the program did not see it start one.
    int32_t take(uint64_t cookie);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace ne
