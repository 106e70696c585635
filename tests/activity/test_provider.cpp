// The content-filter provider on the injectable flow source: the descriptor it builds, the verdicts
// it answers, pause and resume, close reports, and its start and stop with the filter preferences.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "EndpointSecurity.h"
#include "OCFilterDataProvider.h"
#include "QXHipsDaemonXpcServer.h"
#include "networkextension/FilterManager.h"
#include "networkextension/FilterProviderHost.h"
#include "networkextension/FlowEngine.h"
#include "networkextension/FlowSource.h"
#include "../networkextension/PacketBuilder.h"

using namespace ne;
using namespace std::chrono_literals;

namespace {

// A scripted library: answers what the test sets and keeps every descriptor it was handed.
struct Script {
    // Each hook holds this while it works on the script. sConnect and sData let go of it before
    // dropAtOnce, so a hook entered during that resume can still take it.
    std::mutex m;
    int32_t initResult = 0;
    // The verdict table pins how the provider reads these: 0 allows, 1 drops, 2 filters the data,
    // 3 pauses, and a number outside that set gives no verdict at all.
    int32_t connectAnswer = 0;
    int32_t dataAnswer = 0;
    int inits = 0, finalizes = 0, connects = 0, sends = 0, recvs = 0;
    // Connect and data hooks both append here, in call order. The entries are copies, so a test
    // can read them after the hook has returned.
    std::vector<nwflt_flowinfo> seen;
    std::vector<uint32_t> lengths;
    std::vector<std::array<uint8_t, 16>> completed;
    // Resumes the flow with a drop from another thread before the hook answers (a library that
    // decides at once as it pauses).
    bool dropDuringConnect = false, dropDuringData = false;
    // Set by sInit and handed back to flow_resume, which needs it to find the provider that paused
    // the flow.
    void* provider = nullptr;
};
Script* script = nullptr;

// Counts the call and keeps the provider even when initResult is an error, so a failed start still
// shows in inits.
int32_t sInit(nwflt_resume_fn* fn, void* provider) {
    EXPECT_TRUE(fn && *fn == &flow_resume);
    std::lock_guard<std::mutex> lk(script->m);
    ++script->inits;
    script->provider = provider;
    return script->initResult;
}
// Joining the thread makes the order certain: the resume has returned before the hook gives its
// answer, so the provider hears the drop before it learns of the pause. `data` is 0 to resume a
// new flow and 1 to resume a data chunk.
void dropAtOnce(const nwflt_flowinfo* f, int64_t data) {
    std::thread([p = f->flow, data, provider = script->provider] { flow_resume(p, data, NWFLT_DROP, provider); })
        .join();
}
void sFinalize() {
    std::lock_guard<std::mutex> lk(script->m);
    ++script->finalizes;
}
int32_t sConnect(const nwflt_flowinfo* f) {
    std::unique_lock<std::mutex> lk(script->m);
    ++script->connects;
    script->seen.push_back(*f);
    // Read while the lock is still held, because the branch below releases it before the return.
    const int32_t answer = script->connectAnswer;
    if (script->dropDuringConnect) {
        lk.unlock();
        dropAtOnce(f, 0);
    }
    return answer;
}
int32_t sData(bool send, const nwflt_flowinfo* f, uint32_t len) {
    std::unique_lock<std::mutex> lk(script->m);
    // The conditional yields the counter itself, not a copy, so one line increments either sends
    // or recvs.
    ++(send ? script->sends : script->recvs);
    script->seen.push_back(*f);
    script->lengths.push_back(len);
    const int32_t answer = script->dataAnswer;
    if (script->dropDuringData) {
        lk.unlock();
        dropAtOnce(f, 1);
    }
    return answer;
}
int32_t sSend(const nwflt_flowinfo* f, uint64_t, const void*, uint32_t len) {
    return sData(true, f, len);
}
int32_t sRecv(const nwflt_flowinfo* f, uint64_t, const void*, uint32_t len) {
    return sData(false, f, len);
}
// Copies the 16 bytes, since the pointer is only the caller's and the tests compare the uuid
// later.
void sComplete(const uint8_t* uuid) {
    std::lock_guard<std::mutex> lk(script->m);
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), uuid, 16);
    script->completed.push_back(a);
}
// Filled by position. sSend and sRecv have the same signature, so swapping them would compile and
// only show as swapped counts.
const OCFilterDataProvider::Hooks kScripted = {sInit, sFinalize, sConnect, sSend, sRecv, sComplete};

