// The end of a connection: a client's is interrupted when the service goes and connects again on its next
// message; it is invalidated when it cannot be used, or the peer or either side ends it. The calls that wait for
// replies then fail, and the socket goes once what waits on it has been sent.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "ConnectionInternals.h"

namespace xpc {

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
        awaitedReplies_.store(0, std::memory_order_relaxed);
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
        bool goodbye = (state_ == State::Active || (!client_ && state_ == State::Suspended)) && !goodbyeReceived_;
        state_ = State::Invalid;
        sock = std::move(sock_);
        ++generation_;
        // The goodbye goes after whatever is still waiting to be sent.
        if (sock && goodbye) sock->send(Message{Message::Goodbye, {}, 0, {}}, Socket::Mode::Always);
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
    unregisterLive(shared_from_this());
}

} // namespace xpc
