#pragma once
// Who may talk to the service: a peer running as root or as a member of the
// administrators' group, whose executable is a root-owned program, writable by
// nobody else, inside the installed bundle that carries the service's team
// identifier; that runs in the service's mount namespace and has loaded code only
// from that bundle and from the system's library folders; that no other process
// traces; and whose connection no other process holds, unless that process passes
// the same checks (the app's own child between its fork and its exec).

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace security {

struct PeerInfo {
    pid_t pid = -1;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    int pidfd = -1;         // a pidfd of the peer taken when it connected; -1: none
    ino_t socketInode = 0;  // the inode of the service's end of the connection; 0: not checked
};

class PeerCheck {
public:
    // True when the peer may use the service; `why` receives the reason of a refusal.
    static bool isTrustedPeer(const PeerInfo& peer, std::string* why = nullptr);

    // Parts of the check, for tests and for the request checks of the service.
    static bool isAdministrator(uid_t uid);
    // The user filter of the service socket: root and the administrators' group.
    static bool mayConnect(uid_t uid, std::string* why);
    // The administrators' group, or -1 when there is none.
    static gid_t administratorsGroup();
    static bool isTrustedExecutable(const std::string& path, std::string* why = nullptr);
    // The quick look of the socket's program filter: the process runs a program inside the installed
    // bundle (what else it must be, isTrustedPeer checks).
    static bool runsBundleProgram(pid_t pid, std::string* why = nullptr);
    // Every executable mapping of the process comes from the bundle or from the
    // system's library folders, as a root-owned file that nobody else may write.
    static bool hasTrustedMappings(pid_t pid, std::string* why = nullptr);
    // The pid of the process tracing `pid`; 0 when none, -1 when it cannot be read.
    static pid_t tracerOf(pid_t pid);
    // The processes that hold the other end of the service's socket `inode`; an
    // empty list when that end cannot be found.
    static std::vector<pid_t> holdersOfPeerEnd(ino_t inode);
    // Tests: each look for the holders adds one to `counter` (nullptr: none is counted).
    static void setHoldersScanCounterForTesting(std::atomic<int>* counter);
    // The team identifier in a bundle's "Contents/Info.plist" ("TeamIdentifier"), or empty.
    static std::string bundleTeamIdentifier(const std::string& bundlePath);
};

} // namespace security
