/*
 * Turns a tree of Nodes into a binary property list and back. Writing counts the objects first,
 * because the count fixes the width of references, then appends children before their parents,
 * noting where each object starts; finish() ends the list with the offset table and a 32-byte
 * trailer. Reading goes the other way: the trailer gives the table, the table gives the place of
 * each object, and the tree is built by recursion from the top object. Depth, offsets, counts and
 * a budget of bytes are checked on the way, and the first failure ends the reading with a reason.
 */
#include "BinaryPlist.h"

#include <algorithm>

#include <cstring>

#include "foundation/Utf8.h"

namespace ns::bplist {

namespace {

// ---- UTF-8 <-> UTF-16, lossless for bytes that are not UTF-8: each such byte
// travels as a lone low surrogate U+DC80..U+DCFF and comes back as that byte.

bool isAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Decodes one sequence at a time and, where it is malformed, escapes only its first byte and tries
// again at the next one. The text "a", FF, "b" becomes 0061 DCFF 0062. High surrogates are written
// only together with their low half, so an escaped byte can't be taken for the second half of a
// pair.
std::vector<uint16_t> toUtf16(const std::string& s) {
    std::vector<uint16_t> out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        uint32_t cp = 0;
        size_t len = 0;
        if (c < 0x80) {
            cp = c, len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F, len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F, len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07, len = 4;
        }
        // The whole sequence must lie within the text before its continuation bytes are read; a
        // length of 0 marks a byte that can't start a sequence.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok) {
            // Overlong forms, surrogates and out-of-range values are not UTF-8.
            static const uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
            // Indexed by length: C0 80 decodes to 0, below the 0x80 that two bytes must reach, so
            // both bytes are escaped. A surrogate written as three bytes is escaped too, as it
            // would otherwise look like an escape or half a pair on the way back.
            if (cp < minFor[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
        }
        if (!ok) {
            out.push_back(uint16_t(0xDC00 | c));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(uint16_t(0xD800 | (cp >> 10)));
            out.push_back(uint16_t(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(uint16_t(cp));
        }
        i += len;
    }
    return out;
}

// Reads `units` big-endian 16-bit units, that is 2 * units bytes, which the caller has checked to
// be there. Pairs are tried first: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. Only
// a low surrogate left without a partner can stand for an escaped byte; other lone surrogates
// become U+FFFD.
std::string fromUtf16(const uint8_t* p, size_t units) {
    std::string out;
    out.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = uint32_t(p[2 * i]) << 8 | p[2 * i + 1];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t lo = uint32_t(p[2 * i + 2]) << 8 | p[2 * i + 3];
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                ns::appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xDC80 && u <= 0xDCFF) {
            out += char(u & 0xFF); // a byte that was not UTF-8
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            ns::appendUtf8(out, 0xFFFD);
        } else {
            ns::appendUtf8(out, u);
        }
    }
    return out;
}

} // namespace

// ---- writer

Writer::Writer(size_t objectCount, size_t sizeHint) : Writer(objectCount, sizeHint, own_) {}

// `objectCount` must cover every object that will be written, dictionary keys included: be() drops
// the high bytes of a reference that doesn't fit refSize_. The delegating constructor may pass
// own_ because own_ is declared before buf_ and base_, and so exists when its size is read here.
Writer::Writer(size_t objectCount, size_t sizeHint, std::vector<uint8_t>& out) : buf_(out), base_(out.size()) {
    refSize_ = objectCount <= 0xFF ? 1 : objectCount <= 0xFFFF ? 2 : 4;
    offsets_.reserve(objectCount);
    // Each object takes, besides its contents: its marker and length (up to 5 bytes below 64 KiB), its
    // place in the offset table (up to 8) and a reference to it (refSize_). Reserved in full, a list of many
    // megabytes is not moved to a buffer twice its size as it ends.
    const size_t need = base_ + 64 + objectCount * (5 + 8 + size_t(refSize_)) + sizeHint;
    // At least doubling the capacity keeps many lists appended to one buffer from moving the whole
    // of it each time.
    if (buf_.capacity() < need) buf_.reserve(std::max(need, 2 * buf_.capacity()));
    for (char c : std::string("bplist00")) buf_.push_back(uint8_t(c));
}

// Writes the low `bytes` bytes of v, highest first; higher ones are dropped, so the caller picks a
// width that fits.
void Writer::be(uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) buf_.push_back(uint8_t(v >> (8 * k)));
}

