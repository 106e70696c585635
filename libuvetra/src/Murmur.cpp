/*
 * Hashes a byte range into 64 bits through two 32-bit lanes, fed alternately with four bytes each
 * and mixed into each other at the end. The folding variant shares the code and differs only in
 * the bits ORed into each input byte, so texts that differ in ASCII case hash alike.
 */
#include "Murmur.h"

#include <cstring>

namespace {

constexpr uint32_t kM = 0x5bd1e995;
constexpr int kR = 24;

inline uint32_t load32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v; // little-endian host
}

inline void mix(uint32_t& h, uint32_t k) {
    k *= kM;
    k ^= k >> kR;
    k *= kM;
    h *= kM;
    h ^= k;
}

template <bool Fold> uint64_t hash64b(const void* bytes, size_t length, uint64_t seed) {
    // Folding works on bytes, not letters: "A" and "a" meet, but so do "[" and "{".
    constexpr uint32_t wordFold = Fold ? 0x20202020u : 0u;
    constexpr unsigned char byteFold = Fold ? 0x20 : 0;
    const auto* data = static_cast<const unsigned char*>(bytes);
    int32_t len = static_cast<int32_t>(length);
    // The length goes into the start value, cut to 32 bits.
    uint32_t h1 = static_cast<uint32_t>(seed) ^ static_cast<uint32_t>(len);
    uint32_t h2 = static_cast<uint32_t>(seed >> 32);
    while (len >= 8) {
        mix(h1, load32(data) | wordFold);
        mix(h2, load32(data + 4) | wordFold);
        data += 8;
        len -= 8;
    }
    if (len >= 4) {
        mix(h1, load32(data) | wordFold);
        data += 4;
        len -= 4;
    }
    switch (len) {
    case 3:
        h2 ^= static_cast<uint32_t>(data[2] | byteFold) << 16;
        [[fallthrough]];
    case 2:
        h2 ^= static_cast<uint32_t>(data[1] | byteFold) << 8;
        [[fallthrough]];
    case 1:
        h2 ^= static_cast<uint32_t>(data[0] | byteFold);
        h2 *= kM;
    }
    h1 ^= h2 >> 18;
    h1 *= kM;
    h2 ^= h1 >> 22;
    h2 *= kM;
    h1 ^= h2 >> 17;
    h1 *= kM;
    h2 ^= h1 >> 19;
    h2 *= kM;
    return (static_cast<uint64_t>(h1) << 32) | h2;
}

} // namespace

uint64_t murmur_hash64(const void* bytes, size_t len, uint64_t seed) {
    return hash64b<false>(bytes, len, seed);
}

uint64_t murmur_hash64_icase(const void* bytes, size_t len) {
    return hash64b<true>(bytes, len, kUvetraHashSeed);
}
