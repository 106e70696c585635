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
};

} // namespace ne
