#pragma once
// A two-way message connection between the app and the service over a local
// SOCK_SEQPACKET socket named after the service.
//
// Each side exports an object behind an interface and calls the other side's
// exported object through proxies. Each connection has one reader thread and
// one serial queue; message handlers, replies, error handlers and the
// interruption and invalidation handlers all run on that queue. A caller that
// waits for its reply (synchronousRemoteObjectProxyWithErrorHandler) reads the
// socket itself while nobody else does, handing what it reads to the queue in
// the same order.
//
// Client side: when the service process goes away, the connection is
// interrupted but stays usable: the next message connects again. It is
// invalidated when it cannot be used: the service is not there, the service
// refused or dropped it, or invalidate() was called.
// Service side: the connection is invalidated when the peer goes away. Only the
// process that connected may send on it: a packet from any other process (one
// that was handed the socket) invalidates it, and so does a call that the
// connection's call check refuses (the process no longer runs what was admitted).
//
// What waits to be sent is bounded by bytes. A sender waits while the outbox is
// full (a proxy made leavingRoom() while it is half full); a proxy made
// withoutWaiting() drops its one-way calls instead, and the connection counts them. A peer that reads nothing for
// stallLimit() (a minute) while something waits for it loses the connection: a paused peer gets time, and what
// waits for it stays within the outbox's bound. The one-way calls of a proxy made countingUnsent() that never
// reach the socket (the connection ended first) are counted too. A sender that must wait for room while the
// peer has read nothing for kStalledFor ends the connection: the outbox's bound is passed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/Queue.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "xpc/Interface.h"
#include "xpc/Message.h"

namespace xpc {

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;
using Arguments = std::vector<ns::Value>;
using ReplyHandler = std::function<void(const Arguments&)>;
using ErrorHandler = std::function<void(const ns::Error&)>;
// A deadline of senders: steady-clock nanoseconds since its epoch, kNoSendDeadline for none.
using SendDeadline = std::shared_ptr<const std::atomic<int64_t>>;
constexpr int64_t kNoSendDeadline = INT64_MAX;

// The reply block of one incoming call. Copies share one state: the first call
// sends the reply, later calls are ignored.
class ReplyBlock {
public:
    ReplyBlock() = default;
    explicit operator bool() const { return bool(st_); }
    void operator()(Arguments values) const;

private:
    friend class Connection;
    struct State;
    std::shared_ptr<State> st_;
};

class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    // Runs on the connection's queue with arguments already checked against the
    // exported interface. `reply` is set exactly when the selector takes a reply block.
    virtual void invoke(const std::string& selector, const Arguments& arguments, ReplyBlock reply) = 0;
};
using ExportedObjectPtr = std::shared_ptr<ExportedObject>;

class RemoteProxy {
public:
    RemoteProxy() = default;
    bool valid() const { return bool(conn_); }
    bool conformsTo(const std::string& protocolName) const;
    InterfacePtr interface() const { return iface_; }
    // Sends a call. `reply` is required for a selector with a reply block and
    // refused for one without. A call that cannot be delivered, or whose reply is
    // lost, runs the proxy's error handler (when it has one) instead. A proxy that
    // waits for replies returns only once one of the two has run. Answers false when
    // the call was given up at the proxy's deadline (until()): it was not sent, and
    // nothing counted it; true otherwise.
    bool send(const std::string& selector, Arguments arguments, ReplyHandler reply = {}) const;
    // The same proxy, for a sender that must never wait on the peer (the service's
    // delivery thread): when the outbox is full its calls are dropped and counted.
    RemoteProxy withoutWaiting() const;
    // The same proxy, for a sender of a long stream of calls that waits for room: it waits while the
    // outbox is half full, so that the room left is there for the calls of senders that must not wait.
    RemoteProxy leavingRoom() const;
    // The same proxy, whose one-way calls that never reach the socket (the connection ended before they
    // went out, or had ended) are counted in the connection's unsentCalls().
    RemoteProxy countingUnsent() const;
    // The same proxy, for a sender that waits for room only until a deadline, which may move while a call
    // waits: a one-way call that has found no room by then is not sent (nor counted in unsentCalls()), and
    // send() answers false.
    RemoteProxy until(SendDeadline deadline) const;

private:
    friend class Connection;
    ConnectionPtr conn_;
    InterfacePtr iface_;
    ErrorHandler errorHandler_;
    bool dropWhenFull_ = false;
    bool leaveRoom_ = false;
    bool countUnsent_ = false;
    bool waitForReply_ = false;
    SendDeadline giveUpAt_;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Bytes that may wait to be sent before senders wait (or drop); one message
    // larger than this still goes when nothing else waits.
    static constexpr size_t kMaxQueuedBytes = 8u << 20;
    // What the socket itself may hold unread (the kernel doubles it for its own bookkeeping): a
    // stream of records goes in many packets per wake-up of the peer instead of a few, which a
    // busy peer keeps up with. A process without the right to raise it past the system's bound
    // gets that bound.
    static constexpr int kSendBuffer = 8 << 20;
    // How long a peer may leave what waits for it unread before the connection goes: long enough for an
    // app stopped in a debugger or a suspended terminal, which comes back to what waited for it.
    static constexpr std::chrono::seconds kStallLimit{60};
    // A peer that has taken nothing for this long reads nothing: a sender that must wait for room (a reply)
    // then ends the connection rather than wait for ever, and the service may end it for another app.
    static constexpr std::chrono::seconds kStalledFor{2};
    // The limit in force: kStallLimit, unless a test set another.
    static std::chrono::milliseconds stallLimit();
    static void setStallLimitForTesting(std::chrono::milliseconds limit);
    // A reply of at least this many bytes gives its memory back to the system once it has gone out.
    static constexpr size_t kLargeReply = 4u << 20;

