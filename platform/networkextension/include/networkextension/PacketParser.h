#pragma once
// Reads the addresses, ports and payload of an IPv4 or IPv6 packet carrying TCP or UDP, as the kernel
// hands a queued packet over. Never reads past the length given; anything it cannot read whole is
// refused, and the caller lets such a packet pass.

#include <cstddef>
#include <cstdint>

namespace ne {

struct ParsedPacket {
    uint8_t family = 0;   // 4 or 6
    uint8_t protocol = 0; // 6 TCP, 17 UDP
    uint8_t src[16] = {}; // IPv4 addresses in the first 4 bytes, network byte order
    uint8_t dst[16] = {};
    uint16_t sport = 0; // host byte order
    uint16_t dport = 0;
    uint32_t seq = 0;      // TCP only
    uint8_t tcpFlags = 0;  // TCP only: FIN 0x01, SYN 0x02, RST 0x04, ACK 0x10
    size_t payloadOffset = 0;
    size_t payloadLength = 0; // the bytes after the transport header that are present
};

enum class ParseResult {
    ok,
    truncated,   // a header reaches past the bytes given
    malformed,   // a header field that no valid packet has
    unsupported, // not TCP or UDP, or a later fragment without the transport header
};

ParseResult parsePacket(const uint8_t* data, size_t length, ParsedPacket& out);

} // namespace ne
