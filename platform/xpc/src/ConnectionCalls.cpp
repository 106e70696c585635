// Calls and replies: proxies send calls checked against the remote interface, and a synchronous caller
// waits for its reply (reading the socket itself while nobody else does); incoming calls are checked against
// the exported interface before the exported object runs them, and replies against their call.

#include <poll.h>

#include <cerrno>
#include <ctime>

#include "ConnectionInternals.h"
#include "foundation/FreedMemory.h"

namespace xpc {

namespace freedMemory = ns::freedMemory;

struct ReplyBlock::State {
    std::weak_ptr<Connection> conn;
    uint64_t id = 0;
    // The selector called, in the interface kept alive with it.
    InterfacePtr iface;
    const Selector* sel = nullptr;
    std::atomic<bool> answered{false};
};

void ReplyBlock::operator()(Arguments values) const {
    if (!st_) return;
    if (st_->answered.exchange(true)) {
        log("reply to " + st_->sel->name + " already sent; ignored");
        return;
    }
    if (auto c = st_->conn.lock()) c->sendReply(st_->id, st_->sel->name, *st_->sel->reply, std::move(values));
}

bool RemoteProxy::conformsTo(const std::string& protocolName) const {
    return iface_ && iface_->conformsTo(protocolName);
}

bool RemoteProxy::send(const std::string& selector, Arguments arguments, ReplyHandler reply) const {
    if (!conn_) return true;
    if (waitForReply_ && reply) {
        conn_->sendCallAndWait(*this, selector, std::move(arguments), std::move(reply));
        return true;
    }
    bool gaveUp = false;
    conn_->sendCall(*this, selector, std::move(arguments), std::move(reply), nullptr, &gaveUp);
    return !gaveUp;
}

RemoteProxy RemoteProxy::withoutWaiting() const {
    RemoteProxy p = *this;
    p.dropWhenFull_ = true;
    return p;
}

RemoteProxy RemoteProxy::leavingRoom() const {
    RemoteProxy p = *this;
    p.leaveRoom_ = true;
    return p;
}

RemoteProxy RemoteProxy::countingUnsent() const {
    RemoteProxy p = *this;
    p.countUnsent_ = true;
    return p;
}

RemoteProxy RemoteProxy::until(SendDeadline deadline) const {
    RemoteProxy p = *this;
    p.giveUpAt_ = std::move(deadline);
    return p;
}

RemoteProxy Connection::remoteObjectProxy() { return remoteObjectProxyWithErrorHandler(nullptr); }

RemoteProxy Connection::synchronousRemoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    RemoteProxy p = remoteObjectProxyWithErrorHandler(std::move(handler));
    p.waitForReply_ = true;
    return p;
}

RemoteProxy Connection::remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    RemoteProxy p;
    p.conn_ = shared_from_this();
    p.iface_ = remoteObjectInterface();
    p.errorHandler_ = std::move(handler);
    return p;
}

namespace {
// The wait of one synchronous call for its reply (or its error).
class ReplyWait {
public:
    bool done() const { return state_.load() == kDone; }
    void finish() {
        if (state_.exchange(kDone) == kSleeping) futexWakeAll(state_);
    }
    void wait() {
        uint32_t expected = kWaiting;
        if (!state_.compare_exchange_strong(expected, kSleeping)) return; // done already
        while (state_.load() == kSleeping) futexWait(state_, kSleeping);
    }
    // Set while the caller waits for another thread to read its reply; whichever of
    // the caller and the reply takes it back tells the socket.
    std::atomic<bool> following{false};
    std::shared_ptr<void> socket; // the socket followed, kept while it is

private:
    enum : uint32_t { kWaiting, kSleeping, kDone };
    std::atomic<uint32_t> state_{kWaiting};
};
} // namespace

