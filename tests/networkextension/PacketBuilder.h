/*
 * Builds raw IPv4 and IPv6 packets in byte vectors: ip4 and ip6 size the whole packet and fill the
 * network header, then the TCP and UDP helpers write their part behind it. Numbers are stored in
 * network byte order. Checksums stay zero, so the packets suit readers that do not verify them.
 */
#pragma once
// Packets as the kernel queues them, for the flow tests.

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace netest {

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// High byte first: 443 (0x01bb) becomes 01 bb. The vector must already hold at + 2 bytes, as
// nothing here grows it.
inline void put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
    p[at] = uint8_t(v >> 8);
    p[at + 1] = uint8_t(v);
}
inline void put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    put16(p, at, uint16_t(v >> 16));
    put16(p, at + 2, uint16_t(v));
}

inline std::vector<uint8_t> ip4(const std::string& src, const std::string& dst, uint8_t proto, size_t l4) {
    std::vector<uint8_t> p(20 + l4, 0);
    // Version 4 and a header of five 32-bit words, 20 bytes.
    p[0] = 0x45;
    put16(p, 2, uint16_t(p.size()));
    p[8] = 64;
    p[9] = proto;
    inet_pton(AF_INET, src.c_str(), &p[12]);
    inet_pton(AF_INET, dst.c_str(), &p[16]);
    return p;
}

inline std::vector<uint8_t> ip6(const std::string& src, const std::string& dst, uint8_t proto, size_t l4,
                                bool hopByHop = false) {
    const size_t ext = hopByHop ? 8 : 0;
    std::vector<uint8_t> p(40 + ext + l4, 0);
    p[0] = 0x60;
    // Counts what follows the fixed 40 bytes, the extension included: 3 payload bytes in UDP
    // behind a hop-by-hop header give 8 + 8 + 3 = 19.
    put16(p, 4, uint16_t(ext + l4));
    p[6] = hopByHop ? 0 : proto;
    p[7] = 64;
    inet_pton(AF_INET6, src.c_str(), &p[8]);
    inet_pton(AF_INET6, dst.c_str(), &p[24]);
    if (hopByHop)
        p[40] = proto; // next header; length 0 = 8 bytes
    return p;
}

inline void tcpHeader(std::vector<uint8_t>& p, size_t at, uint16_t sport, uint16_t dport, uint32_t seq, uint8_t flags,
                      size_t options, size_t payload) {
    put16(p, at, sport);
    put16(p, at + 2, dport);
    put32(p, at + 4, seq);
    // Header length in 32-bit words, in the upper four bits: 12 option bytes give 32 / 4 = 8,
    // stored as 0x80.
    p[at + 12] = uint8_t(((20 + options) / 4) << 4);
    p[at + 13] = flags;
    for (size_t i = 0; i < payload; ++i)
        p[at + 20 + options + i] = uint8_t('a' + i % 26);
}

// options: a multiple of 4.
inline std::vector<uint8_t> tcp4(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport,
                                 uint32_t seq, uint8_t flags, size_t payload, size_t options = 0) {
    auto p = ip4(src, dst, 6, 20 + options + payload);
    tcpHeader(p, 20, sport, dport, seq, flags, options, payload);
    return p;
}
inline std::vector<uint8_t> tcp6(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport,
                                 uint32_t seq, uint8_t flags, size_t payload) {
    auto p = ip6(src, dst, 6, 20 + payload);
    tcpHeader(p, 40, sport, dport, seq, flags, 0, payload);
    return p;
}
inline std::vector<uint8_t> udp4(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport,
                                 size_t payload) {
    auto p = ip4(src, dst, 17, 8 + payload);
    put16(p, 20, sport);
    put16(p, 22, dport);
    put16(p, 24, uint16_t(8 + payload));
    for (size_t i = 0; i < payload; ++i)
        p[28 + i] = uint8_t('A' + i % 26);
    return p;
}
inline std::vector<uint8_t> udp6(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport,
                                 size_t payload, bool hopByHop = false) {
    auto p = ip6(src, dst, 17, 8 + payload, hopByHop);
    // The extension header moves UDP from byte 40 to 48. The payload bytes stay zero here, unlike
    // in udp4.
    const size_t at = 40 + (hopByHop ? 8 : 0);
    put16(p, at, sport);
    put16(p, at + 2, dport);
    put16(p, at + 4, uint16_t(8 + payload));
    return p;
}

} // namespace netest
