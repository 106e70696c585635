// Reading a connection's socket: its reader thread, or a caller that waits for its reply, takes each packet,
// checks who sent it, restores its messages (whole, batched or in several packets) and hands them to the
// connection's queue in the order they came, where each goes to its handler. A message is decoded against
// the interfaces as they stand once everything before it was handled: a reply's block may switch them (the
// client's registration does), so what follows a reply that the queue has not handled yet is decoded on the
// queue, after it.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "ConnectionInternals.h"

namespace xpc {

using ns::Value;

void Connection::startReader(std::shared_ptr<Socket> sock, uint64_t generation) {
    sock->generation = generation;
    // Service side: only the process that connected may send.
    sock->sender = client_ ? 0 : peerPid_;
    std::thread(readerLoop, weak_from_this(), std::move(sock)).detach();
}

namespace {
// Receives one packet; for `spin` the socket is asked again and again before the
// wait sleeps. `sender` > 0: the packet must come from that process; any
// descriptors passed along with it are closed. -2 when it came from another.
ssize_t receivePacket(int fd, std::vector<uint8_t>& buf, pid_t sender, pid_t* from, std::chrono::microseconds spin) {
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    const auto spinEnd = std::chrono::steady_clock::now() + spin;
    int flags = MSG_CMSG_CLOEXEC | (spin.count() > 0 ? MSG_DONTWAIT : 0);
    ssize_t n;
    for (;;) {
        mh = msghdr{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        if (sender > 0) {
            mh.msg_control = control;
            mh.msg_controllen = sizeof control;
        }
        n = recvmsg(fd, &mh, flags);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (!(flags & MSG_DONTWAIT) || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (std::chrono::steady_clock::now() >= spinEnd) flags &= ~MSG_DONTWAIT;
    }
    if (n < 0 || sender <= 0) return n;
    pid_t pid = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            pid = cred.pid;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                ::close(passed);
            }
        }
    }
    *from = pid;
    // At the end there is nothing to check.
    if (n == 0 && pid == 0) return 0;
    return pid == sender ? n : -2;
}

// What a message may carry while no interface is set.
const std::set<std::string> kOnlyErrors{"NSError"};
} // namespace

std::optional<Message> Connection::decodeRead(Socket& sock, const uint8_t* data, size_t len,
                                              const std::set<std::string>& allowed) {
    std::string why;
    auto m = Message::decode(data, len, allowed, &why);
    if (!m) {
        log("refused a message: " + why);
        return std::nullopt;
    }
    if (m->kind == Message::Welcome) {
        // The service admitted us: what waited goes out now.
        if (client_) sock.open();
        else log("refused a message: a welcome from a client");
        return std::nullopt;
    }
    if (m->kind == Message::Reply || (m->kind == Message::Call && m->id != 0)) sock.sawExchange();
    return m;
}

