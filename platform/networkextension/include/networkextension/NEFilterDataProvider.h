#pragma once
// The base of a content-filter data provider: the flow source starts and stops it and asks it about
// every new flow and chunk of data; the provider can resume a flow that it paused.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "networkextension/NEFilterDataVerdict.h"
#include "networkextension/NEFilterFlow.h"
#include "networkextension/NEFilterNewFlowVerdict.h"
#include "networkextension/NEFilterReport.h"

namespace ne {

enum NEProviderStopReason : int64_t { NEProviderStopReasonNone = 0, NEProviderStopReasonUserInitiated = 1 };

class NEFilterDataProvider {
  public:
    virtual ~NEFilterDataProvider() = default;

    virtual void
    startFilterWithCompletionHandler(std::function<void(std::optional<ns::Error>)> completion) = 0;
    virtual void stopFilterWithReason(NEProviderStopReason reason, std::function<void()> completion) = 0;
    virtual std::shared_ptr<NEFilterNewFlowVerdict>
    handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow) = 0;
    virtual std::shared_ptr<NEFilterDataVerdict>
    handleInboundDataFromFlow(const std::shared_ptr<NEFilterFlow>& flow, uint64_t offset,
                              const ns::Bytes& bytes) = 0;
    virtual std::shared_ptr<NEFilterDataVerdict>
    handleOutboundDataFromFlow(const std::shared_ptr<NEFilterFlow>& flow, uint64_t offset,
                               const ns::Bytes& bytes) = 0;
    virtual void handleReport(const NEFilterReport& report) = 0;
    // The source let a flow that the provider paused go without its verdict (at the pause deadline): a
    // resume of it does nothing from now on, so a hold on it can go.
    virtual void handlePauseLapsed(const std::shared_ptr<NEFilterFlow>& flow) { (void)flow; }

    // Resumes a paused flow with its verdict (new-flow or data verdict); any thread.
    void resumeFlow(const std::shared_ptr<NEFilterFlow>& flow, std::shared_ptr<NEFilterVerdict> verdict);

    using ResumeHandler =
        std::function<void(const std::shared_ptr<NEFilterFlow>&, std::shared_ptr<NEFilterVerdict>)>;
    // Set by the flow source that runs the provider.
    void setResumeHandler(ResumeHandler handler);

  private:
    std::mutex resumeLock_;
    ResumeHandler resume_;
};

} // namespace ne