void Connection::sendCallAndWait(const RemoteProxy& proxy, const std::string& selector, Arguments args,
                                 ReplyHandler reply) {
    if (queue_->isCurrent()) {
        const std::string why = "a synchronous call on its connection's own queue would wait for itself";
        log("call of " + selector + " not sent: " + why);
        if (proxy.errorHandler_) proxy.errorHandler_(makeError(ns::kXPCConnectionInvalid, why));
        return;
    }
    auto wait = std::make_shared<ReplyWait>();
    // Exactly one of the two runs for a call: its reply, or its error.
    auto answered = [wait] {
        if (wait->following.exchange(false)) std::static_pointer_cast<Socket>(wait->socket)->unfollow(true);
        wait->finish();
    };
    RemoteProxy p = proxy;
    p.errorHandler_ = [answered, handler = proxy.errorHandler_](const ns::Error& e) {
        if (handler) handler(e);
        answered();
    };
    std::shared_ptr<Socket> sock; // the socket the call went out on
    const uint64_t id = sendCall(
        p, selector, std::move(args),
        [answered, reply = std::move(reply)](const Arguments& v) {
            reply(v);
            answered();
        },
        &sock);
    // Reads for itself when nobody else reads; else waits for whoever does.
    bool lead = sock && sock->startReading(Socket::kCaller);
    if (sock && !lead && !wait->done()) {
        wait->socket = sock;
        wait->following.store(true);
        sock->follow();
        // The reader may have left the socket to callers just before.
        if (sock->startReading(Socket::kCaller)) {
            lead = true;
            if (wait->following.exchange(false)) sock->unfollow(false);
        }
    }
    if (lead) {
        bool got = wait->done();
        Read r = Read::Packet;
        while (!got && !wait->done() && r == Read::Packet) {
            // Another reader may have taken this reply already and handed it to the queue, or it was
            // read undecoded behind an earlier reply that the queue had not handled yet: then nothing
            // more comes for it, so wait for a packet only a short while at a time and look whether
            // the reply has been answered meanwhile.
            pollfd ready{sock->fd, POLLIN, 0};
            const timespec grace{0, std::chrono::nanoseconds(Socket::kReadGrace).count()};
            const int n = ::ppoll(&ready, 1, &grace, nullptr);
            if (n == 0 || (n < 0 && errno == EINTR)) {
                if (wait->done()) break;
                continue;
            }
            r = readPacket(weak_from_this(), *sock, id, &got);
        }
        // At the end of the connection the reader thread takes over and fails the call.
        sock->stopReading(r != Read::Packet);
    }
    wait->wait();
}

uint64_t Connection::sendCall(const RemoteProxy& proxy, const std::string& selector, Arguments args,
                              ReplyHandler reply, std::shared_ptr<Socket>* via, bool* gaveUpAtDeadline) {
    const bool tallied = proxy.countUnsent_ && !reply;
    auto fail = [&](int64_t code, const std::string& why) -> uint64_t {
        // A counted call is told in the count, not a line each.
        if (tallied)
            unsent_->fetch_add(1, std::memory_order_relaxed);
        else
            log("call of " + selector + " not sent: " + why);
        if (proxy.errorHandler_) {
            auto h = proxy.errorHandler_;
            auto err = makeError(code, why);
            queue_->async([h, err] { h(err); });
        }
        return 0;
    };
    const Selector* sel = proxy.iface_ ? proxy.iface_->find(selector) : nullptr;
    std::string why;
    if (!sel) return fail(ns::kXPCConnectionInvalid, "selector " + selector + " is not in the remote interface");
    if (!checkArguments(sel->arguments, args, &why)) return fail(ns::kXPCConnectionInvalid, why);
    if (bool(sel->reply) != bool(reply)) return fail(ns::kXPCConnectionInvalid, "reply block mismatch");

    Message m{Message::Call, selector, 0, std::move(args)};
    bool connectFailed = false;
    State state;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (state_ == State::Invalid || state_ == State::Suspended) {
            // Fall through to the error below.
        } else if (state_ == State::Interrupted || !sock_) {
            if (client_) {
                std::string w;
                if (ensureSocketLocked(&w)) {
                    state_ = State::Active;
                } else {
                    log("connection to " + serviceName_ + " failed: " + w);
                    connectFailed = true;
                }
            }
        }
        if (!connectFailed && state_ == State::Active && sock_ && reply) {
            m.id = nextId_++;
            pending_[m.id] = Pending{proxy.iface_, sel, std::move(reply), proxy.errorHandler_};
            awaitedReplies_.store(pending_.size(), std::memory_order_relaxed);
            if (via) *via = sock_;
        }
        state = state_;
    }
    if (connectFailed) {
        fail(ns::kXPCConnectionInvalid, "cannot connect to " + serviceName_);
        invalidate();
        return 0;
    }
    if (state == State::Invalid) return fail(ns::kXPCConnectionInvalid, "connection invalid");
    // A reply nothing waits for would never come: its caller hears so now.
    if (reply && m.id == 0) return fail(ns::kXPCConnectionInvalid, "connection not resumed");
    // Only a one-way call may be dropped: a reply is always waited for.
    const bool mayDrop = proxy.dropWhenFull_ && m.id == 0;
    const uint64_t id = m.id;
    m.tallied = tallied;
    // When the socket is broken, the reader sees it and interrupts or invalidates;
    // the pending reply fails then. A one-way call whose deadline passed is its sender's to count.
    bool gaveUp = false;
    const std::atomic<int64_t>* giveUpAt = id == 0 ? proxy.giveUpAt_.get() : nullptr;
    if (!sendMessage(std::move(m), mayDrop, proxy.leaveRoom_, giveUpAt, &gaveUp) && tallied && !gaveUp)
        unsent_->fetch_add(1, std::memory_order_relaxed);
    if (gaveUpAtDeadline)
        *gaveUpAtDeadline = gaveUp;
    return id;
}

