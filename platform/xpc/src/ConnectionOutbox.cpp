// The outbox of a connection's socket and its writer thread: how messages go out, straight or
// batched and packed, within the outbox's bounds, and how a peer that stops reading loses its connection.

#include "ConnectionSocket.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace xpc {

namespace {
// Send deadlines, progress_ and the stall checks are all compared with this steady clock, so a
// change of the wall clock neither expires nor prolongs them.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

Connection::Socket::Socket(int f, bool gated, std::shared_ptr<std::atomic<uint64_t>> dropped,
                           std::shared_ptr<std::atomic<uint64_t>> unsent)
    : fd(f), dropped_(std::move(dropped)), unsent_(std::move(unsent)), gated_(gated) {
    // With a send timeout a blocking sendmsg comes back with EAGAIN from time to time, which is
    // what lets sendOne look at how long the peer has stalled.
    timeval tv{0, long(std::chrono::duration_cast<std::chrono::microseconds>(kSendTimeout).count())};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The forced size may pass the system's limit but needs a privilege; without it the plain
    // option sets what the limit allows.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSendBuffer, sizeof kSendBuffer) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
}

// Returns false when the connection is broken or the deadline passed, gaveUp telling the second
// apart. A false return leaves this message uncounted in unsent_, so the caller counts it;
// messages already queued are counted here when they are lost.
bool Connection::Socket::send(Message m, Mode mode, const std::atomic<int64_t>* giveUpAt, bool* gaveUp) {
    const size_t size = m.footprint();
    std::unique_lock<std::mutex> lk(m_);
    const size_t room = mode == Mode::LeaveRoom ? kMaxQueuedBytes / 2 : kMaxQueuedBytes;
    // An empty outbox takes a message of any size, otherwise one larger than the bound could wait
    // forever. queued_ still includes what the writer is sending right now.
    auto fits = [&] { return queued_ == 0 || queued_ + size <= room; };
    if (mode == Mode::Wait || mode == Mode::LeaveRoom) {
        // Messages held back for the holding thread have no writer working on them yet; unless it
        // is woken, the room waited for here might not come.
        if (owed_ && !fits()) wakeWriterLocked();
        for (;;) {
            // Read again on each round, so a deadline changed by another thread takes effect
            // within one kSendTimeout.
            const int64_t limit = giveUpAt ? giveUpAt->load(std::memory_order_relaxed) : kNoSendDeadline;
            const int64_t now = nowNs();
            const auto slice = std::chrono::nanoseconds(std::min<int64_t>(
                limit - now, std::chrono::duration_cast<std::chrono::nanoseconds>(kSendTimeout).count()));
            // A deadline already past gives a wait of zero, which still tests the condition once:
            // a message that fits goes out even then.
            if (space_.wait_for(lk, std::max(slice, std::chrono::nanoseconds(0)),
                                [&] { return broken_ || fits(); }))
                break;
            if (nowNs() >= limit) {
                if (gaveUp)
                    *gaveUp = true;
                return false;
            }
            // What must wait passes the outbox's bound while the peer reads nothing: it would never go.
            if (mode == Mode::Wait && stalledForLocked() >= kStalledFor) {
                log("the peer reads nothing and what waits for it passes the outbox's bound: its connection is "
                    "dropped");
                // This sets broken_, so the next wait ends at once and the send returns false
                // below.
                endLocked(false);
            }
        }
    }
    if (broken_) return false;
    if (mode == Mode::DropWhenFull && !fits()) {
        // Logs the first drop of a run: with both counters at 3 the fourth drop logs, and the
        // fifth finds 4 against 3 and stays quiet. The writer levels them once the outbox is
        // empty.
        if (dropped_->fetch_add(1) == droppedLogged_)
            log("the peer does not keep up: dropping messages to it");
        // A drop counts as handled, so the caller does not add it to the unsent ones as well.
        return true;
    }
    if (gated_) {
        queue(std::move(m), size);
        return true;
    }
    // Small messages of the holding thread gather here, to go out as one batch when it calls
    // release(). Past kHeldBytes they take the usual way.
    if (holder_ == std::this_thread::get_id() && queued_ + size <= kHeldBytes) {
        queue(std::move(m), size);
        owed_ = true;
        return true;
    }
    // An idle socket is written to directly on the caller's thread, sparing a switch to the
    // writer. The lock is held throughout, so no other message can overtake, and MSG_DONTWAIT
    // keeps the caller from blocking on a full socket.
    if (!streaming_ && idleLocked()) {
        // When the peer has sent us something since our last message (its reply, or its next
        // request), it is reading: the kernel need not be asked whether it is behind.
        const bool heard = heard_.exchange(false, std::memory_order_relaxed);
        if (heard || !peerBehindLocked()) {
            const bool tallied = m.tallied;
            ns::Bytes bytes = m.encode();
            size_t off = 0;
            const int err = sendPackets(bytes, off, MSG_DONTWAIT);
            if (err == 0) return true;
            if (err != EAGAIN && err != EWOULDBLOCK) {
                breakLocked();
                return false;
            }
            // The socket is full: the rest of this message goes first when there is room.
            queued_ += bytes.size() - off;
            // Keeps the offset reached, so that the writer resumes at the first packet not sent,
            // and the tally, so that the message is still counted if the connection breaks first.
            partial_ = Partial{std::move(bytes), off, tallied};
        } else {
            queue(std::move(m), size);
        }
        // From now on messages queue behind this one instead of going straight out, which keeps
        // their order.
        streaming_ = true;
    } else {
        queue(std::move(m), size);
    }
    wakeWriterLocked();
    return true;
}

// Lets out what gathered while the socket was gated; until then no writer is started.
void Connection::Socket::open() {
    std::lock_guard<std::mutex> lk(m_);
    if (!gated_) return;
    gated_ = false;
    if (out_.empty()) return;
    streaming_ = true;
    wakeWriterLocked();
}

void Connection::Socket::hold() {
    std::lock_guard<std::mutex> lk(m_);
    holder_ = std::this_thread::get_id();
}

void Connection::Socket::release() {
    std::lock_guard<std::mutex> lk(m_);
    holder_ = std::thread::id();
    // If the writer was woken in the meantime, for room or for a drain, it has the held messages
    // already and owed_ is false.
    if (!owed_) return;
    streaming_ = true;
    wakeWriterLocked();
}

// Returns false when the limit passes first. True does not prove that all was sent: a broken
// socket has nothing left to wait for, and a gated one would not empty however long one waited.
bool Connection::Socket::drain(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(m_);
    if (owed_) wakeWriterLocked();
    return space_.wait_for(lk, limit, [&] { return broken_ || gated_ || idleLocked(); });
}

// The caller holds the lock and measures the size before moving the message in, since a moved
// message no longer shows it.
void Connection::Socket::queue(Message m, size_t size) {
    out_.push_back(std::move(m));
    queued_ += size;
}

void Connection::Socket::wakeWriterLocked() {
    // Returns before owed_ is cleared, so a gated socket keeps the mark.
    if (gated_) return;
    owed_ = false;
    if (!writer_) {
        writer_ = true;
        // The thread is detached and holds a shared pointer, so the socket outlives it.
        std::thread(&Socket::writerLoop, shared_from_this()).detach();
    } else {
        work_.notify_one();
    }
}

// Asks the kernel for bytes sent but not yet taken by the peer. A failed query counts as not
// behind, and the send itself then shows any error.
bool Connection::Socket::peerBehindLocked() {
    int unread = 0;
    return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0;
}

// Sends one packet whole and returns 0 or an errno value. A partial write is reported as EPIPE,
// because the rest of a packet cannot be sent as a packet of its own.
int Connection::Socket::sendOne(msghdr& mh, size_t length, int flags) {
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &mh, flags | MSG_NOSIGNAL);
        if (n == ssize_t(length)) {
            // Atomic because the writer sends without the lock while other threads read it to
            // judge a stall.
            if (!(flags & MSG_DONTWAIT)) progress_.store(nowNs(), std::memory_order_relaxed);
            return 0;
        }
        if (n >= 0) return EPIPE;
        if (errno == EINTR) continue;
        // On a blocking send this is the socket's send timeout running out, not a failure: it
        // tries again until nothing has gone for stallLimit().
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && !(flags & MSG_DONTWAIT)) {
            const auto waited = std::chrono::nanoseconds(nowNs() - progress_.load(std::memory_order_relaxed));
            if (waited >= stallLimit()) return ETIMEDOUT;
            continue;
        }
        return errno;
    }
}

