// The live flow source on real connections, inside two network namespaces that each test creates and
// removes (a veth pair between them): the source runs in the first, programs connect from and to it.
// Root only; skipped otherwise. Here: new flows with their programs and ends, and the verdicts on them.

#include "LiveFixture.h"

using namespace livetest;

TEST_F(Live, ConnectionsAndDatagramsReachTheProviderWithTheirProgramAndEndpoints) {
    start();
    ASSERT_NE(ruleListing(), rulesBefore);
    Child srv = server(net.addrB, 8080, 1, net.b);
    Child cli = spawn({kPeer, "connect", net.addrB, "8080", "100", "3000"});
    EXPECT_EQ(readLine(cli), "ok 100");
    const pid_t client = cli.pid;
    EXPECT_EQ(finish(cli), 0);
    EXPECT_EQ(finish(srv), 0);
    Child srv6 = server(net.addr6B, 8086, 1, net.b);
    Child cli6 = spawn({kPeer, "connect", net.addr6B, "8086", "5", "3000"});
    EXPECT_EQ(readLine(cli6), "ok 5");
    const pid_t client6 = cli6.pid;
    finish(cli6);
    EXPECT_EQ(finish(srv6), 0);

    Child recv = spawn({kPeer, "udp-recv", net.addrB, "5353"}, net.b);
    ASSERT_EQ(readLine(recv), "ready");
    Child send = spawn({kPeer, "udp-send", net.addrB, "5353", "hello"});
    const pid_t sender = send.pid;
    EXPECT_EQ(finish(send), 0);
    EXPECT_EQ(readLine(recv), "hello");
    finish(recv);

    ASSERT_TRUE(provider->waitFlows(3));
    std::shared_ptr<NEFilterSocketFlow> tcp, tcp6, udp;
    for (auto& f : provider->flows()) {
        if (!f)
            continue;
        if (f->socketProtocol == 17)
            udp = f;
        else if (f->socketFamily == 30)
            tcp6 = f;
        else
            tcp = f;
    }
    ASSERT_TRUE(tcp && tcp6 && udp);
    EXPECT_EQ(ScriptedProvider::pidOf(*tcp), client);
    EXPECT_EQ(tcp->direction, NETrafficDirectionOutbound);
    EXPECT_EQ(host(tcp->remoteEndpoint), net.addrB);
    EXPECT_EQ(port(tcp->remoteEndpoint), "8080");
    EXPECT_EQ(host(tcp->localEndpoint), net.addrA);
    EXPECT_NE(port(tcp->localEndpoint), "0");
    EXPECT_EQ(host(tcp6->remoteEndpoint), net.addr6B);
    EXPECT_EQ(ScriptedProvider::pidOf(*tcp6), client6);
    EXPECT_EQ(ScriptedProvider::pidOf(*udp), sender);
    EXPECT_EQ(port(udp->remoteEndpoint), "5353");

    // Their ends reach the provider as close reports, with byte counts where the kernel keeps them.
    run({"ip", "netns", "exec", net.a, "sysctl", "-qw", "net.netfilter.nf_conntrack_acct=1"});
    Child srv2 = server(net.addrB, 8081, 1, net.b);
    Child cli2 = spawn({kPeer, "connect", net.addrB, "8081", "3000", "3000"});
    EXPECT_EQ(readLine(cli2), "ok 3000");
    finish(cli2);
    finish(srv2);
    flushConnections();
    auto closed = [&](NEFilterReport& out) {
        auto flow = flowTo(8081);
        for (auto& r : provider->reports())
            if (flow && r.flow == flow) {
                out = r;
                return true;
            }
        return false;
    };
    NEFilterReport report;
    bool counted = false;
    for (int i = 0; i < 100 && !(counted = closed(report)); ++i)
        std::this_thread::sleep_for(50ms);
    if (counted) {
        EXPECT_EQ(report.event, NEFilterReportEventFlowClosed);
        EXPECT_GT(report.bytesOutboundCount, 3000u);
        EXPECT_GT(report.bytesInboundCount, 0u);
    }
    EXPECT_TRUE(counted) << source->counters().closed << " closed, " << provider->reports().size() << " reports";
}

