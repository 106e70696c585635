/*
 * Keeps the one running filter provider and hands it new flows, their data and reports, answering
 * allow when there is no provider or it gives no verdict. Starting and stopping take turns under
 * lifecycle_, while lock_ guards the provider pointer and the two maps and is not held during
 * calls into the provider. A verdict on a new flow or a resume that asks for a report is noted by
 * the flow's identifier, and closeFlow() uses that note up. Verdicts from resumes are also kept,
 * for resumed() and waitResumed() to read.
 */
#include "networkextension/FlowSource.h"

#include <atomic>
#include <future>

namespace ne {

FlowSource& FlowSource::shared() {
    // Never deleted, so that threads still running at exit can go on using it.
    static auto* s = new FlowSource;
    return *s;
}

namespace {
std::atomic<FlowSource*> installedSource{nullptr};
}

FlowSource& FlowSource::current() {
    FlowSource* s = installedSource.load();
    return s ? *s : shared();
}

// The source is not owned and must outlive its use. Passing null puts the shared one in place, and
// installed() is true from then on.
void FlowSource::install(FlowSource* source) {
    installedSource.store(source ? source : &shared());
}

bool FlowSource::installed() {
    return installedSource.load() != nullptr;
}

void FlowSource::startProvider(const std::shared_ptr<NEFilterDataProvider>& provider) {
    std::lock_guard<std::mutex> life(lifecycle_);
    stopRunning();
    if (!provider)
        return;
    provider->setResumeHandler([this](const std::shared_ptr<NEFilterFlow>& flow,
                                      std::shared_ptr<NEFilterVerdict> v) { onResume(flow, std::move(v)); });
    std::promise<void> done;
    provider->startFilterWithCompletionHandler([&](std::optional<ns::Error>) { done.set_value(); });
    // The completion may come from another thread. provider_ is set only after it, so no flow
    // reaches a provider that has not finished starting.
    done.get_future().wait();
    std::lock_guard<std::mutex> lk(lock_);
    provider_ = provider;
}

void FlowSource::stopProvider() {
    std::lock_guard<std::mutex> life(lifecycle_);
    stopRunning();
}

void FlowSource::stopRunning() {
    std::shared_ptr<NEFilterDataProvider> p;
    {
        std::lock_guard<std::mutex> lk(lock_);
        // Taken out first, so that flows arriving while the provider stops are allowed without it;
        // it is stopped with lock_ released, which onResume() would need.
        p = std::move(provider_);
        provider_.reset();
        reports_.clear();
    }
    if (!p)
        return;
    std::promise<void> done;
    p->stopFilterWithReason(NEProviderStopReasonUserInitiated, [&] { done.set_value(); });
    done.get_future().wait();
}

std::shared_ptr<NEFilterDataProvider> FlowSource::provider() const {
    std::lock_guard<std::mutex> lk(lock_);
    // The caller's copy keeps the provider alive through a call even if it is stopped meanwhile.
    return provider_;
}

void FlowSource::noteReport(const NEFilterFlow::UUID& id, const std::shared_ptr<NEFilterVerdict>& v) {
    if (!v || !v->shouldReport)
        return;
    std::lock_guard<std::mutex> lk(lock_);
    reports_[id] = true;
}

std::shared_ptr<NEFilterNewFlowVerdict> FlowSource::newFlow(const std::shared_ptr<NEFilterFlow>& flow) {
    auto p = provider();
    std::shared_ptr<NEFilterNewFlowVerdict> v = p ? p->handleNewFlow(flow) : nullptr;
    if (!v)
        v = NEFilterNewFlowVerdict::allowVerdict();
    noteReport(flow->identifier, v);
    return v;
}

std::shared_ptr<NEFilterDataVerdict> FlowSource::inboundData(const std::shared_ptr<NEFilterFlow>& flow,
                                                             uint64_t offset, const ns::Bytes& bytes) {
    auto p = provider();
    auto v = p ? p->handleInboundDataFromFlow(flow, offset, bytes) : nullptr;
    return v ? v : NEFilterDataVerdict::allowVerdict();
}

std::shared_ptr<NEFilterDataVerdict> FlowSource::outboundData(const std::shared_ptr<NEFilterFlow>& flow,
                                                              uint64_t offset, const ns::Bytes& bytes) {
    auto p = provider();
    auto v = p ? p->handleOutboundDataFromFlow(flow, offset, bytes) : nullptr;
    return v ? v : NEFilterDataVerdict::allowVerdict();
}

bool FlowSource::closeFlow(const std::shared_ptr<NEFilterFlow>& flow) {
    bool report = false;
    {
        std::lock_guard<std::mutex> lk(lock_);
        auto it = reports_.find(flow->identifier);
        if (it != reports_.end()) {
            report = it->second;
            // Erased here, so a second close of the same flow returns false.
            reports_.erase(it);
        }
    }
    auto p = provider();
    if (!report || !p)
        return false;
    NEFilterReport r;
    r.flow = flow;
    r.event = NEFilterReportEventFlowClosed;
    p->handleReport(r);
    return true;
}

void FlowSource::reportStatistics(const std::shared_ptr<NEFilterFlow>& flow) {
    if (auto p = provider()) {
        NEFilterReport r;
        r.flow = flow;
        r.event = NEFilterReportEventStatistics;
        p->handleReport(r);
    }
}

void FlowSource::onResume(const std::shared_ptr<NEFilterFlow>& flow,
                          std::shared_ptr<NEFilterVerdict> verdict) {
    if (!flow)
        return;
    {
        std::lock_guard<std::mutex> lk(lock_);
        if (verdict && verdict->shouldReport)
            reports_[flow->identifier] = true;
        resumed_[flow->identifier].push_back(std::move(verdict));
    }
    resumedCond_.notify_all();
}

std::vector<std::shared_ptr<NEFilterVerdict>> FlowSource::resumed(const NEFilterFlow::UUID& id) const {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = resumed_.find(id);
    return it == resumed_.end() ? std::vector<std::shared_ptr<NEFilterVerdict>>{} : it->second;
}

bool FlowSource::waitResumed(const NEFilterFlow::UUID& id, size_t count,
                             std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(lock_);
    // The count covers all verdicts kept for the flow, null ones too: after one resume, waiting
    // for the next takes a count of 2. For a flow never resumed, even a count of 0 waits out the
    // timeout and returns false.
    return resumedCond_.wait_for(lk, timeout, [&] {
        auto it = resumed_.find(id);
        return it != resumed_.end() && it->second.size() >= count;
    });
}

} // namespace ne