// Splits a message into packets, each headed by a byte that says whether more follow. A payload of
// two and a half times kMaxPacketPayload makes three, the first two marked kPacketMore. The loop
// runs at least once, so an empty message still sends its head byte.
int Connection::Socket::sendPackets(const ns::Bytes& bytes, size_t& off, int flags) {
    do {
        const size_t chunk = std::min(kMaxPacketPayload, bytes.size() - off);
        uint8_t head = off + chunk < bytes.size() ? kPacketMore : 0;
        iovec iov[2] = {{&head, 1}, {const_cast<uint8_t*>(bytes.data()) + off, chunk}};
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = 2;
        if (int err = sendOne(mh, chunk + 1, flags)) return err;
        // Moves on only after the packet went, so on an error off marks where to resume.
        off += chunk;
    } while (off < bytes.size());
    return 0;
}

int Connection::Socket::sendPacket(const ns::Bytes& packet) {
    iovec iov{const_cast<uint8_t*>(packet.data()), packet.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    return sendOne(mh, packet.size(), 0);
}

// Sends messages in order, gathering short ones into packets. Each is encoded into plain behind a
// four-byte length, then packed into packet after its head byte. On failure unsent receives the
// number of tallied messages that did not go.
int Connection::Socket::sendAll(std::vector<Message>& messages, ns::Bytes& packet, ns::Bytes& plain,
                                uint64_t& unsent) {
    packet.assign(1, uint8_t(kPacketBatch | kPacketPacked));
    plain.clear();
    uint64_t inPacket = 0; // tallied messages in the packet
    auto flush = [&]() -> int {
        if (packet.size() == 1) return 0;
        const int err = sendPacket(packet);
        // Keeps the head byte, so a size of 1 means an empty batch.
        packet.resize(1);
        plain.clear();
        if (err == 0) inPacket = 0;
        return err;
    };
    // What did not go when sending failed: the packet's, `current` (taken out of its message), and those
    // not yet taken (the taken ones are empty messages now).
    auto failed = [&](int err, uint64_t current) {
        unsent = inPacket + current;
        for (const auto& m : messages) unsent += m.tallied ? 1 : 0;
        return err;
    };
    // Adds the message that ends `plain` from `start` on to the packet; false when it does not fit.
    auto pack = [&](size_t start) {
        // The length leaves out its own four bytes: with start at 50 and plain grown to 154, it is
        // 100.
        const size_t length = plain.size() - start - 4;
        putLe32(plain.data() + start, uint32_t(length));
        if (plain.size() > kMaxUnpackedPayload) return false;
        const size_t before = packet.size();
        packZeroRuns(plain.data() + start, plain.size() - start, packet);
        if (packet.size() <= 1 + kMaxPacketPayload) return true;
        // Takes back the packed bytes, so the batch is again what it was before this message.
        packet.resize(before);
        return false;
    };
    for (auto& m : messages) {
        if (m.footprint() > kMaxPacketPayload) {
            // A long message goes alone, as it is, encoded into bytes of its own rather than grown in the
            // batch and copied out of it, and its values go as soon as it is encoded.
            if (int err = flush()) return failed(err, 0);
            const ns::Bytes bytes = m.encode();
            const uint64_t tallied = m.tallied ? 1 : 0;
            // Emptied before sending, so that failed() counts it through its second argument and
            // not again in the list.
            m = Message{};
            size_t off = 0;
            if (int err = sendPackets(bytes, off, 0)) return failed(err, tallied);
            continue;
        }
        size_t start = plain.size();
        plain.resize(start + 4);
        m.encode(plain);
        const uint64_t tallied = m.tallied ? 1 : 0;
        m = Message{};
        if (pack(start)) {
            inPacket += tallied;
            continue;
        }
        // The batch so far goes; this message begins the next, or goes alone.
        ns::Bytes bytes(plain.begin() + long(start + 4), plain.end());
        // The message was copied out first because flush() clears plain along with the packet.
        plain.resize(start);
        if (int err = flush()) return failed(err, tallied);
        plain.resize(4);
        plain.insert(plain.end(), bytes.begin(), bytes.end());
        if (pack(0)) {
            inPacket += tallied;
            continue;
        }
        // Even alone it does not fit a batch, so it goes unbatched; plain is emptied for the next
        // message to start at 0.
        plain.clear();
        size_t off = 0;
        if (int err = sendPackets(bytes, off, 0)) return failed(err, tallied);
    }
    int err = flush();
    if (err) failed(err, 0);
    // A long message once is no reason to keep its room.
    if (plain.capacity() > 2 * kMaxUnpackedPayload) plain.shrink_to_fit();
    if (packet.capacity() > 2 * (1 + kMaxPacketPayload)) packet.shrink_to_fit();
    return err;
}

std::chrono::milliseconds Connection::Socket::stalledFor() {
    std::lock_guard<std::mutex> lk(m_);
    return stalledForLocked();
}

std::chrono::milliseconds Connection::Socket::stalledForLocked() const {
    // With no round being sent, old progress means idleness, not a stall.
    if (!inFlight_) return std::chrono::milliseconds(0);
    const auto waited = std::chrono::nanoseconds(nowNs() - progress_.load(std::memory_order_relaxed));
    return std::chrono::duration_cast<std::chrono::milliseconds>(waited);
}

// Counts the tallied messages still waiting here. Those the writer has taken are not in out_ any
// more, and it counts them itself.
void Connection::Socket::breakLocked() {
    broken_ = true;
    uint64_t unsent = partial_ && partial_->tallied ? 1 : 0;
    for (const auto& m : out_) unsent += m.tallied ? 1 : 0;
    if (unsent) unsent_->fetch_add(unsent, std::memory_order_relaxed);
    out_.clear();
    partial_.reset();
    queued_ = 0;
    space_.notify_all();
}

void Connection::Socket::endLocked(bool stalled) {
    if (stalled)
        log("the peer has read nothing for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stallLimit()).count()) +
            " s: its connection is dropped");
    breakLocked();
    // The reader sees the end and the connection goes.
    ::shutdown(fd, SHUT_RDWR);
}

// Watches, after the last message, whether the peer still reads. Returns true when there is new
// work, and false when all was read, the query failed or the connection was ended for stalling.
// The lock is released during each wait.
template <class More> bool Connection::Socket::watchUnread(std::unique_lock<std::mutex>& lk, More more) {
    int last = -1;
    auto since = std::chrono::steady_clock::now();
    for (;;) {
        int unread = 0;
        if (::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0) return false;
        const auto now = std::chrono::steady_clock::now();
        // A change restarts the clock: going from 500 unread bytes to 300 is progress, while 300
        // throughout stallLimit() ends the connection.
        if (unread != last) {
            last = unread;
            since = now;
        } else if (now - since >= stallLimit()) {
            endLocked(true);
            return false;
        }
        if (work_.wait_for(lk, kSendTimeout, more)) return true;
    }
}

// Takes everything queued in one round and sends it without the lock, so that senders can go on
// queuing. With nothing to do it waits in steps, first for the stream to resume, then lingering,
// then watching unread data, and at last it exits; wakeWriterLocked starts a new thread when
// needed.
void Connection::Socket::writerLoop() {
    ns::Bytes packet, plain;
    packet.reserve(1 + kMaxPacketPayload);
    std::vector<Message> taken;
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        if (out_.empty() && !partial_) {
            space_.notify_all();
            const uint64_t dropped = dropped_->load();
            if (dropped != droppedLogged_) {
                log("the peer caught up; " + std::to_string(dropped - droppedLogged_) +
                    " messages to it were dropped");
                droppedLogged_ = dropped;
            }
            // A pause in the stream: later messages go straight out again.
            auto more = [&] { return !out_.empty() || partial_ || broken_; };
            if (!work_.wait_for(lk, kStreamGap, more)) {
                streaming_ = false;
                if (!work_.wait_for(lk, kWriterLinger, more) && !watchUnread(lk, more)) break;
            }
        }
        if (broken_) break;
        std::optional<Partial> partial = std::move(partial_);
        // A moved-from optional still holds a value, so without the reset the loop would take it
        // for another partial message.
        partial_.reset();
        // Kept from one round to the next: a stream takes as much each time.
        taken.clear();
        taken.reserve(out_.size());
        for (auto& m : out_) taken.push_back(std::move(m));
        out_.clear();
        // These bytes stay in queued_ until the round is over, so the outbox's bound covers them
        // too.
        const size_t takenBytes = queued_;
        inFlight_ = true;
        lk.unlock();
        // Starts the stall clock anew, so that sendOne does not count the idle time before this
        // round.
        progress_.store(nowNs(), std::memory_order_relaxed);
        uint64_t unsent = 0;
        int err = partial ? sendPackets(partial->bytes, partial->off, 0) : 0;
        // When the partial message fails, sendAll is skipped, so the messages taken are counted
        // here.
        if (err) {
            unsent = partial->tallied ? 1 : 0;
            for (const auto& m : taken) unsent += m.tallied ? 1 : 0;
        }
        partial.reset();
        if (err == 0) err = sendAll(taken, packet, plain, unsent);
        if (unsent) unsent_->fetch_add(unsent, std::memory_order_relaxed);
        taken.clear();
        if (taken.capacity() > 4096) taken.shrink_to_fit();
        lk.lock();
        inFlight_ = false;
        // With 300 taken and 200 queued meanwhile, 500 becomes 200. The minimum guards against
        // wrapping below zero when breakLocked has set queued_ to 0 during the round.
        queued_ -= std::min(queued_, takenBytes);
        if (err != 0) {
            endLocked(err == ETIMEDOUT);
            break;
        }
        space_.notify_all();
    }
    // Cleared under the lock that senders hold when they look at it, so a message queued after
    // this starts a new writer.
    writer_ = false;
    space_.notify_all();
}

} // namespace xpc