// A connection on the ports of one that ended is a flow of its own, and the end of each reaches the
// provider once, with its own byte counts: conntrack reports the first one's end only as the second one
// starts, and that end is taken before the second one's first packet.
TEST_F(Live, AConnectionOnThePortsOfOneThatEndedIsAFlowOfItsOwn) {
    run({"ip", "netns", "exec", net.a, "sysctl", "-qw", "net.netfilter.nf_conntrack_acct=1"});
    // The first connection's port is in TIME_WAIT: the second may take it once a second has passed.
    run({"ip", "netns", "exec", net.a, "sysctl", "-qw", "net.ipv4.tcp_tw_reuse=1"});
    start();
    Child srv = server(net.addrB, 8094, 2, net.b);
    Child first = spawn({kPeer, "connect", net.addrB, "8094", "3000", "3000", "44000"});
    EXPECT_EQ(readLine(first), "ok 3000");
    finish(first);
    std::this_thread::sleep_for(1100ms);
    Child second = spawn({kPeer, "connect", net.addrB, "8094", "10", "3000", "44000"});
    EXPECT_EQ(readLine(second), "ok 10");
    finish(second);
    EXPECT_EQ(finish(srv), 0);
    flushConnections();
    EXPECT_TRUE(provider->waitReports(2));
    const auto flows = provider->flows();
    ASSERT_EQ(flows.size(), 2u);
    std::this_thread::sleep_for(100ms); // no report comes twice
    const auto reports = provider->reports();
    ASSERT_EQ(reports.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const auto& r = reports[i];
        ASSERT_EQ(r.flow, flows[i]) << i;
        if (i == 0)
            EXPECT_GT(r.bytesOutboundCount, 3000u);
        else
            EXPECT_LT(r.bytesOutboundCount, 3000u);
    }
}

// Conntrack ends an earlier connection on a new connection's ports only as the new one's first packet
// comes. When the filter knows no flow of the earlier one (it started since, or forgot it at its table's
// bound), that end must still reach it before the new flow is let go, or not end the new flow: the
// ends' reader, which has just read another end, rests a while as the new connection starts.
TEST_F(Live, TheEndOfAConnectionTheFilterDidNotKnowLeavesANewFlowOnItsPortsAlone) {
    run({"ip", "netns", "exec", net.a, "sysctl", "-qw", "net.netfilter.nf_conntrack_acct=1"});
    run({"ip", "netns", "exec", net.a, "sysctl", "-qw", "net.ipv4.tcp_tw_reuse=1"});
    start();
    Child srv = server(net.addrB, 8095, 2, net.b);
    EXPECT_EQ(connectFrom(net.addrB, 8095, 44010, 3000), "3000");
    // The filter starts again: it knows nothing of the first connection, which conntrack keeps.
    source->stopProvider();
    provider = std::make_shared<ScriptedProvider>();
    provider->newFlow = [](auto&) {
        auto v = NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(false, 0, true, 100);
        v->setShouldReport(true);
        return v;
    };
    LiveFlowSource::Options o;
    o.engine.selfPid = 1; // this process's connections are judged
    start(o);
    std::this_thread::sleep_for(1100ms); // the port may be taken again
    // Another connection, whose end comes when the test asks: the ends' reader rests after reading it.
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, net.addrB.c_str(), &to.sin_addr);
    ASSERT_EQ(sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    getsockname(udp, reinterpret_cast<sockaddr*>(&from), &fromLength);
    close(udp);
    ASSERT_TRUE(provider->waitChunks(1));
    std::this_thread::sleep_for(50ms); // its verdict given, it is in conntrack's table
    forgetConnection(net.addrA, net.addrB, IPPROTO_UDP, ntohs(from.sin_port), 9);
    std::this_thread::sleep_for(5ms); // read, and the reader rests
    EXPECT_EQ(connectFrom(net.addrB, 8095, 44010, 10), "10");
    EXPECT_EQ(finish(srv), 0);
    flushConnections();
    const auto flow = flowTo(8095);
    ASSERT_TRUE(flow);
    std::vector<NEFilterReport> reports;
    for (int i = 0; i < 100 && reports.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        for (auto& r : provider->reports())
            if (r.flow == flow)
                reports.push_back(r);
    }
    std::this_thread::sleep_for(100ms); // no report comes twice
    size_t reported = 0;
    for (auto& r : provider->reports())
        reported += r.flow == flow;
    EXPECT_EQ(reported, 1u);
    ASSERT_FALSE(reports.empty());
    EXPECT_LT(reports[0].bytesOutboundCount, 3000u); // its own counts, not the first connection's
    size_t shown = 0;
    for (auto& c : provider->chunks())
        if (c.flow == flow)
            shown += c.bytes.size();
    EXPECT_EQ(shown, 10u);
}

