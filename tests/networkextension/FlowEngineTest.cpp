// The flow engine against a recording kernel and a scripted provider: what reaches the provider for
// new flows and data, how its verdicts act on the queued packets and the connection marks, and the deadlines.

#include "EngineFixture.h"

using namespace enginetest;

TEST_F(Engine, ANewOutboundFlowReachesTheProviderDescribedAndAllowedPassesForGood) {
    start();
    queue(1, kOut, true, tcp4("10.9.0.1", "192.0.2.7", 40001, 443, 100, kSyn, 0));
    ASSERT_EQ(kernel.verdictOn(1), 1);
    auto flows = provider->flows();
    ASSERT_EQ(flows.size(), 1u);
    const auto& f = *flows[0];
    auto remote = std::dynamic_pointer_cast<NWHostEndpoint>(f.remoteEndpoint);
    auto local = std::dynamic_pointer_cast<NWHostEndpoint>(f.localEndpoint);
    ASSERT_TRUE(remote && local);
    EXPECT_EQ(remote->hostname, "192.0.2.7");
    EXPECT_EQ(remote->port, "443");
    EXPECT_EQ(local->hostname, "10.9.0.1");
    EXPECT_EQ(local->port, "40001");
    EXPECT_EQ(f.direction, NETrafficDirectionOutbound);
    EXPECT_EQ(f.socketFamily, 2);
    EXPECT_EQ(f.socketType, 1);
    EXPECT_EQ(f.socketProtocol, 6);
    ASSERT_TRUE(f.sourceAppAuditToken);
    EXPECT_EQ(ScriptedProvider::pidOf(f), 4242);
    // Its first packet marks the connection on its way, so that the rest passes in the kernel.
    EXPECT_EQ(kernel.passedCount(), 1);
    // A later packet that comes to the queue all the same passes without the provider.
    queue(2, kIn, false, tcp4("192.0.2.7", "10.9.0.1", 443, 40001, 9, kSyn | kAck, 0));
    EXPECT_EQ(kernel.verdictOn(2, kData), 1);
    EXPECT_EQ(provider->flows().size(), 1u);
}

TEST_F(Engine, InboundAndIPv6FlowsAndOnesOfThisProcessOrFromBeforeTheFilter) {
    start();
    queue(1, kIn, true, udp6("fd00::9", "fd00::1", 5000, 53, 12));
    ASSERT_EQ(kernel.verdictOn(1), 1);
    auto flows = provider->flows();
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0]->direction, NETrafficDirectionInbound);
    EXPECT_EQ(flows[0]->socketFamily, 30);
    EXPECT_EQ(flows[0]->socketType, 2);
    EXPECT_EQ(std::dynamic_pointer_cast<NWHostEndpoint>(flows[0]->remoteEndpoint)->hostname, "fd00::9");
    EXPECT_EQ(kernel.passedCount(), 1);

    // This process's own flow passes unseen.
    kernel.ownerOf7777 = 99;
    queue(2, kOut, true, tcp4("10.9.0.1", "10.9.0.2", 7777, 80, 1, kSyn, 0));
    EXPECT_EQ(kernel.verdictOn(2), 1);
    EXPECT_EQ(provider->flows().size(), 1u);
    EXPECT_EQ(engine->counters().ownFlows, 1u);

    // A packet of a connection that was open before the filter passes and marks it both ways.
    queue(3, kOut, false, tcp4("10.9.0.1", "10.9.0.3", 50000, 22, 5, kAck, 40));
    EXPECT_EQ(kernel.verdictOn(3, kData), 1);
    EXPECT_EQ(provider->flows().size(), 1u);
    queue(4, kOut, false, tcp4("10.9.0.1", "10.9.0.3", 50000, 22, 45, kAck, 40));
    EXPECT_EQ(kernel.verdictOn(4, kData), 1);
    EXPECT_EQ(engine->counters().earlier, 1u);
    std::lock_guard<std::mutex> lk(kernel.m);
    EXPECT_TRUE(kernel.marks.back().either);
    EXPECT_EQ(kernel.marks.back().bits, connmark::all);
}

