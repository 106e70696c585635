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
    std::string s;                 // String (UTF-8) or Data (bytes)
    std::vector<Node> items;       // Array items; Dict values
    std::vector<std::string> keys; // Dict keys, in order
};

std::vector<uint8_t> write(const Node& root);
std::optional<Node> read(const uint8_t* data, size_t len, int maxDepth, std::string* why);

} // namespace ns::bplist
