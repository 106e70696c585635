// Any packets given to the transport's reassembly, message decoder and
// argument check: refused or accepted, never a crash.
#include <cstddef>
#include <cstdint>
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
                });
    return i;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input is a run of packets, each preceded by a 2-byte length.
    xpc::Reassembler r;
    size_t off = 0;
    while (off + 2 <= size) {
        size_t len = size_t(data[off]) | size_t(data[off + 1]) << 8;
        off += 2;
        if (len > size - off) len = size - off;
        auto res = r.add(data + off, len);
        off += len;
        if (res != xpc::Reassembler::Result::Complete) continue;
        ns::Bytes whole = r.take();
        auto m = xpc::Message::decode(whole.data(), whole.size(), {"QXKProcess", "NSError"});
        if (!m) continue;
        if (const auto* sel = iface()->find(m->selector)) {
            std::string why;
            xpc::checkArguments(sel->arguments, m->arguments, &why);
            if (sel->reply) xpc::checkArguments(*sel->reply, m->arguments, &why);
        }
    }
    return 0;
}
