#pragma once
// Binary property lists ("bplist00") for the keyed archive: a writer for value
// trees and a reader that checks every offset, count and reference, and limits
// nesting and the size of what it builds, so that any input is safe to read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ns::bplist {

struct Node {
    enum Kind : uint8_t { Bool, Int, BigUInt, Real, String, Data, Array, Dict };
    Kind kind = Bool;
    bool b = false;
    uint64_t i = 0; // Int: two's complement of a signed value; BigUInt: the unsigned value
    double r = 0;
    std::string s;                 // String (UTF-8)
    std::vector<uint8_t> bytes;    // Data
    std::vector<Node> items;       // Array items; Dict values
    std::vector<std::string> keys; // Dict keys, in order
};

std::vector<uint8_t> write(const Node& root);

// The writer's primitives, for callers that write their own trees without
// building Nodes: objects are written children first; finish() adds the tables.
class Writer {
public:
    explicit Writer(size_t objectCount, size_t sizeHint = 0);
    // Writes the property list at the end of `out`, after what it already holds.
    Writer(size_t objectCount, size_t sizeHint, std::vector<uint8_t>& out);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    uint64_t boolean(bool b);
    uint64_t signedInt(int64_t v);
    uint64_t unsignedInt(uint64_t v);
    uint64_t real(double r);
    uint64_t string(const std::string& s);
    uint64_t data(const uint8_t* p, size_t n);
    uint64_t array(const std::vector<uint64_t>& refs);
    uint64_t dict(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& values);
    // Adds the tables; returns the property list (empty when writing into `out`).
    std::vector<uint8_t> finish(uint64_t top);

private:
    void be(uint64_t v, int bytes);
    void intObject(uint64_t v);
    void header(uint8_t type, size_t len);
    uint64_t begin();
    std::vector<uint8_t> own_;
    std::vector<uint8_t>& buf_;
    const size_t base_; // where the property list starts in buf_
    std::vector<uint64_t> offsets_;
    int refSize_ = 1;
};
// What reading a list of `len` bytes may build at most: len * kBuildFactor +
// kBuildAllowance bytes of nodes, texts and data.
inline constexpr uint64_t kBuildFactor = 64;
inline constexpr uint64_t kBuildAllowance = 1u << 20;
std::optional<Node> read(const uint8_t* data, size_t len, int maxDepth, std::string* why);

} // namespace ns::bplist