TEST_F(Engine, DropEndsTheFlowAndItsLaterPacketsWithoutAskingAgain) {
    provider->newFlow = [](auto&) { return NEFilterNewFlowVerdict::dropVerdict(); };
    start();
    queue(1, kOut, true, tcp4("10.9.0.1", "192.0.2.7", 40002, 443, 1, kSyn, 0));
    EXPECT_EQ(kernel.verdictOn(1), 0);
    queue(2, kOut, true, tcp4("10.9.0.1", "192.0.2.7", 40002, 443, 1, kSyn, 0)); // retransmitted
    EXPECT_EQ(kernel.verdictOn(2), 0);
    EXPECT_EQ(provider->flows().size(), 1u);
    EXPECT_TRUE(eventually([&] { return kernel.abortCount() == 1; })); // the connecting program learns at once
    // A new connection on the same ports (another initial sequence number), before the old one's end is
    // read: judged on its own, not dropped for the old one.
    provider->newFlow = [](auto&) { return NEFilterNewFlowVerdict::allowVerdict(); };
    queue(5, kOut, true, tcp4("10.9.0.1", "192.0.2.7", 40002, 443, 777, kSyn, 0));
    EXPECT_EQ(kernel.verdictOn(5), 1);
    EXPECT_EQ(provider->flows().size(), 2u);
    // UDP: dropped, no socket is aborted.
    provider->newFlow = [](auto&) { return NEFilterNewFlowVerdict::dropVerdict(); };
    queue(3, kOut, true, udp4("10.9.0.1", "192.0.2.7", 5353, 53, 4));
    EXPECT_EQ(kernel.verdictOn(3), 0);
    EXPECT_EQ(kernel.abortCount(), 1);
}

TEST_F(Engine, PauseHoldsTheFlowUntilResumedAndTheDeadlineReleasesAnUnresolvedOne) {
    provider->newFlow = [](auto&) {
        auto v = NEFilterNewFlowVerdict::pauseVerdict();
        v->setShouldReport(true);
        return v;
    };
    FlowEngine::Options o;
    o.pauseDeadline = 300ms;
    start(o);
    queue(1, kOut, true, tcp4("10.9.0.1", "192.0.2.7", 40003, 443, 1, kSyn, 0));
    ASSERT_TRUE(provider->waitFlows(1));
    EXPECT_EQ(kernel.verdictOn(1, kNew, 100ms), -1);
    queue(2, kOut, true, tcp4("10.9.0.1", "192.0.2.7", 40003, 443, 1, kSyn, 0)); // held too
    engine->onResume(provider->flows()[0], NEFilterNewFlowVerdict::allowVerdict());
    EXPECT_EQ(kernel.verdictOn(1), 1);
    EXPECT_EQ(kernel.verdictOn(2), 1);

    // Never resumed: it passes at the deadline, counted; a resume after that changes nothing.
    queue(3, kOut, true, tcp4("10.9.0.1", "192.0.2.7", 40004, 443, 1, kSyn, 0));
    ASSERT_TRUE(provider->waitFlows(2));
    EXPECT_EQ(kernel.verdictOn(3, kNew, 100ms), -1);
    EXPECT_EQ(kernel.verdictOn(3, kNew, 2s), 1);
    EXPECT_EQ(engine->counters().pauseTimeouts, 1u);
    engine->onResume(provider->flows()[1], NEFilterNewFlowVerdict::dropVerdict());
    EXPECT_EQ(engine->counters().lateVerdicts, 1u);
    EXPECT_EQ(engine->pendingCount(), 0u);
}

