/*
 * Turns messages into keyed archives and back, and lays their bytes out in packets whose first
 * byte tells the form. packetize() cuts one message into fragments that Reassembler joins again;
 * batchPacket() puts several messages into one packet, each behind its length and optionally with
 * zero runs packed, and splitBatchPacket() takes them apart. Reassembler rejects a first byte with
 * more than the lowest bit set, so a receiver has to tell batches from fragments first. Received
 * lengths are checked against the bytes left before they are used.
 */
#include "xpc/Message.h"

#include <algorithm>
#include <cstring>

#include "foundation/KeyedArchive.h"

namespace xpc {

using ns::Value;

ns::Bytes Message::encode() const {
    ns::Bytes out;
    encode(out);
    return out;
}

namespace {
// Estimates memory use as 32 bytes a node plus the payload. An array of two 5-byte strings counts
// 32 + 2 * (32 + 5) = 106; a dictionary adds another 32 and the key's length for each entry.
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
    // 0 means not counted yet, and the base of 64 keeps a finished count from being 0. The sum is
    // kept, so changes to the selector or the arguments after the first call do not show in it.
    if (counted == 0) {
        counted = 64 + selector.size();
        for (auto& a : arguments) counted += footprintOf(a);
    }
    return counted;
}

// The archive of {"a": arguments, "i": id, "s": selector (calls only), "t": kind},
// written without building that dictionary first.
void Message::encode(ns::Bytes& out) const {
    using Entry = ns::KeyedArchive::Entry;
    const Value t{int64_t(kind)}, i{id}, s = kind == Call ? Value(selector) : Value();
    // The arguments go in by address instead of being wrapped in a Value first.
    const Entry withSelector[] = {{"a", nullptr, &arguments}, {"i", &i}, {"s", &s}, {"t", &t}};
    const Entry without[] = {{"a", nullptr, &arguments}, {"i", &i}, {"t", &t}};
    if (kind == Call)
        ns::KeyedArchive::archiveEntries(withSelector, out);
    else
        ns::KeyedArchive::archiveEntries(without, out);
}

// unarchiveEntries() delivers the list under "a" apart from the other values, so the arguments can
// be moved into the message at the end. On refusal the result is empty and the reason goes to why,
// which may be null.
std::optional<Message> Message::decode(const uint8_t* data, size_t len, const std::set<std::string>& allowedClasses,
                                       std::string* why) {
    auto refuse = [&](const std::string& w) -> std::optional<Message> {
        if (why) *why = w;
        return std::nullopt;
    };
    std::string reason;
    auto v = ns::KeyedArchive::unarchiveEntries(data, len, allowedClasses, "a", &reason);
    if (!v) return refuse(reason == "not a dictionary" ? "message is not a dictionary" : "undecodable message: " + reason);
    // Stands in for a key that is absent: its type fails the checks below, so no pointer needs a
    // null test.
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
        // Only a call needs a selector; an "s" in another kind of message is ignored.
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

// Each packet starts with 1 when more follow and 0 when it is the last. A message one byte longer
// than two full payloads gives three packets with the first bytes 1, 1, 0.
std::vector<ns::Bytes> packetize(const ns::Bytes& message) {
    std::vector<ns::Bytes> out;
    size_t off = 0;
    // The body runs once even for an empty message, which gives one packet with just the byte 0.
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

// Messages of 3 and 5 bytes give 1 + (4 + 3) + (4 + 5) = 17 bytes before packing. Messages must
// not be empty, because splitBatch() rejects the whole batch on a length of 0.
ns::Bytes batchPacket(const std::vector<ns::Bytes>& messages, bool packed) {
    size_t total = 1;
    for (auto& m : messages) total += 4 + m.size();
    ns::Bytes p;
    p.reserve(total);
    p.push_back(kPacketBatch);
    for (auto& m : messages) {
        p.resize(p.size() + 4);
        putLe32(p.data() + p.size() - 4, uint32_t(m.size()));
        p.insert(p.end(), m.begin(), m.end());
    }
    if (!packed) return p;
    // The first byte stays outside the packed part, so the receiver can read the flag before it
    // unpacks. The length fields are packed along with the messages.
    ns::Bytes q{uint8_t(kPacketBatch | kPacketPacked)};
    packZeroRuns(p.data() + 1, p.size() - 1, q);
    return q;
}

// The spans point into payload and copy nothing, so payload must outlive them. One bad length, or
// no message at all, rejects the whole batch.
std::optional<std::vector<Span>> splitBatch(const uint8_t* payload, size_t len) {
    std::vector<Span> out;
    size_t off = 0;
    while (off < len) {
        if (len - off < 4) return std::nullopt;
        const size_t n = getLe32(payload + off);
        off += 4;
        // Compared with what is left rather than by adding n to off, which cannot wrap because off
        // never passes len.
        if (n == 0 || n > len - off) return std::nullopt;
        out.push_back({payload + off, n});
        off += n;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

namespace {
uint64_t load64(const uint8_t* p) {
    uint64_t w;
    // memcpy because p need not be aligned for a 64-bit read.
    std::memcpy(&w, p, sizeof w);
    return w;
}
} // namespace

// A control byte below 0x80 precedes that many plus one literal bytes: "abc" becomes 02 and the
// three letters. 0x80 | n stands for n + kMinZeroRun zeros. 0xFF means n is 127 or more, with n -
// 127 following in 7-bit groups, lowest first: for n = 300 that is 173, written AD 01. in must not
// point into out, which is resized here.
void packZeroRuns(const uint8_t* in, size_t len, ns::Bytes& out) {
    // At worst every 128 bytes cost one byte more.
    const size_t base = out.size();
    out.resize(base + len + len / 128 + 2);
    uint8_t* o = out.data() + base;
    size_t literal = 0; // where the bytes not yet written begin
    auto putLiteral = [&](size_t end) {
        while (literal < end) {
            const size_t n = std::min<size_t>(128, end - literal);
            *o++ = uint8_t(n - 1);
            std::memcpy(o, in + literal, n);
            o += n;
            literal += n;
        }
    };
    // Runs are found by their zero 8-byte words (counted from the start), then widened byte by byte:
    // a run that holds no whole word is short enough to go as it is.
    size_t w = 0;
    for (;;) {
        while (w + 8 <= len && load64(in + w) != 0)
            w += 8;
        if (w + 8 > len)
            break;
        size_t start = w, end = w + 8;
        // Stops at literal, so bytes already written out are not taken into the run again.
        while (start > literal && in[start - 1] == 0)
            --start;
        // Long runs (a record's empty fields) a few words at a time.
        while (end + 32 <= len &&
               (load64(in + end) | load64(in + end + 8) | load64(in + end + 16) | load64(in + end + 24)) == 0)
            end += 32;
        while (end + 8 <= len && load64(in + end) == 0)
            end += 8;
        while (end < len && in[end] == 0)
            ++end;
        putLiteral(start);
        // A run found here holds at least one whole word, so the subtraction relies on kMinZeroRun
        // being at most 8.
        size_t n = end - start - kMinZeroRun;
        if (n < 0x7F) {
            *o++ = uint8_t(0x80 | n);
        } else {
            *o++ = 0xFF;
            for (n -= 0x7F; n >= 0x80; n >>= 7)
                *o++ = uint8_t(0x80 | (n & 0x7F));
            *o++ = uint8_t(n);
        }
        literal = end;
        // Resumes at the next word boundary, for example 16 after a run ending at 13. The word
        // skipped holds the non-zero byte that ended the run, so it cannot be a zero word.
        w = (end + 7) & ~size_t(7);
    }
    putLiteral(len);
    out.resize(size_t(o - out.data()));
}

// Returns the number of bytes restored. Each count is compared with the room left, and literals
// also with the input left, before anything is written; on failure out may be partly filled.
std::optional<size_t> unpackZeroRuns(const uint8_t* in, size_t len, uint8_t* out, size_t capacity) {
    size_t i = 0, n = 0;
    while (i < len) {
        const uint8_t c = in[i++];
        if (c < 0x80) {
            const size_t count = size_t(c) + 1;
            if (count > len - i || count > capacity - n)
                return std::nullopt;
            std::memcpy(out + n, in + i, count);
            i += count;
            n += count;
            continue;
        }
        size_t count = c & 0x7F;
        if (count == 0x7F) {
            uint64_t more = 0;
            // At most five groups are read, at shifts 0 to 28, so the sum stays below 2^35 and
            // cannot overflow.
            for (int shift = 0;; shift += 7) {
                // A run longer than any restored payload can be is malformed.
                if (i == len || shift > 28)
                    return std::nullopt;
                const uint8_t b = in[i++];
                more |= uint64_t(b & 0x7F) << shift;
                if (!(b & 0x80))
                    break;
            }
            count += size_t(more);
        }
        count += kMinZeroRun;
        if (count > capacity - n)
            return std::nullopt;
        std::memset(out + n, 0, count);
        n += count;
    }
    return n;
}

// For a plain batch the spans point into packet, for a packed one into unpacked. The caller must
// keep the right buffer alive, and the next packed batch overwrites the second.
std::optional<std::vector<Span>> splitBatchPacket(const uint8_t* packet, size_t len,
                                                  std::vector<uint8_t>& unpacked) {
    if (len < 1 || !isBatch(packet[0])) return std::nullopt;
    if (!(packet[0] & kPacketPacked)) return splitBatch(packet + 1, len - 1);
    // Grown once and reused, which spares clearing the buffer for each packet.
    if (unpacked.size() < kMaxUnpackedPayload) unpacked.resize(kMaxUnpackedPayload);
    auto n = unpackZeroRuns(packet + 1, len - 1, unpacked.data(), kMaxUnpackedPayload);
    if (!n) return std::nullopt;
    return splitBatch(unpacked.data(), *n);
}

// Complete leaves the message in buffer_ and add() does not empty it, so that has to happen before
// the next message begins.
Reassembler::Result Reassembler::add(const uint8_t* packet, size_t len) {
    if (len < 1 || (packet[0] & ~1u) != 0) {
        reset();
        return Result::Error;
    }
    bool more = packet[0] & 1;
    active_ = more;
    // Once a message is too large its remaining packets are passed over, and Error comes only with
    // the last one. That way the next packet is again read as the start of a message.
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
