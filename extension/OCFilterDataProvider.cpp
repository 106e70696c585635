#include "OCFilterDataProvider.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "EndpointSecurity.h"
#include "QXHipsDaemonXpcServer.h"

using namespace ne;

namespace {

const OCFilterDataProvider::Hooks kLibraryHooks = {nwflt_init,    nwflt_finalize, nwflt_on_connect,
                                                   nwflt_on_send, nwflt_on_recv,  nwflt_on_flow_complete};
std::atomic<const OCFilterDataProvider::Hooks*> hooks{&kLibraryHooks};

// Providers alive now: flow_resume acts only on one of them.
std::mutex liveLock;
std::set<const OCFilterDataProvider*>& live() {
    static auto* s = new std::set<const OCFilterDataProvider*>;
    return *s;
}

void logLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

int32_t pidOf(const NEFilterFlow& flow) {
    if (!flow.sourceAppAuditToken || flow.sourceAppAuditToken->size() < sizeof(audit_token_t))
        return 0;
    audit_token_t token;
    std::memcpy(&token, flow.sourceAppAuditToken->data(), sizeof token);
    return audit_token_to_pid(token);
}

nwflt_resume_fn resumeFunction = &flow_resume;

} // namespace

void OCFilterDataProvider::setHooksForTesting(const Hooks* h) {
    hooks.store(h ? h : &kLibraryHooks);
}

std::shared_ptr<OCFilterDataProvider> OCFilterDataProvider::make() {
    std::shared_ptr<OCFilterDataProvider> p(new OCFilterDataProvider);
    std::lock_guard<std::mutex> lk(liveLock);
    live().insert(p.get());
    return p;
}

OCFilterDataProvider::~OCFilterDataProvider() {
    std::lock_guard<std::mutex> lk(liveLock);
    live().erase(this);
}

void OCFilterDataProvider::startFilterWithCompletionHandler(
    std::function<void(std::optional<ns::Error>)> completion) {
    const int32_t r = hooks.load()->init(&resumeFunction, this);
    start.store(r >= 0);
    if (completion)
        completion(std::nullopt);
    QXHipsDaemonXpcServer::share()->providerRuning.store(true);
}

void OCFilterDataProvider::stopFilterWithReason(NEProviderStopReason, std::function<void()> completion) {
    if (start.load())
        hooks.load()->finalize();
    if (completion)
        completion();
    QXHipsDaemonXpcServer::share()->providerRuning.store(false);
}

void OCFilterDataProvider::fillEndpoint(const NWHostEndpoint& endpoint, ip_addr& addr, uint16_t& port) {
    std::memset(&addr, 0, sizeof addr);
    const char* host = endpoint.hostname.c_str();
    if (inet_pton(AF_INET, host, addr.u.ipv4) == 1) {
        addr.type = 0;
    } else if (inet_pton(AF_INET6, host, addr.u.ipv6.addr) == 1) {
        addr.type = 1;
    } else {
        std::memset(&addr, 0, sizeof addr);
    }
    port = uint16_t(std::strtol(endpoint.port.c_str(), nullptr, 10));
}

bool OCFilterDataProvider::describe(const NEFilterSocketFlow& flow, nwflt_flowinfo& out) {
    auto remote = std::dynamic_pointer_cast<NWHostEndpoint>(flow.remoteEndpoint);
    auto local = std::dynamic_pointer_cast<NWHostEndpoint>(flow.localEndpoint);
    if (!remote || !local)
        return false;
    std::memset(&out, 0, sizeof out);
    out.family = flow.socketFamily;
    out.type = flow.socketType;
    out.protocol = flow.socketProtocol;
    fillEndpoint(*remote, out.raddr, out.rport);
    fillEndpoint(*local, out.laddr, out.lport);
    out.flow = const_cast<NEFilterSocketFlow*>(&flow);
    flow.getUUIDBytes(out.uuid);
    out.pid = pidOf(flow);
    out.outbound = flow.direction == NETrafficDirectionOutbound ? 1 : 0;
    return true;
}

bool OCFilterDataProvider::holdDuringHook(const std::shared_ptr<NEFilterFlow>& flow) {
    std::lock_guard<std::mutex> lk(pausedLock_);
    return paused_.emplace(flow.get(), flow).second;
}

void OCFilterDataProvider::settleHold(const std::shared_ptr<NEFilterFlow>& flow, bool held, int32_t answer) {
    if (answer == NWFLT_PAUSE) {
        // Kept until resumed; a resume during the hook has taken it and passed its verdict on already.
        logLine("retain");
        return;
    }
    if (!held)
        return;
    std::lock_guard<std::mutex> lk(pausedLock_);
    paused_.erase(flow.get());
}