// The low half of the marker is the power of two of the byte count: 300 is written as 11 01 2C.
// Values above INT64_MAX must not come here, since eight bytes are read as a signed number;
// unsignedInt() handles those.
void Writer::intObject(uint64_t v) {
    if (v <= 0xFF) {
        buf_.push_back(0x10);
        be(v, 1);
    } else if (v <= 0xFFFF) {
        buf_.push_back(0x11);
        be(v, 2);
    } else if (v <= 0xFFFFFFFFull) {
        buf_.push_back(0x12);
        be(v, 4);
    } else {
        buf_.push_back(0x13);
        be(v, 8);
    }
}

// A length below 15 sits in the marker itself; 15 in the low half says that an integer object with
// the length follows. An ASCII text of 20 characters starts with 5F 10 14.
void Writer::header(uint8_t type, size_t len) {
    if (len < 15) {
        buf_.push_back(uint8_t(type << 4 | len));
    } else {
        buf_.push_back(uint8_t(type << 4 | 0xF));
        intObject(len);
    }
}

// Registers the object that starts at the next byte and returns its index, the number by which
// containers refer to it. It must be called right before the marker is written, after all children
// are complete. Offsets count from base_, so the list stays valid when the buffer held something
// before it.
uint64_t Writer::begin() {
    offsets_.push_back(buf_.size() - base_);
    return offsets_.size() - 1;
}

uint64_t Writer::boolean(bool b) {
    uint64_t idx = begin();
    buf_.push_back(b ? 0x09 : 0x08);
    return idx;
}

uint64_t Writer::signedInt(int64_t v) {
    uint64_t idx = begin();
    // A negative number takes all eight bytes even when it is small, because shorter integers are
    // read back without a sign: -1 in one byte would return as 255.
    if (v < 0) {
        buf_.push_back(0x13);
        be(uint64_t(v), 8);
    } else {
        intObject(uint64_t(v));
    }
    return idx;
}

uint64_t Writer::unsignedInt(uint64_t v) {
    uint64_t idx = begin();
    // From 2^63 up, eight bytes would be read as a negative number, so the value is written in
    // sixteen with a zero upper half. The reader tells a BigUInt from an Int by that width.
    if (v > uint64_t(INT64_MAX)) {
        buf_.push_back(0x14);
        be(0, 8);
        be(v, 8);
    } else {
        intObject(v);
    }
    return idx;
}

uint64_t Writer::real(double r) {
    uint64_t idx = begin();
    buf_.push_back(0x23);
    uint64_t bits;
    std::memcpy(&bits, &r, 8);
    be(bits, 8);
    return idx;
}

uint64_t Writer::string(const std::string& s) {
    if (isAscii(s)) {
        uint64_t idx = begin();
        header(0x5, s.size());
        buf_.insert(buf_.end(), s.begin(), s.end());
        return idx;
    }
    // The length in the header counts 16-bit units, not bytes or characters, so the text is
    // converted before its header can be written.
    auto u = toUtf16(s);
    uint64_t idx = begin();
    header(0x6, u.size());
    for (uint16_t c : u) be(c, 2);
    return idx;
}

uint64_t Writer::data(const uint8_t* p, size_t n) {
    uint64_t idx = begin();
    header(0x4, n);
    buf_.insert(buf_.end(), p, p + n);
    return idx;
}

uint64_t Writer::array(const std::vector<uint64_t>& refs) {
    uint64_t idx = begin();
    header(0xA, refs.size());
    for (auto r : refs) be(r, refSize_);
    return idx;
}

