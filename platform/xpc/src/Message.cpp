#include "xpc/Message.h"

#include <algorithm>

#include "foundation/KeyedArchive.h"

namespace xpc {

using ns::Value;

ns::Bytes Message::encode() const {
    ns::Bytes out;
    encode(out);
    return out;
}

namespace {
size_t footprintOf(const Value& v) {
    constexpr size_t kNode = 32;
    switch (v.type()) {
    case Value::Type::String: return kNode + v.string().size();
    case Value::Type::Data: return kNode + v.bytes().size();
    case Value::Type::Array: {
        size_t n = kNode;
        for (auto& e : v.array()) n += footprintOf(e);
        return n;
    }
    case Value::Type::Dict: {
        size_t n = kNode;
        for (auto& [k, e] : v.dict()) n += kNode + k.size() + footprintOf(e);
        return n;
    }
    case Value::Type::Object: {
        size_t n = 2 * kNode + v.object().className.size();
        for (auto& [k, e] : v.object().fields) n += kNode + k.size() + footprintOf(e);
        return n;
    }
    default: return kNode;
    }
}
} // namespace

size_t Message::footprint() const {
    size_t n = 64 + selector.size();
    for (auto& a : arguments) n += footprintOf(a);
    return n;
}

// The archive of {"a": arguments, "i": id, "s": selector (calls only), "t": kind},
// written without building that dictionary first.
void Message::encode(ns::Bytes& out) const {
    using Entry = ns::KeyedArchive::Entry;
    const Value t{int64_t(kind)}, i{id}, s = kind == Call ? Value(selector) : Value();
    const Entry withSelector[] = {{"a", nullptr, &arguments}, {"i", &i}, {"s", &s}, {"t", &t}};
    const Entry without[] = {{"a", nullptr, &arguments}, {"i", &i}, {"t", &t}};
    if (kind == Call)
        ns::KeyedArchive::archiveEntries(withSelector, out);
    else
        ns::KeyedArchive::archiveEntries(without, out);
}

std::optional<Message> Message::decode(const uint8_t* data, size_t len, const std::set<std::string>& allowedClasses,
                                       std::string* why) {
    auto refuse = [&](const std::string& w) -> std::optional<Message> {
        if (why) *why = w;
        return std::nullopt;
    };
    std::string reason;
    auto v = ns::KeyedArchive::unarchiveEntries(data, len, allowedClasses, "a", &reason);
    if (!v) return refuse(reason == "not a dictionary" ? "message is not a dictionary" : "undecodable message: " + reason);
    static const Value kNone;
    const Value *t = &kNone, *i = &kNone, *s = &kNone;
    for (auto& [key, value] : v->values) {
        if (key == "t") t = &value;
        else if (key == "i") i = &value;
        else if (key == "s") s = &value;
    }
    if (!t->is(Value::Type::Int) || !v->hasElements || !(i->is(Value::Type::Int) || i->is(Value::Type::UInt)))
        return refuse("malformed message");
    Message m;
    switch (t->toInt()) {
    case Call: {
        if (!s->is(Value::Type::String) || s->string().empty()) return refuse("call without selector");
        m.kind = Call;
        m.selector = s->string();
        break;
    }
    case Reply: m.kind = Reply; break;
    case Goodbye: m.kind = Goodbye; break;
    case Welcome: m.kind = Welcome; break;
    default: return refuse("unknown message kind");
    }
    m.id = i->toUInt();
    m.arguments = std::move(v->elements);
    return m;
}

std::vector<ns::Bytes> packetize(const ns::Bytes& message) {
    std::vector<ns::Bytes> out;
    size_t off = 0;
    do {
        size_t n = std::min(kMaxPacketPayload, message.size() - off);
        ns::Bytes p;
        p.reserve(n + 1);
        p.push_back(off + n < message.size() ? 1 : 0);
        p.insert(p.end(), message.begin() + long(off), message.begin() + long(off + n));
        out.push_back(std::move(p));
        off += n;
    } while (off < message.size());
    return out;
}

ns::Bytes batchPacket(const std::vector<ns::Bytes>& messages) {
    size_t total = 1;
    for (auto& m : messages) total += 4 + m.size();
    ns::Bytes p;
    p.reserve(total);
    p.push_back(kPacketBatch);
    for (auto& m : messages) {
        const uint32_t n = uint32_t(m.size());
        for (int i = 0; i < 4; ++i) p.push_back(uint8_t(n >> (8 * i)));
        p.insert(p.end(), m.begin(), m.end());
    }
    return p;
}

std::optional<std::vector<Span>> splitBatch(const uint8_t* payload, size_t len) {
    std::vector<Span> out;
    size_t off = 0;
    while (off < len) {
        if (len - off < 4) return std::nullopt;
        const size_t n = size_t(payload[off]) | size_t(payload[off + 1]) << 8 | size_t(payload[off + 2]) << 16 |
                         size_t(payload[off + 3]) << 24;
        off += 4;
        if (n == 0 || n > len - off) return std::nullopt;
        out.push_back({payload + off, n});
        off += n;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

Reassembler::Result Reassembler::add(const uint8_t* packet, size_t len) {
    if (len < 1 || (packet[0] & ~1u) != 0) {
        reset();
        return Result::Error;
    }
    bool more = packet[0] & 1;
    active_ = more;
    if (!failed_) {
        if (buffer_.size() + (len - 1) > kMaxMessageSize) {
            failed_ = true;
            buffer_.clear();
            buffer_.shrink_to_fit();
        } else {
            buffer_.insert(buffer_.end(), packet + 1, packet + len);
        }
    }
    if (more) return Result::NeedMore;
    if (failed_) {
        failed_ = false;
        return Result::Error;
    }
    return Result::Complete;
}

} // namespace xpc