void Connection::sendReply(uint64_t id, const std::string& selector, const std::vector<ArgType>& types,
                           Arguments values) {
    std::string why;
    if (!checkArguments(types, values, &why)) {
        log("reply of " + selector + " not sent: " + why);
        return;
    }
    Message m{Message::Reply, {}, id, std::move(values)};
    if (m.footprint() < kLargeReply) {
        sendMessage(std::move(m));
        return;
    }
    // The memory of a large reply (its values, its encoding) goes back to the system as it is freed, and
    // what else lies free once the reply has gone out.
    freedMemory::beginGivingBack();
    sendMessage(std::move(m));
    std::shared_ptr<Socket> sock;
    {
        std::lock_guard<std::mutex> lk(m_);
        sock = sock_;
    }
    static auto* queue = new dispatch::QueuePtr(dispatch::makeSerialQueue("xpc.memory"));
    (*queue)->async([sock = std::move(sock)] {
        if (sock) sock->drain(stallLimit() + kDrainLimit);
        freedMemory::endGivingBack();
    });
}

bool Connection::sendMessage(Message m, bool dropWhenFull, bool leaveRoom,
                             const std::atomic<int64_t>* giveUpAt, bool* gaveUp) {
    std::shared_ptr<Socket> sock;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (state_ != State::Active) return false;
        sock = sock_;
    }
    if (!sock) return false;
    return sock->send(std::move(m), dropWhenFull ? Socket::Mode::DropWhenFull
                                    : leaveRoom  ? Socket::Mode::LeaveRoom
                                                 : Socket::Mode::Wait,
                      giveUpAt, gaveUp);
}

void Connection::handleCall(Message& m) {
    InterfacePtr iface;
    ExportedObjectPtr obj;
    std::shared_ptr<const CallCheck> check;
    {
        std::lock_guard<std::mutex> lk(m_);
        iface = exportedIface_;
        obj = exported_;
        check = callCheck_;
    }
    if (std::string why; check && !(*check)(&why)) {
        log("refused a call of " + m.selector + " from peer " + std::to_string(processIdentifier()) + ": " + why);
        invalidate();
        return;
    }
    const Selector* sel = iface ? iface->find(m.selector) : nullptr;
    if (!sel) {
        log("refused a call: unknown selector " + m.selector);
        return;
    }
    std::string why;
    if (!checkArguments(sel->arguments, m.arguments, &why)) {
        log("refused a call of " + m.selector + ": " + why);
        return;
    }
    if (bool(sel->reply) != (m.id != 0)) {
        log("refused a call of " + m.selector + ": reply block mismatch");
        return;
    }
    if (!obj) {
        log("refused a call of " + m.selector + ": nothing exported");
        return;
    }
    ReplyBlock reply;
    if (sel->reply) {
        reply.st_ = std::make_shared<ReplyBlock::State>();
        reply.st_->conn = weak_from_this();
        reply.st_->id = m.id;
        reply.st_->iface = iface;
        reply.st_->sel = sel;
    }
    obj->invoke(sel->name, m.arguments, reply);
}

void Connection::handleReply(Message& m) {
    Pending p;
    {
        std::lock_guard<std::mutex> lk(m_);
        auto it = pending_.find(m.id);
        if (it == pending_.end()) {
            log("refused a reply: no call waits for it");
            return;
        }
        p = std::move(it->second);
        pending_.erase(it);
        awaitedReplies_.store(pending_.size(), std::memory_order_relaxed);
    }
    std::string why;
    if (!checkArguments(*p.sel->reply, m.arguments, &why)) {
        log("refused the reply of " + p.sel->name + ": " + why);
        if (p.error) p.error(makeError(ns::kXPCConnectionReplyInvalid, "reply of " + p.sel->name + ": " + why));
        return;
    }
    if (p.reply) p.reply(m.arguments);
}

} // namespace xpc