// A provider that pauses may resume the flow from another thread before its pause has reached the engine:
// that verdict is kept and applies as the pause comes, not lost until the pause deadline lets the flow pass.
TEST_F(Engine, AResumeThatComesWithThePauseIsNotLost) {
    struct Case {
        const char* what;
        bool data; // paused at its first chunk of data, else as a new flow
        bool allow;
        uint16_t port;
    } cases[] = {
        {"new flow, dropped", false, false, 41001},
        {"new flow, allowed", false, true, 41002},
        {"data, dropped", true, false, 41003},
    };
    const Case* current = nullptr;
    // Resumes on another thread and waits for that to be done, then answers the pause.
    auto resumeFirst = [&](std::shared_ptr<NEFilterVerdict> v) {
        std::thread([&] { engine->onResume(provider->flows().back(), std::move(v)); }).join();
    };
    provider->newFlow = [&](auto&) -> std::shared_ptr<NEFilterNewFlowVerdict> {
        if (current->data)
            return NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(true, 65536, true, 65536);
        resumeFirst(current->allow ? NEFilterNewFlowVerdict::allowVerdict() : NEFilterNewFlowVerdict::dropVerdict());
        return NEFilterNewFlowVerdict::pauseVerdict();
    };
    provider->data = [&](bool, uint64_t, const ns::Bytes&) -> std::shared_ptr<NEFilterDataVerdict> {
        resumeFirst(current->allow ? NEFilterDataVerdict::allowVerdict() : NEFilterDataVerdict::dropVerdict());
        return NEFilterDataVerdict::pauseVerdict();
    };
    FlowEngine::Options o;
    o.pauseDeadline = 30s;
    start(o);
    uint32_t id = 0;
    for (const auto& c : cases) {
        current = &c;
        queue(++id, kOut, true, udp4("10.9.0.1", "192.0.2.7", c.port, 53, 10));
        // Well before the pause deadline.
        EXPECT_EQ(kernel.verdictOn(id, kNew, 10s), c.allow ? 1 : 0) << c.what;
    }
    EXPECT_EQ(engine->counters().pauseTimeouts, 0u);
    EXPECT_EQ(engine->counters().lateVerdicts, 0u);
    EXPECT_EQ(engine->pendingCount(), 0u);
}

TEST_F(Engine, AHungProviderCostsAFlowTheVerdictDeadlineNotItsPackets) {
    auto released = hang.get_future().share();
    provider->newFlow = [released](auto&) {
        released.wait(); // hangs until the test lets it go
        return NEFilterNewFlowVerdict::dropVerdict();
    };
    FlowEngine::Options o;
    o.verdictDeadline = 200ms;
    start(o);
    queue(1, kOut, true, tcp4("10.9.0.1", "192.0.2.7", 40005, 443, 1, kSyn, 0));
    queue(2, kOut, true, udp4("10.9.0.1", "192.0.2.8", 5000, 53, 4)); // waits behind it
    EXPECT_EQ(kernel.verdictOn(1, kNew, 3s), 1);
    EXPECT_EQ(kernel.verdictOn(2, kNew, 3s), 1);
    EXPECT_GE(engine->counters().verdictTimeouts, 1u);
    releaseHang();
    // The late drop does not undo the pass.
    queue(3, kOut, false, tcp4("10.9.0.1", "192.0.2.7", 40005, 443, 2, kAck, 10));
    EXPECT_EQ(kernel.verdictOn(3, kData), 1);
    EXPECT_EQ(kernel.abortCount(), 0);
}

// Flows that wait for a judge while every judge is busy pass at the verdict deadline; each is still shown
// to the provider once a judge is free, so that its connection is known. The late answer holds no packet:
// a report asked for comes at the end, a pause is told lapsed, a drop changes nothing.
TEST_F(Engine, FlowsPassedByTheDeadlineBeforeTheyWereJudgedAreStillShownToTheProvider) {
    auto released = hang.get_future().share();
    provider->newFlow = [released](const NEFilterSocketFlow& f) -> std::shared_ptr<NEFilterNewFlowVerdict> {
        const std::string port = std::dynamic_pointer_cast<NWHostEndpoint>(f.localEndpoint)->port;
        if (port == "40011")
            released.wait(); // the only judge is busy until the test lets it go
        if (port == "40013")
            return NEFilterNewFlowVerdict::pauseVerdict();
        if (port == "40014")
            return NEFilterNewFlowVerdict::dropVerdict();
        auto v = NEFilterNewFlowVerdict::allowVerdict();
        v->setShouldReport(true);
        return v;
    };
    FlowEngine::Options o;
    o.workers = 1;
    o.verdictDeadline = 200ms;
    start(o);
    for (uint16_t i = 0; i < 4; ++i)
        queue(1 + i, kOut, true, tcp4("10.9.0.1", "192.0.2.7", uint16_t(40011 + i), 443, 1, kSyn, 0));
    for (uint32_t id = 1; id <= 4; ++id)
        EXPECT_EQ(kernel.verdictOn(id, kNew, 3s), 1) << id;
    EXPECT_EQ(provider->flows().size(), 1u);
    releaseHang();
    ASSERT_TRUE(eventually([&] { return engine->counters().flows == 4; }));
    auto flows = provider->flows();
    ASSERT_EQ(flows.size(), 4u);
    ASSERT_TRUE(eventually([&] { return provider->lapsed().size() == 1; }));
    EXPECT_EQ(provider->lapsed()[0], flows[2]);

    endConnection(*engine, "10.9.0.1", "192.0.2.7", 40012, 443, 60, 1000);
    ASSERT_TRUE(provider->waitReports(1));
    const auto r = provider->reports()[0];
    EXPECT_EQ(r.flow, flows[1]);
    EXPECT_EQ(r.bytesOutboundCount, 60u);
    EXPECT_EQ(r.bytesInboundCount, 1000u);

    queue(5, kOut, false, tcp4("10.9.0.1", "192.0.2.7", 40014, 443, 2, kAck, 10));
    EXPECT_EQ(kernel.verdictOn(5, kData), 1);
    EXPECT_EQ(kernel.abortCount(), 0);
    EXPECT_EQ(engine->pendingCount(), 0u);
}

