#pragma once
// The kernel's side of the live flow source: the two netfilter queues (packets in, verdicts out),
// conntrack's destroy events and mark updates, socket owners, and process exits, over netlink.

#include <atomic>
#include <mutex>
#include <cstdint>
#include <string>
#include <vector>

#include "LinuxProcConnector.h"
#include "SocketOwners.h"
#include "networkextension/FlowEngine.h"

struct mnl_socket;
struct nf_conntrack;
struct nlmsghdr;

namespace ne {

class NetlinkKernel : public FlowKernel {
  public:
    NetlinkKernel(uint16_t newQueue, uint16_t dataQueue);
    ~NetlinkKernel() override;
    NetlinkKernel(const NetlinkKernel&) = delete;
    NetlinkKernel& operator=(const NetlinkKernel&) = delete;

    // Opens the sockets and binds the queues; false with `why` when the kernel refuses.
    bool open(std::string* why);
    void close();
    // Reads queued packets and conntrack events into the engine until wake() is called. Several threads
    // may run it: one reads while the others judge what they read. A thread judges only while another
    // one waits to read, so that a provider that takes its time never stops the reading (the engine's
    // workers judge what is left).
    void run(FlowEngine& engine);
    void wake();

    void verdict(uint32_t queue, uint32_t packetId, Verdict verdict, uint32_t mark) override;
    void markConnection(const SocketKey& key, bool started, bool either, uint32_t bits) override;
    int32_t socketOwner(const SocketKey& key) override;
    void abortSocket(const SocketKey& key) override;

    uint64_t lostEvents() const { return lost_.load(); }

  private:
    bool configure(uint16_t queue, std::string* why);
    void sendMark(const SocketKey& key, bool original, uint32_t bits);
    void readQueue(FlowEngine& engine);
    void readEvents(FlowEngine& engine);

    uint16_t newQueue_, dataQueue_;
    mnl_socket* queue_ = nullptr;
    mnl_socket* events_ = nullptr;
    mnl_socket* marks_ = nullptr;
    nf_conntrack* ended_ = nullptr; // parses conntrack's events
    std::vector<char> eventBuffer_;
    int wakeFd_ = -1;
    std::mutex reading_; // held by the thread that reads
    std::atomic<int> waiting_{0}; // threads waiting to read
    SocketOwners owners_;
    LinuxProcConnector proc_;
    bool procOpen_ = false;
    std::atomic<uint64_t> lost_{0};
    std::atomic<uint32_t> markSeq_{0};
};

} // namespace ne
