/*
 * Stands in for a filter provider in tests. The flow, data, pause and report callbacks record what
 * they got under one mutex and wake the waiters; new flows and data are then answered by the
 * test's newFlow or data function, or by a default verdict. A test on another thread uses the wait
 * methods to learn that enough has arrived, then reads copies of the lists.
 */
#pragma once
// A filter data provider that answers what the test scripts and keeps what it was shown.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "EndpointSecurity.h"
#include "networkextension/NEFilterDataProvider.h"
#include "networkextension/NEFilterSocketFlow.h"

namespace netest {

class ScriptedProvider : public ne::NEFilterDataProvider {
  public:
    // Owns its flow, so a recorded chunk keeps that flow alive and counted by liveFlowObjects.
    struct Chunk {
        std::shared_ptr<ne::NEFilterFlow> flow;
        bool outbound;
        uint64_t offset;
        ns::Bytes bytes;
    };
    // Unset: allow, with reports.
    std::function<std::shared_ptr<ne::NEFilterNewFlowVerdict>(const ne::NEFilterSocketFlow&)> newFlow;
    // Unset: pass what was shown and peek further.
    std::function<std::shared_ptr<ne::NEFilterDataVerdict>(bool outbound, uint64_t offset, const ns::Bytes&)> data;

    static int32_t pidOf(const ne::NEFilterFlow& f) {
        // A missing or short token gives -1 instead of a read past its end.
        if (!f.sourceAppAuditToken || f.sourceAppAuditToken->size() < sizeof(audit_token_t))
            return -1;
        audit_token_t t;
        std::memcpy(&t, f.sourceAppAuditToken->data(), sizeof t);
        return audit_token_to_pid(t);
    }

    void startFilterWithCompletionHandler(std::function<void(std::optional<ns::Error>)> done) override { done(std::nullopt); }
    void stopFilterWithReason(ne::NEProviderStopReason, std::function<void()> done) override { done(); }
    std::shared_ptr<ne::NEFilterNewFlowVerdict> handleNewFlow(const std::shared_ptr<ne::NEFilterFlow>& flow) override {
        // Null when the flow is not a socket flow. newFlow gets it dereferenced, so a script may
        // be set only where socket flows arrive.
        auto socket = std::dynamic_pointer_cast<ne::NEFilterSocketFlow>(flow);
        {
            // The lock ends with this block, before newFlow runs, so a script may call flows()
            // without deadlocking on m_. chunk does the same for data.
            std::lock_guard<std::mutex> lk(m_);
            flows_.push_back(socket);
            cv_.notify_all();
        }
        if (newFlow)
            return newFlow(*socket);
        auto v = ne::NEFilterNewFlowVerdict::allowVerdict();
        v->setShouldReport(true);
        return v;
    }
    std::shared_ptr<ne::NEFilterDataVerdict> handleInboundDataFromFlow(const std::shared_ptr<ne::NEFilterFlow>& f,
                                                                       uint64_t offset, const ns::Bytes& b) override {
        return chunk(f, false, offset, b);
    }
    std::shared_ptr<ne::NEFilterDataVerdict> handleOutboundDataFromFlow(const std::shared_ptr<ne::NEFilterFlow>& f,
                                                                        uint64_t offset, const ns::Bytes& b) override {
        return chunk(f, true, offset, b);
    }
    void handlePauseLapsed(const std::shared_ptr<ne::NEFilterFlow>& flow) override {
        std::lock_guard<std::mutex> lk(m_);
        // Held by shared_ptr, unlike flows_, so a lapsed flow stays alive as long as this list.
        lapsed_.push_back(flow);
        cv_.notify_all();
    }
    void handleReport(const ne::NEFilterReport& r) override {
        std::lock_guard<std::mutex> lk(m_);
        reports_.push_back(r);
        cv_.notify_all();
    }

    // The flows seen, in order (null for those that nothing holds any more).
    std::vector<std::shared_ptr<ne::NEFilterSocketFlow>> flows() {
        std::lock_guard<std::mutex> lk(m_);
        std::vector<std::shared_ptr<ne::NEFilterSocketFlow>> out;
        // An expired entry gives null rather than being dropped, so positions still match the
        // order of arrival.
        for (auto& w : flows_)
            out.push_back(w.lock());
        return out;
    }
    // Counts the recorded flows that something still owns; pointers the test itself holds from
    // flows() or chunks() count too.
    size_t liveFlowObjects() {
        std::lock_guard<std::mutex> lk(m_);
        size_t n = 0;
        for (auto& w : flows_)
            n += !w.expired();
        return n;
    }
    std::vector<Chunk> chunks() {
        std::lock_guard<std::mutex> lk(m_);
        return chunks_;
    }
    std::vector<ne::NEFilterReport> reports() {
        std::lock_guard<std::mutex> lk(m_);
        return reports_;
    }
    // The paused flows that the engine let go at a deadline, in order.
    std::vector<std::shared_ptr<ne::NEFilterFlow>> lapsed() {
        std::lock_guard<std::mutex> lk(m_);
        return lapsed_;
    }
    // n is a total since construction, not a number of new arrivals: after two flows, waitFlows(2)
    // returns at once and waitFlows(3) waits for one more. False when the time runs out first.
    bool waitFlows(size_t n, std::chrono::milliseconds t = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, t, [&] { return flows_.size() >= n; });
    }
    bool waitChunks(size_t n, std::chrono::milliseconds t = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, t, [&] { return chunks_.size() >= n; });
    }
    bool waitReports(size_t n, std::chrono::milliseconds t = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, t, [&] { return reports_.size() >= n; });
    }

  private:
    std::shared_ptr<ne::NEFilterDataVerdict> chunk(const std::shared_ptr<ne::NEFilterFlow>& f, bool out, uint64_t offset,
                                                   const ns::Bytes& b) {
        {
            std::lock_guard<std::mutex> lk(m_);
            chunks_.push_back({f, out, offset, b});
            cv_.notify_all();
        }
        // By default 100 bytes shown are all passed, with a peek of 65536 asked for next.
        return data ? data(out, offset, b) : ne::NEFilterDataVerdict::dataVerdictWithPassBytes(b.size(), 65536);
    }
    // Guards the four lists below. newFlow and data are read without it, so set them before
    // callbacks can arrive.
    std::mutex m_;
    std::condition_variable cv_;
    // Weak, so that recording a flow does not keep it alive.
    std::vector<std::weak_ptr<ne::NEFilterSocketFlow>> flows_;
    std::vector<Chunk> chunks_;
    std::vector<ne::NEFilterReport> reports_;
    std::vector<std::shared_ptr<ne::NEFilterFlow>> lapsed_;
};

} // namespace netest
