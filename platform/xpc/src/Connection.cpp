#include "xpc/Connection.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "foundation/Settings.h"

namespace xpc {

using ns::Value;

namespace {
bool tracing() {
    static const bool on = std::getenv("TARVEX_XPC_TRACE") != nullptr;
    return on;
}
} // namespace

void trace(const Connection* c, const std::string& what) {
    if (tracing()) log("[xpc " + std::to_string(reinterpret_cast<uintptr_t>(c) & 0xFFFFFF) + "] " + what);
}

void log(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

namespace {

std::mutex gRegistryMutex;
std::set<ConnectionPtr>& registry() {
    static auto* r = new std::set<ConnectionPtr>;
    return *r;
}

ns::Error makeError(int64_t code, const std::string& what) {
    return ns::Error{ns::kCocoaErrorDomain, code, {{"NSDebugDescription", what}}};
}

} // namespace

// The socket descriptor, shared by the connection, its reader thread and, while
// messages wait to be sent, its writer thread; closed when all are done with it.
//
// A message goes straight onto the socket while the peer keeps up. When we send
// again before the peer has read what we sent before (a stream of calls), or the
// socket is full, messages go to the outbox instead and a writer thread encodes
// and sends them, the small ones several to a packet. The sender then no longer
// waits on the socket, and the peer wakes once per packet rather than once per
// message. When nothing more comes for kStreamGap, sending goes straight again,
// so a request and its reply do not wait for the writer.
// Senders wait while kMaxQueued messages are queued, as on a full socket.
struct Connection::Socket : std::enable_shared_from_this<Socket> {
    static constexpr size_t kMaxQueued = 1024;
    static constexpr auto kStreamGap = std::chrono::microseconds(200);
    static constexpr auto kWriterLinger = std::chrono::seconds(1);

    const int fd;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    void shutdown() { ::shutdown(fd, SHUT_RDWR); }

    // Sends or queues one message; false once the socket is broken. With `wait`
    // false the message is queued even when the outbox is full.
    bool send(Message m, bool wait = true) {
        std::unique_lock<std::mutex> lk(m_);
        if (wait) space_.wait(lk, [&] { return broken_ || out_.size() < kMaxQueued; });
        if (broken_) return false;
        if (!streaming_ && idleLocked()) {
            if (!peerBehindLocked()) {
                const ns::Bytes bytes = m.encode();
                size_t off = 0;
                const int err = sendPackets(bytes, off, MSG_DONTWAIT);
                if (err == 0) return true;
                if (err != EAGAIN && err != EWOULDBLOCK) {
                    breakLocked();
                    return false;
                }
                // The socket is full: the rest of this message goes first when there is room.
                partial_ = Partial{bytes, off};
            } else {
                out_.push_back(std::move(m));
            }
            streaming_ = true;
        } else {
            out_.push_back(std::move(m));
        }
        if (!writer_) {
            writer_ = true;
            std::thread(&Socket::writerLoop, shared_from_this()).detach();
        } else {
            work_.notify_one();
        }
        return true;
    }

    // Waits until everything queued has been handed to the socket, or `limit` passed.
    bool drain(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(m_);
        return space_.wait_for(lk, limit, [&] { return broken_ || idleLocked(); });
    }

    bool hasBacklog() {
        std::lock_guard<std::mutex> lk(m_);
        return !idleLocked();
    }

private:
    struct Partial {
        ns::Bytes bytes;
        size_t off; // where the next packet of it starts
    };

    bool idleLocked() const { return out_.empty() && !partial_ && !inFlight_; }

    // True when the peer has not yet read everything we sent: this message is then
    // one of a stream, and the peer is busy.
    bool peerBehindLocked() {
        int unread = 0;
        return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0;
    }

    // Sends the rest of a message as packets from `off`; 0, or the errno that stopped it.
    int sendPackets(const ns::Bytes& bytes, size_t& off, int flags) {
        do {
            const size_t chunk = std::min(kMaxPacketPayload, bytes.size() - off);
            uint8_t head = off + chunk < bytes.size() ? kPacketMore : 0;
            iovec iov[2] = {{&head, 1}, {const_cast<uint8_t*>(bytes.data()) + off, chunk}};
            msghdr mh{};
            mh.msg_iov = iov;
            mh.msg_iovlen = 2;
            ssize_t n;
            do n = ::sendmsg(fd, &mh, flags | MSG_NOSIGNAL);
            while (n < 0 && errno == EINTR);
            if (n < 0) return errno;
            if (n != ssize_t(chunk + 1)) return EPIPE;
            off += chunk;
        } while (off < bytes.size());
        return 0;
    }

    int sendPacket(const ns::Bytes& packet) {
        ssize_t n;
        do n = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n < 0) return errno;
        return n == ssize_t(packet.size()) ? 0 : EPIPE;
    }

    // Encodes and sends messages in order. They are written straight into batch
    // packets; one too long for a packet goes alone, over several.
    int sendAll(std::vector<Message>& messages, ns::Bytes& packet) {
        packet.assign(1, kPacketBatch);
        size_t count = 0;
        auto flush = [&]() -> int {
            if (count == 0) return 0;
            const int err = sendPacket(packet);
            packet.resize(1);
            count = 0;
            return err;
        };
        auto putLength = [&](size_t at, size_t n) {
            for (int i = 0; i < 4; ++i) packet[at + size_t(i)] = uint8_t(n >> (8 * i));
        };
        for (auto& m : messages) {
            const size_t start = packet.size();
            packet.resize(start + 4);
            m.encode(packet);
            const size_t length = packet.size() - start - 4;
            if (packet.size() <= 1 + kMaxPacketPayload) {
                putLength(start, length);
                ++count;
                continue;
            }
            // Over the packet's size: the batch so far goes, and this message after it.
            ns::Bytes bytes(packet.begin() + long(start + 4), packet.end());
            packet.resize(start);
            if (packet.capacity() > 2 * (1 + kMaxPacketPayload)) packet.shrink_to_fit();
            if (int err = flush()) return err;
            if (1 + 4 + bytes.size() <= 1 + kMaxPacketPayload) {
                packet.resize(5);
                putLength(1, bytes.size());
                packet.insert(packet.end(), bytes.begin(), bytes.end());
                count = 1;
            } else {
                size_t off = 0;
                if (int err = sendPackets(bytes, off, 0)) return err;
            }
        }
        return flush();
    }

    void breakLocked() {
        broken_ = true;
        out_.clear();
        partial_.reset();
        space_.notify_all();
    }

    void writerLoop() {
        ns::Bytes packet;
        packet.reserve(1 + kMaxPacketPayload);
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            if (out_.empty() && !partial_) {
                space_.notify_all();
                // A pause in the stream: later messages go straight out again.
                auto more = [&] { return !out_.empty() || partial_ || broken_; };
                if (!work_.wait_for(lk, kStreamGap, more)) {
                    streaming_ = false;
                    if (!work_.wait_for(lk, kWriterLinger, more)) break;
                }
            }
            if (broken_) break;
            std::optional<Partial> partial = std::move(partial_);
            partial_.reset();
            std::vector<Message> taken;
            taken.reserve(out_.size());
            for (auto& m : out_) taken.push_back(std::move(m));
            out_.clear();
            inFlight_ = true;
            space_.notify_all();
            lk.unlock();
            int err = partial ? sendPackets(partial->bytes, partial->off, 0) : 0;
            if (err == 0) err = sendAll(taken, packet);
            taken.clear();
            lk.lock();
            inFlight_ = false;
            if (err != 0) {
                breakLocked();
                break;
            }
        }
        writer_ = false;
        space_.notify_all();
    }