// Builds an outbound IPv4 TCP flow unless told otherwise. A host that is not an address is
// accepted as it is, which the descriptor test relies on.
std::shared_ptr<NEFilterSocketFlow> flow(const std::string& remote, const std::string& rport = "443",
                                         NETrafficDirection dir = NETrafficDirectionOutbound,
                                         int32_t pid = 4321, const std::string& local = "10.0.0.2",
                                         const std::string& lport = "50000") {
    // Gives each flow its own identifier: the first gets bytes 1 to 16, the second 18 to 33. The
    // byte wraps, but as 17 is odd the starting value repeats only after 256 flows.
    static std::atomic<uint8_t> next{1};
    auto f = std::make_shared<NEFilterSocketFlow>();
    for (size_t i = 0; i < 16; ++i)
        f->identifier[i] = uint8_t(next.load() + i);
    next += 17;
    audit_token_t token = audit_token_for_pid(pid);
    // The token travels as raw bytes, as the provider must take the pid out of it; the audit token
    // test replaces it with a missing and a short one.
    f->sourceAppAuditToken = ns::Bytes(reinterpret_cast<const uint8_t*>(&token),
                                       reinterpret_cast<const uint8_t*>(&token) + sizeof token);
    f->direction = dir;
    f->remoteEndpoint = NWHostEndpoint::endpointWithHostname(remote, rport);
    f->localEndpoint = NWHostEndpoint::endpointWithHostname(local, lport);
    // These are the Darwin numbers, 30 for AF_INET6 and 2 for AF_INET, written out because
    // AF_INET6 differs between platforms. A name without a colon counts as IPv4.
    f->socketFamily = remote.find(':') != std::string::npos ? 30 : 2;
    f->socketType = 1;
    f->socketProtocol = 6;
    return f;
}

class Provider : public ::testing::Test {
  protected:
    void SetUp() override {
        // The script and the hooks have to be in place before the start, because starting calls
        // sInit, which writes through this pointer.
        script = &s;
        OCFilterDataProvider::setHooksForTesting(&kScripted);
        provider = OCFilterDataProvider::make();
        source.startProvider(provider);
    }
    void TearDown() override {
        // Stops first, while the script is still set, because sFinalize writes through it. Tests
        // that stopped the source themselves pass here a second time.
        source.stopProvider();
        OCFilterDataProvider::setHooksForTesting(nullptr);
        script = nullptr;
    }
    Script s;
    FlowSource source;
    std::shared_ptr<OCFilterDataProvider> provider;
};

using NK = NEFilterNewFlowVerdict::Kind;
using DK = NEFilterDataVerdict::Kind;

// Keeps the verdicts on the queued packets (true: passed).
struct RecordingKernel : FlowKernel {
    std::mutex m;
    std::condition_variable cv;
    std::map<uint32_t, bool> verdicts;
    // A later verdict on the same id replaces the earlier one. Whatever is not a drop counts as
    // passed.
    void verdict(uint32_t, uint32_t id, Verdict v, uint32_t) override {
        std::lock_guard<std::mutex> lk(m);
        verdicts[id] = v != Verdict::drop;
        cv.notify_all();
    }
    void markConnection(const SocketKey&, bool, bool, uint32_t) override {}
    int32_t socketOwner(const SocketKey&) override { return 0; }
    void abortSocket(const SocketKey&) override {}
    // Gives nullopt when no verdict came in time, so a caller can tell silence from a drop. The
    // predicate looks at the map before waiting, so a verdict that arrived earlier is found at
    // once.
    std::optional<bool> verdictOn(uint32_t id, std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> lk(m);
        if (!cv.wait_for(lk, within, [&] { return verdicts.count(id) != 0; }))
            return std::nullopt;
        return verdicts[id];
    }
    // A timeout reads as false here, the same as a drop; use verdictOn where the difference
    // matters.
    bool passed(uint32_t id) { return verdictOn(id, 5s).value_or(false); }
};

} // namespace

TEST_F(Provider, StartSwitchesTheHooksOnAndStopOff) {
    EXPECT_EQ(s.inits, 1);
    EXPECT_TRUE(provider->start.load());
    EXPECT_TRUE(QXHipsDaemonXpcServer::share()->providerRuning.load());
    source.stopProvider();
    EXPECT_EQ(s.finalizes, 1);
    EXPECT_FALSE(QXHipsDaemonXpcServer::share()->providerRuning.load());
}

