#pragma once
// The network connections of every process: one row per socket, holding the owning
// process's dictionary beside the socket's own fields.

#include <cstdint>
#include <string>

#include "foundation/Value.h"
#include "ulumex.h"

class NetList {
  public:
    static ns::Value::Array netList();
    // The BSD TCP state's name; "" for a code outside the table.
    static std::string tcpStateName(int32_t code);
    // The "protocol" text: "TCP" or "UDP", or the kind of the socket ("raw", "icmp" for a ping socket,
    // "udplite"); "" for any other.
    static std::string protocolName(const ulumex_sockfd_info& socket);
    // One row: a copy of the process dictionary with the socket's keys set.
    static ns::Value::Dict row(const ns::Value::Dict& process, int32_t pid, const ulumex_sockfd_info& socket);
};
