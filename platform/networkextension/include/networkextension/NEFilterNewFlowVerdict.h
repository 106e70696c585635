/*
 * Carries the provider's answer to a new flow as plain data. Each named factory goes through make,
 * which sets the kind; the one for filterData then fills in the direction flags and byte counts
 * too.
 */
#pragma once
// The verdict on a new flow: allow, drop, pause until resumed, or show the provider the flow's data.

#include <cstdint>
#include <memory>

#include "networkextension/NEFilterVerdict.h"

namespace ne {

class NEFilterNewFlowVerdict : public NEFilterVerdict {
  public:
    enum class Kind { allow, drop, pause, filterData };
    Kind kind = Kind::allow;
    // The factories for allow, drop and pause leave this and the next three fields at false and 0.
    bool filterInbound = false;
    uint64_t peekInboundBytes = 0;
    bool filterOutbound = false;
    uint64_t peekOutboundBytes = 0;

    static std::shared_ptr<NEFilterNewFlowVerdict> make(Kind k) {
        auto v = std::make_shared<NEFilterNewFlowVerdict>();
        v->kind = k;
        return v;
    }
    static std::shared_ptr<NEFilterNewFlowVerdict> allowVerdict() { return make(Kind::allow); }
    static std::shared_ptr<NEFilterNewFlowVerdict> dropVerdict() { return make(Kind::drop); }
    static std::shared_ptr<NEFilterNewFlowVerdict> pauseVerdict() { return make(Kind::pause); }
    // For example (true, 1024, false, 0) gives filterInbound true with peekInboundBytes 1024, and
    // outbound fields equal to their defaults.
    static std::shared_ptr<NEFilterNewFlowVerdict>
    filterDataVerdictWithFilterInbound(bool inbound, uint64_t peekIn, bool outbound, uint64_t peekOut) {
        auto v = make(Kind::filterData);
        v->filterInbound = inbound;
        v->peekInboundBytes = peekIn;
        v->filterOutbound = outbound;
        v->peekOutboundBytes = peekOut;
        return v;
    }
};

} // namespace ne
