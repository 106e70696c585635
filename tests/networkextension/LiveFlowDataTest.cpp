// The live flow source on real connections, inside two network namespaces that each test creates and
// removes: data shown to the provider, the queues that carry it, and the rules the kernel takes.
// Root only; skipped otherwise.

#include "LiveFixture.h"

using namespace livetest;

TEST_F(Live, ShowDataSeesTheFirstBytesThenTheConnectionPassesInTheKernel) {
    provider->newFlow = [](auto&) {
        return NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(true, 1000, true, 1000);
    };
    start();
    Child srv = server(net.addrB, 8084, 1, net.b);
    Child cli = spawn({kPeer, "connect", net.addrB, "8084", "4000000", "3000"});
    EXPECT_EQ(readLine(cli, 10000), "ok 4000000");
    finish(cli);
    finish(srv);
    uint64_t shown = 0, expected = 0;
    for (auto& c : provider->chunks())
        if (c.outbound) {
            EXPECT_EQ(c.offset, expected);
            expected += c.bytes.size();
            shown += c.bytes.size();
        }
    EXPECT_EQ(shown, 1000u);
    // Four megabytes took a few dozen packets through the queue, not thousands.
    EXPECT_LT(source->counters().packets, 200u);
}

// The later packets of connections between the same two addresses spread over the data queues, while
// each connection's packets stay in one queue, in their order: every flow shows its first bytes each
// way whole and at their offsets. IPv4 and IPv6 have rules of their own.
TEST_F(Live, LaterPacketsOfConnectionsSpreadOverTheDataQueuesEachInOrder) {
    provider->newFlow = [](auto&) {
        return NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(true, 1000, true, 1000);
    };
    const LiveFlowSource::Options o;
    start(o);
    constexpr int kEach = 12;
    for (const std::string& addr : {net.addrB, net.addr6B}) {
        const auto before = queueStats();
        connectEach(addr, 8091, kEach, "3000");
        const auto after = queueStats();
        int used = 0;
        for (int q = o.dataQueue; q < o.dataQueue + o.queues; ++q)
            used += after.count(q) && (!before.count(q) || after.at(q).second != before.at(q).second);
        EXPECT_GE(used, 2) << addr << ": the data queues of " << kEach << " connections";
    }
    const auto flows = provider->flows();
    ASSERT_EQ(flows.size(), 2u * kEach);
    const auto chunks = provider->chunks();
    for (const auto& f : flows) {
        uint64_t sent = 0, received = 0;
        for (const auto& c : chunks)
            if (c.flow == f) {
                uint64_t& next = c.outbound ? sent : received;
                EXPECT_EQ(c.offset, next) << (c.outbound ? "out" : "in");
                next += c.bytes.size();
            }
        EXPECT_EQ(sent, 1000u);
        EXPECT_EQ(received, 4u); // the answer "3000"
    }
}

// Packets without data pass in the kernel while a flow's bytes are shown: a connection that sends
// nothing and gets a one-byte answer takes its SYN, SYN-ACK and that answer through the queues, not its
// acknowledgements and ends.
TEST_F(Live, ShowDataQueuesOnlyThePacketsThatCarryData) {
    provider->newFlow = [](auto&) {
        return NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(true, 1000, true, 1000);
    };
    start();
    constexpr int kEach = 5;
    for (const std::string& addr : {net.addrB, net.addr6B}) {
        const uint64_t before = source->counters().packets;
        connectEach(addr, 8093, kEach, "0");
        // 3 each, a retransmission at most
        EXPECT_LE(source->counters().packets - before, 4u * kEach) << addr;
    }
    const auto chunks = provider->chunks();
    ASSERT_EQ(chunks.size(), 2u * kEach);
    for (const auto& c : chunks) {
        EXPECT_FALSE(c.outbound);
        EXPECT_EQ(c.offset, 0u);
        EXPECT_EQ(c.bytes, ns::Bytes{'0'});
    }
}