TEST_F(Provider, FailedInitAllowsEverythingUnseenButStillReportsRunning) {
    // The fixture already started a provider with a working init; it has to go before a failing
    // one can be started on the same source.
    source.stopProvider();
    // Taken after the fixture's provider has finalized, so that its call is not charged to the
    // failed one.
    const int finalizes = s.finalizes;
    s.initResult = -35;
    auto p = OCFilterDataProvider::make();
    source.startProvider(p);
    EXPECT_FALSE(p->start.load());
    EXPECT_TRUE(QXHipsDaemonXpcServer::share()->providerRuning.load());
    auto f = flow("93.184.216.34");
    auto v = source.newFlow(f);
    EXPECT_EQ(v->kind, NK::allow);
    EXPECT_FALSE(v->shouldReport);
    EXPECT_EQ(source.outboundData(f, 0, ns::Bytes(10, 1))->kind, DK::allow);
    // Neither counter goes below zero, so a zero sum means both hooks stayed silent.
    EXPECT_EQ(s.connects + s.sends, 0);
    source.stopProvider();
    EXPECT_EQ(s.finalizes, finalizes); // it never switched the hooks on
    EXPECT_FALSE(QXHipsDaemonXpcServer::share()->providerRuning.load());
}

TEST_F(Provider, NewFlowVerdictTable) {
    struct Case {
        const char* remote;
        int32_t answer;
        NK kind;
        bool report;
        bool libraryCalled;
    } cases[] = {
        {"127.0.0.1", 1, NK::allow, false, false}, // loopback v4 never reaches the library
        {"::1", 1, NK::drop, true, true},          // loopback v6 is judged like any other
        {"93.184.216.34", 0, NK::allow, true, true},
        {"93.184.216.34", 1, NK::drop, true, true},
        {"93.184.216.34", 2, NK::filterData, true, true},
        {"2001:db8::1", 3, NK::pause, true, true},
    };
    for (auto& c : cases) {
        // The script lives through the whole table, so each row is judged by the difference: 1
        // when the library was asked, 0 for the IPv4 loopback row.
        const int before = s.connects;
        s.connectAnswer = c.answer;
        auto v = provider->handleNewFlow(flow(c.remote));
        ASSERT_TRUE(v) << c.remote << " " << c.answer;
        EXPECT_EQ(v->kind, c.kind) << c.remote << " " << c.answer;
        EXPECT_EQ(v->shouldReport, c.report) << c.remote << " " << c.answer;
        EXPECT_EQ(s.connects - before, c.libraryCalled ? 1 : 0) << c.remote;
        if (c.kind == NK::filterData) {
            EXPECT_TRUE(v->filterInbound && v->filterOutbound);
            EXPECT_EQ(v->peekInboundBytes, 65536u);
            EXPECT_EQ(v->peekOutboundBytes, 65536u);
        }
    }
    // An answer outside 0 to 3 yields a null verdict rather than a default one.
    s.connectAnswer = 7;
    EXPECT_FALSE(provider->handleNewFlow(flow("93.184.216.34")));
}

// Three ways to miss the library: a flow that is no socket flow, one without a local endpoint, and
// one whose remote endpoint is of the base class and so has no host. Data on them is allowed
// unseen too.
TEST_F(Provider, FlowsThatAreNotHostSocketFlowsAreAllowedUnseen) {
    auto plain = std::make_shared<NEFilterFlow>();
    auto noLocal = flow("93.184.216.34");
    noLocal->localEndpoint.reset();
    auto otherEndpoint = flow("93.184.216.34");
    otherEndpoint->remoteEndpoint = std::make_shared<NWEndpoint>();
    for (auto& f : std::vector<std::shared_ptr<NEFilterFlow>>{plain, noLocal, otherEndpoint}) {
        auto v = provider->handleNewFlow(f);
        EXPECT_EQ(v->kind, NK::allow);
        EXPECT_FALSE(v->shouldReport);
        EXPECT_EQ(provider->handleInboundDataFromFlow(f, 0, ns::Bytes(4, 0))->kind, DK::allow);
    }
    EXPECT_EQ(s.connects + s.recvs, 0);
}

