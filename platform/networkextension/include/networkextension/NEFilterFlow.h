#pragma once
// A network flow that the content filter judges: its identifier, the audit token of the process that
// owns it, and its direction.

#include <array>
#include <cstdint>
#include <optional>

#include "foundation/Value.h"

namespace ne {

enum NETrafficDirection : int64_t {
    NETrafficDirectionAny = 0,
    NETrafficDirectionInbound = 1,
    NETrafficDirectionOutbound = 2,
};

class NEFilterFlow {
  public:
    virtual ~NEFilterFlow() = default;
    using UUID = std::array<uint8_t, 16>;

    UUID identifier{};
    // The owning process's audit token (32 bytes), when the source knows it.
    std::optional<ns::Bytes> sourceAppAuditToken;
    NETrafficDirection direction = NETrafficDirectionAny;

    void getUUIDBytes(uint8_t out[16]) const {
        for (size_t i = 0; i < identifier.size(); ++i)
            out[i] = identifier[i];
    }
};

} // namespace ne
