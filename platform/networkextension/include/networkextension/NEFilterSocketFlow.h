#pragma once
// A socket flow: its endpoints and its socket's family, type and protocol.

#include <memory>

#include "networkextension/NEFilterFlow.h"
#include "networkextension/NWEndpoint.h"

namespace ne {

class NEFilterSocketFlow : public NEFilterFlow {
  public:
    std::shared_ptr<NWEndpoint> remoteEndpoint;
    std::shared_ptr<NWEndpoint> localEndpoint;
    int32_t socketFamily = 0;
    int32_t socketType = 0;
    int32_t socketProtocol = 0;
};

} // namespace ne