TEST_F(Provider, DescriptorLayoutFromTheFlow) {
    s.connectAnswer = 0;
    provider->handleNewFlow(
        flow("2001:db8::5", "8443", NETrafficDirectionOutbound, 777, "192.168.1.9", "61000"));
    provider->handleNewFlow(flow("not an address", "80", NETrafficDirectionInbound, 778));
    ASSERT_EQ(s.seen.size(), 2u);
    const auto& out = s.seen[0];
    // Offsets are checked on the raw bytes because the library reads this layout; the named fields
    // alone would still agree if a member moved.
    const auto* b = reinterpret_cast<const uint8_t*>(&out);
    // Eight bytes are compared from offset 32, so an outbound flow must give a 1 in the lowest
    // byte and zeros in the seven after it.
    const uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b + 32, one, 8), 0);
    EXPECT_EQ(out.pid, 777);
    EXPECT_EQ(out.raddr.type, 1u);
    uint8_t v6[16];
    inet_pton(AF_INET6, "2001:db8::5", v6);
    EXPECT_EQ(std::memcmp(b + 44, v6, 16), 0);
    EXPECT_EQ(out.raddr.u.ipv6.scope_id, 0u);
    EXPECT_EQ(out.laddr.type, 0u);
    const uint8_t v4[4] = {192, 168, 1, 9};
    // The local address bytes sit 24 after the remote ones at 44: 16 for the address, 4 for the
    // scope id and 4 for the next type field.
    EXPECT_EQ(std::memcmp(b + 68, v4, 4), 0);
    EXPECT_EQ(out.rport, 8443);
    EXPECT_EQ(out.lport, 61000);
    EXPECT_EQ(out.family, 30);
    EXPECT_EQ(out.type, 1);
    EXPECT_EQ(out.protocol, 6);
    // The OR of the four bytes is 0 only when each of them is.
    EXPECT_EQ(b[28] | b[29] | b[30] | b[31], 0);
    // Inbound, and a host that is no address: a zero address of type 0, still handed on.
    const auto& in = s.seen[1];
    EXPECT_EQ(in.outbound, 0);
    EXPECT_EQ(in.raddr.type, 0u);
    const auto* ib = reinterpret_cast<const uint8_t*>(&in.raddr);
    for (size_t i = 0; i < sizeof in.raddr; ++i)
        EXPECT_EQ(ib[i], 0);
    EXPECT_EQ(in.pid, 778);
}

TEST_F(Provider, MissingOrShortAuditTokenGivesPidZero) {
    auto f = flow("93.184.216.34");
    f->sourceAppAuditToken.reset();
    provider->handleNewFlow(f);
    // Eight bytes are too few for a token. They are all 0xFF so that a pid read from them anyway
    // would not come out as 0.
    f->sourceAppAuditToken = ns::Bytes(8, 0xFF);
    provider->handleNewFlow(f);
    ASSERT_EQ(s.seen.size(), 2u);
    EXPECT_EQ(s.seen[0].pid, 0);
    EXPECT_EQ(s.seen[1].pid, 0);
}

TEST_F(Provider, DataVerdictTable) {
    struct Case {
        int32_t answer;
        DK kind;
    } cases[] = {{0, DK::allow}, {1, DK::drop}, {2, DK::data}, {3, DK::pause}};
    for (auto& c : cases) {
        s.dataAnswer = c.answer;
        auto f = flow("127.0.0.1"); // no loopback test for data
        auto in = provider->handleInboundDataFromFlow(f, 4000, ns::Bytes(1000, 7));
        auto out = provider->handleOutboundDataFromFlow(f, 0, ns::Bytes(300, 7));
        ASSERT_TRUE(in && out);
        EXPECT_EQ(in->kind, c.kind);
        EXPECT_EQ(out->kind, c.kind);
        if (c.kind == DK::data) {
            // What passes is the length of the chunk alone: with offset 4000 and 1000 bytes it is
            // 1000, not 5000.
            EXPECT_EQ(in->passBytes, 1000u);
            EXPECT_EQ(in->peekBytes, 65536u);
            EXPECT_EQ(out->passBytes, 300u);
        }
    }
    EXPECT_EQ(s.recvs, 4);
    EXPECT_EQ(s.sends, 4);
    s.dataAnswer = -1;
    EXPECT_FALSE(provider->handleInboundDataFromFlow(flow("10.1.1.1"), 0, ns::Bytes(1, 0)));
}

