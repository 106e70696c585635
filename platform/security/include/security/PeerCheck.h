#pragma once
// Who may talk to the service: a peer running as root or as a member of the
// administrators' group, whose executable is a root-owned program, writable by
// nobody else, inside the installed bundle that carries the service's team
// identifier.

#include <sys/types.h>

#include <string>

namespace security {

struct PeerInfo {
    pid_t pid = -1;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
};

class PeerCheck {
public:
    // True when the peer may use the service; `why` receives the reason of a refusal.
    static bool isTrustedPeer(const PeerInfo& peer, std::string* why = nullptr);

    // Parts of the check, for tests and for the request checks of the service.
    static bool isAdministrator(uid_t uid);
    static bool isTrustedExecutable(const std::string& path, std::string* why = nullptr);
    // The team identifier in a bundle's "Contents/Info.plist" ("TeamIdentifier"), or empty.
    static std::string bundleTeamIdentifier(const std::string& bundlePath);
};

} // namespace security
