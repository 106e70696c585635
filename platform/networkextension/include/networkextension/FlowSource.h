#pragma once
// A source of socket flows: it runs one filter data provider and hands it new flows, data chunks and
// close reports as the system would. This base is the injectable source that tests and the test build
// of the service drive: it keeps what the provider answered and resumed. The live source on this
// machine's connections (LiveFlowSource) derives from it.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "networkextension/NEFilterDataProvider.h"

namespace ne {

class FlowSource {
  public:
    // The injectable source.
    static FlowSource& shared();
    // The source that the service's filter runs on: the injectable one until another is installed.
    static FlowSource& current();
    static void install(FlowSource* source);
    static bool installed();

    FlowSource() = default;
    virtual ~FlowSource() = default;

    // Starts the provider (stopping one that runs) and waits for its completion.
    virtual void startProvider(const std::shared_ptr<NEFilterDataProvider>& provider);
    // Stops the running provider, if any, and waits for its completion.
    virtual void stopProvider();
    std::shared_ptr<NEFilterDataProvider> provider() const;

    // A new flow; allowed unseen when no provider runs. A missing verdict counts as allow.
    std::shared_ptr<NEFilterNewFlowVerdict> newFlow(const std::shared_ptr<NEFilterFlow>& flow);
    std::shared_ptr<NEFilterDataVerdict> inboundData(const std::shared_ptr<NEFilterFlow>& flow,
                                                     uint64_t offset, const ns::Bytes& bytes);
    std::shared_ptr<NEFilterDataVerdict> outboundData(const std::shared_ptr<NEFilterFlow>& flow,
                                                      uint64_t offset, const ns::Bytes& bytes);
    // The flow ends: reported to the provider when a verdict on it asked for reports. Answers whether
    // it was reported.
    bool closeFlow(const std::shared_ptr<NEFilterFlow>& flow);
    // A statistics report, sent whatever the verdicts asked.
    void reportStatistics(const std::shared_ptr<NEFilterFlow>& flow);

    // The verdicts the provider resumed a flow with, in order.
    std::vector<std::shared_ptr<NEFilterVerdict>> resumed(const NEFilterFlow::UUID& id) const;
    bool waitResumed(const NEFilterFlow::UUID& id, size_t count, std::chrono::milliseconds timeout) const;

  protected:
    // The provider resumed a paused flow (any thread). The injectable source keeps the verdict.
    virtual void onResume(const std::shared_ptr<NEFilterFlow>& flow, std::shared_ptr<NEFilterVerdict> verdict);

  private:
    void stopRunning(); // with lifecycle_ held
    void noteReport(const NEFilterFlow::UUID& id, const std::shared_ptr<NEFilterVerdict>& v);

    mutable std::mutex lock_;
    mutable std::condition_variable resumedCond_;
    std::mutex lifecycle_; // serialises start and stop
    std::shared_ptr<NEFilterDataProvider> provider_;
    std::map<NEFilterFlow::UUID, bool> reports_;
    std::map<NEFilterFlow::UUID, std::vector<std::shared_ptr<NEFilterVerdict>>> resumed_;
};

} // namespace ne
