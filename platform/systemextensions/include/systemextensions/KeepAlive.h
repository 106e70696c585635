#pragma once
// A started service is kept running: when it ends other than asked (a crash, a kill, an exit with a status other
// than 0), it is started again, as the system does for an activated extension.

namespace sysext {

// Set in the environment of a service that the activation started (SystemExtensionManager::launchDetached).
inline constexpr const char* kKeepAliveVariable = "TARVEX_SYSEXT_KEEP_ALIVE";

// The service's first call, before it starts any thread. When the activation started this process, the process
// stays as the service's keeper and returns only in a child that goes on as the service (the variable is gone
// from its environment). The keeper starts a new child whenever the last one ends other than asked, no sooner
// than `throttleSeconds` after the last start, and reopens its log (standard output and error, when they name a
// file) for it. SIGTERM, SIGINT and SIGHUP to the keeper go on to the service, and the keeper ends as the service
// then ends; a service that ends by one of them itself, or exits with 0, ends the keeper too. A service whose
// keeper is gone receives SIGTERM. Without the variable this returns at once.
void keepServiceAlive(double throttleSeconds = 10.0);

// In a service that keepServiceAlive returned in: its keeper's pid (ending the keeper ends the service); else 0.
int keeperPid();

} // namespace sysext
