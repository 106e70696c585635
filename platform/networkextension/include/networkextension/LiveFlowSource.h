#pragma once
// The flow source on this machine's real connections, in the network namespace that the service runs
// in: netfilter queues the first packet of every new TCP and UDP connection (by conntrack state), the
// socket comes from sock_diag and its owner from the kernel's record of who started the connection (or
// a search of the processes' descriptors), the provider's verdicts are applied to the queued packets, and
// a connection that needs no more judging is marked so that its packets pass in the kernel. Conntrack
// reports the end of each connection, which reaches the provider as the flow's close report.
//
// The rules are added when the provider starts and removed when it stops; they queue with bypass, so a
// stopped, crashed or hung service never cuts the network (see NetfilterRules and FlowEngine).

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "networkextension/FlowEngine.h"
#include "networkextension/FlowSource.h"

namespace ne {

class NetlinkKernel;

// One for each CPU that this process may run on, at most 16 (the room between the default queue numbers).
uint16_t queuesForCpus();

class LiveFlowSource : public FlowSource {
  public:
    struct Options {
        // Each kind of queue is `queues` queues from its first number on: new connections are spread
        // over them by CPU, later packets by connection. Each queue has a netlink socket and
        // `readersPerQueue` threads of its own, which read it and judge what they read. One
        // new-connection queue for each CPU (up to 16) lets each CPU's connecting programs hand their
        // CPU to a reader of their own and get it back.
        uint16_t newQueue = 31326;  // first packets of connections
        uint16_t dataQueue = 31342; // later packets of connections that are still judged
        uint16_t queues = queuesForCpus();
        size_t readersPerQueue = 2;
        FlowEngine::Options engine;
    };

    static LiveFlowSource& shared();
    LiveFlowSource();
    explicit LiveFlowSource(Options options);
    ~LiveFlowSource() override;

    // Starts the provider, then the interception; when the kernel or the privileges refuse the
    // interception, one log line says why and the provider runs without flows.
    void startProvider(const std::shared_ptr<NEFilterDataProvider>& provider) override;
    // Stops the interception (removing the rules, letting every held packet pass), then the provider.
    void stopProvider() override;

    bool intercepting() const;
    std::string lastError() const;
    FlowEngine::Counters counters() const;
    size_t flowCount() const;
    size_t pendingCount() const;
    // Whether the kernel tells who starts each TCP connection; otherwise owners are searched for among
    // every process's descriptors.
    bool tracesOwners() const;

    // Whether this process may intercept (CAP_NET_ADMIN).
    static bool privileged();

  protected:
    void onResume(const std::shared_ptr<NEFilterFlow>& flow, std::shared_ptr<NEFilterVerdict> verdict) override;

  private:
    void stopInterception(); // with lifecycle_ held

    Options options_;
    std::mutex lifecycle_;
    mutable std::mutex m_;
    std::unique_ptr<NetlinkKernel> kernel_;
    std::unique_ptr<FlowEngine> engine_;
    std::vector<std::thread> readers_;
    std::string error_;
};

} // namespace ne