    std::mutex m_;
    std::condition_variable work_;  // the writer: something to send
    std::condition_variable space_; // senders and drain: the outbox shrank
    std::deque<Message> out_;
    std::optional<Partial> partial_; // a message the socket took only part of
    bool streaming_ = false; // messages go through the writer
    bool inFlight_ = false;  // the writer is sending what it took from the outbox
    bool writer_ = false;
    bool broken_ = false;
};

struct ReplyBlock::State {
    std::weak_ptr<Connection> conn;
    uint64_t id = 0;
    std::string selector;
    std::vector<ArgType> types;
    std::atomic<bool> answered{false};
};

void ReplyBlock::operator()(Arguments values) const {
    if (!st_) return;
    if (st_->answered.exchange(true)) {
        log("reply to " + st_->selector + " already sent; ignored");
        return;
    }
    if (auto c = st_->conn.lock()) c->sendReply(st_->id, st_->selector, st_->types, std::move(values));
}

bool RemoteProxy::conformsTo(const std::string& protocolName) const {
    return iface_ && iface_->conformsTo(protocolName);
}

void RemoteProxy::send(const std::string& selector, Arguments arguments, ReplyHandler reply) const {
    if (!conn_) return;
    conn_->sendCall(*this, selector, std::move(arguments), std::move(reply));
}