// The kernel tells who starts a TCP connection: the process, not the thread that called connect(), in
// the pid numbers of the filter's own namespace, for IPv4, IPv6 and an IPv4 peer of an IPv6 socket.
TEST_F(Live, TheKernelNamesTheProcessThatStartsAConnection) {
    LiveFlowSource::Options o;
    o.engine.selfPid = -1; // this process's connections are judged too
    start(o);
    // Where the kernel's record can be loaded at all (BPF built in, the kernel's BTF), the source uses it;
    // elsewhere the owners are searched for, which the rest of the test checks all the same.
    std::string why;
    if (TracedOwners probe; probe.open(&why))
        EXPECT_TRUE(source->tracesOwners()) << "owners are searched for: the kernel's record did not load";
    else
        std::printf("[  NOTE    ] the kernel's record of owners cannot load here (%s): not checked\n",
                    why.c_str());
    Child srv = server("::", 8092, 3, net.b);
    const std::string mapped = "::ffff:" + net.addrB;
    for (const std::string& addr : {net.addrB, net.addr6B, mapped}) {
        pid_t thread = 0;
        std::thread([&] {
            thread = pid_t(::gettid());
            sockaddr_storage a{};
            socklen_t len;
            if (addr.find(':') == std::string::npos) {
                auto* in = reinterpret_cast<sockaddr_in*>(&a);
                in->sin_family = AF_INET;
                in->sin_port = htons(8092);
                inet_pton(AF_INET, addr.c_str(), &in->sin_addr);
                len = sizeof *in;
            } else {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
                in6->sin6_family = AF_INET6;
                in6->sin6_port = htons(8092);
                inet_pton(AF_INET6, addr.c_str(), &in6->sin6_addr);
                len = sizeof *in6;
            }
            const int s = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), len), 0) << addr;
            ::shutdown(s, SHUT_WR);
            char answer[16];
            EXPECT_GT(::read(s, answer, sizeof answer), 0);
            ::close(s);
        }).join();
        ASSERT_NE(thread, ::getpid());
    }
    EXPECT_EQ(finish(srv), 0);
    const auto flows = provider->flows();
    ASSERT_EQ(flows.size(), 3u);
    for (const auto& f : flows) {
        ASSERT_TRUE(f);
        EXPECT_EQ(ScriptedProvider::pidOf(*f), ::getpid()) << host(f->remoteEndpoint);
    }
}

TEST_F(Live, AnAcceptedConnectionIsAnInboundFlowOfTheServer) {
    start();
    Child srv = server(net.addrA, 9090, 1, "");
    Child cli = spawn({kPeer, "connect", net.addrA, "9090", "10", "3000"}, net.b);
    EXPECT_EQ(readLine(cli), "ok 10");
    finish(cli);
    const pid_t serverPid = srv.pid;
    EXPECT_EQ(finish(srv), 0);
    ASSERT_TRUE(provider->waitFlows(1));
    auto f = provider->flows()[0];
    ASSERT_TRUE(f);
    EXPECT_EQ(f->direction, NETrafficDirectionInbound);
    EXPECT_EQ(ScriptedProvider::pidOf(*f), serverPid);
    EXPECT_EQ(host(f->localEndpoint), net.addrA);
    EXPECT_EQ(port(f->localEndpoint), "9090");
    EXPECT_EQ(host(f->remoteEndpoint), net.addrB);
}