std::shared_ptr<NEFilterNewFlowVerdict>
OCFilterDataProvider::handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow) {
    logLine("newFlow");
    if (!start.load())
        return NEFilterNewFlowVerdict::allowVerdict();
    auto socket = std::dynamic_pointer_cast<NEFilterSocketFlow>(flow);
    if (!socket)
        return NEFilterNewFlowVerdict::allowVerdict();
    auto remote = std::dynamic_pointer_cast<NWHostEndpoint>(socket->remoteEndpoint);
    if (!remote || remote->hostname == "127.0.0.1")
        return NEFilterNewFlowVerdict::allowVerdict();
    nwflt_flowinfo info;
    if (!describe(*socket, info))
        return NEFilterNewFlowVerdict::allowVerdict();
    const bool held = holdDuringHook(flow);
    const int32_t r = hooks.load()->on_connect(&info);
    settleHold(flow, held, r);
    std::shared_ptr<NEFilterNewFlowVerdict> v;
    switch (r) {
    case NWFLT_ALLOW:
        v = NEFilterNewFlowVerdict::allowVerdict();
        break;
    case NWFLT_DROP:
        v = NEFilterNewFlowVerdict::dropVerdict();
        break;
    case NWFLT_INSPECT:
        v = NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(true, kPeekBytes, true, kPeekBytes);
        break;
    case NWFLT_PAUSE:
        v = NEFilterNewFlowVerdict::pauseVerdict();
        break;
    default:
        return nullptr;
    }
    v->setShouldReport(true);
    return v;
}

std::shared_ptr<NEFilterDataVerdict>
OCFilterDataProvider::handleData(const std::shared_ptr<NEFilterFlow>& flow, bool inbound, uint64_t offset,
                                 const ns::Bytes& bytes) {
    if (!start.load())
        return NEFilterDataVerdict::allowVerdict();
    auto socket = std::dynamic_pointer_cast<NEFilterSocketFlow>(flow);
    nwflt_flowinfo info;
    if (!socket || !describe(*socket, info))
        return NEFilterDataVerdict::allowVerdict();
    const auto* h = hooks.load();
    const uint32_t len = uint32_t(bytes.size());
    const bool held = holdDuringHook(flow);
    const int32_t r =
        inbound ? h->on_recv(&info, offset, bytes.data(), len) : h->on_send(&info, offset, bytes.data(), len);
    settleHold(flow, held, r);
    switch (r) {
    case NWFLT_ALLOW:
        return NEFilterDataVerdict::allowVerdict();
    case NWFLT_DROP:
        return NEFilterDataVerdict::dropVerdict();
    case NWFLT_INSPECT:
        return NEFilterDataVerdict::dataVerdictWithPassBytes(len, kPeekBytes);
    case NWFLT_PAUSE:
        return NEFilterDataVerdict::pauseVerdict();
    default:
        return nullptr;
    }
}

std::shared_ptr<NEFilterDataVerdict>
OCFilterDataProvider::handleInboundDataFromFlow(const std::shared_ptr<NEFilterFlow>& flow, uint64_t offset,
                                                const ns::Bytes& bytes) {
    return handleData(flow, true, offset, bytes);
}

std::shared_ptr<NEFilterDataVerdict>
OCFilterDataProvider::handleOutboundDataFromFlow(const std::shared_ptr<NEFilterFlow>& flow, uint64_t offset,
                                                 const ns::Bytes& bytes) {
    return handleData(flow, false, offset, bytes);
}

void OCFilterDataProvider::handleReport(const NEFilterReport& report) {
    if (report.event != NEFilterReportEventFlowClosed || !report.flow)
        return;
    // A flow that closed while paused (its source let it go at the pause deadline) is never resumed:
    // the hold on it goes with it.
    {
        std::lock_guard<std::mutex> lk(pausedLock_);
        paused_.erase(report.flow.get());
    }
    if (!start.load())
        return;
    uint8_t uuid[16];
    report.flow->getUUIDBytes(uuid);
    hooks.load()->on_flow_complete(uuid);
}

void OCFilterDataProvider::handlePauseLapsed(const std::shared_ptr<NEFilterFlow>& flow) {
    if (!flow)
        return;
    std::lock_guard<std::mutex> lk(pausedLock_);
    paused_.erase(flow.get());
}

size_t OCFilterDataProvider::pausedCount() const {
    std::lock_guard<std::mutex> lk(pausedLock_);
    return paused_.size();
}

void OCFilterDataProvider::resume(void* flow, int64_t data, int32_t verdict) {
    std::shared_ptr<NEFilterFlow> held;
    {
        std::lock_guard<std::mutex> lk(pausedLock_);
        auto it = paused_.find(flow);
        if (it == paused_.end())
            return; // unknown, or resumed already: nothing to release
        held = std::move(it->second);
        paused_.erase(it);
    }
    std::shared_ptr<NEFilterVerdict> v;
    if (data != 0) {
        v = verdict == NWFLT_INSPECT ? NEFilterDataVerdict::dataVerdictWithPassBytes(0, kPeekBytes)
            : verdict == NWFLT_DROP  ? NEFilterDataVerdict::dropVerdict()
                                     : NEFilterDataVerdict::allowVerdict();
    } else {
        v = verdict == NWFLT_INSPECT ? NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(
                                           true, kPeekBytes, true, kPeekBytes)
            : verdict == NWFLT_DROP ? NEFilterNewFlowVerdict::dropVerdict()
                                    : NEFilterNewFlowVerdict::allowVerdict();
    }
    resumeFlow(held, std::move(v));
    logLine("release");
}

extern "C" void flow_resume(void* flow, int64_t data, int32_t verdict, void* provider) {
    std::shared_ptr<OCFilterDataProvider> p;
    {
        std::lock_guard<std::mutex> lk(liveLock);
        auto* candidate = static_cast<const OCFilterDataProvider*>(provider);
        if (!live().count(candidate))
            return;
        p = const_cast<OCFilterDataProvider*>(candidate)->weak_from_this().lock();
    }
    if (p)
        p->resume(flow, data, verdict);
}
