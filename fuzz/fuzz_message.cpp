// Any packets given to the transport's reassembly, batch splitting and unpacking,
// message decoder and argument check: refused or accepted, never a crash; and any
// bytes packed restore exactly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "xpc/Interface.h"
#include "xpc/Message.h"

namespace {
xpc::InterfacePtr iface() {
    using xpc::ArgType;
    static auto i = std::make_shared<const xpc::Interface>(
        "Fuzz", std::vector<xpc::Selector>{
                    {"a:cb:", {ArgType::of(ArgType::Int32)}, std::vector<ArgType>{ArgType::arrayOf(ArgType::Data)}},
                    {"b:", {ArgType::object("QXKProcess"), ArgType::optional(ArgType::String)}, std::nullopt},
                    {"c:d:", {ArgType::of(ArgType::UInt64), ArgType::of(ArgType::UInt32)}, std::nullopt},
                    // A change's reply: done, or not with the reason as an error.
                    {"e:cb:", {ArgType::of(ArgType::String)},
                     std::vector<ArgType>{ArgType::of(ArgType::Bool), ArgType{ArgType::Error, true, {}, {}}}},
                });
    return i;
}
void check(const uint8_t* data, size_t size) {
    auto m = xpc::Message::decode(data, size, {"QXKProcess", "NSError"});
    if (!m) return;
    if (const auto* sel = iface()->find(m->selector)) {
        std::string why;
        xpc::checkArguments(sel->arguments, m->arguments, &why);
        if (sel->reply) xpc::checkArguments(*sel->reply, m->arguments, &why);
    }
}
} // namespace

// Packing any bytes and restoring them gives them back exactly.
void roundTrip(const uint8_t* data, size_t size) {
    ns::Bytes coded;
    xpc::packZeroRuns(data, size, coded);
    ns::Bytes back(size);
    auto n = xpc::unpackZeroRuns(coded.data(), coded.size(), back.data(), back.size());
    if (!n || *n != size || (size && std::memcmp(back.data(), data, size) != 0)) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    roundTrip(data, size);
    // The input is a run of packets, each preceded by a 2-byte length.
    static std::vector<uint8_t> unpacked;
    xpc::Reassembler r;
    size_t off = 0;
    while (off + 2 <= size) {
        size_t len = size_t(data[off]) | size_t(data[off + 1]) << 8;
        off += 2;
        if (len > size - off) len = size - off;
        const uint8_t* packet = data + off;
        off += len;
        if (len >= 1 && xpc::isBatch(packet[0])) {
            // Several whole messages in one packet, packed or not, as the reader takes them.
            if (!r.empty()) {
                r.reset();
                continue;
            }
            if (auto parts = xpc::splitBatchPacket(packet, len, unpacked)) {
                // However much a packed packet claims, the reader holds one payload at most.
                if (unpacked.size() > xpc::kMaxUnpackedPayload) __builtin_trap();
                for (const auto& p : *parts) check(p.data, p.size);
            }
            continue;
        }
        auto res = r.add(packet, len);
        if (res != xpc::Reassembler::Result::Complete) continue;
        ns::Bytes whole = r.take();
        check(whole.data(), whole.size());
    }
    return 0;
}
