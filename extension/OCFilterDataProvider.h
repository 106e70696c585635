#pragma once
// The service's content-filter data provider: switches the network hooks of the activity monitor
// library on and off, describes every socket flow and data chunk to them, and turns their answers
// into verdicts. A flow that a hook pauses is held until the library resumes it through flow_resume.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "networkextension/NEFilterDataProvider.h"
#include "networkextension/NEFilterSocketFlow.h"
#include "networkextension/NWHostEndpoint.h"
#include "uvetra.h"

class OCFilterDataProvider : public ne::NEFilterDataProvider,
                             public std::enable_shared_from_this<OCFilterDataProvider> {
  public:
    static std::shared_ptr<OCFilterDataProvider> make();
    ~OCFilterDataProvider() override;

    std::atomic<bool> start{false};

    void startFilterWithCompletionHandler(std::function<void(std::optional<ns::Error>)> completion) override;
    void stopFilterWithReason(ne::NEProviderStopReason reason, std::function<void()> completion) override;
    std::shared_ptr<ne::NEFilterNewFlowVerdict>
    handleNewFlow(const std::shared_ptr<ne::NEFilterFlow>& flow) override;
    std::shared_ptr<ne::NEFilterDataVerdict>
    handleInboundDataFromFlow(const std::shared_ptr<ne::NEFilterFlow>& flow, uint64_t offset,
                              const ns::Bytes& bytes) override;
    std::shared_ptr<ne::NEFilterDataVerdict>
    handleOutboundDataFromFlow(const std::shared_ptr<ne::NEFilterFlow>& flow, uint64_t offset,
                               const ns::Bytes& bytes) override;
    void handleReport(const ne::NEFilterReport& report) override;
    void handlePauseLapsed(const std::shared_ptr<ne::NEFilterFlow>& flow) override;

    // The flow descriptor of a socket flow whose endpoints are both host endpoints; false otherwise.
    static bool describe(const ne::NEFilterSocketFlow& flow, nwflt_flowinfo& out);
    static void fillEndpoint(const ne::NWHostEndpoint& endpoint, ip_addr& addr, uint16_t& port);

    // The library's hooks, replaceable so that tests can answer what the library never does (pause).
    struct Hooks {
        int32_t (*init)(nwflt_resume_fn*, void*);
        void (*finalize)();
        int32_t (*on_connect)(const nwflt_flowinfo*);
        int32_t (*on_send)(const nwflt_flowinfo*, uint64_t, const void*, uint32_t);
        int32_t (*on_recv)(const nwflt_flowinfo*, uint64_t, const void*, uint32_t);
        void (*on_flow_complete)(const uint8_t*);
    };
    static void setHooksForTesting(const Hooks* hooks);

    // Flows held since a pause verdict.
    size_t pausedCount() const;
    // Called by flow_resume: resumes and releases a held flow; nothing for a flow not held.
    void resume(void* flow, int64_t data, int32_t verdict);

    static constexpr uint64_t kPeekBytes = 65536;

  private:
    OCFilterDataProvider() = default;
    std::shared_ptr<ne::NEFilterDataVerdict> handleData(const std::shared_ptr<ne::NEFilterFlow>& flow,
                                                        bool inbound, uint64_t offset,
                                                        const ns::Bytes& bytes);
    // A hook that pauses a flow may have it resumed from another thread before it returns: the flow is
    // held from before the hook runs, so that such a resume finds it. Returns whether this call holds it.
    bool holdDuringHook(const std::shared_ptr<ne::NEFilterFlow>& flow);
    // After the hook: a pausing answer keeps the hold, any other drops the one this call took.
    void settleHold(const std::shared_ptr<ne::NEFilterFlow>& flow, bool held, int32_t answer);

    mutable std::mutex pausedLock_;
    std::map<void*, std::shared_ptr<ne::NEFilterFlow>> paused_;
};

extern "C" {
// Resumes a flow that a hook paused: (flow, data flag, verdict, provider). Any thread.
__attribute__((visibility("default"))) void flow_resume(void* flow, int64_t data, int32_t verdict,
                                                        void* provider);
}
