/*
 * Runs a provider together with the interception that feeds it. Starting builds the kernel side,
 * the engine, the reader threads and the rules as locals, and moves them into the members only
 * when all of it worked; stopping moves them out again and takes them down. lifecycle_ serializes
 * starts and stops, while m_ guards the members for queries and resumes from other threads. Where
 * both are held, lifecycle_ is taken first.
 */
#include "networkextension/LiveFlowSource.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "EndpointSecurity.h"
#include "NetfilterRules.h"
#include "NetlinkKernel.h"

namespace ne {

namespace {

// Fills in only what the caller left unset: selfPid 0 becomes this process, and an empty
// auditToken becomes a function that copies the token's raw bytes.
FlowEngine::Options withDefaults(FlowEngine::Options o) {
    if (o.selfPid == 0)
        o.selfPid = ::getpid();
    if (!o.auditToken)
        o.auditToken = [](int32_t pid) {
            const audit_token_t token = audit_token_for_pid(pid);
            const auto* b = reinterpret_cast<const uint8_t*>(&token);
            return ns::Bytes(b, b + sizeof token);
        };
    return o;
}

} // namespace

// Six allowed CPUs give 6 and 64 give 16. The call fails where the kernel's CPU mask is larger
// than cpu_set_t, and 4 is the answer then.
uint16_t queuesForCpus() {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 4;
    return uint16_t(std::clamp(CPU_COUNT(&allowed), 1, 16));
}

LiveFlowSource& LiveFlowSource::shared() {
    // Never deleted, so process exit does not run the destructor: the orderly takedown needs a
    // call of stopProvider.
    static auto* s = new LiveFlowSource;
    return *s;
}

LiveFlowSource::LiveFlowSource() : LiveFlowSource(Options{}) {}

LiveFlowSource::LiveFlowSource(Options options) : options_(std::move(options)) {
    options_.engine = withDefaults(std::move(options_.engine));
}

// The readers have to be joined before the members go, since destroying a joinable std::thread
// terminates the process.
LiveFlowSource::~LiveFlowSource() {
    std::lock_guard<std::mutex> life(lifecycle_);
    stopInterception();
}

bool LiveFlowSource::privileged() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // Version 3 spreads the capabilities over two 32-bit words. CAP_NET_ADMIN is 12, so this tests
    // bit 12 of word 0, in the effective set.
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

void LiveFlowSource::startProvider(const std::shared_ptr<NEFilterDataProvider>& provider) {
    std::lock_guard<std::mutex> life(lifecycle_);
    // A second start first takes down the running interception; with a null provider that is all
    // that happens to it.
    stopInterception();
    FlowSource::startProvider(provider);
    if (!provider)
        return;
    std::string why;
    const uint16_t queues = std::max<uint16_t>(1, options_.queues);
    auto kernel = std::make_unique<NetlinkKernel>(options_.newQueue, options_.dataQueue, queues);
    // The sums are computed as int, so they cannot wrap. With the defaults and 16 queues, 31326 +
    // 16 = 31342 just meets the first data queue; 17 would overlap it. A range may end at 65535,
    // where the sum is 65536.
    const bool apart = options_.newQueue + queues <= options_.dataQueue || options_.dataQueue + queues <= options_.newQueue;
    if (!privileged()) {
        why = "intercepting connections needs CAP_NET_ADMIN";
    } else if (!apart || options_.newQueue + queues > 65536 || options_.dataQueue + queues > 65536) {
        why = "the new-connection and data queue numbers overlap or run past 65535";
    } else if (kernel->open(&why)) {
        auto engine = std::make_unique<FlowEngine>(*kernel, *this, options_.engine);
        engine->start();
        // The queues are read before the rules send packets to them.
        std::vector<std::thread> readers;
        // The threads hold raw pointers, so kernel and engine must outlive them. With 8 lanes and
        // 2 readers each, 16 threads start here, and the event thread below makes 17.
        for (size_t lane = 0; lane < kernel->lanes(); ++lane)
            for (size_t i = 0; i < std::max<size_t>(1, options_.readersPerQueue); ++i)
                readers.emplace_back([k = kernel.get(), e = engine.get(), lane] { k->run(*e, lane); });
        readers.emplace_back([k = kernel.get(), e = engine.get()] { k->runEvents(*e); });
        if (NetfilterRules::install(options_.newQueue, options_.dataQueue, queues, &why)) {
            std::lock_guard<std::mutex> lk(m_);
            // Moving a unique_ptr leaves its object where it is, so the pointers that the threads
            // hold stay valid.
            kernel_ = std::move(kernel);
            engine_ = std::move(engine);
            readers_ = std::move(readers);
            error_.clear();
            return;
        }
        // install has already removed whatever rules it added. The threads are joined before the
        // engine and the kernel side, still locals here, are destroyed.
        kernel->wake();
        for (auto& r : readers)
            r.join();
        engine->stop();
        kernel->drain(*engine);
        kernel->close();
    }
    // Each refusal ends here with its reason in why; the provider started above keeps running.
    std::printf("content filter: live connections are not judged (%s)\n", why.c_str());
    std::fflush(stdout);
    std::lock_guard<std::mutex> lk(m_);
    error_ = why;
}

void LiveFlowSource::stopInterception() {
    std::unique_ptr<NetlinkKernel> kernel;
    std::unique_ptr<FlowEngine> engine;
    std::vector<std::thread> readers;
    {
        // Once the members are moved out, queries report no interception and resumes are dropped.
        // m_ is released before the joins below: a reader waiting for it in onResume could
        // otherwise never be joined. A repeated stop finds no kernel and returns.
        std::lock_guard<std::mutex> lk(m_);
        kernel = std::move(kernel_);
        engine = std::move(engine_);
        readers = std::move(readers_);
    }
    if (!kernel)
        return;
    // Nothing new is queued, every held packet passes, and so does every packet still unread in the queues;
    // only then do the queues' sockets close and the rules go, since either drops what the queues hold.
    // (The rules send packets past queues that nobody reads.)
    kernel->stopQueueing();
    engine->stop();
    kernel->wake();
    for (auto& r : readers)
        r.join();
    // The readers have ended, so none of them competes for what is left in the queues.
    kernel->drain(*engine);
    kernel->close();
    NetfilterRules::remove();
    // What the filter did while it ran, and what it let pass unjudged, with the reason.
    const FlowEngine::Counters c = engine->counters();
    std::printf("content filter stopped: %llu packets, %llu flows judged, %llu closed; passed unjudged: %llu of "
                "this service, %llu connections from before the filter, %llu at a full table, %llu malformed, %llu "
                "neither TCP nor UDP; %llu verdicts and "
                "%llu pauses ran out, %llu verdicts came late, %llu packets beyond a flow's bound, %llu flows "
                "forgotten for room\n",
                static_cast<unsigned long long>(c.packets), static_cast<unsigned long long>(c.flows),
                static_cast<unsigned long long>(c.closed), static_cast<unsigned long long>(c.ownFlows),
                static_cast<unsigned long long>(c.earlier),
                static_cast<unsigned long long>(c.unjudged), static_cast<unsigned long long>(c.malformed),
                static_cast<unsigned long long>(c.unsupported), static_cast<unsigned long long>(c.verdictTimeouts),
                static_cast<unsigned long long>(c.pauseTimeouts), static_cast<unsigned long long>(c.lateVerdicts),
                static_cast<unsigned long long>(c.heldOverflow), static_cast<unsigned long long>(c.evicted));
    std::fflush(stdout);
}

void LiveFlowSource::stopProvider() {
    std::lock_guard<std::mutex> life(lifecycle_);
    // Interception ends first, so that no queued packet is put to a provider that has already been
    // stopped.
    stopInterception();
    FlowSource::stopProvider();
}

void LiveFlowSource::onResume(const std::shared_ptr<NEFilterFlow>& flow, std::shared_ptr<NEFilterVerdict> verdict) {
    // m_ stays held during the engine's call, so a concurrent stop cannot take the engine away and
    // destroy it meanwhile.
    std::lock_guard<std::mutex> lk(m_);
    if (engine_)
        engine_->onResume(flow, std::move(verdict));
}

bool LiveFlowSource::tracesOwners() const {
    std::lock_guard<std::mutex> lk(m_);
    // False also means that nothing is being intercepted, not just that owners are searched for.
    return kernel_ && kernel_->tracesOwners();
}

bool LiveFlowSource::intercepting() const {
    std::lock_guard<std::mutex> lk(m_);
    // engine_ and kernel_ are set and cleared together under m_, so testing one is enough.
    return engine_ != nullptr;
}

std::string LiveFlowSource::lastError() const {
    std::lock_guard<std::mutex> lk(m_);
    // Holds the reason of the last failed start; a successful start clears it, a stop does not.
    return error_;
}

FlowEngine::Counters LiveFlowSource::counters() const {
    std::lock_guard<std::mutex> lk(m_);
    // The counts live in the engine: after a stop this returns fresh ones, and the totals remain
    // only in the printed line.
    return engine_ ? engine_->counters() : FlowEngine::Counters{};
}

size_t LiveFlowSource::flowCount() const {
    std::lock_guard<std::mutex> lk(m_);
    return engine_ ? engine_->flowCount() : 0;
}

size_t LiveFlowSource::pendingCount() const {
    std::lock_guard<std::mutex> lk(m_);
    return engine_ ? engine_->pendingCount() : 0;
}

} // namespace ne
