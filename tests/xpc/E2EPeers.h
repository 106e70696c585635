#pragma once
// The peers the end-to-end link tests play against the service: bare connections that speak its protocol
// by hand, apps that register, and programs run as children that attack or exec.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "xpc/Connection.h"
#include "xpc/Message.h"

namespace servicelink {

// The service's socket in a test's folder.
std::string socketFile(const std::string& dir);

// The program's copy inside the trusted bundle: what the service admits.
std::string trustedProgram();

// A bare connection to the socket at `path`, kept over an exec; -1 when none could be made.
int connectRaw(const std::string& path);

// The messages of the next packet on a bare connection (a batch holds several); none at its end, on a
// timeout, for a part of a longer message or on bad framing.
std::vector<xpc::Message> readPacket(int fd, int ms);

// The next message on a bare connection (the first of a batch); nothing at its end, on a timeout or bad framing.
std::optional<xpc::Message> readMessage(int fd, int ms = 5000);

// The reply to call `id`; the calls to the app that come before it (processes come and go on the machine
// while the app registers) are passed over.
std::optional<xpc::Message> readReply(int fd, uint64_t id, std::chrono::seconds limit);

// Sends a message on a bare connection, in as many packets as it takes; false when the socket took not all.
bool sendMessage(int fd, const xpc::Message& m);

// Runs `body` in a child and waits for it: its exit status, or 128 and the signal that ended it.
int runChild(const std::function<void()>& body);

// A child that runs `program` with `args` (argv[0] first) and, last, the descriptor it writes its one-byte
// result to: its pid and that byte (`none` when nothing came within `ms`). The child runs on; the caller
// ends it or waits for it.
struct Started {
    pid_t pid;
    char result;
};
Started startForResult(const std::string& program, std::vector<std::string> args, int ms, char none);

// What came on a bare connection for call `id`: 1 its reply, 0 the end of the connection (a goodbye, or
// the socket closed), 9 nothing within `limit`. Calls to the app that come first are passed over.
int replyOrEnd(int fd, uint64_t id, std::chrono::seconds limit);

// Connects to the service and registers as the app on a descriptor that an exec keeps; -1 when the
// service did not admit and register it.
int registeredApp(const char* path);

// The app once more, registering with a connection of its own: the seconds the answer YES took;
// -1 when it was refused (or ended) instead, -2 when nothing came within `limit`. The connection is
// handed out in `out` (to be ended by the caller).
double registerOnce(std::chrono::seconds limit, xpc::ConnectionPtr& out);

// How many times the service has let go of a registered app.
size_t appsReleased(const std::string& log);

// The programs the tests start as children of their own (this program, run with an option: see main()).

// The attacker of the exec race: connects, forks a child that keeps the connection, and becomes
// the trusted app by an exec. The child waits for that, then speaks on the connection as a client
// of ours would once admitted; it writes 1 to `resultFd` when the service answered it, else 0.
int execRace(const char* path, const char* trusted, int resultFd);

// The registered app, then, on the same connection, the program it runs next: `program` empty for none
// (the app asks itself). `mode` "ask": one request is made (isFilterRuning:); the result is 1 when it
// was answered, 0 when the connection ended instead. "silent": nothing is asked; the result is 1 when
// the connection is still there after 10 s, 0 when it ended. 2: the app was not registered.
void afterExec(int fd, const std::string& mode, int resultFd);

// The registered app that then runs `program` (see afterExec()).
int appThatExecs(const char* path, const char* program, const char* mode, int resultFd);

// The registered app, busy: sends requests that take the service a while without waiting for their
// answers, writes 1 to `readyFd` (0 when it was not registered), and waits to be killed.
int busyApp(const char* path, int readyFd);

// The probe: tries to register once; exit 0 when refused.
int peerProbe();

} // namespace servicelink
