#pragma once
// Network namespaces that a live test creates and removes: two of them joined by a veth pair, the
// calling thread moved into the first for the test's duration (so that the sockets, threads and
// programs it starts live there), and programs started in either.

#include <sys/types.h>

#include <string>
#include <vector>

namespace netest {

class NetnsPair {
  public:
    NetnsPair() = default;
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    // Creates the pair and enters `a`; false with `why` (nothing is left behind then).
    bool create(std::string* why);
    // Back to the namespace the thread came from, and both namespaces removed.
    void destroy();

    std::string a, b;               // namespace names
    std::string addrA, addrB;       // IPv4 addresses on the veth pair
    std::string addr6A, addr6B;     // IPv6 addresses on it

  private:
    int home_ = -1;
    bool entered_ = false;
};

// Whether this process can create namespaces and rules (root with CAP_NET_ADMIN and CAP_SYS_ADMIN).
bool canUseNamespaces();

struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output
};
// Starts a program (no shell), in namespace `ns` when given (through `ip netns exec`, which runs the
// program itself under the same pid).
Child spawn(const std::vector<std::string>& argv, const std::string& ns = {});
// Reads one line of the child's output (without the newline); empty at its end or the timeout.
std::string readLine(const Child& c, int timeoutMs = 5000);
// Waits for the child; its exit status (-1 when it did not end by the timeout; it is killed then).
int finish(Child& c, int timeoutMs = 10000);
// Runs a program and waits: its exit status and output.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

} // namespace netest
