#pragma once
// An event of a flow that the source reports to the provider.

#include <cstdint>
#include <memory>

#include "networkextension/NEFilterFlow.h"

namespace ne {

enum NEFilterReportEvent : int64_t {
    NEFilterReportEventNewFlow = 1,
    NEFilterReportEventDataDecision = 2,
    NEFilterReportEventFlowClosed = 3,
    NEFilterReportEventStatistics = 4,
};

class NEFilterReport {
  public:
    std::shared_ptr<NEFilterFlow> flow;
    NEFilterReportEvent event = NEFilterReportEventNewFlow;
    // Bytes the flow carried in each direction, when the source knows them (else 0).
    uint64_t bytesInboundCount = 0;
    uint64_t bytesOutboundCount = 0;
};

} // namespace ne
