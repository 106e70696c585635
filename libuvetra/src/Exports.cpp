// The shared library as the service loads it: its EndpointSecurity client watches this machine
// through the live backend. Tests and benchmarks link the library's static archive instead and keep
// the injectable feed.

#include "LinuxEsBackend.h"

namespace {

[[maybe_unused]] const bool liveBackendInstalled = [] {
    EsBackend::install(&LinuxEsBackend::shared());
    return true;
}();

} // namespace