TEST_F(Live, DropMakesTheConnectFailAtOnce) {
    provider->newFlow = [](auto&) { return NEFilterNewFlowVerdict::dropVerdict(); };
    start();
    Child srv = server(net.addrB, 8082, 1, net.b);
    const auto began = std::chrono::steady_clock::now();
    Child cli = spawn({kPeer, "connect", net.addrB, "8082", "10", "5000"});
    const std::string line = readLine(cli);
    EXPECT_EQ(line.rfind("error connect", 0), 0u) << line;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_EQ(finish(cli), 2);
    ::kill(srv.pid, SIGKILL); // our child, pid > 0
    finish(srv);
}

TEST_F(Live, PauseHoldsTheConnectUntilResumedAndTheDeadlineReleasesAnUnresolvedOne) {
    provider->newFlow = [](auto&) {
        auto v = NEFilterNewFlowVerdict::pauseVerdict();
        v->setShouldReport(true);
        return v;
    };
    LiveFlowSource::Options o;
    o.engine.pauseDeadline = 1500ms;
    start(o);
    Child srv = server(net.addrB, 8083, 2, net.b);
    Child cli = spawn({kPeer, "connect", net.addrB, "8083", "1", "10000"});
    ASSERT_TRUE(provider->waitFlows(1));
    EXPECT_EQ(readLine(cli, 500), ""); // still connecting
    provider->resumeFlow(provider->flows()[0], NEFilterNewFlowVerdict::allowVerdict());
    EXPECT_EQ(readLine(cli), "ok 1");
    finish(cli);

    const auto began = std::chrono::steady_clock::now();
    Child late = spawn({kPeer, "connect", net.addrB, "8083", "1", "10000"});
    EXPECT_EQ(readLine(late), "ok 1");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
    finish(late);
    finish(srv);
    EXPECT_EQ(source->counters().pauseTimeouts, 1u);
}

// Packets still unread in a queue as the filter stops pass: closing the queue's socket would drop them (a
// datagram for good, a SYN until it is sent again). The queue's only reader is held up by the provider
// over a first datagram, so that a second one waits unread until the filter stops.
TEST_F(Live, StoppingTheFilterLetsThePacketsStillQueuedPass) {
    struct Hang {
        std::promise<void> promise;
        std::shared_future<void> released = promise.get_future().share();
        bool done = false;
        void release() {
            if (!done)
                promise.set_value();
            done = true;
        }
        ~Hang() { release(); }
    } hang;
    provider->newFlow = [released = hang.released](const NEFilterSocketFlow& f) {
        if (port(f.remoteEndpoint) == "5361")
            released.wait();
        return NEFilterNewFlowVerdict::allowVerdict();
    };
    LiveFlowSource::Options o;
    o.queues = 1;
    o.readersPerQueue = 1;
    start(o);
    Child first = spawn({kPeer, "udp-recv", net.addrB, "5361"}, net.b);
    Child second = spawn({kPeer, "udp-recv", net.addrB, "5362"}, net.b);
    Child third = spawn({kPeer, "udp-recv", net.addrB, "5363"}, net.b);
    for (Child* c : {&first, &second, &third})
        ASSERT_EQ(readLine(*c), "ready");
    Child send = spawn({kPeer, "udp-send", net.addrB, "5361", "first"});
    EXPECT_EQ(finish(send), 0);
    ASSERT_TRUE(provider->waitFlows(1));
    send = spawn({kPeer, "udp-send", net.addrB, "5362", "second"});
    EXPECT_EQ(finish(send), 0);
    // The first datagram held while the provider judges it, the second unread behind it.
    bool waiting = false;
    for (int i = 0; i < 500 && !(waiting = queueHolds(o.newQueue) == 2); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(waiting) << queueHolds(o.newQueue) << " packets in the queue";

    std::thread stopping([&] { source->stopProvider(); });
    EXPECT_EQ(readLine(first), "first"); // held: it passes as the engine stops
    // While the filter stops, what would be queued passes at once. (The reader is woken meanwhile: let go
    // before that, it would read the second datagram itself.)
    send = spawn({kPeer, "udp-send", net.addrB, "5363", "third"});
    EXPECT_EQ(finish(send), 0);
    EXPECT_EQ(readLine(third), "third");
    hang.release();
    stopping.join();
    EXPECT_EQ(readLine(second), "second");
    for (Child* c : {&first, &second, &third}) {
        if (c->pid > 0)
            ::kill(c->pid, SIGKILL); // our children; those that got their datagram have ended
        finish(*c);
    }
}
