#include "NetlinkKernel.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

extern "C" {
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace ne {

namespace {

constexpr uint32_t kQueueLength = 1024;
constexpr int kReceiveBuffer = 8 << 20;
constexpr uint8_t kHookLocalIn = 1;
// A lane's standing-by thread reads in place of the reading one once that one has been judging this long.
constexpr std::chrono::milliseconds kTakeOver{10};
// Packets and conntrack events taken by one receive call at most.
constexpr size_t kPacketBatch = 8;
constexpr size_t kEventBatch = 16;
constexpr std::chrono::milliseconds kIdleLook{100};
// After reading conntrack's ends, their reader rests this long: ends come as often as connections, a
// wake-up each would cost more than the judging.
constexpr std::chrono::milliseconds kEventsQuiet{20};

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Messages read several at a time, one receive call for all that wait (up to the batch's size).
class NetlinkKernel::Batch {
  public:
    // The storage is left uninitialized: only what the kernel writes into it is ever touched (a reader of
    // small packets never takes the memory of large ones).
    Batch(size_t count, size_t size) : storage_(new char[count * slot(size)]), iov_(count), headers_(count) {
        for (size_t i = 0; i < count; ++i) {
            iov_[i] = {storage_.get() + i * slot(size), size};
            headers_[i].msg_hdr.msg_iov = &iov_[i];
            headers_[i].msg_hdr.msg_iovlen = 1;
        }
    }
    // The number of messages read, -1 with errno (EAGAIN: none waits).
    int receive(int fd) {
        return ::recvmmsg(fd, headers_.data(), unsigned(headers_.size()), MSG_DONTWAIT, nullptr);
    }
    bool full(int n) const { return size_t(n) == headers_.size(); }
    char* data(int i) { return static_cast<char*>(iov_[size_t(i)].iov_base); }
    int length(int i) const { return int(headers_[size_t(i)].msg_len); }

  private:
    // Each message starts aligned for its header.
    static size_t slot(size_t size) { return (size + 15) & ~size_t(15); }

    std::unique_ptr<char[]> storage_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> headers_;
};

namespace {

std::string errorText(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

// Sends a request that asks for an acknowledgement and waits for it: 0 or an errno value.
int request(mnl_socket* nl, nlmsghdr* nlh) {
    static std::atomic<uint32_t> seq{1};
    nlh->nlmsg_flags |= NLM_F_ACK;
    nlh->nlmsg_seq = seq.fetch_add(1);
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0)
        return errno;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
        if (n < 0)
            return errno;
        const int r = mnl_cb_run(buf.data(), size_t(n), nlh->nlmsg_seq, mnl_socket_get_portid(nl), nullptr, nullptr);
        if (r == MNL_CB_ERROR)
            return errno;
        if (r == MNL_CB_STOP)
            return 0;
    }
}

mnl_socket* openNetfilter(std::string* why, const char* what) {
    mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!nl || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        if (why)
            *why = errorText(what, errno);
        if (nl)
            mnl_socket_close(nl);
        return nullptr;
    }
    const int size = kReceiveBuffer;
    setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    return nl;
}

} // namespace

NetlinkKernel::NetlinkKernel(uint16_t newQueue, uint16_t dataQueue, size_t queues)
    : newQueue_(newQueue), dataQueue_(dataQueue), queues_(std::max<size_t>(1, queues)) {
    for (const bool fresh : {true, false})
        for (size_t i = 0; i < queues_; ++i) {
            auto lane = std::make_unique<Lane>();
            lane->queue = uint16_t((fresh ? newQueue : dataQueue) + i);
            lane->fresh = fresh;
            lanes_.push_back(std::move(lane));
        }
}

NetlinkKernel::~NetlinkKernel() {
    close();
}

namespace {

// Fail open: a packet that cannot be queued (queue full, reader too slow) passes.
constexpr uint32_t kFlags = NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO;

int setFlags(mnl_socket* socket, uint16_t queue, uint32_t flags) {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, queue);
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(kFlags | NFQA_CFG_F_CONNTRACK));
    return request(socket, nlh);
}

// Conntrack's id of a queued packet's connection, from the attributes of its connection.
std::optional<uint32_t> connectionId(const nlattr* ct) {
    if (!ct)
        return std::nullopt;
    const auto* begin = static_cast<const char*>(mnl_attr_get_payload(ct));
    const char* end = begin + mnl_attr_get_payload_len(ct);
    for (auto* a = reinterpret_cast<const nlattr*>(begin); mnl_attr_ok(a, int(end - reinterpret_cast<const char*>(a)));
         a = mnl_attr_next(a)) {
        if (mnl_attr_get_type(a) == CTA_ID && mnl_attr_get_payload_len(a) == sizeof(uint32_t))
            return ntohl(mnl_attr_get_u32(a));
    }
    return std::nullopt;
}

} // namespace