Connection::Connection(bool client, std::string serviceName)
    : client_(client), serviceName_(std::move(serviceName)),
      queue_(dispatch::makeSerialQueue("xpc." + serviceName_)) {
    refreshAllowedClassesLocked(); // nothing else can see the object yet
}

namespace {
// How long a closing socket waits for its queued messages to go out.
constexpr auto kDrainLimit = std::chrono::seconds(2);
} // namespace

// Shuts the socket down once what is queued on it has been sent; at once when
// nothing is.
void Connection::closeWhenSent(const std::shared_ptr<Socket>& sock) {
    if (!sock->hasBacklog()) {
        sock->shutdown();
        return;
    }
    std::thread([sock] {
        sock->drain(kDrainLimit);
        sock->shutdown();
    }).detach();
}

Connection::~Connection() {
    std::shared_ptr<Socket> s;
    {
        std::lock_guard<std::mutex> lk(m_);
        s = sock_;
    }
    if (s) closeWhenSent(s);
}

std::string Connection::socketPath(const std::string& serviceName) {
    return ns::Settings::shared().socketDir() + "/" + serviceName;
}

ConnectionPtr Connection::machService(const std::string& serviceName, uint64_t) {
    return ConnectionPtr(new Connection(true, serviceName));
}

ConnectionPtr Connection::accepted(int fd, const std::string& serviceName) {
    ConnectionPtr c(new Connection(false, serviceName));
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        c->peerPid_ = cred.pid;
        c->peerUid_ = cred.uid;
        c->peerGid_ = cred.gid;
    }
    c->sock_ = std::make_shared<Socket>(fd);
    return c;
}

size_t Connection::liveCount() {
    std::lock_guard<std::mutex> lk(gRegistryMutex);
    return registry().size();
}

void Connection::setRemoteObjectInterface(InterfacePtr iface) {
    std::lock_guard<std::mutex> lk(m_);
    remoteIface_ = std::move(iface);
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
pid_t Connection::processIdentifier() const {
    std::lock_guard<std::mutex> lk(m_);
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
    return state_ == State::Invalid;
}

std::shared_ptr<const std::set<std::string>> Connection::allowedClasses() const {
    std::lock_guard<std::mutex> lk(m_);
    return allowed_;
}

// Called with m_ held whenever an interface changes.
void Connection::refreshAllowedClassesLocked() {
    std::vector<std::string> v{"NSError"};
    if (exportedIface_) exportedIface_->collectClasses(v);
    if (remoteIface_) remoteIface_->collectClasses(v);
    allowed_ = std::make_shared<const std::set<std::string>>(v.begin(), v.end());
}

void Connection::resume() {
    std::shared_ptr<Socket> sock;
    uint64_t gen = 0;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (state_ != State::Suspended) return;
        state_ = State::Active;
        if (client_) {
            std::string why;
            if (!ensureSocketLocked(&why)) {
                log("connection to " + serviceName_ + " failed: " + why);
                failed = true;
            }
        } else {
            sock = sock_;
            gen = ++generation_;
        }
    }
    {
        std::lock_guard<std::mutex> lk(gRegistryMutex);
        registry().insert(shared_from_this());
    }
    if (sock) startReader(sock, gen);
    if (failed) invalidate();
}

// Client side: connects the socket when there is none. Called with m_ held.
bool Connection::ensureSocketLocked(std::string* why) {
    if (sock_) return true;
    std::string path = socketPath(serviceName_);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        *why = std::string("no service socket at ") + path;
        return false;
    }
    // Only talk to a socket that root (or we ourselves) made.
    if (!S_ISSOCK(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
        *why = "service socket " + path + " is not a socket owned by root";
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        *why = "socket path too long";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *why = std::strerror(errno);
        ::close(fd);
        return false;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        peerPid_ = cred.pid;
        peerUid_ = cred.uid;
        peerGid_ = cred.gid;
    }
    sock_ = std::make_shared<Socket>(fd);
    goodbyeReceived_ = false;
    uint64_t gen = ++generation_;
    startReader(sock_, gen);
    return true;
}

void Connection::startReader(std::shared_ptr<Socket> sock, uint64_t generation) {
    std::thread(readerLoop, weak_from_this(), std::move(sock), generation).detach();
}