// New connections made on two CPUs land in two queues (spread by CPU), each bound to a socket of its
// own that reads them and gives their verdicts: a verdict through another socket is refused by the
// kernel and would leave the connect hanging.
TEST_F(Live, ConnectionsMadeOnTwoCpusAreJudgedThroughTheirOwnQueues) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    if (cpus.size() < 2)
        GTEST_SKIP() << "needs two CPUs";
    const LiveFlowSource::Options o; // the first two CPUs' connections go to two queues
    ASSERT_GE(o.queues, 2);
    start(o);
    Child srv = server(net.addrB, 8087, 2, net.b);
    std::vector<Child> clients;
    for (int cpu : cpus) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0); // the client inherits it
        clients.push_back(spawn({kPeer, "connect", net.addrB, "8087", "10", "3000"}));
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    for (Child& c : clients) {
        EXPECT_EQ(readLine(c), "ok 10");
        finish(c);
    }
    EXPECT_EQ(finish(srv), 0);
    EXPECT_EQ(provider->flows().size(), 2u);
    EXPECT_EQ(source->counters().unjudged, 0u);

    auto queues = queueStats();
    std::set<uint32_t> sockets;
    for (int cpu : cpus) {
        const int queue = o.newQueue + cpu % o.queues;
        ASSERT_TRUE(queues.count(queue)) << queue;
        EXPECT_GT(queues[queue].second, 0u) << "queue " << queue << " got no packet";
        sockets.insert(queues[queue].first);
        // The data queue of the same number is bound too, on a socket of its own.
        ASSERT_TRUE(queues.count(o.dataQueue + cpu % o.queues));
        EXPECT_NE(queues[o.dataQueue + cpu % o.queues].first, queues[queue].first);
    }
    EXPECT_EQ(sockets.size(), 2u);
}

// A provider that takes its time over one connection holds up that one only: a connection made on the
// same CPU meanwhile (so in the same queue) is read and judged by the queue's standing-by thread.
TEST_F(Live, ASlowVerdictHoldsUpOnlyItsOwnConnection) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    provider->newFlow = [gate](const NEFilterSocketFlow& f) {
        if (port(f.remoteEndpoint) == "8088") {
            std::unique_lock<std::mutex> lk(gate->m);
            gate->cv.wait_for(lk, 5s, [&] { return gate->open; });
        }
        return NEFilterNewFlowVerdict::allowVerdict();
    };
    start();
    Child slowServer = server(net.addrB, 8088, 1, net.b);
    Child fastServer = server(net.addrB, 8089, 1, net.b);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0); // the clients inherit it
    Child slow = spawn({kPeer, "connect", net.addrB, "8088", "1", "10000"});
    const bool judging = provider->waitFlows(1);
    const auto began = std::chrono::steady_clock::now();
    Child fast = spawn({kPeer, "connect", net.addrB, "8089", "1", "10000"});
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_TRUE(judging);
    EXPECT_EQ(readLine(fast), "ok 1");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s); // well before the slow verdict's deadline
    {
        std::lock_guard<std::mutex> lk(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
    EXPECT_EQ(readLine(slow), "ok 1");
    for (Child* c : {&fast, &slow, &fastServer, &slowServer})
        finish(*c);
}

// Every form of the rules is taken by the kernel: both families, one queue or several, with the u32
// match and without it (what is installed where the kernel lacks that match).
TEST_F(Live, EveryFormOfTheRulesIsTakenByTheKernel) {
    for (int family : {4, 6})
        for (uint16_t queues : {1, 4})
            for (bool u32 : {true, false}) {
                char path[] = "/tmp/tarvex-rules-test-XXXXXX";
                const int fd = ::mkstemp(path);
                ASSERT_GE(fd, 0);
                const std::string text = NetfilterRules::rulesText(family, 31300, 31310, queues, u32);
                ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
                ::close(fd);
                std::string out;
                EXPECT_EQ(run({NetfilterRules::program(family) + "-restore", "-w", "--noflush", path}, &out),
                          0)
                    << "IPv" << family << ", " << queues << " queues, u32 " << u32 << ": " << out;
                ::unlink(path);
                EXPECT_EQ(text.find("u32") == std::string::npos, !u32);
                NetfilterRules::remove();
            }
}

TEST_F(Live, RulesWithNobodyReadingTheQueueLetEverythingPass) {
    ASSERT_TRUE(NetfilterRules::install(31326, 31327));
    Child srv = server(net.addrB, 8085, 1, net.b);
    Child cli = spawn({kPeer, "connect", net.addrB, "8085", "7", "3000"});
    EXPECT_EQ(readLine(cli), "ok 7");
    finish(cli);
    finish(srv);
    NetfilterRules::remove();
}
