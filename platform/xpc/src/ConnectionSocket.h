#pragma once
// The socket of a connection: its descriptor, what waits to be sent on it and the writer thread that
// sends that, and whose turn it is to read it. Shared by the connection's source files only.

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Futex.h"
#include "xpc/Connection.h"
#include "xpc/Message.h"

namespace xpc {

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
// Connection::stallLimit(), and the connection ends; the tallied calls it then had not sent are counted.
struct Connection::Socket : std::enable_shared_from_this<Socket> {
    enum class Mode { Wait, LeaveRoom, DropWhenFull, Always };
    static constexpr auto kStreamGap = std::chrono::microseconds(200);
    static constexpr auto kWriterLinger = std::chrono::seconds(1);
    // A blocked send wakes this often to see whether the peer stalled.
    static constexpr auto kSendTimeout = std::chrono::milliseconds(250);

    const int fd;
    Socket(int f, bool gated, std::shared_ptr<std::atomic<uint64_t>> dropped,
           std::shared_ptr<std::atomic<uint64_t>> unsent);
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    void shutdown() { ::shutdown(fd, SHUT_RDWR); }

    // Sends or queues one message; false once the socket is broken. A message that
    // Mode::DropWhenFull finds no room for is dropped (true is still answered). One that waits
    // for room (Mode::Wait, Mode::LeaveRoom) and has found none by `giveUpAt` (a SendDeadline's
    // value, read again as it waits) is not sent: false, and `gaveUp` is set.
    bool send(Message m, Mode mode = Mode::Wait, const std::atomic<int64_t>* giveUpAt = nullptr,
              bool* gaveUp = nullptr);

    // Client side: the service admitted us; what waited goes now.
    void open();

    // Whoever reads runs the calls of a batch packet one after another, and their replies come as fast: while
    // it does, what that thread sends waits in the outbox (up to kHeldBytes) and goes when the packet is done,
    // or kHeldFor after the first held, together, with one wake-up of the writer rather than one for each reply.
    static constexpr size_t kHeldBytes = 4 * kMaxPacketPayload;
    static constexpr auto kHeldFor = std::chrono::milliseconds(5);
    void hold();
    void release();
    // Holds while it lives; next() before each message lets go of what waited for kHeldFor.
    class Holding {
    public:
        explicit Holding(Socket& s) : sock_(s) { sock_.hold(); }
        ~Holding() { sock_.release(); }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;
        void next() {
            const auto now = std::chrono::steady_clock::now();
            if (now - since_ < kHeldFor) return;
            sock_.release();
            sock_.hold();
            since_ = now;
        }

    private:
        Socket& sock_;
        std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
    };

    // Waits until everything queued has been handed to the socket, or `limit` passed.
    // What waits behind a gate that never opened is not waited for.
    bool drain(std::chrono::milliseconds limit);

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

    // Replies handed to the queue whose handling has not ended, and messages waiting there behind one to be
    // decoded. A reply's block may switch the connection's interfaces, and with them the classes that the
    // messages after it may carry: while any is left, whoever reads hands the next message to the queue as it
    // came, to be decoded there once what came before it was handled. With none left, it is decoded as read.
    std::atomic<uint32_t> unsettled{0};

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

    // How long the writer has waited for the peer to take a packet (zero when it is not waiting).
    std::chrono::milliseconds stalledFor();
    std::chrono::milliseconds stalledForLocked() const;
    size_t queuedBytes() {
        std::lock_guard<std::mutex> lk(m_);
        return queued_;
    }

private:
    struct Partial {
        ns::Bytes bytes;
        size_t off; // where the next packet of it starts
        bool tallied = false;
    };

    void queue(Message m, size_t size);
    void wakeWriterLocked();
    bool idleLocked() const { return out_.empty() && !partial_ && !inFlight_; }

    // True when the peer has not yet read everything we sent: this message is then
    // one of a stream, and the peer is busy.
    bool peerBehindLocked();

    // Sends one packet; a blocking send (flags 0) waits for room for as long as the
    // peer has taken something within the stall limit.
    int sendOne(msghdr& mh, size_t length, int flags);

    // Sends the rest of a message as packets from `off`; 0, or the errno that stopped it.
    int sendPackets(const ns::Bytes& bytes, size_t& off, int flags);
    int sendPacket(const ns::Bytes& packet);

    // Encodes and sends messages in order, several to a packed batch packet: each is encoded after
    // its length into `plain` (the batch as the peer restores it) and packed onto `packet` at once.
    // One that would take the packet past its size starts the next; one too long for a packet
    // even packed goes alone, as it is, over several. When sending fails, `unsent` is the number of tallied
    // messages that did not go.
    int sendAll(std::vector<Message>& messages, ns::Bytes& packet, ns::Bytes& plain, uint64_t& unsent);

    void breakLocked();
    // The writer ends the connection; `stalled`: the peer read nothing for the stall limit.
    void endLocked(bool stalled);

    // With nothing left to send, the socket may still hold what the peer has not read: the writer
    // stays while it does, and a peer that takes none of it for the stall limit loses its connection, as
    // one that keeps the writer waiting does. True when more came to send; false when the writer may
    // end (everything was read, or the connection ended here).
    template <class More> bool watchUnread(std::unique_lock<std::mutex>& lk, More more);

    void writerLoop();

    std::mutex m_;
    std::condition_variable work_;  // the writer: something to send
    std::condition_variable space_; // senders and drain: the outbox shrank
    std::deque<Message> out_;
    std::optional<Partial> partial_; // a message the socket took only part of
    size_t queued_ = 0;              // bytes waiting or being sent by the writer
    const std::shared_ptr<std::atomic<uint64_t>> dropped_;
    const std::shared_ptr<std::atomic<uint64_t>> unsent_; // tallied messages that never went
    uint64_t droppedLogged_ = 0;
    // The writer's last packet out (steady clock, ns): read by stalledFor() from other threads.
    std::atomic<int64_t> progress_{0};
    bool gated_;
    bool streaming_ = false; // messages go through the writer
    bool inFlight_ = false;  // the writer is sending what it took from the outbox
    bool writer_ = false;
    bool broken_ = false;
    std::thread::id holder_; // the thread whose messages wait for release(), while one holds
    bool owed_ = false;      // messages wait that the writer was not woken for
    std::atomic<bool> heard_{false}; // a packet came from the peer since our last straight send
    std::atomic<uint64_t> received_{0};
    std::atomic<bool> exchange_{false}; // a request that wants a reply, or a reply, was read
    std::atomic<uint32_t> reading_{kReaderThread}; // who reads the socket
    std::atomic<int> followers_{0};       // synchronous callers waiting for another thread to read their reply
    std::atomic<uint64_t> handedOver_{0}; // replies handed to such callers
};

} // namespace xpc
