#pragma once
// The transport message of a connection and its packet framing.
//
// A message is a keyed archive of {"t": kind, "s": selector, "i": reply id,
// "a": [arguments]}. The service opens a connection with a Welcome once it has
// admitted the peer; a client sends nothing before it. A Goodbye ends a
// connection; a refusal's Goodbye carries its reason as its one argument. On the socket it travels as one or more packets, each
// starting with a flags byte (bit 0: more packets follow). When messages queue
// up behind a full socket, small ones travel together in one batch packet:
// flags byte 2, then for each message its length (4 bytes, little-endian) and
// its bytes. A batch goes packed (flags byte 6): its payload with the long runs
// of zero bytes written short (packZeroRuns), so that a packet carries many
// fixed-size records that are mostly zeros; the reader restores it exactly.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/Value.h"

namespace xpc {

struct Message {
    enum Kind : int64_t { Call = 1, Reply = 2, Goodbye = 3, Welcome = 4 };
    Kind kind = Call;
    std::string selector;   // for Call
    uint64_t id = 0;        // Call: 0 when no reply is wanted; Reply: the call's id
    std::vector<ns::Value> arguments;
    // Not on the wire: a call whose loss, should it never reach the socket, the connection counts.
    bool tallied = false;
    // Not on the wire: the footprint once counted (0 until then). A message's values do not change once it
    // is made, and the link counts a message several times on its way out.
    mutable size_t counted = 0;

    ns::Bytes encode() const;
    // About the memory the message holds: what an outbox counts it as.
    size_t footprint() const;
    void encode(ns::Bytes& out) const; // at the end of `out`
    static std::optional<Message> decode(const uint8_t* data, size_t len, const std::set<std::string>& allowedClasses,
                                         std::string* why = nullptr);
};

inline constexpr size_t kMaxPacketPayload = 60 * 1024;

// The 4-byte little-endian lengths of the coder (a batch's message lengths, and what the service's
// record budget frames its packed records with).
inline void putLe32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}
inline uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline constexpr size_t kMaxMessageSize = 128u << 20;
inline constexpr uint8_t kPacketMore = 1;
inline constexpr uint8_t kPacketBatch = 2;
inline constexpr uint8_t kPacketPacked = 4;
// What a packed packet's payload may come to once restored: a reader never holds more for
// one packet, whatever it claims.
inline constexpr size_t kMaxUnpackedPayload = 1u << 20;

// Zero-run coding. The coded form is a sequence of tokens: a byte c below 0x80 is followed by
// c + 1 bytes taken as they are; a byte c of 0x80 or more stands for a run of zero bytes,
// kMinZeroRun + (c & 0x7F) long, where 0x7F says that a LEB128 number follows, to be added.
inline constexpr size_t kMinZeroRun = 8;
// Appends the coded form of `len` bytes at `in` to `out`.
void packZeroRuns(const uint8_t* in, size_t len, ns::Bytes& out);
// Restores coded bytes into `out` (room for `capacity` bytes): the restored length, or
// nothing when the input is malformed or would restore to more than `capacity`.
std::optional<size_t> unpackZeroRuns(const uint8_t* in, size_t len, uint8_t* out, size_t capacity);

// Splits an encoded message into packets.
std::vector<ns::Bytes> packetize(const ns::Bytes& message);

// One batch packet (flags byte included) holding the given messages; each must
// be non-empty and all must fit in kMaxPacketPayload with their lengths (packed,
// when `packed`; then in kMaxUnpackedPayload as well before).
ns::Bytes batchPacket(const std::vector<ns::Bytes>& messages, bool packed = false);

// The messages of a batch packet's payload (after the flags byte), as spans
// into it; nothing when its framing is bad.
struct Span {
    const uint8_t* data;
    size_t size;
};
std::optional<std::vector<Span>> splitBatch(const uint8_t* payload, size_t len);

// Whether a packet with this flags byte is a batch, packed or not.
inline bool isBatch(uint8_t flags) { return flags == kPacketBatch || flags == (kPacketBatch | kPacketPacked); }
// The messages of a whole batch packet (flags byte included), as spans into it or,
// when it is packed, into `unpacked` (made kMaxUnpackedPayload long at its first
// use); nothing when it is no batch or its coding or framing is bad.
std::optional<std::vector<Span>> splitBatchPacket(const uint8_t* packet, size_t len, std::vector<uint8_t>& unpacked);

// Collects packets into whole messages; refuses a message over kMaxMessageSize.
class Reassembler {
public:
    enum class Result { NeedMore, Complete, Error };
    Result add(const uint8_t* packet, size_t len);
    ns::Bytes take() { return std::move(buffer_); }
    // True when no message is being collected.
    bool empty() const { return !active_; }
    void reset() {
        buffer_.clear();
        failed_ = false;
        active_ = false;
    }

private:
    ns::Bytes buffer_;
    bool failed_ = false;
    bool active_ = false;
};

} // namespace xpc
