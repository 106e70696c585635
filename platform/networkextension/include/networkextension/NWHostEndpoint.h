#pragma once
// An endpoint named by host text (an address) and port text.

#include <memory>
#include <string>

#include "networkextension/NWEndpoint.h"

namespace ne {

class NWHostEndpoint : public NWEndpoint {
  public:
    NWHostEndpoint(std::string host, std::string portText)
        : hostname(std::move(host)), port(std::move(portText)) {}
    static std::shared_ptr<NWHostEndpoint> endpointWithHostname(std::string host, std::string portText) {
        return std::make_shared<NWHostEndpoint>(std::move(host), std::move(portText));
    }
    const std::string hostname;
    const std::string port;
};

} // namespace ne
