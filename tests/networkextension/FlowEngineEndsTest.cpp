// The flow engine against a recording kernel and a scripted provider: the ends of connections and the
// reports they give, packets it cannot read, and the bounds of its tables.

#include "EngineFixture.h"

using namespace enginetest;

TEST_F(Engine, TheEndOfAnEarlierConnectionOnTheSamePortsLeavesTheNewFlowAlone) {
    // The kernel ends a connection when a new one reuses its ports; that end can be read after the new
    // connection's first packet, which then still waits for its verdict.
    std::atomic<int> calls{0};
    provider->newFlow = [&calls](auto&) {
        auto v = ++calls == 1 ? NEFilterNewFlowVerdict::allowVerdict() : NEFilterNewFlowVerdict::pauseVerdict();
        v->setShouldReport(true);
        return v;
    };
    start();
    queue(1, kOut, true, tcp4("10.9.0.1", "192.0.2.7", 40010, 443, 1, kSyn, 0));
    ASSERT_EQ(kernel.verdictOn(1), 1);
    queue(2, kOut, true, tcp4("10.9.0.1", "192.0.2.7", 40010, 443, 90000, kSyn, 0));
    ASSERT_TRUE(provider->waitFlows(2));
    EXPECT_EQ(kernel.verdictOn(2, kNew, 100ms), -1); // paused
    endConnection(*engine, "10.9.0.1", "192.0.2.7", 40010, 443, 100, 200);
    EXPECT_EQ(engine->flowCount(), 1u);
    EXPECT_TRUE(provider->reports().empty());
    engine->onResume(provider->flows()[1], NEFilterNewFlowVerdict::allowVerdict());
    EXPECT_EQ(kernel.verdictOn(2), 1);
    EXPECT_EQ(kernel.passedCount(), 2); // marked on its way, as any new connection let go
    // Its own end, later, is its close report.
    endConnection(*engine, "10.9.0.1", "192.0.2.7", 40010, 443, 300, 400);
    auto reports = provider->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].flow, provider->flows()[1]);
    EXPECT_EQ(reports[0].bytesOutboundCount, 300u);
    EXPECT_EQ(engine->flowCount(), 0u);
}

// The end of an earlier connection on a flow's ports can come after the flow was let go, when that
// connection's own flow is no longer known (forgotten at the table's bound, or from before the filter
// started): the reader took the new connection's first packet without the ends. Conntrack's id of the
// connection tells the two apart; without an id on either side, the tuples alone decide.
TEST_F(Engine, AnEndClosesOnlyTheFlowOfItsOwnConnection) {
    provider->newFlow = [](auto&) {
        auto v = NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(false, 0, true, 100);
        v->setShouldReport(true);
        return v;
    };
    start();
    const char* local = "10.9.0.1";
    const char* remote = "192.0.2.7";
    const auto syn = tcp4(local, remote, 40040, 443, 1000, kSyn, 0);
    engine->onPacket(kNew, 1, kOut, true, syn.data(), syn.size(), 0, 7u);
    ASSERT_EQ(kernel.verdictOn(1), 1);
    endConnection(*engine, local, remote, 40040, 443, 5000, 6000, 6u); // the earlier connection's
    EXPECT_EQ(engine->flowCount(), 1u);
    EXPECT_TRUE(provider->reports().empty());
    EXPECT_EQ(engine->counters().otherEnds, 1u);
    // Its data is still shown: it is the same flow, not one rebuilt as unknown and passed whole.
    const auto data = tcp4(local, remote, 40040, 443, 1001, kAck, 30);
    engine->onPacket(kData, 2, kOut, false, data.data(), data.size(), 0, 7u);
    EXPECT_EQ(kernel.verdictOn(2, kData), 1);
    ASSERT_TRUE(provider->waitChunks(1));
    EXPECT_EQ(provider->chunks()[0].bytes.size(), 30u);
    // Its own end is its close report, with its own counts.
    endConnection(*engine, local, remote, 40040, 443, 300, 400, 7u);
    auto reports = provider->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].flow, provider->flows()[0]);
    EXPECT_EQ(reports[0].bytesOutboundCount, 300u);
    EXPECT_EQ(reports[0].bytesInboundCount, 400u);
    EXPECT_EQ(engine->flowCount(), 0u);

    // An id known on one side only: the tuples decide, as they do without ids.
    struct Case {
        std::optional<uint32_t> flow, end;
    } cases[] = {{std::nullopt, 6u}, {7u, std::nullopt}, {std::nullopt, std::nullopt}};
    uint16_t port = 40041;
    uint32_t id = 10;
    for (const auto& c : cases) {
        const auto opening = tcp4(local, remote, port, 443, 1000, kSyn, 0);
        engine->onPacket(kNew, ++id, kOut, true, opening.data(), opening.size(), 0, c.flow);
        ASSERT_EQ(kernel.verdictOn(id), 1);
        endConnection(*engine, local, remote, port, 443, 10, 20, c.end);
        EXPECT_EQ(engine->flowCount(), 0u) << port;
        ++port;
    }
    EXPECT_EQ(provider->reports().size(), 1u + std::size(cases));
    EXPECT_EQ(engine->counters().otherEnds, 1u);

    // A flow's ports opened again before its first packet was confirmed (its SYN sent again): either
    // conntrack entry may be the one that stays, so the end of either closes the flow.
    const auto first = tcp4(local, remote, 40050, 443, 1000, kSyn, 0);
    engine->onPacket(kNew, 30, kOut, true, first.data(), first.size(), 0, 20u);
    ASSERT_EQ(kernel.verdictOn(30), 1);
    engine->onPacket(kNew, 31, kOut, true, first.data(), first.size(), 0, 21u);
    ASSERT_EQ(kernel.verdictOn(31), 1);
    endConnection(*engine, local, remote, 40050, 443, 10, 20, 21u);
    EXPECT_EQ(engine->flowCount(), 0u);
    EXPECT_EQ(provider->reports().size(), 2u + std::size(cases));
}