bool NetlinkKernel::configure(mnl_socket* socket, uint16_t queue, std::string* why) {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, queue);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
    if (int err = request(socket, nlh)) {
        if (why)
            *why = errorText(("binding queue " + std::to_string(queue)).c_str(), err);
        return false;
    }
    nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, queue);
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 0xffff);
    nfq_nlmsg_cfg_put_qmaxlen(nlh, kQueueLength);
    int err = request(socket, nlh);
    // Each packet comes with its connection's attributes, conntrack's id of it among them. A kernel
    // without them leaves the ids unknown: the ends are matched by their tuples alone.
    if (err == 0) {
        int withIds = setFlags(socket, queue, kFlags | NFQA_CFG_F_CONNTRACK);
        if (withIds == EAGAIN) // the kernel has just loaded what gives them
            withIds = setFlags(socket, queue, kFlags | NFQA_CFG_F_CONNTRACK);
        if (withIds != 0)
            err = setFlags(socket, queue, kFlags);
    }
    if (err) {
        if (why)
            *why = errorText(("configuring queue " + std::to_string(queue)).c_str(), err);
        return false;
    }
    return true;
}

bool NetlinkKernel::open(std::string* why) {
    close();
    for (auto& lane : lanes_) {
        lane->socket = openNetfilter(why, "netfilter queue socket");
        if (!lane->socket || !configure(lane->socket, lane->queue, why)) {
            close();
            return false;
        }
    }
    events_ = openNetfilter(why, "conntrack event socket");
    if (!events_) {
        close();
        return false;
    }
    const int group = NFNLGRP_CONNTRACK_DESTROY;
    if (mnl_socket_setsockopt(events_, NETLINK_ADD_MEMBERSHIP, const_cast<int*>(&group), sizeof group) < 0) {
        if (why)
            *why = errorText("conntrack events", errno);
        close();
        return false;
    }
    marks_ = openNetfilter(why, "conntrack socket");
    ended_ = nfct_new();
    eventBatch_ = std::make_unique<Batch>(kEventBatch, MNL_SOCKET_BUFFER_SIZE);
    if (!marks_ || !ended_) {
        close();
        return false;
    }
    if (int err = owners_.open()) {
        if (why)
            *why = errorText("socket diagnostics", err);
        close();
        return false;
    }
    // Without process events the owner cache still checks every entry before it answers.
    procOpen_ = proc_.open() == 0;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wakeFd_ >= 0;
}

void NetlinkKernel::close() {
    for (auto& lane : lanes_) {
        if (lane->socket)
            mnl_socket_close(lane->socket);
        lane->socket = nullptr;
    }
    for (mnl_socket** s : {&events_, &marks_}) {
        if (*s)
            mnl_socket_close(*s);
        *s = nullptr;
    }
    if (ended_)
        nfct_destroy(ended_);
    ended_ = nullptr;
    owners_.close();
    if (procOpen_)
        proc_.close();
    procOpen_ = false;
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    wakeFd_ = -1;
}

void NetlinkKernel::wake() {
    const uint64_t one = 1;
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
        // Already woken: the counter is at its maximum.
    }
}

namespace {

// The rules spread new connections over the new-connection queues by the CPU that queues their first
// packet (CPU c to queue c modulo the queues): the queue's reading thread runs on those CPUs, so that the
// connecting program, which waits for the verdict, hands its CPU to the reader and gets it back, instead
// of each waking the other on a CPU of its own (two wake-ups across CPUs for each connection).
void runNearQueue(size_t queue, size_t queues) {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    cpu_set_t near;
    CPU_ZERO(&near);
    for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed) && cpu % queues == queue)
            CPU_SET(cpu, &near);
    if (CPU_COUNT(&near) > 0)
        ::sched_setaffinity(0, sizeof near, &near);
}

} // namespace