    // A client connection to the named service; call resume() to start it.
    static ConnectionPtr machService(const std::string& serviceName, uint64_t options = 0);
    // The socket path of a service name (in the settings' socket folder).
    static std::string socketPath(const std::string& serviceName);

    ~Connection();

    void setRemoteObjectInterface(InterfacePtr iface);
    InterfacePtr remoteObjectInterface() const;
    void setExportedInterface(InterfacePtr iface);
    InterfacePtr exportedInterface() const;
    void setExportedObject(ExportedObjectPtr object);
    ExportedObjectPtr exportedObject() const;
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);
    // Service side: runs on the connection's queue before every call of the peer. A call it
    // refuses is not run; the connection ends, with the reason in the log.
    using CallCheck = std::function<bool(std::string* why)>;
    void setCallCheck(CallCheck check);

    void resume();
    void invalidate();
    bool isInvalidated() const;

    RemoteProxy remoteObjectProxy();
    RemoteProxy remoteObjectProxyWithErrorHandler(ErrorHandler handler);
    // A proxy whose calls with a reply wait for it: send() returns once the reply
    // handler, or the error handler when no reply can come, has run on the
    // connection's queue. Calls made on that queue itself fail at once (they would
    // wait for themselves). A reply the peer never sends is waited for until the
    // connection is interrupted or invalidated.
    RemoteProxy synchronousRemoteObjectProxyWithErrorHandler(ErrorHandler handler);

    // The peer's credentials, read when the socket was connected or accepted.
    pid_t processIdentifier() const;
    uid_t effectiveUserIdentifier() const;
    gid_t effectiveGroupIdentifier() const;
    // Service side: a pidfd of the process that connected (-1 when none could be
    // had) and the inode of this end's socket, for the peer check.
    int peerPidfd() const { return peerPidfd_; }
    ino_t socketInode() const { return socketInode_; }
    // One-way calls dropped because the peer did not keep up.
    uint64_t droppedMessages() const;
    // The calls of countingUnsent() proxies that never reached the socket; it may still grow while the
    // connection's socket is being taken down, and is shared so that it can be read after the connection went.
    std::shared_ptr<const std::atomic<uint64_t>> unsentCalls() const { return unsent_; }
    // How long the peer has taken nothing of what waits for it (zero while it reads, or nothing waits).
    std::chrono::milliseconds peerStalledFor() const;
    // What waits in the outbox, as it counts it against kMaxQueuedBytes.
    size_t queuedBytes() const;
    // Service side: the process that connected has ended, or its end of the connection is closed.
    bool peerHasGone() const;
    // Bytes of the packets read from the peer on the current socket, as they came (packed or not).
    uint64_t bytesReceived() const;

    // Service side, instead of resume(): ends an accepted connection at once,
    // telling the peer why; the invalidation handler runs.
    void refuse(const std::string& reason);
    // Refuses an accepted socket that never became a connection, and closes it.
    static void refuseSocket(int fd, const std::string& reason);

    dispatch::QueuePtr queue() const { return queue_; }

    // Service side: made by the listener for an accepted socket.
    static ConnectionPtr accepted(int fd, const std::string& serviceName);

    // Number of connections that are resumed and not yet invalidated (for tests).
    static size_t liveCount();

