// The packet parser on what the kernel may hand over: whole packets of both families, every cut of
// them, and header fields that no valid packet has. Anything it refuses is passed by the flow engine.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "PacketBuilder.h"
#include "networkextension/PacketParser.h"

using namespace ne;
using namespace netest;

// Packets are built from known fields and must come back with the same ones, in host byte order.
// TCP options and the extension header are there because they move the payload offset.
TEST(PacketParser, ReadsAddressesPortsAndPayloadOfBothFamilies) {
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        // family is the IP version, 4 or 6, not an AF_ constant; protocol is 6 for TCP and 17 for
        // UDP.
        uint8_t family, protocol;
        uint16_t sport, dport;
        size_t payload;
    } cases[] = {
        {"IPv4 TCP with options", tcp4("10.1.0.1", "10.1.0.2", 40000, 443, 7, kSyn, 5, 12), 4, 6, 40000, 443, 5},
        {"IPv4 UDP", udp4("10.1.0.1", "192.0.2.9", 5353, 53, 20), 4, 17, 5353, 53, 20},
        {"IPv6 TCP", tcp6("fd00::1", "fd00::2", 1234, 80, 1, kAck, 100), 6, 6, 1234, 80, 100},
        {"IPv6 UDP behind a hop-by-hop header", udp6("fd00::1", "2001:db8::1", 9, 99, 3, true), 6, 17, 9, 99, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedPacket p;
        ASSERT_EQ(parsePacket(c.packet.data(), c.packet.size(), p), ParseResult::ok);
        EXPECT_EQ(p.family, c.family);
        EXPECT_EQ(p.protocol, c.protocol);
        EXPECT_EQ(p.sport, c.sport);
        EXPECT_EQ(p.dport, c.dport);
        EXPECT_EQ(p.payloadLength, c.payload);
        // The offset counts from the start of the packet: in the first case 20 + 20 + 12 = 52, and
        // 5 payload bytes end it at 57.
        EXPECT_EQ(p.payloadOffset + p.payloadLength, c.packet.size());
    }
    ParsedPacket p;
    // The top bit of this sequence number is set, so a sign error while joining its four bytes
    // would show.
    auto t = tcp4("10.1.0.1", "10.1.0.2", 1, 2, 0xfffffff0, kSyn | kAck, 0);
    ASSERT_EQ(parsePacket(t.data(), t.size(), p), ParseResult::ok);
    EXPECT_EQ(p.seq, 0xfffffff0u);
    EXPECT_EQ(p.tcpFlags, kSyn | kAck);
    const uint8_t dst[4] = {10, 1, 0, 2};
    EXPECT_EQ(std::memcmp(p.dst, dst, 4), 0);
}

TEST(PacketParser, EveryCutOfAPacketIsRefusedOrReadWithinItsLength) {
    for (const auto& whole : {tcp4("10.1.0.1", "10.1.0.2", 1, 2, 1, kAck, 30, 8), udp6("fd00::1", "fd00::2", 3, 4, 9, true),
                              tcp6("fd00::1", "fd00::2", 5, 6, 1, kAck, 7)}) {
        // Stops one byte short of the full packet, so that every case here is a real cut.
        for (size_t n = 0; n < whole.size(); ++n) {
            // A copy of exactly n bytes, so that a read past it is caught by the address sanitizer.
            std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(n));
            ParsedPacket p;
            // The empty cut also tries a null pointer with length 0.
            const ParseResult r = parsePacket(cut.empty() ? nullptr : cut.data(), cut.size(), p);
            // A cut inside the payload may still be read as ok, as long as the reported payload
            // ends within the n bytes.
            if (r == ParseResult::ok)
                EXPECT_LE(p.payloadOffset + p.payloadLength, n);
            else
                EXPECT_TRUE(r == ParseResult::truncated || r == ParseResult::malformed) << n;
        }
    }
}

TEST(PacketParser, RefusesHeadersThatNoValidPacketHas) {
    // Each row takes a valid packet and spoils one field. The transport header starts at byte 20,
    // so p[32] is the TCP data offset: 0x40 claims 16 bytes, under the minimum of 20, while 0xf0
    // claims 60 where 20 are present, hence truncated rather than malformed.
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        // unsupported covers ICMP and a fragment at offset 8 * 8 = 64 bytes, which does not begin
        // with a UDP header.
        ParseResult expected;
    } cases[] = {
        {"IPv4 header length below 20", [] { auto p = tcp4("1.1.1.1", "2.2.2.2", 1, 2, 0, 0, 0); p[0] = 0x44; return p; }(),
         ParseResult::malformed},
        {"IPv4 total length below its header", [] { auto p = udp4("1.1.1.1", "2.2.2.2", 1, 2, 4); p[2] = 0; p[3] = 10; return p; }(),
         ParseResult::malformed},
        {"TCP data offset below 5", [] { auto p = tcp4("1.1.1.1", "2.2.2.2", 1, 2, 0, 0, 0); p[32] = 0x40; return p; }(),
         ParseResult::malformed},
        {"TCP data offset past the end", [] { auto p = tcp4("1.1.1.1", "2.2.2.2", 1, 2, 0, 0, 0); p[32] = 0xf0; return p; }(),
         ParseResult::truncated},
        {"UDP length below its header", [] { auto p = udp4("1.1.1.1", "2.2.2.2", 1, 2, 4); p[25] = 4; return p; }(),
         ParseResult::malformed},
        {"neither version 4 nor 6", [] { auto p = udp4("1.1.1.1", "2.2.2.2", 1, 2, 4); p[0] = 0x55; return p; }(),
         ParseResult::malformed},
        {"ICMP", [] { auto p = udp4("1.1.1.1", "2.2.2.2", 1, 2, 4); p[9] = 1; return p; }(), ParseResult::unsupported},
        {"later IPv4 fragment", [] { auto p = udp4("1.1.1.1", "2.2.2.2", 1, 2, 4); p[7] = 8; return p; }(),
         ParseResult::unsupported},
    };
    for (const auto& c : cases) {
        ParsedPacket p;
        EXPECT_EQ(parsePacket(c.packet.data(), c.packet.size(), p), c.expected) << c.name;
    }
    // A UDP length shorter than the bytes bounds the payload; the IPv4 total length does the same.
    auto u = udp4("1.1.1.1", "2.2.2.2", 1, 2, 10);
    u[24] = 0;
    // 11 bytes of UDP less its 8-byte header leave 3, though 10 payload bytes are present.
    u[25] = 8 + 3;
    ParsedPacket p;
    ASSERT_EQ(parsePacket(u.data(), u.size(), p), ParseResult::ok);
    EXPECT_EQ(p.payloadLength, 3u);
}