void NetlinkKernel::run(FlowEngine& engine, size_t index) {
    Lane& lane = *lanes_.at(index);
    const bool standby = lane.threads.fetch_add(1) > 0;
    // Only the first reader of a new-connection queue: the standing-by one takes over from anywhere, and
    // the later packets of connections are queued by port, from any CPU.
    if (lane.fresh && !standby && queues_ > 1)
        runNearQueue(index, queues_);
    pollfd fds[2] = {{mnl_socket_get_fd(lane.socket), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    FlowEngine::InlineJudging judging;
    std::unique_lock<std::mutex> reader(lane.reading, std::defer_lock);
    for (;;) {
        if (!reader.owns_lock()) {
            if (!standby) {
                reader.lock();
            } else {
                // Nobody waits on the lock: the reading thread leaves it for judging without waking anyone.
                // Looked at often while that thread judges, seldom while it reads.
                pollfd wake{wakeFd_, POLLIN, 0};
                const auto wait = lane.releasedAt.load() != 0 ? kTakeOver : kIdleLook;
                const int woken = ::poll(&wake, 1, int(wait.count()));
                if (woken > 0)
                    return;
                if (woken < 0) // a signal: look again
                    continue;
                if (!reader.try_lock())
                    continue;
                const int64_t left = lane.releasedAt.load();
                if (left == 0 || steadyNanos() - left < kTakeOver.count() * 1000000) {
                    reader.unlock();
                    continue;
                }
            }
            lane.releasedAt = 0;
        }
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents) // stays readable: each thread sees it
            return;
        if (fds[0].revents)
            readQueue(engine, lane);
        lane.releasedAt = steadyNanos();
        reader.unlock();
        engine.runReady();
    }
}

void NetlinkKernel::stopQueueing() {
    // No acknowledgement is asked: the lanes' threads read their sockets, and an error is a message that
    // they skip.
    char buf[128];
    for (auto& lane : lanes_) {
        if (!lane->socket)
            continue;
        nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, lane->queue);
        nfq_nlmsg_cfg_put_qmaxlen(nlh, 0);
        mnl_socket_sendto(lane->socket, nlh, nlh->nlmsg_len);
    }
}

void NetlinkKernel::drain(FlowEngine& engine) {
    for (auto& lane : lanes_) {
        if (!lane->socket)
            continue;
        std::lock_guard<std::mutex> reader(lane->reading);
        readQueue(engine, *lane);
    }
}

void NetlinkKernel::runEvents(FlowEngine& engine) {
    pollfd fds[4] = {{mnl_socket_get_fd(events_), POLLIN, 0},
                     {mnl_socket_get_fd(marks_), POLLIN, 0},
                     {wakeFd_, POLLIN, 0},
                     {procOpen_ ? proc_.fd() : -1, POLLIN, 0}};
    std::vector<char> drain(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
        const int ready = ::poll(fds, 4, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[2].revents)
            return;
        if (fds[1].revents) // answers to mark updates: only errors, for connections already gone
            while (::recv(fds[1].fd, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
            }
        if (fds[3].revents)
            lost_ += proc_.drain([this](const LinuxProcConnector::Event& ev) {
                if (ev.kind == LinuxProcConnector::Event::Exit)
                    owners_.processExited(ev.pid);
            });
        if (fds[0].revents) {
            readEvents(engine);
            // Ends come as often as connections: they are let gather a while rather than read one by one
            // (a packet that needs the ends before it takes them itself).
            pollfd wake{wakeFd_, POLLIN, 0};
            if (::poll(&wake, 1, int(kEventsQuiet.count())) > 0)
                return;
        }
    }
}

void NetlinkKernel::readQueue(FlowEngine& engine, Lane& lane) {
    static thread_local Batch batch(kPacketBatch, 0xffff + MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
        const int n = batch.receive(mnl_socket_get_fd(lane.socket));
        if (n < 0) {
            if (errno == ENOBUFS) { // the kernel let the packets that did not fit pass (fail open)
                ++lost_;
                continue;
            }
            return;
        }
        bool endsRead = false; // since these packets were received
        for (int i = 0; i < n; ++i)
            deliverPackets(engine, lane, batch.data(i), batch.length(i), endsRead);
        if (!batch.full(n)) // none was left when they were read
            return;
    }
}

void NetlinkKernel::deliverPackets(FlowEngine& engine, const Lane& lane, char* data, int length, bool& endsRead) {
    int left = length;
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(data); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
        if (nlh->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET))
            continue; // errors for verdicts on packets that passed already
        nlattr* attr[NFQA_MAX + 1] = {};
        if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR] ||
            mnl_attr_get_payload_len(attr[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr))
            continue;
        const auto* hdr =
            static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
        const auto* nfg = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
        const uint16_t queue = ntohs(nfg->res_id);
        const uint8_t* packet = nullptr;
        size_t size = 0;
        if (attr[NFQA_PAYLOAD]) {
            packet = static_cast<const uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
            size = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
        }
        const uint32_t mark = attr[NFQA_MARK] ? ntohl(mnl_attr_get_u32(attr[NFQA_MARK])) : 0;
        const Hook hook = hdr->hook == kHookLocalIn ? Hook::input : Hook::output;
        const uint32_t id = ntohl(hdr->packet_id);
        // The ends that conntrack reported before the packet was queued are in the events socket now:
        // they are taken before a received batch's first new connection, so that an earlier
        // connection's end on the same ports never reaches the engine after the new flow. (A new
        // connection's id does not tell it apart on its own: conntrack may give the new connection the
        // memory, and so the id, of the one it just ended on the same ports.)
        const bool fresh = lane.fresh && queue == lane.queue;
        const auto connection = connectionId(attr[NFQA_CT]);
        if (fresh && !endsRead) {
            readEvents(engine);
            endsRead = true;
        }
        engine.onPacket(queue, id, hook, fresh, packet, size, mark, connection);
    }
}