private:
    friend class ReplyBlock;
    friend class RemoteProxy;
    struct Socket;
    struct Pending {
        // The selector called, in the interface kept alive with it (not copied per call).
        InterfacePtr iface;
        const Selector* sel = nullptr;
        ReplyHandler reply;
        ErrorHandler error;
    };
    enum class State { Suspended, Active, Interrupted, Invalid };

    Connection(bool client, std::string serviceName);
    bool ensureSocketLocked(std::string* why);
    void startReader(std::shared_ptr<Socket> sock, uint64_t generation);
    static void readerLoop(std::weak_ptr<Connection> self, std::shared_ptr<Socket> sock);
    // What reading one packet came to: a packet (whatever it held), the end of the
    // connection, a packet from a process that may not send (the connection goes),
    // or the connection is gone.
    enum class Read { Packet, End, Refused, Gone };
    // `spin`: how long to look for a packet before the wait for it sleeps.
    static Read readPacket(const std::weak_ptr<Connection>& self, Socket& sock, uint64_t awaited, bool* got,
                           std::chrono::microseconds spin = {});
    // Decodes a message read from `sock` against `allowed` and takes a Welcome itself: what is left for
    // onMessage(), or nothing (refused, or taken).
    std::optional<Message> decodeRead(Socket& sock, const uint8_t* data, size_t len,
                                      const std::set<std::string>& allowed);
    void onMessage(uint64_t generation, Message m);
    void onPeerGone(uint64_t generation);
    void handleCall(Message& m);
    void handleReply(Message& m);
    void interrupt();
    void finishInvalidation();
    void failPending(int64_t code);
    // False when the message was not sent; `gaveUp`, when given, is set when that was because `giveUpAt`
    // passed while it waited for room.
    bool sendMessage(Message m, bool dropWhenFull = false, bool leaveRoom = false,
                     const std::atomic<int64_t>* giveUpAt = nullptr, bool* gaveUp = nullptr);
    static void closeWhenSent(const std::shared_ptr<Socket>& sock);
    static void sayGoodbye(int fd, const std::string& reason);
    // The id of the call's reply, or 0 when it waits for none or was not sent.
    // `via`, when given, receives the socket it went out on; `gaveUp` is set when the proxy's deadline
    // passed before it could go.
    uint64_t sendCall(const RemoteProxy& proxy, const std::string& selector, Arguments args, ReplyHandler reply,
                      std::shared_ptr<Socket>* via = nullptr, bool* gaveUp = nullptr);
    void sendCallAndWait(const RemoteProxy& proxy, const std::string& selector, Arguments args, ReplyHandler reply);
    void sendReply(uint64_t id, const std::string& selector, const std::vector<ArgType>& types, Arguments values);
    std::shared_ptr<const std::set<std::string>> allowedClasses() const;
    void refreshAllowedClassesLocked();

    const bool client_;
    const std::string serviceName_;
    dispatch::QueuePtr queue_;

    mutable std::mutex m_;
    State state_ = State::Suspended;
    std::shared_ptr<Socket> sock_;
    uint64_t generation_ = 0;
    bool goodbyeReceived_ = false;
    bool invalidationQueued_ = false;
    InterfacePtr remoteIface_, exportedIface_;
    std::shared_ptr<const std::set<std::string>> allowed_; // classes the current interfaces may carry
    ExportedObjectPtr exported_;
    std::function<void()> onInterruption_, onInvalidation_;
    std::shared_ptr<const CallCheck> callCheck_;
    std::map<uint64_t, Pending> pending_;
    std::atomic<size_t> awaitedReplies_{0}; // pending_.size(), for the reader thread without the lock
    uint64_t nextId_ = 1;
    pid_t peerPid_ = -1;
    uid_t peerUid_ = uid_t(-1);
    gid_t peerGid_ = gid_t(-1);
    int peerPidfd_ = -1;
    ino_t socketInode_ = 0;
    std::shared_ptr<std::atomic<uint64_t>> dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> unsent_ = std::make_shared<std::atomic<uint64_t>>(0);
};

void log(const std::string& line);
// Lines about a connection's life, printed when TARVEX_XPC_TRACE is set.
void trace(const Connection* c, const std::string& what);

} // namespace xpc
