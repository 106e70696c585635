#pragma once
// MurmurHash64B (two 32-bit lanes) with the library's seed, plain and case-folded.

#include <cstddef>
#include <cstdint>

constexpr uint64_t kUvetraHashSeed = 0x19870714;

uint64_t murmur_hash64(const void* bytes, size_t len, uint64_t seed = kUvetraHashSeed);
// The same over the bytes with 0x20 ORed into each of them (folds ASCII upper case onto lower case).
uint64_t murmur_hash64_icase(const void* bytes, size_t len);