TEST_F(Provider, PausedFlowIsHeldUntilResumedOnceAndResumeTable) {
    struct Case {
        // Picks the verdict class: 1 resumes a data chunk, 0 a new flow. In the last row the
        // unknown verdict 9 resumes a new flow as allowed, whereas an unknown connect answer gives
        // no verdict.
        int64_t data;
        int32_t verdict;
        bool isData;
        int kind; // the verdict kind as a number of its class's Kind
        uint64_t pass, peek;
    } cases[] = {
        {1, 2, true, int(DK::data), 0, 65536}, {1, 1, true, int(DK::drop), 0, 0},
        {1, 0, true, int(DK::allow), 0, 0},    {0, 2, false, int(NK::filterData), 0, 65536},
        {0, 1, false, int(NK::drop), 0, 0},    {0, 9, false, int(NK::allow), 0, 0},
    };
    for (auto& c : cases) {
        auto f = flow("198.51.100.7");
        std::weak_ptr<NEFilterFlow> weak = f;
        if (c.isData) {
            s.dataAnswer = 3;
            EXPECT_EQ(provider->handleOutboundDataFromFlow(f, 0, ns::Bytes(5, 0))->kind, DK::pause);
        } else {
            s.connectAnswer = 3;
            EXPECT_EQ(source.newFlow(f)->kind, NK::pause);
        }
        // The address and the identifier are saved before the test lets go of the flow: the
        // library knows a flow only by its address, and the source files resumed verdicts by
        // identifier.
        void* raw = f.get();
        auto id = f->identifier;
        f.reset();
        EXPECT_FALSE(weak.expired()) << "held by the provider until resumed";
        EXPECT_EQ(provider->pausedCount(), 1u);

        std::thread([&] { flow_resume(raw, c.data, c.verdict, provider.get()); }).join();
        ASSERT_TRUE(source.waitResumed(id, 1, 2s));
        auto got = source.resumed(id);
        ASSERT_EQ(got.size(), 1u);
        if (c.isData) {
            auto v = std::dynamic_pointer_cast<NEFilterDataVerdict>(got[0]);
            ASSERT_TRUE(v);
            EXPECT_EQ(int(v->kind), c.kind);
            EXPECT_EQ(v->passBytes, c.pass);
            EXPECT_EQ(v->peekBytes, c.peek);
        } else {
            auto v = std::dynamic_pointer_cast<NEFilterNewFlowVerdict>(got[0]);
            ASSERT_TRUE(v);
            EXPECT_EQ(int(v->kind), c.kind);
            EXPECT_EQ(v->peekInboundBytes, c.peek);
            EXPECT_EQ(v->peekOutboundBytes, c.peek);
        }
        EXPECT_EQ(provider->pausedCount(), 0u);
        got.clear();
        // A second resume, an unknown flow and an unknown provider do nothing.
        flow_resume(raw, c.data, c.verdict, provider.get());
        // Neither made-up address points at an object, so flow_resume has to look both up among
        // what it knows before using them.
        flow_resume(reinterpret_cast<void*>(0x1234), 0, 0, provider.get());
        flow_resume(raw, 0, 0, reinterpret_cast<void*>(0x5678));
        EXPECT_EQ(source.resumed(id).size(), 1u);
    }
}

