#pragma once
// The filter's packet rules, in the network namespace of the calling process: two chains of its own
// in the security table (which runs after the administrator's filter rules), for IPv4 and IPv6, and
// one jump rule per transport protocol from the table's INPUT and OUTPUT, inserted first. Packets go to
// the queues with bypass, so that they pass whenever nobody reads the queue; a packet let go comes back
// through the table once (see connmark::passOnce), so the table's other rules still see it. Nothing
// else is touched.

#include <cstdint>
#include <string>

namespace ne {

class NetfilterRules {
  public:
    static constexpr const char* kOutChain = "TARVEX-OUT";
    static constexpr const char* kInChain = "TARVEX-IN";
    static constexpr const char* kPassChain = "TARVEX-PASS";

    // The rules text for one family (4 or 6), as iptables-restore reads it. With several `queues`, the
    // first packets of connections are spread over newQueue..newQueue+queues-1 by the CPU that sends or
    // receives them, and the later packets over dataQueue..dataQueue+queues-1 by the port of the side
    // that started the connection (both directions of a connection in one queue, in their order).
    // Without `u32` (a kernel without that match) later TCP packets without data are queued too and
    // every later packet goes to dataQueue.
    static std::string rulesText(int family, uint16_t newQueue, uint16_t dataQueue, uint16_t queues = 1,
                                 bool u32 = true);

    // Removes what an earlier run left, then adds the rules; where those with the u32 match cannot be
    // added, the ones without it (said once on the standard output). False (with `why`) when neither
    // could be added; nothing of them is left then.
    static bool install(uint16_t newQueue, uint16_t dataQueue, uint16_t queues = 1, std::string* why = nullptr);
    // Removes the chains and the jumps to them; leaves everything else alone.
    static void remove();
    // The iptables program used for a family, empty when none is installed.
    static std::string program(int family);
};

} // namespace ne
