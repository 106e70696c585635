#pragma once
// What the connection's source files share besides its socket: the register of live connections, the
// errors its handlers are given, and small helpers.

#include <chrono>
#include <cstdint>
#include <string>

#include "ConnectionSocket.h"
#include "foundation/Error.h"

namespace xpc {

// How long a closing socket waits for its queued messages to go out.
inline constexpr auto kDrainLimit = std::chrono::seconds(2);

// Whether lines about connections' lives are printed (TARVEX_XPC_TRACE is set).
bool tracing();

// A connection is in the register from its resume() until its invalidation has run (liveCount()).
void registerLive(const ConnectionPtr& c);
void unregisterLive(const ConnectionPtr& c);

ns::Error makeError(int64_t code, const std::string& what);

// True when the peer has shut its end: a read of 0 bytes is then the end, not an
// empty packet.
bool peerClosed(int fd);

} // namespace xpc