// A flow paused by the library that the flow source lets go at its pause deadline is never resumed nor,
// when the source forgets it later (at its table's bound), reported closed: the provider holds it no longer.
TEST_F(Provider, APauseTheSourceGaveUpOnReleasesItsHold) {
    RecordingKernel kernel;
    FlowEngine::Options o;
    o.pauseDeadline = 100ms;
    // With room for one flow, the second packet's flow forces the first out of the table.
    o.maxFlows = 1;
    FlowEngine engine(kernel, source, o);
    engine.start();
    s.connectAnswer = 3;
    // Differs from the next packet in remote address and local port, so the two make separate
    // flows.
    const auto paused = netest::udp4("10.0.0.2", "198.51.100.7", 50000, 53, 10);
    engine.onPacket(1, 1, Hook::output, true, paused.data(), paused.size());
    EXPECT_TRUE(kernel.passed(1)); // at the pause deadline
    EXPECT_EQ(engine.counters().pauseTimeouts, 1u);
    // Another flow takes its place in the table.
    s.connectAnswer = 0;
    const auto next = netest::udp4("10.0.0.2", "198.51.100.8", 50001, 53, 10);
    engine.onPacket(1, 2, Hook::output, true, next.data(), next.size());
    EXPECT_TRUE(kernel.passed(2));
    EXPECT_EQ(engine.counters().evicted, 1u);
    // Polls for up to 30 seconds (3000 times 10 ms) instead of assuming that the hold is gone as
    // soon as the second packet has its verdict.
    for (int i = 0; i < 3000 && provider->pausedCount() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(provider->pausedCount(), 0u);
    engine.stop();
}

// The library resumes a flow from another thread while its hook is still answering the pause: the
// drop reaches the engine and applies, instead of the flow passing at the pause deadline.
TEST_F(Provider, AResumeDuringThePausingHookKeepsItsVerdict) {
    RecordingKernel kernel;
    FlowEngine::Options o;
    // Three times the 10 seconds allowed for the verdict below, so a verdict seen in time cannot
    // come from the deadline.
    o.pauseDeadline = 30s;
    FlowEngine engine(kernel, source, o);
    // Resumes go to the engine, as on the live source.
    provider->setResumeHandler([&engine](const std::shared_ptr<NEFilterFlow>& f, std::shared_ptr<NEFilterVerdict> v) {
        engine.onResume(f, std::move(v));
    });
    engine.start();
    struct Case {
        const char* name;
        // The data case answers the connect with inspect, since otherwise the chunk would not
        // reach the data hook that pauses.
        int32_t connectAnswer, dataAnswer;
        bool duringConnect;
    } cases[] = {
        {"new flow", NWFLT_PAUSE, NWFLT_ALLOW, true},
        {"data chunk", NWFLT_INSPECT, NWFLT_PAUSE, false},
    };
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.connectAnswer = c.connectAnswer;
        s.dataAnswer = c.dataAnswer;
        s.dropDuringConnect = c.duringConnect;
        s.dropDuringData = !c.duringConnect;
        // The local port follows id, 50000 and then 50001, so the second case starts a new flow
        // and not more data on the dropped one.
        const auto packet = netest::udp4("10.0.0.2", "198.51.100.7", uint16_t(50000 + id), 53, 10);
        engine.onPacket(1, ++id, Hook::output, true, packet.data(), packet.size());
        // Comparing with an optional makes a missing verdict fail too, where passed() would read
        // it as a drop.
        EXPECT_EQ(kernel.verdictOn(id, 10s), std::optional<bool>(false)); // dropped, well before the deadline
        EXPECT_EQ(provider->pausedCount(), 0u);
    }
    EXPECT_EQ(engine.counters().pauseTimeouts, 0u);
    engine.stop();
}

TEST_F(Provider, CloseReportCarriesTheFlowsUuidAndStatisticsDoNothing) {
    // Any answer that asks for a report would do; filtering leaves the flow open for the
    // statistics and the close.
    s.connectAnswer = 2;
    auto f = flow("203.0.113.9");
    source.newFlow(f);
    source.reportStatistics(f);
    EXPECT_TRUE(s.completed.empty());
    EXPECT_TRUE(source.closeFlow(f));
    ASSERT_EQ(s.completed.size(), 1u);
    ASSERT_EQ(s.seen.size(), 1u);
    EXPECT_EQ(std::memcmp(s.completed[0].data(), s.seen[0].uuid, 16), 0);
    EXPECT_EQ(std::memcmp(s.completed[0].data(), f->identifier.data(), 16), 0);
    // A loopback flow asked for no report: its close is not reported.
    auto lo = flow("127.0.0.1");
    source.newFlow(lo);
    EXPECT_FALSE(source.closeFlow(lo));
    EXPECT_EQ(s.completed.size(), 1u);
}

// The real hooks: a flow reaches the library, which answers 0 or 2.
TEST(ProviderOverLibrary, RealHooksJudgeAFlow) {
    FlowSource source;
    auto p = OCFilterDataProvider::make();
    source.startProvider(p);
    ASSERT_TRUE(p->start.load());
    auto v = source.newFlow(flow("198.51.100.20"));
    EXPECT_TRUE(v->kind == NK::allow || v->kind == NK::filterData);
    EXPECT_TRUE(v->shouldReport);
    // A second provider cannot switch the hooks on again.
    FlowSource other;
    auto q = OCFilterDataProvider::make();
    other.startProvider(q);
    EXPECT_FALSE(q->start.load());
    // The second provider is stopped first, while the one that holds the hooks is still running.
    other.stopProvider();
    source.stopProvider();
}

