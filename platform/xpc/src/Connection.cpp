#include "xpc/Connection.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/futex.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "foundation/FreedMemory.h"
#include "foundation/Settings.h"

namespace xpc {

namespace freedMemory = ns::freedMemory;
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

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// A pidfd of the process at the other end of an accepted socket: the one the
// kernel took at connect time where it offers it, else one opened for its pid.
int openPeerPidfd(int fd, pid_t pid) {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
        fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        return pidfd;
    }
    if (pid <= 0) return -1;
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

// True when the peer has shut its end: a read of 0 bytes is then the end, not an
// empty packet.
bool peerClosed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
uint32_t* futexWord(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

// Sleeps while `a` holds `value`, until woken (or `limit` passed, when given).
void futexWait(std::atomic<uint32_t>& a, uint32_t value, std::chrono::microseconds limit = {}) {
    timespec ts{time_t(limit.count() / 1000000), long(limit.count() % 1000000) * 1000};
    ::syscall(SYS_futex, futexWord(a), FUTEX_WAIT_PRIVATE, value, limit.count() > 0 ? &ts : nullptr, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>& a) {
    ::syscall(SYS_futex, futexWord(a), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace

void Connection::refuseSocket(int fd, const std::string& reason) {
    sayGoodbye(fd, reason);
    ::close(fd);
}

// Tells a peer that it is refused, and why, without waiting on it.
void Connection::sayGoodbye(int fd, const std::string& reason) {
    // Nothing more comes in, and what came is read away, so that closing does not
    // reset the peer's end before it has read why.
    ::shutdown(fd, SHUT_RD);
    char buf[256];
    for (int i = 0; i < 64 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
    }
    ns::Bytes m = Message{Message::Goodbye, {}, 0, {Value(reason)}}.encode();
    if (m.size() < kMaxPacketPayload) {
        m.insert(m.begin(), uint8_t(0));
        (void)!::send(fd, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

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
//
// The outbox is bounded by the bytes its messages hold (kMaxQueuedBytes): a sender
// waits for room, or, when it must not wait, its message is dropped and counted.
// A client's socket is gated until the service's Welcome: what is sent before
// waits in the outbox. The writer gives up when the peer has taken nothing for
// kStallLimit, and the connection ends.
struct Connection::Socket : std::enable_shared_from_this<Socket> {
    enum class Mode { Wait, LeaveRoom, DropWhenFull, Always };
    static constexpr auto kStreamGap = std::chrono::microseconds(200);
    static constexpr auto kWriterLinger = std::chrono::seconds(1);
    // A blocked send wakes this often to see whether the peer stalled.
    static constexpr auto kSendTimeout = std::chrono::milliseconds(250);

    const int fd;
    Socket(int f, bool gated, std::shared_ptr<std::atomic<uint64_t>> dropped)
        : fd(f), dropped_(std::move(dropped)), gated_(gated) {
        timeval tv{0, long(std::chrono::duration_cast<std::chrono::microseconds>(kSendTimeout).count())};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSendBuffer, sizeof kSendBuffer) != 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    }
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    void shutdown() { ::shutdown(fd, SHUT_RDWR); }

    // Sends or queues one message; false once the socket is broken. A message that
    // Mode::DropWhenFull finds no room for is dropped (true is still answered).
    bool send(Message m, Mode mode = Mode::Wait) {
        const size_t size = m.footprint();
        std::unique_lock<std::mutex> lk(m_);
        const size_t room = mode == Mode::LeaveRoom ? kMaxQueuedBytes / 2 : kMaxQueuedBytes;
        auto fits = [&] { return queued_ == 0 || queued_ + size <= room; };
        if (mode == Mode::Wait || mode == Mode::LeaveRoom) space_.wait(lk, [&] { return broken_ || fits(); });
        if (broken_) return false;
        if (mode == Mode::DropWhenFull && !fits()) {
            if (dropped_->fetch_add(1) == droppedLogged_)
                log("the peer does not keep up: dropping messages to it");
            return true;
        }
        if (gated_) {
            queue(std::move(m), size);
            return true;
        }
        if (!streaming_ && idleLocked()) {
            // When the peer has sent us something since our last message (its reply, or its next
            // request), it is reading: the kernel need not be asked whether it is behind.
            const bool heard = heard_.exchange(false, std::memory_order_relaxed);
            if (heard || !peerBehindLocked()) {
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
                partial_ = Partial{std::move(bytes), off};
            } else {
                queue(std::move(m), size);
            }
            streaming_ = true;
        } else {
            queue(std::move(m), size);
        }
        wakeWriterLocked();
        return true;
    }

    // Client side: the service admitted us; what waited goes now.
    void open() {
        std::lock_guard<std::mutex> lk(m_);
        if (!gated_) return;
        gated_ = false;
        if (out_.empty()) return;
        streaming_ = true;
        wakeWriterLocked();
    }

    // Waits until everything queued has been handed to the socket, or `limit` passed.
    // What waits behind a gate that never opened is not waited for.
    bool drain(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(m_);
        return space_.wait_for(lk, limit, [&] { return broken_ || gated_ || idleLocked(); });
    }

    // The reader received a packet from the peer, of `bytes`.
    void heard(size_t bytes) {
        heard_.store(true, std::memory_order_relaxed);
        received_.fetch_add(bytes, std::memory_order_relaxed);
    }
    uint64_t received() const { return received_.load(std::memory_order_relaxed); }

    // Reading. One thread at a time reads the socket: its reader thread, or the
    // caller of a synchronous call, who then reads its reply itself (handing what
    // comes before it to the queue, in order) rather than being woken by the
    // reader thread. When the reader thread has handed a reply to a synchronous
    // caller and no other caller waits for it, it leaves the socket to the callers
    // for kReadGrace: whoever calls again within it reads for itself. After that,
    // or as soon as a caller that stops reading leaves others waiting, the reader
    // thread reads again. Whoever reads hands what it read to the queue before it
    // reads on (readPacket()), so messages keep their order whichever thread read them.
    enum : uint32_t { kNobody, kReaderThread, kCaller };
    static constexpr auto kReadGrace = std::chrono::microseconds(500);
    // After a packet of an exchange (a request that wants a reply, a reply, or while
    // replies are awaited) the reader thread looks for the next one without sleeping
    // for this long: a request's reply, or the next request of a peer that waited for
    // a reply, mostly comes within it, and a thread that sleeps is woken far later
    // than it would have seen the packet (on a virtual machine tens of microseconds).
    // A stream of one-way messages is read without it, and so is every packet on a
    // machine of two processors or fewer, where the spin would hold up the peer.
    static constexpr auto kSpin = std::chrono::microseconds(50);
    static bool spinHelps() {
        static const bool helps = std::thread::hardware_concurrency() > 2;
        return helps;
    }
    // Whether the packets read since the last look were part of an exchange.
    bool tookExchange() { return exchange_.exchange(false, std::memory_order_relaxed); }
    void sawExchange() { exchange_.store(true, std::memory_order_relaxed); }

    bool startReading(uint32_t who) {
        uint32_t nobody = kNobody;
        return reading_.compare_exchange_strong(nobody, who);
    }
    // A caller stops reading; the reader thread is woken when others wait for it,
    // or when `wakeReader` (the caller met the end of the connection).
    void stopReading(bool wakeReader) {
        reading_.store(kNobody);
        if (wakeReader || followers_.load() > 0) futexWakeAll(reading_);
    }
    // The reader thread, after a packet. True when it left the socket to callers.
    bool leaveToCallers(uint64_t handedOverBefore) {
        if (handedOver_.load() == handedOverBefore || followers_.load() > 0) return false;
        reading_.store(kNobody);
        // A caller that began waiting meanwhile found the reader thread still reading.
        return !(followers_.load() > 0 && startReading(kReaderThread));
    }
    // The reader thread, having left the socket: reads again after kReadGrace, or
    // when a caller wakes it, once nobody else reads.
    void returnToReading() {
        futexWait(reading_, kNobody, kReadGrace);
        while (!startReading(kReaderThread)) futexWait(reading_, kCaller, kReadGrace);
    }
    uint64_t handedOver() const { return handedOver_.load(); }

    // A synchronous caller waits for another thread to read its reply.
    void follow() { ++followers_; }
    // Its reply came (or it reads for itself after all).
    void unfollow(bool handedOver) {
        --followers_;
        if (handedOver) ++handedOver_;
    }

    // Set before the reader thread starts; then used only by whoever reads.
    uint64_t generation = 0;
    pid_t sender = 0; // service side: the one process that may send on it
    std::vector<uint8_t> inBuf = std::vector<uint8_t>(kMaxPacketPayload + 1);
    std::vector<uint8_t> unpacked; // a packed batch, restored
    Reassembler ras;

    bool hasBacklog() {
        std::lock_guard<std::mutex> lk(m_);
        return !gated_ && !idleLocked();
    }

private:
    struct Partial {
        ns::Bytes bytes;
        size_t off; // where the next packet of it starts
    };

    void queue(Message m, size_t size) {
        out_.push_back(std::move(m));
        queued_ += size;
    }

    void wakeWriterLocked() {
        if (gated_) return;
        if (!writer_) {
            writer_ = true;
            std::thread(&Socket::writerLoop, shared_from_this()).detach();
        } else {
            work_.notify_one();
        }
    }

    bool idleLocked() const { return out_.empty() && !partial_ && !inFlight_; }

    // True when the peer has not yet read everything we sent: this message is then
    // one of a stream, and the peer is busy.
    bool peerBehindLocked() {
        int unread = 0;
        return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0;
    }

    // Sends one packet; a blocking send (flags 0) waits for room for as long as the
    // peer has taken something within kStallLimit.
    int sendOne(msghdr& mh, size_t length, int flags) {
        for (;;) {
            const ssize_t n = ::sendmsg(fd, &mh, flags | MSG_NOSIGNAL);
            if (n == ssize_t(length)) {
                if (!(flags & MSG_DONTWAIT)) progress_ = std::chrono::steady_clock::now();
                return 0;
            }
            if (n >= 0) return EPIPE;
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && !(flags & MSG_DONTWAIT)) {
                if (std::chrono::steady_clock::now() - progress_ >= kStallLimit) return ETIMEDOUT;
                continue;
            }
            return errno;
        }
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
            if (int err = sendOne(mh, chunk + 1, flags)) return err;
            off += chunk;
        } while (off < bytes.size());
        return 0;
    }

    int sendPacket(const ns::Bytes& packet) {
        iovec iov{const_cast<uint8_t*>(packet.data()), packet.size()};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        return sendOne(mh, packet.size(), 0);
    }

    // Encodes and sends messages in order, several to a packed batch packet: each is encoded after
    // its length into `plain` (the batch as the peer restores it) and packed onto `packet` at once.
    // One that would take the packet past its size starts the next; one too long for a packet
    // even packed goes alone, as it is, over several.
    int sendAll(std::vector<Message>& messages, ns::Bytes& packet, ns::Bytes& plain) {
        packet.assign(1, uint8_t(kPacketBatch | kPacketPacked));
        plain.clear();
        auto flush = [&]() -> int {
            if (packet.size() == 1) return 0;
            const int err = sendPacket(packet);
            packet.resize(1);
            plain.clear();
            return err;
        };
        // Adds the message that ends `plain` from `start` on to the packet; false when it does not fit.
        auto pack = [&](size_t start) {
            const size_t length = plain.size() - start - 4;
            for (int i = 0; i < 4; ++i) plain[start + size_t(i)] = uint8_t(length >> (8 * i));
            if (plain.size() > kMaxUnpackedPayload) return false;
            const size_t before = packet.size();
            packZeroRuns(plain.data() + start, plain.size() - start, packet);
            if (packet.size() <= 1 + kMaxPacketPayload) return true;
            packet.resize(before);
            return false;
        };
        for (auto& m : messages) {
            if (m.footprint() > kMaxPacketPayload) {
                // A long message goes alone, as it is, encoded into bytes of its own rather than grown in the
                // batch and copied out of it, and its values go as soon as it is encoded.
                if (int err = flush()) return err;
                const ns::Bytes bytes = m.encode();
                m = Message{};
                size_t off = 0;
                if (int err = sendPackets(bytes, off, 0)) return err;
                continue;
            }
            size_t start = plain.size();
            plain.resize(start + 4);
            m.encode(plain);
            m = Message{};
            if (pack(start)) continue;
            // The batch so far goes; this message begins the next, or goes alone.
            ns::Bytes bytes(plain.begin() + long(start + 4), plain.end());
            plain.resize(start);
            if (int err = flush()) return err;
            plain.resize(4);
            plain.insert(plain.end(), bytes.begin(), bytes.end());
            if (pack(0)) continue;
            plain.clear();
            size_t off = 0;
            if (int err = sendPackets(bytes, off, 0)) return err;
        }
        const int err = flush();
        // A long message once is no reason to keep its room.
        if (plain.capacity() > 2 * kMaxUnpackedPayload) plain.shrink_to_fit();
        if (packet.capacity() > 2 * (1 + kMaxPacketPayload)) packet.shrink_to_fit();
        return err;
    }

    void breakLocked() {
        broken_ = true;
        out_.clear();
        partial_.reset();
        queued_ = 0;
        space_.notify_all();
    }

    // The writer ends the connection; `stalled`: the peer read nothing for kStallLimit.
    void endLocked(bool stalled) {
        if (stalled)
            log("the peer has read nothing for " + std::to_string(kStallLimit.count()) +
                " s: its connection is dropped");
        breakLocked();
        // The reader sees the end and the connection goes.
        ::shutdown(fd, SHUT_RDWR);
    }

    // With nothing left to send, the socket may still hold what the peer has not read: the writer
    // stays while it does, and a peer that takes none of it for kStallLimit loses its connection, as
    // one that keeps the writer waiting does. True when more came to send; false when the writer may
    // end (everything was read, or the connection ended here).
    template <class More> bool watchUnread(std::unique_lock<std::mutex>& lk, More more) {
        int last = -1;
        auto since = std::chrono::steady_clock::now();
        for (;;) {
            int unread = 0;
            if (::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0) return false;
            const auto now = std::chrono::steady_clock::now();
            if (unread != last) {
                last = unread;
                since = now;
            } else if (now - since >= kStallLimit) {
                endLocked(true);
                return false;
            }
            if (work_.wait_for(lk, kSendTimeout, more)) return true;
        }
    }

    void writerLoop() {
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
            partial_.reset();
            // Kept from one round to the next: a stream takes as much each time.
            taken.clear();
            taken.reserve(out_.size());
            for (auto& m : out_) taken.push_back(std::move(m));
            out_.clear();
            const size_t takenBytes = queued_;
            inFlight_ = true;
            lk.unlock();
            progress_ = std::chrono::steady_clock::now();
            int err = partial ? sendPackets(partial->bytes, partial->off, 0) : 0;
            partial.reset();
            if (err == 0) err = sendAll(taken, packet, plain);
            taken.clear();
            if (taken.capacity() > 4096) taken.shrink_to_fit();
            lk.lock();
            inFlight_ = false;
            queued_ -= std::min(queued_, takenBytes);
            if (err != 0) {
                endLocked(err == ETIMEDOUT);
                break;
            }
            space_.notify_all();
        }
        writer_ = false;
        space_.notify_all();
    }

    std::mutex m_;
    std::condition_variable work_;  // the writer: something to send
    std::condition_variable space_; // senders and drain: the outbox shrank
    std::deque<Message> out_;
    std::optional<Partial> partial_; // a message the socket took only part of
    size_t queued_ = 0;              // bytes waiting or being sent by the writer
    const std::shared_ptr<std::atomic<uint64_t>> dropped_;
    uint64_t droppedLogged_ = 0;
    std::chrono::steady_clock::time_point progress_; // the writer's last packet out
    bool gated_;
    bool streaming_ = false; // messages go through the writer
    bool inFlight_ = false;  // the writer is sending what it took from the outbox
    bool writer_ = false;
    bool broken_ = false;
    std::atomic<bool> heard_{false}; // a packet came from the peer since our last straight send
    std::atomic<uint64_t> received_{0};
    std::atomic<bool> exchange_{false}; // a request that wants a reply, or a reply, was read
    std::atomic<uint32_t> reading_{kReaderThread}; // who reads the socket
    std::atomic<int> followers_{0};       // synchronous callers waiting for another thread to read their reply
    std::atomic<uint64_t> handedOver_{0}; // replies handed to such callers
};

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

void RemoteProxy::send(const std::string& selector, Arguments arguments, ReplyHandler reply) const {
    if (!conn_) return;
    if (waitForReply_ && reply)
        conn_->sendCallAndWait(*this, selector, std::move(arguments), std::move(reply));
    else
        conn_->sendCall(*this, selector, std::move(arguments), std::move(reply));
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
    if (peerPidfd_ >= 0) ::close(peerPidfd_);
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
    c->peerPidfd_ = openPeerPidfd(fd, c->peerPid_);
    // Every packet then carries the credentials of the process that sent it.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    struct stat st {};
    if (fstat(fd, &st) == 0) c->socketInode_ = st.st_ino;
    c->sock_ = std::make_shared<Socket>(fd, false, c->dropped_);
    return c;
}

uint64_t Connection::droppedMessages() const { return dropped_->load(); }

uint64_t Connection::bytesReceived() const {
    std::lock_guard<std::mutex> lk(m_);
    return sock_ ? sock_->received() : 0;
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
void Connection::setCallCheck(CallCheck check) {
    std::lock_guard<std::mutex> lk(m_);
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
    if (peerPidfd_ >= 0 && poll(&p, 1, 0) == 1) return true;
    return sock && peerClosed(sock->fd);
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
        if (!client_ && sock_) {
            // Whatever the peer sent before it was admitted may have come from code that
            // ran before the admitted program (an exec after the connect): a client of
            // ours waits for the Welcome.
            char c;
            const ssize_t n = recv(sock_->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0 || (n == 0 && !peerClosed(sock_->fd))) failed = true;
        }
        if (failed) {
            // Refused below.
        } else if (client_) {
            state_ = State::Active;
            std::string why;
            if (!ensureSocketLocked(&why)) {
                log("connection to " + serviceName_ + " failed: " + why);
                failed = true;
            }
        } else {
            state_ = State::Active;
            sock = sock_;
            gen = ++generation_;
            sock->send(Message{Message::Welcome, {}, 0, {}}, Socket::Mode::Always);
        }
    }
    if (failed && !client_) {
        log("refused peer " + std::to_string(peerPid_) + ": it spoke before it was admitted");
        refuse("it spoke before it was admitted");
        return;
    }
    {
        std::lock_guard<std::mutex> lk(gRegistryMutex);
        registry().insert(shared_from_this());
    }
    if (sock) startReader(sock, gen);
    if (failed) invalidate();
}

void Connection::refuse(const std::string& reason) {
    std::shared_ptr<Socket> sock;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (invalidationQueued_) return;
        invalidationQueued_ = true;
        state_ = State::Invalid;
        sock = std::move(sock_);
        ++generation_;
    }
    if (sock) {
        sayGoodbye(sock->fd, reason);
        ::shutdown(sock->fd, SHUT_WR);
    }
    auto self = shared_from_this();
    queue_->async([self] { self->finishInvalidation(); });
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
    // Nothing goes out before the service's Welcome.
    sock_ = std::make_shared<Socket>(fd, true, dropped_);
    goodbyeReceived_ = false;
    uint64_t gen = ++generation_;
    startReader(sock_, gen);
    return true;
}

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
} // namespace

// Reads one packet and runs its messages on the queue. `awaited`: the id of a
// reply the reading thread waits for; `got` is set once it is among them.
Connection::Read Connection::readPacket(const std::weak_ptr<Connection>& weak, Socket& sock, uint64_t awaited,
                                        bool* got, std::chrono::microseconds spin) {
    static const std::set<std::string> kOnlyErrors{"NSError"};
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
    auto deliver = [&](const std::shared_ptr<Connection>& self, const std::set<std::string>& allowed,
                       const uint8_t* data, size_t len) {
        std::string why;
        auto m = Message::decode(data, len, allowed, &why);
        if (!m) {
            log("refused a message: " + why);
            return;
        }
        if (m->kind == Message::Welcome) {
            // The service admitted us: what waited goes out now.
            if (self->client_) sock.open();
            else log("refused a message: a welcome from a client");
            return;
        }
        if (awaited && m->kind == Message::Reply && m->id == awaited) *got = true;
        if (m->kind == Message::Reply || (m->kind == Message::Call && m->id != 0)) sock.sawExchange();
        self->queue_->runOrAsync([self, generation = sock.generation, msg = std::move(*m)]() mutable {
            self->onMessage(generation, std::move(msg));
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
        auto allowed = self->allowedClasses();
        for (const Span& p : *parts) deliver(self, allowed ? *allowed : kOnlyErrors, p.data, p.size);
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
    auto allowed = self->allowedClasses();
    deliver(self, allowed ? *allowed : kOnlyErrors, msgData, msgLen);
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
    std::lock_guard<std::mutex> lk(gRegistryMutex);
    registry().erase(shared_from_this());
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
        while (!got && r == Read::Packet) {
            // Another reader may have taken this reply already and handed it to the queue: then
            // nothing more comes for it, so wait for a packet only a short while at a time and
            // look whether the reply has been answered meanwhile.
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
                              ReplyHandler reply, std::shared_ptr<Socket>* via) {
    auto fail = [&](int64_t code, const std::string& why) -> uint64_t {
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
    // When the socket is broken, the reader sees it and interrupts or invalidates;
    // the pending reply fails then.
    sendMessage(std::move(m), mayDrop, proxy.leaveRoom_);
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
        if (sock) sock->drain(kStallLimit + kDrainLimit);
        freedMemory::endGivingBack();
    });
}

bool Connection::sendMessage(Message m, bool dropWhenFull, bool leaveRoom) {
    std::shared_ptr<Socket> sock;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (state_ != State::Active) return false;
        sock = sock_;
    }
    if (!sock) return false;
    return sock->send(std::move(m), dropWhenFull ? Socket::Mode::DropWhenFull
                                    : leaveRoom  ? Socket::Mode::LeaveRoom
                                                 : Socket::Mode::Wait);
}

} // namespace xpc