// Reads one packet and runs its messages on the queue. `awaited`: the id of a
// reply the reading thread waits for; `got` is set once it is among them.
Connection::Read Connection::readPacket(const std::weak_ptr<Connection>& weak, Socket& sock, uint64_t awaited,
                                        bool* got, std::chrono::microseconds spin) {
    pid_t from = 0;
    const ssize_t n = receivePacket(sock.fd, sock.inBuf, sock.sender, &from, spin);
    if (n == -2) {
        log("refused a packet from pid " + std::to_string(from) + ": only pid " + std::to_string(sock.sender) +
            " may use its connection");
        if (auto self = weak.lock())
            self->queue_->async([self, generation = sock.generation] {
                bool current;
                {
                    std::lock_guard<std::mutex> lk(self->m_);
                    current = generation == self->generation_;
                }
                if (current) self->invalidate();
            });
        return Read::Refused;
    }
    if (n < 0) return Read::End;
    if (n == 0) {
        if (peerClosed(sock.fd)) return Read::End;
        log("refused an empty packet");
        return Read::Packet;
    }
    sock.heard(size_t(n));
    const std::vector<uint8_t>& buf = sock.inBuf;
    Reassembler& ras = sock.ras;
    // The classes the interfaces allow, taken once per packet and again after each reply handed on: the
    // reply's block may have switched the interfaces by the time the next message is decoded.
    std::shared_ptr<const std::set<std::string>> allowed;
    // `whole`, when given, holds the message's bytes and may be taken.
    auto deliver = [&](const std::shared_ptr<Connection>& self, const uint8_t* data, size_t len,
                       ns::Bytes* whole = nullptr) {
        if (sock.unsettled.load(std::memory_order_acquire) > 0) {
            // A reply before this message waits on the queue: what the message may carry is known only
            // once its block has run, so it is decoded there, after it.
            sock.unsettled.fetch_add(1, std::memory_order_relaxed);
            ns::Bytes bytes = whole ? std::move(*whole) : ns::Bytes(data, data + len);
            self->queue_->runOrAsync([self, weakSock = sock.weak_from_this(), generation = sock.generation,
                                      bytes = std::move(bytes)]() mutable {
                auto s = weakSock.lock();
                if (!s) return; // the socket is no longer read: nothing of it is handled any more
                auto now = self->allowedClasses();
                auto m = self->decodeRead(*s, bytes.data(), bytes.size(), now ? *now : kOnlyErrors);
                if (m) self->onMessage(generation, std::move(*m));
                s->unsettled.fetch_sub(1, std::memory_order_release);
            });
            return;
        }
        if (!allowed) allowed = self->allowedClasses();
        auto m = self->decodeRead(sock, data, len, allowed ? *allowed : kOnlyErrors);
        if (!m) return;
        if (awaited && m->kind == Message::Reply && m->id == awaited) *got = true;
        std::weak_ptr<Socket> settles;
        if (m->kind == Message::Reply) {
            sock.unsettled.fetch_add(1, std::memory_order_relaxed);
            settles = sock.weak_from_this();
            allowed.reset();
        }
        self->queue_->runOrAsync(
            [self, settles, generation = sock.generation, msg = std::move(*m)]() mutable {
                self->onMessage(generation, std::move(msg));
                if (auto s = settles.lock()) s->unsettled.fetch_sub(1, std::memory_order_release);
            });
    };
    if (isBatch(buf[0])) {
        // Whole messages only: a batch never comes between the packets of a long one.
        auto self = weak.lock();
        if (!self) return Read::Gone;
        auto parts = ras.empty() ? splitBatchPacket(buf.data(), size_t(n), sock.unpacked) : std::nullopt;
        if (!parts) {
            ras.reset();
            log("refused a message: bad framing or packing");
            return Read::Packet;
        }
        Socket::Holding holding(sock);
        for (const Span& p : *parts) {
            holding.next();
            deliver(self, p.data, p.size);
        }
        return Read::Packet;
    }
    // A message in one packet is read in place; longer ones are collected first.
    bool single = ras.empty() && buf[0] == 0;
    auto r = single ? Reassembler::Result::Complete : ras.add(buf.data(), size_t(n));
    if (r == Reassembler::Result::NeedMore) return Read::Packet;
    auto self = weak.lock();
    if (!self) return Read::Gone;
    if (r == Reassembler::Result::Error) {
        log("refused a message: bad framing or too large");
        return Read::Packet;
    }
    ns::Bytes whole;
    const uint8_t* msgData = buf.data() + 1;
    size_t msgLen = size_t(n) - 1;
    if (!single) {
        whole = ras.take();
        msgData = whole.data();
        msgLen = whole.size();
    }
    deliver(self, msgData, msgLen, single ? nullptr : &whole);
    return Read::Packet;
}

void Connection::readerLoop(std::weak_ptr<Connection> weak, std::shared_ptr<Socket> sock) {
    bool exchange = false;
    for (;;) {
        const uint64_t handedOver = sock->handedOver();
        const Read r =
            readPacket(weak, *sock, 0, nullptr, exchange ? Socket::kSpin : std::chrono::microseconds(0));
        if (r == Read::Refused || r == Read::Gone) return;
        if (r == Read::End) break;
        const bool handed = sock->leaveToCallers(handedOver);
        if (handed) sock->returnToReading();
        exchange = false;
        if (Socket::spinHelps() && !handed) {
            exchange = sock->tookExchange();
            if (!exchange)
                if (auto self = weak.lock()) exchange = self->awaitedReplies_.load(std::memory_order_relaxed) > 0;
        }
    }
    if (auto self = weak.lock())
        self->queue_->async([self, generation = sock->generation] { self->onPeerGone(generation); });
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
    case Message::Goodbye:
        if (client_ && !m.arguments.empty() && m.arguments[0].is(Value::Type::String))
            log("connection to " + serviceName_ + " refused: " + m.arguments[0].string());
        invalidate();
        break;
    case Message::Welcome: break;
    }
}

} // namespace xpc