// Two writers at once (the app and a helper) never leave a torn document, and neither is told of a
// failure it did not have.
TEST(ProviderHost, PreferencesWrittenAtOnceStayWhole) {
    char tmpl[] = "/tmp/tarvex-filterprefs-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string path = std::string(tmpl) + "/content-filter.json";
    std::atomic<int> failures{0};
    auto writer = [&](bool enabled) {
        FilterPreferences prefs;
        prefs.enabled = enabled;
        // Ties the length to the flag, 4000 with enabled and 3000 without, so a document mixed
        // from both writers shows up as a mismatch when it is read back.
        prefs.localizedDescription = std::string(enabled ? 4000 : 3000, enabled ? 'e' : 'd');
        for (int i = 0; i < 300; ++i)
            if (FilterManager::writePreferences(path, prefs))
                ++failures;
    };
    std::thread a(writer, true), b(writer, false);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    std::string why;
    auto read = FilterManager::readPreferences(path, &why);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(read->localizedDescription.size(), read->enabled ? 4000u : 3000u);
    // Nothing is left beside the file.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmpl)) {
        (void)e;
        ++files;
    }
    // Only the preferences file itself may remain after the 600 writes.
    EXPECT_EQ(files, 1u);
    std::filesystem::remove_all(tmpl);
}

TEST(ProviderHost, RunsTheProviderWhileThePreferencesSayEnabled) {
    char tmpl[] = "/tmp/tarvex-filterhost-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string path = std::string(tmpl) + "/content-filter.json";
    FlowSource source;
    FilterProviderHost host;
    std::atomic<int> made{0};
    auto write = [&](bool enabled) {
        FilterPreferences prefs;
        prefs.enabled = enabled;
        prefs.providerConfiguration = FilterProviderConfiguration{true, false};
        prefs.localizedDescription = "Tarvex";
        prefs.grade = FilterGrade::inspector;
        // An ASSERT returns from the lambda only; the test goes on and fails at a later check.
        ASSERT_FALSE(FilterManager::writePreferences(path, prefs));
    };
    OCFilterDataProvider::setHooksForTesting(nullptr);
    host.run(
        [&] {
            ++made;
            return OCFilterDataProvider::make();
        },
        20ms, path, &source);
    EXPECT_FALSE(host.providerRunning()); // no file: not enabled
    write(true);
    host.check();
    EXPECT_TRUE(host.providerRunning());
    EXPECT_TRUE(source.provider());
    EXPECT_TRUE(QXHipsDaemonXpcServer::share()->providerRuning.load());
    // A second check with unchanged preferences must keep the running provider, so the factory has
    // still been called once.
    host.check();
    EXPECT_EQ(made.load(), 1);
    write(false);
    host.check();
    EXPECT_FALSE(host.providerRunning());
    EXPECT_FALSE(source.provider());
    EXPECT_FALSE(QXHipsDaemonXpcServer::share()->providerRuning.load());
    // No check() follows this time, so only the 20 ms watcher can start the provider; the loop
    // gives it up to 30 seconds.
    write(true);
    // The watcher picks the change up by itself.
    for (int i = 0; i < 3000 && !host.providerRunning(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(host.providerRunning());
    host.stop();
    EXPECT_FALSE(source.provider());
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    (void)!system(cmd.c_str());
}

// A request to end stops the host on a thread of its own, maybe while the service is still starting it:
// one waits for the other, and the host ends stopped.
TEST(ProviderHost, RunAndStopFromTwoThreadsAtOnce) {
    FlowSource source;
    FilterProviderHost host;
    const std::string path = "/nonexistent/tarvex-filterhost/content-filter.json"; // never enabled
    std::thread stopper([&] {
        for (int i = 0; i < 200; ++i)
            host.stop();
    });
    for (int i = 0; i < 200; ++i)
        host.run([] { return OCFilterDataProvider::make(); }, 1ms, path, &source);
    stopper.join();
    // The last run may come after the stopper's last stop and leave the host running, so one more
    // stop fixes the end state before it is checked.
    host.stop();
    EXPECT_FALSE(host.providerRunning());
    EXPECT_FALSE(source.provider());
}