TEST_F(Engine, ShowDataGivesTheFirstBytesOfEachDirectionThenTheFlowPasses) {
    provider->newFlow = [](auto&) {
        auto v = NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(true, 100, true, 100);
        v->setShouldReport(true);
        return v;
    };
    provider->data = [](bool, uint64_t, const ns::Bytes& b) {
        return NEFilterDataVerdict::dataVerdictWithPassBytes(b.size(), 65536);
    };
    start();
    const std::string local = "10.9.0.1", remote = "192.0.2.7";
    queue(1, kOut, true, tcp4(local, remote, 40006, 80, 1000, kSyn, 0));
    EXPECT_EQ(kernel.verdictOn(1), 1);
    queue(2, kIn, false, tcp4(remote, local, 80, 40006, 5000, kSyn | kAck, 0));
    EXPECT_EQ(kernel.verdictOn(2, kData), 1);
    queue(3, kOut, false, tcp4(local, remote, 40006, 80, 1001, kAck, 60));
    queue(4, kOut, false, tcp4(local, remote, 40006, 80, 1001, kAck, 60)); // retransmitted: not shown again
    queue(5, kOut, false, tcp4(local, remote, 40006, 80, 1061, kAck, 60)); // cut at the budget of 100
    for (uint32_t id : {3u, 4u, 5u})
        EXPECT_EQ(kernel.verdictOn(id, kData), 1) << id;
    auto chunks = provider->chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_TRUE(chunks[0].outbound);
    EXPECT_EQ(chunks[0].offset, 0u);
    EXPECT_EQ(chunks[0].bytes.size(), 60u);
    EXPECT_EQ(chunks[1].offset, 60u);
    EXPECT_EQ(chunks[1].bytes.size(), 40u);
    // The sending direction is done: it passes in the kernel, the receiving one is still shown.
    EXPECT_EQ(kernel.markedBits(connmark::outOriginal), connmark::outOriginal);
    queue(6, kIn, false, tcp4(remote, local, 80, 40006, 5001, kAck, 30));
    EXPECT_EQ(kernel.verdictOn(6, kData), 1);
    ASSERT_TRUE(provider->waitChunks(3));
    EXPECT_FALSE(provider->chunks()[2].outbound);
    // A bare acknowledgement once the other direction passed ends the showing.
    queue(7, kIn, false, tcp4(remote, local, 80, 40006, 5031, kAck, 0));
    EXPECT_EQ(kernel.verdictOn(7, kData), 1);
    EXPECT_EQ(kernel.markedBits(connmark::outOriginal | connmark::inReply), connmark::outOriginal | connmark::inReply);

    // The close reaches the provider with the byte counts of the flow's own directions.
    FlowEngine::Tuple orig, reply;
    orig.family = reply.family = 4;
    orig.protocol = reply.protocol = 6;
    inet_pton(AF_INET, local.c_str(), orig.src.data());
    inet_pton(AF_INET, remote.c_str(), orig.dst.data());
    orig.sport = 40006;
    orig.dport = 80;
    reply.src = orig.dst;
    reply.dst = orig.src;
    reply.sport = 80;
    reply.dport = 40006;
    engine->onConnectionClosed(orig, reply, 1200, 3400);
    auto reports = provider->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].event, NEFilterReportEventFlowClosed);
    EXPECT_EQ(reports[0].flow, provider->flows()[0]);
    EXPECT_EQ(reports[0].bytesOutboundCount, 1200u);
    EXPECT_EQ(reports[0].bytesInboundCount, 3400u);
    EXPECT_EQ(engine->flowCount(), 0u);
}

