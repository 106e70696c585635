// The packet parser on arbitrary bytes, as the kernel might queue them: it must never read past the
// bytes given, and what it reads must lie within them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "networkextension/PacketParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so that any read past it is caught.
    std::vector<uint8_t> packet(data, data + size);
    ne::ParsedPacket p;
    if (ne::parsePacket(packet.empty() ? nullptr : packet.data(), packet.size(), p) == ne::ParseResult::ok) {
        if (p.payloadOffset > packet.size() || p.payloadLength > packet.size() - p.payloadOffset)
            std::abort();
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < p.payloadLength; ++i)
            sink = sink ^ packet[p.payloadOffset + i];
    }
    return 0;
}
