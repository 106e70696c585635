#pragma once
// An endpoint of a network flow.

namespace ne {

class NWEndpoint {
  public:
    virtual ~NWEndpoint() = default;
};

} // namespace ne