// Segments that come out of order are shown in the stream's order: the one beyond what was shown is
// dropped (TCP sends it again), so the provider sees exactly the stream's first bytes, whichever
// direction answers the connection.
TEST_F(Engine, OutOfOrderSegmentsAreShownInStreamOrder) {
    provider->newFlow = [](auto&) {
        return NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(true, 50, true, 50);
    };
    start();
    const std::string stream = "HTTP/1.1 200 OK\r\nContent-Length: 12345\r\nServer: x\r\n\r\nbody";
    const std::string local = "10.9.0.1", remote = "192.0.2.7";
    struct Case {
        Hook opens; // the hook of the connection's SYN; the other direction answers with the stream
        uint16_t port;
    } cases[] = {{kOut, 40020}, {kIn, 40021}};
    uint32_t id = 100;
    for (const auto& c : cases) {
        const Hook answers = c.opens == kOut ? kIn : kOut;
        const bool outbound = c.opens == kOut;
        // The answering side's bytes `at`..`at + n` of the stream (its SYN-ACK's sequence number is 5000).
        auto segment = [&](size_t at, size_t n, uint8_t flags = kAck) {
            auto p = outbound ? tcp4(remote, local, 80, c.port, uint32_t(5001 + at), flags, n)
                              : tcp4(local, remote, c.port, 80, uint32_t(5001 + at), flags, n);
            std::memcpy(p.data() + 40, stream.data() + at, n);
            return p;
        };
        const auto syn = outbound ? tcp4(local, remote, c.port, 80, 1000, kSyn, 0)
                                  : tcp4(remote, local, 80, c.port, 1000, kSyn, 0);
        const size_t before = provider->chunks().size();
        queue(++id, c.opens, true, syn);
        ASSERT_EQ(kernel.verdictOn(id), 1);
        queue(++id, answers, false,
              outbound ? tcp4(remote, local, 80, c.port, 5000, kSyn | kAck, 0)
                       : tcp4(local, remote, c.port, 80, 5000, kSyn | kAck, 0));
        EXPECT_EQ(kernel.verdictOn(id, kData), 1);
        const uint64_t gaps = engine->counters().gaps;
        queue(++id, answers, false, segment(20, 20)); // the second segment first
        EXPECT_EQ(kernel.verdictOn(id, kData), 0);
        EXPECT_EQ(engine->counters().gaps, gaps + 1);
        queue(++id, answers, false, segment(0, 20));
        EXPECT_EQ(kernel.verdictOn(id, kData), 1);
        queue(++id, answers, false, segment(10, 40)); // overlaps: only its new bytes are shown
        EXPECT_EQ(kernel.verdictOn(id, kData), 1);
        ASSERT_TRUE(provider->waitChunks(before + 2));
        std::string shown;
        for (auto& ch : provider->chunks()) {
            if (ch.flow != provider->flows().back())
                continue;
            EXPECT_EQ(ch.outbound, answers == kOut);
            EXPECT_EQ(ch.offset, shown.size());
            shown.append(ch.bytes.begin(), ch.bytes.end());
        }
        EXPECT_EQ(shown, stream.substr(0, 50)) << (outbound ? "outbound" : "inbound");
    }
}