TEST_F(Engine, DataVerdictsDropOrPauseTheFlow) {
    provider->newFlow = [](auto&) {
        return NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(true, 65536, true, 65536);
    };
    provider->data = [](bool, uint64_t offset, const ns::Bytes&) -> std::shared_ptr<NEFilterDataVerdict> {
        return offset == 0 ? NEFilterDataVerdict::pauseVerdict() : NEFilterDataVerdict::dropVerdict();
    };
    start();
    queue(1, kOut, true, udp4("10.9.0.1", "192.0.2.7", 6000, 53, 10));
    EXPECT_EQ(kernel.verdictOn(1, kNew, 300ms), -1); // shown, then paused on
    ASSERT_TRUE(provider->waitChunks(1));
    engine->onResume(provider->flows()[0], NEFilterDataVerdict::dataVerdictWithPassBytes(0, 65536));
    EXPECT_EQ(kernel.verdictOn(1), 1);
    queue(2, kOut, false, udp4("10.9.0.1", "192.0.2.7", 6000, 53, 10));
    EXPECT_EQ(kernel.verdictOn(2, kData), 0);
    queue(3, kIn, false, udp4("192.0.2.7", "10.9.0.1", 53, 6000, 10));
    EXPECT_EQ(kernel.verdictOn(3, kData), 0);
    EXPECT_EQ(provider->chunks().size(), 2u);
}

TEST_F(Engine, MalformedPacketsPassAndAreCounted) {
    start();
    auto shortTcp = tcp4("10.9.0.1", "10.9.0.2", 1, 2, 0, kSyn, 0);
    shortTcp.resize(30);
    auto badVersion = udp4("10.9.0.1", "10.9.0.2", 1, 2, 0);
    badVersion[0] = 0x75;
    auto icmp = udp4("10.9.0.1", "10.9.0.2", 1, 2, 0);
    icmp[9] = 1;
    queue(1, kOut, true, shortTcp);
    queue(2, kOut, true, badVersion);
    queue(3, kOut, true, icmp);
    engine->onPacket(kNew, 4, kOut, true, nullptr, 0);
    for (uint32_t id = 1; id <= 4; ++id)
        EXPECT_EQ(kernel.verdictOn(id), 1) << id;
    EXPECT_EQ(engine->counters().malformed, 3u);
    EXPECT_EQ(engine->counters().unsupported, 1u);
    EXPECT_TRUE(provider->flows().empty());
}

// 100,000 short flows leave nothing behind once they close, and their table stays at its bound while
// they are open.
TEST_F(Engine, HundredThousandShortFlowsLeaveTheTablesBounded) {
    provider->newFlow = [](auto&) { return NEFilterNewFlowVerdict::allowVerdict(); };
    FlowEngine::Options o;
    o.maxFlows = 4096;
    start(o);
    constexpr uint32_t kFlows = 100000;
    auto tuples = [](uint32_t i, FlowEngine::Tuple& orig, FlowEngine::Tuple& reply) {
        orig.family = reply.family = 4;
        orig.protocol = reply.protocol = 17;
        const uint8_t local[4] = {10, 9, 0, 1};
        const uint8_t remote[4] = {10, uint8_t(20 + (i >> 16)), uint8_t(i >> 8), uint8_t(i)};
        std::memcpy(orig.src.data(), local, 4);
        std::memcpy(orig.dst.data(), remote, 4);
        orig.sport = 7000;
        orig.dport = 53;
        reply.src = orig.dst;
        reply.dst = orig.src;
        reply.sport = 53;
        reply.dport = 7000;
    };
    size_t most = 0;
    for (uint32_t i = 0; i < kFlows; ++i) {
        FlowEngine::Tuple orig, reply;
        tuples(i, orig, reply);
        char remote[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, orig.dst.data(), remote, sizeof remote);
        queue(i + 1, kOut, true, udp4("10.9.0.1", remote, 7000, 53, 8));
        if (i % 1000 == 0)
            most = std::max(most, engine->flowCount());
    }
    {
        std::unique_lock<std::mutex> lk(kernel.m);
        kernel.cv.wait_for(lk, 60s, [&] { return kernel.answered >= kFlows; });
        EXPECT_EQ(kernel.answered, kFlows);
    }
    EXPECT_LE(std::max(most, engine->flowCount()), o.maxFlows);
    EXPECT_EQ(engine->pendingCount(), 0u);
    const auto c = engine->counters();
    EXPECT_EQ(c.flows + c.unjudged, kFlows);
    EXPECT_GE(c.evicted, c.flows - o.maxFlows);
    for (uint32_t i = 0; i < kFlows; ++i) {
        FlowEngine::Tuple orig, reply;
        tuples(i, orig, reply);
        engine->onConnectionClosed(orig, reply, 0, 0);
    }
    EXPECT_EQ(engine->flowCount(), 0u);
    EXPECT_EQ(provider->liveFlowObjects(), 0u);
}
