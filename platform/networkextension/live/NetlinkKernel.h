#pragma once
// The kernel's side of the live flow source: the netfilter queues (packets in, verdicts out),
// conntrack's destroy events and mark updates, socket owners, and process exits, over netlink.
//
// The queues come in lanes, each queue on a netlink socket of its own, read by threads of its own and
// answered through it: lanes 0..n-1 hold the new-connection queues newQueue + i, whose first reader runs
// on the CPUs whose connections are queued there, and lanes n..2n-1 the data queues dataQueue + i, read
// from any CPU; so that new connections made on several CPUs at once are read and let go side by side.
// Conntrack's ends are read by a thread of their own, and by a new-connection lane before the first new
// connection of each batch of packets it receives.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CatchUpPass.h"
#include "LinuxProcConnector.h"
#include "SocketOwners.h"
#include "networkextension/FlowEngine.h"

struct mnl_socket;
struct nf_conntrack;
struct nlmsghdr;

namespace ne {

class NetlinkKernel : public FlowKernel {
  public:
    NetlinkKernel(uint16_t newQueue, uint16_t dataQueue, size_t queues = 1);
    ~NetlinkKernel() override;
    NetlinkKernel(const NetlinkKernel&) = delete;
    NetlinkKernel& operator=(const NetlinkKernel&) = delete;

    // Opens the sockets and binds the queues; false with `why` when the kernel refuses.
    bool open(std::string* why);
    void close();
    // The number of lanes: one for each queue, of either kind.
    size_t lanes() const { return lanes_.size(); }
    // Reads the queued packets of one lane into the engine until wake() is called, and judges what it
    // read. Several threads may run it for a lane: the first one reads and judges; the others stand by
    // and read in its place when it has been judging for a while (a provider that takes its time never
    // stops the reading).
    void run(FlowEngine& engine, size_t lane = 0);
    // Reads conntrack's ends into the engine, the answers to mark updates and process exits, until
    // wake() is called. One thread runs it beside the lanes' threads.
    void runEvents(FlowEngine& engine);
    void wake();
    // From now on the packets that would be queued pass instead (the queues take no more and fail open).
    void stopQueueing();
    // Reads what waits in every lane's queues into the engine, once; after the lanes' threads are gone and
    // before close(), which would drop what is left unread. The engine, stopped, lets it pass.
    void drain(FlowEngine& engine);

    void verdict(uint32_t queue, uint32_t packetId, Verdict verdict, uint32_t mark) override;
    void markConnection(const SocketKey& key, bool started, bool either, uint32_t bits) override;
    int32_t socketOwner(const SocketKey& key) override;
    void abortSocket(const SocketKey& key) override;

    uint64_t lostEvents() const { return lost_.load(); }
    bool tracesOwners() const { return owners_.traced(); }

  private:
    class Batch;
    struct Lane {
        uint16_t queue = 0;
        bool fresh = false;                 // the queue of connections' first packets
        mnl_socket* socket = nullptr;
        std::mutex reading;                 // held by the thread that reads the lane
        std::atomic<int64_t> releasedAt{0}; // when the reading thread last went judging (steady ns)
        std::atomic<int> threads{0};
    };
    bool configure(mnl_socket* socket, uint16_t queue, std::string* why);
    void sendMark(const SocketKey& key, bool original, uint32_t bits);
    void readQueue(FlowEngine& engine, Lane& lane);
    void readEvents(FlowEngine& engine);
    // `endsRead`: conntrack's ends were read since the packets were received.
    void deliverPackets(FlowEngine& engine, const Lane& lane, char* data, int length, bool& endsRead);
    void deliverEnds(FlowEngine& engine, char* data, int length);
    mnl_socket* socketOf(uint32_t queue) const;

    uint16_t newQueue_, dataQueue_;
    size_t queues_ = 1; // of each kind
    std::vector<std::unique_ptr<Lane>> lanes_;
    mnl_socket* events_ = nullptr;
    mnl_socket* marks_ = nullptr;
    CatchUpPass endsRead_;              // conntrack's ends are read by one thread at a time
    nf_conntrack* ended_ = nullptr;     // parses conntrack's events, in a pass of endsRead_
    std::unique_ptr<Batch> eventBatch_; // in a pass of endsRead_
    int wakeFd_ = -1;
    SocketOwners owners_;
    LinuxProcConnector proc_;
    bool procOpen_ = false;
    std::atomic<uint64_t> lost_{0};
    std::atomic<uint32_t> markSeq_{0};
};

} // namespace ne
