#pragma once
// The network-filter hooks' address texts, as policies see them.

#include "uvetra.h"

#include <cstddef>
#include <cstdint>

// The address text of a flow ("TCP:192.0.2.10:443", "UDP:[2001:db8::1]:53") into out
// (NWFLT_ADDRESS_TEXT_SIZE bytes); answers its length.
size_t nwflt_address_text(bool tcp, const ip_addr& addr, uint16_t port, char* out);
// The IPv6 text of 16 address bytes (at most 39 characters and a NUL; 46 bytes are enough).
size_t nwflt_ipv6_text(const uint8_t* bytes, char* out);