// Keys and values need the same length: one count is written for both, and the reader looks for
// the first value right after that many keys.
uint64_t Writer::dict(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& values) {
    uint64_t idx = begin();
    header(0xD, keys.size());
    for (auto r : keys) be(r, refSize_);
    for (auto r : values) be(r, refSize_);
    return idx;
}

std::vector<uint8_t> Writer::finish(uint64_t top) {
    // The table starts after the last object, so each offset is smaller than tableOffset and the
    // width that holds tableOffset holds them all. With 300 bytes of header and objects, each
    // entry takes two bytes.
    uint64_t tableOffset = buf_.size() - base_;
    int offSize = tableOffset <= 0xFF ? 1 : tableOffset <= 0xFFFF ? 2 : tableOffset <= 0xFFFFFFFFull ? 4 : 8;
    for (auto o : offsets_) be(o, offSize);
    // The trailer is 6 + 1 + 1 + 8 + 8 + 8 = 32 bytes; read() finds its fields by their distance
    // from the end of the list.
    for (int k = 0; k < 6; ++k) buf_.push_back(0);
    buf_.push_back(uint8_t(offSize));
    buf_.push_back(uint8_t(refSize_));
    be(offsets_.size(), 8);
    be(top, 8);
    be(tableOffset, 8);
    return std::move(own_);
}

namespace {

// Must count exactly what writeNode() writes: one object per node and one more for each dictionary
// key, as equal keys are not shared. {"a": 1, "b": [2]} has 1 + 2 keys + 1 + 2 = 6 objects.
size_t countNodes(const Node& n) {
    size_t c = 1;
    if (n.kind == Node::Array)
        for (auto& i : n.items) c += countNodes(i);
    if (n.kind == Node::Dict) {
        c += n.keys.size();
        for (auto& i : n.items) c += countNodes(i);
    }
    return c;
}

// Writes the children first and returns the node's index, since a container can only be written
// once the indexes of its children are known. The root therefore comes last.
uint64_t writeNode(Writer& w, const Node& n) {
    switch (n.kind) {
    case Node::Bool: return w.boolean(n.b);
    case Node::Int: return w.signedInt(int64_t(n.i));
    case Node::BigUInt: return w.unsignedInt(n.i);
    case Node::Real: return w.real(n.r);
    case Node::String: return w.string(n.s);
    case Node::Data: return w.data(n.bytes.data(), n.bytes.size());
    case Node::Array: {
        std::vector<uint64_t> refs;
        refs.reserve(n.items.size());
        for (auto& i : n.items) refs.push_back(writeNode(w, i));
        return w.array(refs);
    }
    case Node::Dict: {
        std::vector<uint64_t> k, v;
        k.reserve(n.keys.size());
        v.reserve(n.items.size());
        for (auto& key : n.keys) k.push_back(w.string(key));
        for (auto& i : n.items) v.push_back(writeNode(w, i));
        return w.dict(k, v);
    }
    }
    return 0;
}

// ---- reader

struct Reader {
    const uint8_t* d;
    size_t len;
    int offSize = 0, refSize = 0;
    uint64_t numObjects = 0, tableOffset = 0;
    int maxDepth;
    // Bytes that what is built may still take. An object can be referenced many
    // times and is then built as often: what is built, not what is read, is counted.
    uint64_t budget;
    std::string why;