void NetlinkKernel::readEvents(FlowEngine& engine) {
    // A thread that comes while another one reads waits for it, so that the ends that the other one
    // took reach the engine before this thread's packets do; and for a pass that reads the ends
    // reported since it came, its own or another thread's.
    endsRead_.run([&] {
        for (;;) {
            const int n = eventBatch_->receive(mnl_socket_get_fd(events_));
            if (n < 0) {
                if (errno == ENOBUFS) { // ends lost: those flows are forgotten when the table is full
                    ++lost_;
                    continue;
                }
                break;
            }
            for (int i = 0; i < n; ++i)
                deliverEnds(engine, eventBatch_->data(i), eventBatch_->length(i));
            if (!eventBatch_->full(n))
                break;
        }
    });
}

void NetlinkKernel::deliverEnds(FlowEngine& engine, char* data, int length) {
    nf_conntrack* ct = ended_;
    int left = length;
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(data); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
        if (nlh->nlmsg_type != ((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE))
            continue;
        if (nfct_nlmsg_parse(nlh, ct) < 0)
            continue;
        const uint8_t l3 = nfct_get_attr_u8(ct, ATTR_ORIG_L3PROTO);
        const uint8_t l4 = nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO);
        if ((l3 != AF_INET && l3 != AF_INET6) || (l4 != IPPROTO_TCP && l4 != IPPROTO_UDP))
            continue;
        FlowEngine::Tuple orig, reply;
        for (FlowEngine::Tuple* t : {&orig, &reply}) {
            t->family = l3 == AF_INET ? 4 : 6;
            t->protocol = l4;
        }
        const size_t size = l3 == AF_INET ? 4 : 16;
        const void* a[4] = {nfct_get_attr(ct, l3 == AF_INET ? ATTR_ORIG_IPV4_SRC : ATTR_ORIG_IPV6_SRC),
                            nfct_get_attr(ct, l3 == AF_INET ? ATTR_ORIG_IPV4_DST : ATTR_ORIG_IPV6_DST),
                            nfct_get_attr(ct, l3 == AF_INET ? ATTR_REPL_IPV4_SRC : ATTR_REPL_IPV6_SRC),
                            nfct_get_attr(ct, l3 == AF_INET ? ATTR_REPL_IPV4_DST : ATTR_REPL_IPV6_DST)};
        if (!a[0] || !a[1] || !a[2] || !a[3])
            continue;
        std::memcpy(orig.src.data(), a[0], size);
        std::memcpy(orig.dst.data(), a[1], size);
        std::memcpy(reply.src.data(), a[2], size);
        std::memcpy(reply.dst.data(), a[3], size);
        orig.sport = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_SRC));
        orig.dport = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST));
        reply.sport = ntohs(nfct_get_attr_u16(ct, ATTR_REPL_PORT_SRC));
        reply.dport = ntohs(nfct_get_attr_u16(ct, ATTR_REPL_PORT_DST));
        const uint64_t origBytes = nfct_attr_is_set(ct, ATTR_ORIG_COUNTER_BYTES) > 0
                                       ? nfct_get_attr_u64(ct, ATTR_ORIG_COUNTER_BYTES)
                                       : 0;
        const uint64_t replyBytes = nfct_attr_is_set(ct, ATTR_REPL_COUNTER_BYTES) > 0
                                        ? nfct_get_attr_u64(ct, ATTR_REPL_COUNTER_BYTES)
                                        : 0;
        const auto connection =
            nfct_attr_is_set(ct, ATTR_ID) > 0 ? std::optional<uint32_t>(nfct_get_attr_u32(ct, ATTR_ID)) : std::nullopt;
        engine.onConnectionClosed(orig, reply, origBytes, replyBytes, connection);
        nfct_attr_unset(ct, ATTR_ORIG_COUNTER_BYTES);
        nfct_attr_unset(ct, ATTR_REPL_COUNTER_BYTES);
        nfct_attr_unset(ct, ATTR_ID);
    }
}