void Connection::readerLoop(std::weak_ptr<Connection> weak, std::shared_ptr<Socket> sock, uint64_t generation) {
    std::vector<uint8_t> buf(kMaxPacketPayload + 1);
    Reassembler ras;
    static const std::set<std::string> kOnlyErrors{"NSError"};
    auto deliver = [&](const std::shared_ptr<Connection>& self, const std::set<std::string>& allowed,
                       const uint8_t* data, size_t len) {
        std::string why;
        auto m = Message::decode(data, len, allowed, &why);
        if (!m) {
            log("refused a message: " + why);
            return;
        }
        self->queue_->runOrAsync([self, generation, msg = std::move(*m)]() mutable {
            self->onMessage(generation, std::move(msg));
        });
    };
    for (;;) {
        ssize_t n = recv(sock->fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (buf[0] == kPacketBatch) {
            // Whole messages only: a batch never comes between the packets of a long one.
            auto self = weak.lock();
            if (!self) return;
            auto parts = ras.empty() ? splitBatch(buf.data() + 1, size_t(n) - 1) : std::nullopt;
            if (!parts) {
                ras.reset();
                log("refused a message: bad framing");
                continue;
            }
            auto allowed = self->allowedClasses();
            for (const Span& p : *parts) deliver(self, allowed ? *allowed : kOnlyErrors, p.data, p.size);
            continue;
        }
        // A message in one packet is read in place; longer ones are collected first.
        bool single = ras.empty() && buf[0] == 0;
        auto r = single ? Reassembler::Result::Complete : ras.add(buf.data(), size_t(n));
        if (r == Reassembler::Result::NeedMore) continue;
        auto self = weak.lock();
        if (!self) return;
        if (r == Reassembler::Result::Error) {
            log("refused a message: bad framing or too large");
            continue;
        }
        ns::Bytes whole;
        const uint8_t* msgData = buf.data() + 1;
        size_t msgLen = size_t(n) - 1;
        if (!single) {
            whole = ras.take();
            msgData = whole.data();
            msgLen = whole.size();
        }
        auto allowed = self->allowedClasses();
        deliver(self, allowed ? *allowed : kOnlyErrors, msgData, msgLen);
    }
    if (auto self = weak.lock()) self->queue_->async([self, generation] { self->onPeerGone(generation); });
}

void Connection::onMessage(uint64_t generation, Message m) {
    if (tracing())
        trace(this, "message " + std::to_string(int(m.kind)) + " " + m.selector + " generation " +
                        std::to_string(generation));
    {
        std::lock_guard<std::mutex> lk(m_);
        if (generation != generation_ || state_ == State::Invalid) return;
        if (m.kind == Message::Goodbye) {
            goodbyeReceived_ = true;
        }
    }
    switch (m.kind) {
    case Message::Call: handleCall(m); break;
    case Message::Reply: handleReply(m); break;
    case Message::Goodbye: invalidate(); break;
    }
}

void Connection::handleCall(Message& m) {
    InterfacePtr iface;
    ExportedObjectPtr obj;
    {
        std::lock_guard<std::mutex> lk(m_);
        iface = exportedIface_;
        obj = exported_;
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
        reply.st_->selector = sel->name;
        reply.st_->types = *sel->reply;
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
    }
    std::string why;
    if (!checkArguments(p.replyTypes, m.arguments, &why)) {
        log("refused the reply of " + p.selector + ": " + why);
        if (p.error) p.error(makeError(ns::kXPCConnectionReplyInvalid, "reply of " + p.selector + ": " + why));
        return;
    }
    if (p.reply) p.reply(m.arguments);
}

void Connection::onPeerGone(uint64_t generation) {
    if (tracing()) trace(this, "peer gone, generation " + std::to_string(generation));
    bool invalidateNow = false;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (generation != generation_ || state_ == State::Invalid) return;
        invalidateNow = !client_ || goodbyeReceived_;
    }
    if (invalidateNow)
        invalidate();
    else
        interrupt();
}

// Client side, on the queue: the service went away; the connection stays usable.
void Connection::interrupt() {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (state_ != State::Active) return;
        state_ = State::Interrupted;
        sock_.reset();
        ++generation_;
        handler = onInterruption_;
    }
    failPending(ns::kXPCConnectionInterrupted);
    if (handler) handler();
}

void Connection::failPending(int64_t code) {
    std::map<uint64_t, Pending> failed;
    {
        std::lock_guard<std::mutex> lk(m_);
        failed.swap(pending_);
    }
    for (auto& [id, p] : failed)
        if (p.error)
            p.error(makeError(code, code == ns::kXPCConnectionInterrupted ? "Connection interrupted"
                                                                          : "Connection invalid"));
}

