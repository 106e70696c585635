// A connection's making and settings, what it tells of its peer, the register of live connections, and the
// log its lines go to.

#include "xpc/Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "ConnectionInternals.h"
#include "foundation/Settings.h"

namespace xpc {

bool tracing() {
    // Read once, at the first call; a later change of the environment has no effect on a running
    // process.
    static const bool on = std::getenv("TARVEX_XPC_TRACE") != nullptr;
    return on;
}

void trace(const Connection* c, const std::string& what) {
    // The tag is the low 24 bits of the object's address, in decimal: 0x7f12345678 gives 0x345678,
    // printed as 3430008. Two connections can share a tag.
    if (tracing()) log("[xpc " + std::to_string(reinterpret_cast<uintptr_t>(c) & 0xFFFFFF) + "] " + what);
}

void log(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Stdout is fully buffered when it is not a terminal, so without the flush lines would appear
    // late, or be lost in a crash.
    std::fflush(stdout);
}

namespace {

std::mutex gRegistryMutex;
std::set<ConnectionPtr>& registry() {
    // Never deleted, so static destruction at exit does not destroy connections that are still
    // registered.
    static auto* r = new std::set<ConnectionPtr>;
    return *r;
}

} // namespace

void registerLive(const ConnectionPtr& c) {
    std::lock_guard<std::mutex> lk(gRegistryMutex);
    // The register holds a strong reference: a registered connection stays alive until
    // unregisterLive(), even when nobody else keeps it.
    registry().insert(c);
}

void unregisterLive(const ConnectionPtr& c) {
    std::lock_guard<std::mutex> lk(gRegistryMutex);
    registry().erase(c);
}

ns::Error makeError(int64_t code, const std::string& what) {
    return ns::Error{ns::kCocoaErrorDomain, code, {{"NSDebugDescription", what}}};
}

bool peerClosed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    // The zero timeout makes this a look, not a wait. resume() uses it to tell an empty packet
    // from a closed peer, since recv() returns 0 for both.
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

Connection::Connection(bool client, std::string serviceName)
    : client_(client), serviceName_(std::move(serviceName)),
      queue_(dispatch::makeSerialQueue("xpc." + serviceName_)) {
    refreshAllowedClassesLocked(); // nothing else can see the object yet
}

Connection::~Connection() {
    std::shared_ptr<Socket> s;
    {
        std::lock_guard<std::mutex> lk(m_);
        s = sock_;
    }
    // The socket was copied out under m_, so closeWhenSent() runs without the lock.
    if (s) closeWhenSent(s);
    if (peerPidfd_ >= 0) ::close(peerPidfd_);
}

std::string Connection::socketPath(const std::string& serviceName) {
    return ns::Settings::shared().socketDir() + "/" + serviceName;
}

ConnectionPtr Connection::machService(const std::string& serviceName, uint64_t) {
    // Nothing connects yet: resume() does that. The object must be owned by a shared_ptr from the
    // start, because resume() and refuse() call shared_from_this().
    return ConnectionPtr(new Connection(true, serviceName));
}

// The counter lives outside any one socket and is handed to each new one, so a client's reconnect
// does not restart it.
uint64_t Connection::droppedMessages() const { return dropped_->load(); }

namespace {
// One limit for the whole process; atomic, as it is read and set without a lock.
std::atomic<int64_t> stallLimitMs{std::chrono::milliseconds(Connection::kStallLimit).count()};
} // namespace

std::chrono::milliseconds Connection::stallLimit() { return std::chrono::milliseconds(stallLimitMs.load()); }
void Connection::setStallLimitForTesting(std::chrono::milliseconds limit) { stallLimitMs.store(limit.count()); }

std::chrono::milliseconds Connection::peerStalledFor() const {
    std::shared_ptr<Socket> sock;
    {
        std::lock_guard<std::mutex> lk(m_);
        sock = sock_;
    }
    // The local copy keeps the socket alive even if refuse() takes sock_ away meanwhile. No socket
    // counts as not stalled.
    return sock ? sock->stalledFor() : std::chrono::milliseconds(0);
}

size_t Connection::queuedBytes() const {
    std::shared_ptr<Socket> sock;
    {
        std::lock_guard<std::mutex> lk(m_);
        sock = sock_;
    }
    return sock ? sock->queuedBytes() : 0;
}

uint64_t Connection::bytesReceived() const {
    std::lock_guard<std::mutex> lk(m_);
    return sock_ ? sock_->received() : 0;
}

size_t Connection::liveCount() {
    std::lock_guard<std::mutex> lk(gRegistryMutex);
    // A peer that resume() refuses for speaking early is never counted, as it returns before
    // registerLive().
    return registry().size();
}

void Connection::setRemoteObjectInterface(InterfacePtr iface) {
    std::lock_guard<std::mutex> lk(m_);
    remoteIface_ = std::move(iface);
    // Done under the same lock as the change, so allowed_ never lags behind the interfaces.
    refreshAllowedClassesLocked();
}
InterfacePtr Connection::remoteObjectInterface() const {
    std::lock_guard<std::mutex> lk(m_);
    return remoteIface_;
}
void Connection::setExportedInterface(InterfacePtr iface) {
    std::lock_guard<std::mutex> lk(m_);
    exportedIface_ = std::move(iface);
    refreshAllowedClassesLocked();
}
InterfacePtr Connection::exportedInterface() const {
    std::lock_guard<std::mutex> lk(m_);
    return exportedIface_;
}
void Connection::setExportedObject(ExportedObjectPtr object) {
    ExportedObjectPtr old;
    {
        std::lock_guard<std::mutex> lk(m_);
        // Moved out rather than overwritten: the old object's destructor may call back into this
        // connection, which would deadlock on m_.
        old = std::move(exported_);
        exported_ = std::move(object);
    }
    // `old` is released here, outside the lock.
}
ExportedObjectPtr Connection::exportedObject() const {
    std::lock_guard<std::mutex> lk(m_);
    return exported_;
}
void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lk(m_);
    onInterruption_ = std::move(handler);
}
void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lk(m_);
    onInvalidation_ = std::move(handler);
}
void Connection::setCallCheck(CallCheck check) {
    std::lock_guard<std::mutex> lk(m_);
    // An empty check is stored as a null pointer. Sharing it lets a caller copy the pointer under
    // m_ and run the check unlocked while another replaces it.
    callCheck_ = check ? std::make_shared<const CallCheck>(std::move(check)) : nullptr;
}
bool Connection::peerHasGone() const {
    std::shared_ptr<Socket> sock;
    {
        std::lock_guard<std::mutex> lk(m_);
        sock = sock_;
    }
    // A pidfd reads as ready once its process has ended.
    pollfd p{peerPidfd_, POLLIN, 0};
    // The process is asked about first, because a child that inherited the socket can hold it open
    // after the peer has ended.
    if (peerPidfd_ >= 0 && poll(&p, 1, 0) == 1) return true;
    return sock && peerClosed(sock->fd);
}
pid_t Connection::processIdentifier() const {
    std::lock_guard<std::mutex> lk(m_);
    // On the service's side this is the process that connected; on a client's it is the service's,
    // read again at each connect.
    return peerPid_;
}
uid_t Connection::effectiveUserIdentifier() const {
    std::lock_guard<std::mutex> lk(m_);
    return peerUid_;
}
gid_t Connection::effectiveGroupIdentifier() const {
    std::lock_guard<std::mutex> lk(m_);
    return peerGid_;
}
bool Connection::isInvalidated() const {
    std::lock_guard<std::mutex> lk(m_);
    // refuse() sets this state before it queues finishInvalidation(), so this can be true before
    // that has run.
    return state_ == State::Invalid;
}

std::shared_ptr<const std::set<std::string>> Connection::allowedClasses() const {
    std::lock_guard<std::mutex> lk(m_);
    // A snapshot: the set is never changed in place, only replaced, so a holder can go on using it
    // without the lock.
    return allowed_;
}

// Called with m_ held whenever an interface changes.
void Connection::refreshAllowedClassesLocked() {
    std::vector<std::string> v{"NSError"};
    if (exportedIface_) exportedIface_->collectClasses(v);
    if (remoteIface_) remoteIface_->collectClasses(v);
    // The set merges duplicates: A and B from the exported interface with B and C from the remote
    // one give NSError, A, B and C. With no interface, only NSError is allowed.
    allowed_ = std::make_shared<const std::set<std::string>>(v.begin(), v.end());
}

} // namespace xpc
