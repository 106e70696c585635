/*
 * Finds the addresses, ports and payload of a raw IPv4 or IPv6 packet without reading past the
 * bytes given. parsePacket picks the parser by version; that parser bounds the packet, fills in
 * the addresses and leaves the rest to parseTransport. Offsets count from the start of the packet,
 * and `out` may be partly filled when the result is not ok.
 */
#include "networkextension/PacketParser.h"

#include <cstring>

namespace ne {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

uint16_t be16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}
uint32_t be32(const uint8_t* p) {
    // The casts come before the shifts: a byte of 0x80 or more, promoted to int and shifted by 24,
    // would reach the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The transport header at data[offset, end): ports, and for TCP the sequence number and flags.
ParseResult parseTransport(const uint8_t* data, size_t offset, size_t end, ParsedPacket& out) {
    if (out.protocol == kTcp) {
        if (end - offset < 20)
            return ParseResult::truncated;
        const uint8_t* t = data + offset;
        // The high four bits count 4-byte words: 0x80 gives 8 * 4 = 32, so after a 20-byte IPv4
        // header the payload starts at 52.
        const size_t headerLength = size_t(t[12] >> 4) * 4;
        if (headerLength < 20)
            return ParseResult::malformed;
        if (end - offset < headerLength)
            return ParseResult::truncated;
        out.sport = be16(t);
        out.dport = be16(t + 2);
        out.seq = be32(t + 4);
        out.tcpFlags = t[13];
        out.payloadOffset = offset + headerLength;
    } else if (out.protocol == kUdp) {
        if (end - offset < 8)
            return ParseResult::truncated;
        const uint8_t* u = data + offset;
        const size_t datagram = be16(u + 4);
        out.sport = be16(u);
        out.dport = be16(u + 2);
        out.payloadOffset = offset + 8;
        // A length of 0 is what segmentation offload leaves in large datagrams; otherwise it bounds
        // the payload.
        if (datagram != 0) {
            if (datagram < 8)
                return ParseResult::malformed;
            // The length only ever shortens the payload: at offset 20 with end 60, a length of 30
            // moves end to 50 and leaves 50 - 28 = 22 bytes.
            if (offset + datagram < end)
                end = offset + datagram;
        }
    } else {
        return ParseResult::unsupported;
    }
    out.payloadLength = end - out.payloadOffset;
    return ParseResult::ok;
}

ParseResult parse4(const uint8_t* data, size_t length, ParsedPacket& out) {
    if (length < 20)
        return ParseResult::truncated;
    const size_t headerLength = size_t(data[0] & 0x0f) * 4;
    if (headerLength < 20)
        return ParseResult::malformed;
    if (length < headerLength)
        return ParseResult::truncated;
    size_t total = be16(data + 2);
    // 0 is what the kernel leaves in packets larger than 64 KiB; the bytes given bound them.
    if (total == 0)
        total = length;
    if (total < headerLength)
        return ParseResult::malformed;
    // Bytes after the stated total are padding: 46 given with a total of 40 end at 40. A total
    // beyond the bytes given is no error; the payload is then what is there.
    const size_t end = total < length ? total : length;
    out.family = 4;
    out.protocol = data[9];
    std::memcpy(out.src, data + 12, 4);
    std::memcpy(out.dst, data + 16, 4);
    // The mask drops the three flag bits, so a first fragment, which carries the transport header,
    // is still parsed.
    if ((be16(data + 6) & 0x1fff) != 0)
        return ParseResult::unsupported; // a later fragment
    return parseTransport(data, headerLength, end, out);
}

ParseResult parse6(const uint8_t* data, size_t length, ParsedPacket& out) {
    if (length < 40)
        return ParseResult::truncated;
    size_t payload = be16(data + 4);
    if (payload == 0)
        payload = length - 40; // jumbo or large offloaded packet: the bytes given bound it
    const size_t end = 40 + payload < length ? 40 + payload : length;
    out.family = 6;
    std::memcpy(out.src, data + 8, 16);
    std::memcpy(out.dst, data + 24, 16);
    uint8_t next = data[6];
    size_t offset = 40;
    // Extension headers, a bounded number of them.
    for (int hops = 0; hops < 8; ++hops) {
        switch (next) {
        case 0:  // hop-by-hop options
        case 43: // routing
        case 60: // destination options
            if (end - offset < 8)
                return ParseResult::truncated;
            next = data[offset];
            // The length byte leaves out the first 8 bytes: 0 means 8, 1 means 16.
            offset += (size_t(data[offset + 1]) + 1) * 8;
            if (offset > end)
                return ParseResult::truncated;
            continue;
        case 51: // authentication header
            if (end - offset < 8)
                return ParseResult::truncated;
            next = data[offset];
            // This header counts 4-byte words less two: a value of 4 means 24 bytes.
            offset += (size_t(data[offset + 1]) + 2) * 4;
            if (offset > end)
                return ParseResult::truncated;
            continue;
        case 44: // fragment
            if (end - offset < 8)
                return ParseResult::truncated;
            if ((be16(data + offset + 2) & 0xfff8) != 0)
                return ParseResult::unsupported; // a later fragment
            next = data[offset];
            offset += 8;
            continue;
        default:
            break;
        }
        break;
    }
    out.protocol = next;
    // A ninth extension header also ends here, since the loop stops after eight with its number
    // still in `next`.
    if (next != kTcp && next != kUdp)
        return ParseResult::unsupported;
    return parseTransport(data, offset, end, out);
}

} // namespace

ParseResult parsePacket(const uint8_t* data, size_t length, ParsedPacket& out) {
    // Cleared first, so that nothing of an earlier packet survives a failure.
    out = ParsedPacket{};
    if (!data || length == 0)
        return ParseResult::truncated;
    switch (data[0] >> 4) {
    case 4:
        return parse4(data, length, out);
    case 6:
        return parse6(data, length, out);
    default:
        return ParseResult::malformed;
    }
}

} // namespace ne