    // Keeps the first reason, which is the closest to the cause, and returns false so that callers
    // can pass it straight on.
    bool fail(const char* w) {
        if (why.empty()) why = w;
        return false;
    }
    bool spend(uint64_t bytes) {
        if (bytes > budget) return fail("too large when read");
        budget -= bytes;
        return true;
    }
    uint64_t be(size_t at, int bytes) const {
        uint64_t v = 0;
        for (int k = 0; k < bytes; ++k) v = v << 8 | d[at + size_t(k)];
        return v;
    }
    bool objectOffset(uint64_t ref, size_t& at) {
        if (ref >= numObjects) return fail("reference out of range");
        // The reference was checked against numObjects, and read() made sure that a table of that
        // many entries fits before the trailer, so this stays inside the data.
        uint64_t off = be(size_t(tableOffset + ref * uint64_t(offSize)), offSize);
        // Objects lie between the 8-byte header and the table; an offset elsewhere would have
        // other bytes read as a marker.
        if (off < 8 || off >= tableOffset) return fail("object offset out of range");
        at = size_t(off);
        return true;
    }
    // The count of a container or string; advances `at` past the marker and count.
    bool length(size_t& at, uint64_t& n) {
        uint8_t low = d[at] & 0xF;
        ++at;
        if (low != 0xF) {
            n = low;
            return true;
        }
        if (at >= tableOffset) return fail("truncated length");
        uint8_t m = d[at];
        // Only an integer object of 1, 2, 4 or 8 bytes can give a length.
        if ((m & 0xF0) != 0x10 || (m & 0xF) > 3) return fail("bad length");
        int bytes = 1 << (m & 0xF);
        if (at + 1 + size_t(bytes) > tableOffset) return fail("truncated length");
        n = be(at + 1, bytes);
        at += 1 + size_t(bytes);
        return true;
    }
    // Compares with the room left instead of adding, so a huge count can't wrap around and pass.
    bool fits(size_t at, uint64_t bytes) const { return at <= tableOffset && bytes <= tableOffset - at; }

    // Reads an object into `out`, whose own room was paid for by its container.
    bool node(uint64_t ref, int depth, Node& out) {
        // The limit also ends a container that refers to itself, since no record of visited
        // objects is kept. The root has depth 0.
        if (depth > maxDepth) return fail("nested too deep");
        size_t at;
        if (!objectOffset(ref, at)) return false;
        uint8_t m = d[at];
        switch (m >> 4) {
        case 0x0:
            if (m != 0x08 && m != 0x09) return fail("unsupported object");
            out.kind = Node::Bool;
            out.b = m == 0x09;
            return true;
        case 0x1: {
            int bytes = 1 << (m & 0xF);
            if ((m & 0xF) > 4 || !fits(at + 1, uint64_t(bytes))) return fail("bad integer");
            out.kind = Node::Int;
            out.i = bytes == 16 ? be(at + 1 + 8, 8) : be(at + 1, bytes);
            if (bytes == 16) out.kind = Node::BigUInt;
            return true;
        }
        case 0x2: {
            int bytes = 1 << (m & 0xF);
            if ((bytes != 4 && bytes != 8) || !fits(at + 1, uint64_t(bytes))) return fail("bad real");
            out.kind = Node::Real;
            if (bytes == 8) {
                uint64_t bits = be(at + 1, 8);
                std::memcpy(&out.r, &bits, 8);
            } else {
                uint32_t bits = uint32_t(be(at + 1, 4));
                float f;
                std::memcpy(&f, &bits, 4);
                out.r = f;
            }
            return true;
        }
        case 0x4:
        case 0x5:
        case 0x6: {
            uint64_t n;
            if (!length(at, n)) return false;
            uint64_t bytes = (m >> 4) == 0x6 ? n * 2 : n;
            // Doubling a huge n may wrap, but n itself is compared with tableOffset too, so such a
            // count is refused before the product is used.
            if (n > tableOffset || !fits(at, bytes)) return fail("truncated string or data");
            if (!spend(bytes)) return false;
            if ((m >> 4) == 0x6) {
                out.kind = Node::String;
                out.s = fromUtf16(d + at, size_t(n));
            } else if ((m >> 4) == 0x4) {
                out.kind = Node::Data;
                out.bytes.assign(d + at, d + at + size_t(n));
            } else {
                out.kind = Node::String;
                out.s.assign(reinterpret_cast<const char*>(d + at), size_t(n));
            }
            return true;
        }
        case 0xA: {
            uint64_t n;
            if (!length(at, n)) return false;
            // numObjects is bounded by the size of the input, so once n is within it the product
            // can't overflow. The budget is then charged before resize(), so that a refused array
            // allocates nothing.
            if (n > numObjects || !fits(at, n * uint64_t(refSize))) return fail("truncated array");
            if (!spend(n * sizeof(Node))) return false;
            out.kind = Node::Array;
            out.items.resize(size_t(n));
            for (uint64_t k = 0; k < n; ++k)
                if (!node(be(at + size_t(k) * size_t(refSize), refSize), depth + 1, out.items[size_t(k)]))
                    return false;
            return true;
        }
        case 0xD: {
            uint64_t n;
            if (!length(at, n)) return false;
            if (n > numObjects || !fits(at, 2 * n * uint64_t(refSize))) return fail("truncated dictionary");
            if (!spend(n * (sizeof(Node) + sizeof(std::string)))) return false;
            out.kind = Node::Dict;
            out.keys.resize(size_t(n));
            out.items.resize(size_t(n));
            for (uint64_t k = 0; k < n; ++k) {
                Node key;
                if (!node(be(at + size_t(k) * size_t(refSize), refSize), depth + 1, key)) return false;
                if (key.kind != Node::String) return fail("dictionary key is not a string");
                out.keys[size_t(k)] = std::move(key.s);
                // Values follow all n keys: with three pairs, the first value is reference 3.
                // Equal keys are all kept, in order.
                if (!node(be(at + size_t(n + k) * size_t(refSize), refSize), depth + 1, out.items[size_t(k)]))
                    return false;
            }
            return true;
        }
        default: return fail("unsupported object");
        }
    }
};

} // namespace