void NetlinkKernel::verdict(uint32_t queue, uint32_t packetId, Verdict verdict, uint32_t mark) {
    char buf[128];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, int(queue));
    if (verdict == Verdict::drop) {
        nfq_nlmsg_verdict_put(nlh, int(packetId), NF_DROP);
    } else {
        // Through the table's hook once more, with the bits that the rules act on (and then clear).
        nfq_nlmsg_verdict_put(nlh, int(packetId), NF_REPEAT);
        nfq_nlmsg_verdict_put_mark(
            nlh, mark | connmark::passOnce | (verdict == Verdict::acceptConnection ? connmark::passConnection : 0));
    }
    // Through the socket that bound the packet's queue: the kernel takes verdicts from it only.
    if (mnl_socket* socket = socketOf(queue))
        mnl_socket_sendto(socket, nlh, nlh->nlmsg_len);
}

mnl_socket* NetlinkKernel::socketOf(uint32_t queue) const {
    const size_t n = queues_;
    if (queue >= newQueue_ && queue < newQueue_ + n)
        return lanes_[queue - newQueue_]->socket;
    if (queue >= dataQueue_ && queue < dataQueue_ + n)
        return lanes_[n + queue - dataQueue_]->socket;
    return nullptr;
}

void NetlinkKernel::sendMark(const SocketKey& key, bool original, uint32_t bits) {
    char buf[512];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = markSeq_.fetch_add(1);
    auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    nfg->nfgen_family = key.family == 4 ? AF_INET : AF_INET6;
    nfg->version = NFNETLINK_V0;
    nfg->res_id = 0;
    // The socket's own end is the source of the connection's original direction when it started the
    // connection, and of the reply direction when it accepted it.
    nlattr* tuple = mnl_attr_nest_start(nlh, original ? CTA_TUPLE_ORIG : CTA_TUPLE_REPLY);
    nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
    if (key.family == 4) {
        mnl_attr_put(nlh, CTA_IP_V4_SRC, 4, key.local.data());
        mnl_attr_put(nlh, CTA_IP_V4_DST, 4, key.remote.data());
    } else {
        mnl_attr_put(nlh, CTA_IP_V6_SRC, 16, key.local.data());
        mnl_attr_put(nlh, CTA_IP_V6_DST, 16, key.remote.data());
    }
    mnl_attr_nest_end(nlh, ip);
    nlattr* proto = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
    mnl_attr_put_u8(nlh, CTA_PROTO_NUM, key.protocol);
    mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, htons(key.localPort));
    mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, htons(key.remotePort));
    mnl_attr_nest_end(nlh, proto);
    mnl_attr_nest_end(nlh, tuple);
    // Only these bits change; the rest of the mark belongs to others.
    mnl_attr_put_u32(nlh, CTA_MARK, htonl(bits));
    mnl_attr_put_u32(nlh, CTA_MARK_MASK, htonl(bits));
    if (marks_)
        mnl_socket_sendto(marks_, nlh, nlh->nlmsg_len);
}

void NetlinkKernel::markConnection(const SocketKey& key, bool started, bool either, uint32_t bits) {
    if (either) {
        sendMark(key, true, bits);
        sendMark(key, false, bits);
    } else {
        sendMark(key, started, bits);
    }
}

int32_t NetlinkKernel::socketOwner(const SocketKey& key) {
    return owners_.owner(key);
}

void NetlinkKernel::abortSocket(const SocketKey& key) {
    owners_.abort(key);
}

} // namespace ne