void Connection::invalidate() {
    trace(this, "invalidate");
    std::shared_ptr<Socket> sock;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (invalidationQueued_) return;
        invalidationQueued_ = true;
        // A refused service-side socket is told too, so that its client sees an invalidation.
        bool sayGoodbye = (state_ == State::Active || (!client_ && state_ == State::Suspended)) && !goodbyeReceived_;
        state_ = State::Invalid;
        sock = std::move(sock_);
        ++generation_;
        // The goodbye goes after whatever is still waiting to be sent.
        if (sock && sayGoodbye) sock->send(Message{Message::Goodbye, {}, 0, {}}, false);
    }
    if (sock) {
        if (client_) {
            closeWhenSent(sock);
        } else {
            // Let the goodbye reach the client before the socket goes: closing a
            // socket with unread data would reset the client's end and lose it.
            std::thread([sock] {
                sock->drain(kDrainLimit);
                ::shutdown(sock->fd, SHUT_WR);
                auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                char buf[4096];
                while (std::chrono::steady_clock::now() < end) {
                    pollfd p{sock->fd, POLLIN, 0};
                    if (poll(&p, 1, 100) < 0 && errno != EINTR) break;
                    if (p.revents & (POLLHUP | POLLERR)) break;
                    if ((p.revents & POLLIN) && recv(sock->fd, buf, sizeof buf, MSG_DONTWAIT) == 0) break;
                }
                sock->shutdown();
            }).detach();
        }
    }
    auto self = shared_from_this();
    queue_->async([self] { self->finishInvalidation(); });
}

void Connection::finishInvalidation() {
    trace(this, "invalidated");
    failPending(ns::kXPCConnectionInvalid);
    std::function<void()> handler;
    ExportedObjectPtr exported;
    {
        std::lock_guard<std::mutex> lk(m_);
        handler = std::move(onInvalidation_);
        onInvalidation_ = nullptr;
        onInterruption_ = nullptr;
        exported = std::move(exported_);
    }
    if (handler) handler();
    exported.reset(); // the exported object is released after the handler ran
    std::lock_guard<std::mutex> lk(gRegistryMutex);
    registry().erase(shared_from_this());
}

RemoteProxy Connection::remoteObjectProxy() { return remoteObjectProxyWithErrorHandler(nullptr); }

RemoteProxy Connection::remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    RemoteProxy p;
    p.conn_ = shared_from_this();
    p.iface_ = remoteObjectInterface();
    p.errorHandler_ = std::move(handler);
    return p;
}

void Connection::sendCall(const RemoteProxy& proxy, const std::string& selector, Arguments args,
                          ReplyHandler reply) {
    auto fail = [&](int64_t code, const std::string& why) {
        log("call of " + selector + " not sent: " + why);
        if (proxy.errorHandler_) {
            auto h = proxy.errorHandler_;
            auto err = makeError(code, why);
            queue_->async([h, err] { h(err); });
        }
    };
    const Selector* sel = proxy.iface_ ? proxy.iface_->find(selector) : nullptr;
    std::string why;
    if (!sel) return fail(ns::kXPCConnectionInvalid, "selector " + selector + " is not in the remote interface");
    if (!checkArguments(sel->arguments, args, &why)) return fail(ns::kXPCConnectionInvalid, why);
    if (bool(sel->reply) != bool(reply)) return fail(ns::kXPCConnectionInvalid, "reply block mismatch");

    Message m{Message::Call, selector, 0, std::move(args)};
    bool connectFailed = false;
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
            pending_[m.id] = Pending{selector, *sel->reply, std::move(reply), proxy.errorHandler_};
        }
    }
    if (connectFailed) {
        fail(ns::kXPCConnectionInvalid, "cannot connect to " + serviceName_);
        invalidate();
        return;
    }
    if (isInvalidated()) return fail(ns::kXPCConnectionInvalid, "connection invalid");
    if (!sendMessage(std::move(m))) {
        // The reader sees the broken socket and interrupts or invalidates; the
        // pending reply fails then.
    }
}

void Connection::sendReply(uint64_t id, const std::string& selector, const std::vector<ArgType>& types,
                           Arguments values) {
    std::string why;
    if (!checkArguments(types, values, &why)) {
        log("reply of " + selector + " not sent: " + why);
        return;
    }
    sendMessage(Message{Message::Reply, {}, id, std::move(values)});
}

bool Connection::sendMessage(Message m) {
    std::shared_ptr<Socket> sock;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (state_ != State::Active) return false;
        sock = sock_;
    }
    if (!sock) return false;
    return sock->send(std::move(m));
}

} // namespace xpc