std::vector<uint8_t> write(const Node& root) {
    Writer w(countNodes(root));
    uint64_t top = writeNode(w, root);
    return w.finish(top);
}

std::optional<Node> read(const uint8_t* data, size_t len, int maxDepth, std::string* why) {
    auto refuse = [&](const char* w) -> std::optional<Node> {
        if (why) *why = w;
        return std::nullopt;
    };
    // The shortest input considered is the 8-byte header plus the 32-byte trailer.
    if (!data || len < 8 + 32 || std::memcmp(data, "bplist00", 8) != 0) return refuse("not a binary property list");
    Reader r{data, len, 0, 0, 0, 0, maxDepth, 0, {}};
    const uint8_t* t = data + len - 32;
    r.offSize = t[6];
    r.refSize = t[7];
    auto be8 = [&](const uint8_t* p) {
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v = v << 8 | p[k];
        return v;
    };
    r.numObjects = be8(t + 8);
    uint64_t top = be8(t + 16);
    r.tableOffset = be8(t + 24);
    auto validSize = [](int s) { return s == 1 || s == 2 || s == 4 || s == 8; };
    if (!validSize(r.offSize) || !validSize(r.refSize)) return refuse("bad trailer");
    uint64_t trailerAt = len - 32;
    // Dividing the room by the entry size avoids the overflow that numObjects * offSize could
    // have. The least offset of 9 leaves one byte for an object.
    if (r.tableOffset < 9 || r.tableOffset > trailerAt || r.numObjects == 0 ||
        r.numObjects > (trailerAt - r.tableOffset) / uint64_t(r.offSize))
        return refuse("bad offset table");
    // One byte can tell 256 objects apart, numbers 0 to 255. Width 8 is left out because shifting
    // by 64 bits is undefined.
    if (r.refSize < 8 && r.numObjects > (uint64_t(1) << (8 * r.refSize))) return refuse("bad reference size");
    // What a well-formed list builds is a small multiple of its size (a node for
    // every few bytes); one whose objects are referenced over and over builds more
    // and is refused.
    r.budget = uint64_t(len) * kBuildFactor + kBuildAllowance;
    Node root;
    if (!r.node(top, 0, root)) return refuse(r.why.c_str());
    return root;
}

} // namespace ns::bplist
