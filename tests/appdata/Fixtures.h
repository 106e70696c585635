#pragma once
// Activity records built field by field for the tests and benchmarks.

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "qxk_uvetra_moninfo.h"

namespace fixture {

inline uvetra_moninfo record(uint32_t monType, uint32_t act) {
    uvetra_moninfo r;
    std::memset(&r, 0, sizeof r);
    r.header.mon_type = int32_t(monType);
    r.header.act = act;
    return r;
}

// Copies text into a fixed field; with `terminate` false the field is filled without a NUL.
template <size_t N> void put(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

inline ip_addr v4(const char* text) {
    ip_addr a{};
    a.type = 0;
    inet_pton(AF_INET, text, a.u.ipv4);
    return a;
}

inline ip_addr v6(const char* text) {
    ip_addr a{};
    a.type = 1;
    inet_pton(AF_INET6, text, a.u.ipv6.addr);
    return a;
}

// A whole stored record whose every byte follows from its index.
inline qxk_uvetra_moninfo numbered(int64_t index) {
    qxk_uvetra_moninfo r;
    auto* b = reinterpret_cast<uint8_t*>(&r);
    uint64_t x = uint64_t(index) * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < sizeof r; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b[i] = uint8_t(x);
    }
    std::memcpy(&r, &index, sizeof index); // the first 8 bytes name it
    return r;
}

} // namespace fixture