// A direction asked for alone is shown from its first bytes: the handshake's answer, which carries
// nothing, does not pass it because the other direction (not asked for) passed at once.
TEST_F(Engine, ADirectionAskedForAloneIsShownPastTheHandshake) {
    provider->newFlow = [](auto&) {
        return NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(true, 20, false, 0);
    };
    start();
    queue(1, kOut, true, tcp4("10.9.0.1", "192.0.2.7", 40030, 80, 1000, kSyn, 0));
    ASSERT_EQ(kernel.verdictOn(1), 1);
    queue(2, kIn, false, tcp4("192.0.2.7", "10.9.0.1", 80, 40030, 5000, kSyn | kAck, 0));
    EXPECT_EQ(kernel.verdictOn(2, kData), 1);
    queue(3, kIn, false, tcp4("192.0.2.7", "10.9.0.1", 80, 40030, 5001, kAck, 0)); // an ack before the reply
    EXPECT_EQ(kernel.verdictOn(3, kData), 1);
    const std::string text = "HTTP/1.1 200 OK\r\n\r\n";
    auto reply = tcp4("192.0.2.7", "10.9.0.1", 80, 40030, 5001, kAck, text.size());
    std::memcpy(reply.data() + 40, text.data(), text.size());
    queue(4, kIn, false, reply);
    EXPECT_EQ(kernel.verdictOn(4, kData), 1);
    ASSERT_TRUE(provider->waitChunks(1));
    const auto shown = provider->chunks().front();
    EXPECT_FALSE(shown.outbound);
    EXPECT_EQ(shown.offset, 0u);
    EXPECT_EQ(std::string(shown.bytes.begin(), shown.bytes.end()), text);
}

// A gap that nothing fills does not hold the connection up: when the bytes before it were let through
// unseen (a full table), or do not come within the wait, the direction passes from there, counted.
TEST_F(Engine, AGapThatCannotFillPassesTheDirectionInsteadOfHoldingTheConnection) {
    auto released = hang.get_future().share();
    provider->newFlow = [released](auto&) {
        released.wait();
        return NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(true, 1000, true, 1000);
    };
    FlowEngine::Options o;
    o.maxHeldPerFlow = 3;
    o.gapWait = 150ms;
    start(o);
    auto in = [](uint16_t port, uint32_t seq, uint8_t flags, size_t n) {
        return tcp4("192.0.2.7", "10.9.0.1", 80, port, seq, flags, n);
    };
    // Held while the provider decides: the SYN, the answer and the first 20 bytes; the next 20 overflow
    // and reach the peer unseen.
    queue(1, kOut, true, tcp4("10.9.0.1", "192.0.2.7", 40031, 80, 1000, kSyn, 0));
    queue(2, kIn, false, in(40031, 5000, kSyn | kAck, 0));
    queue(3, kIn, false, in(40031, 5001, kAck, 20));
    queue(4, kIn, false, in(40031, 5021, kAck, 20));
    EXPECT_EQ(kernel.verdictOn(4, kData), 1);
    releaseHang();
    EXPECT_EQ(kernel.verdictOn(3, kData), 1);
    queue(5, kIn, false, in(40031, 5041, kAck, 20)); // after the unseen bytes: nothing will fill the gap
    EXPECT_EQ(kernel.verdictOn(5, kData), 1);
    EXPECT_EQ(engine->counters().gapsPassed, 1u);

    // A gap whose bytes never come: dropped while it may still fill, passed after the wait.
    provider->newFlow = [](auto&) {
        return NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(true, 1000, true, 1000);
    };
    queue(6, kOut, true, tcp4("10.9.0.1", "192.0.2.7", 40032, 80, 1000, kSyn, 0));
    ASSERT_EQ(kernel.verdictOn(6), 1);
    queue(7, kIn, false, in(40032, 5000, kSyn | kAck, 0));
    EXPECT_EQ(kernel.verdictOn(7, kData), 1);
    queue(8, kIn, false, in(40032, 5021, kAck, 20));
    EXPECT_EQ(kernel.verdictOn(8, kData), 0);
    std::this_thread::sleep_for(200ms);
    queue(9, kIn, false, in(40032, 5021, kAck, 20)); // sent again, still beyond
    EXPECT_EQ(kernel.verdictOn(9, kData), 1);
    queue(10, kIn, false, in(40032, 5041, kAck, 20));
    EXPECT_EQ(kernel.verdictOn(10, kData), 1);
    EXPECT_EQ(engine->counters().gapsPassed, 2u);
}
