// The live flow source on real connections, inside two network namespaces that each test creates and
// removes (a veth pair between them): the source runs in the first, programs connect from and to it.
// Root only; skipped otherwise.

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sched.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "NetfilterRules.h"
#include "NetnsSupport.h"
#include "ScriptedProvider.h"
#include "TracedOwners.h"
#include "networkextension/LiveFlowSource.h"
#include "networkextension/NWHostEndpoint.h"

using namespace ne;
using namespace netest;
using namespace std::chrono_literals;

namespace {

// Every rule and chain of both families, as the save programs print them: rules, chains of their own
// and built-in chains whose policy is not the default (an empty table is no rule).
std::string ruleListing() {
    std::string all;
    for (int family : {4, 6}) {
        std::string out;
        run({NetfilterRules::program(family) + "-save"}, &out);
        std::istringstream lines(out);
        std::string table;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("*", 0) == 0)
                table = line;
            const bool chain = line.rfind(":", 0) == 0;
            if (line.rfind("-", 0) == 0 || (chain && line.find(" ACCEPT ") == std::string::npos))
                all += std::to_string(family) + table + " " + line.substr(0, line.find(" [")) + "\n";
        }
    }
    return all;
}

// Asks conntrack to forget connections of `family`: every one, or the one whose original tuple
// `tuple` puts into the request. Each reports its end at once.
void deleteConnections(uint8_t family, const std::function<void(nlmsghdr*)>& tuple = {}) {
    mnl_socket* nl = mnl_socket_open(NETLINK_NETFILTER);
    ASSERT_TRUE(nl);
    ASSERT_EQ(mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID), 0);
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    nfg->nfgen_family = family;
    nfg->version = NFNETLINK_V0;
    if (tuple)
        tuple(nlh);
    mnl_socket_sendto(nl, nlh, nlh->nlmsg_len);
    mnl_socket_recvfrom(nl, buf, sizeof buf);
    mnl_socket_close(nl);
}

// Makes conntrack forget every connection of the namespace.
void flushConnections() {
    for (uint8_t family : {AF_INET, AF_INET6})
        deleteConnections(family);
}

// Makes conntrack forget one IPv4 connection (ports in host byte order).
void forgetConnection(const std::string& src, const std::string& dst, uint8_t protocol, uint16_t sport,
                      uint16_t dport) {
    deleteConnections(AF_INET, [&](nlmsghdr* nlh) {
        in_addr s{}, d{};
        inet_pton(AF_INET, src.c_str(), &s);
        inet_pton(AF_INET, dst.c_str(), &d);
        nlattr* tuple = mnl_attr_nest_start(nlh, CTA_TUPLE_ORIG);
        nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
        mnl_attr_put(nlh, CTA_IP_V4_SRC, 4, &s);
        mnl_attr_put(nlh, CTA_IP_V4_DST, 4, &d);
        mnl_attr_nest_end(nlh, ip);
        nlattr* proto = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
        mnl_attr_put_u8(nlh, CTA_PROTO_NUM, protocol);
        mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, htons(sport));
        mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, htons(dport));
        mnl_attr_nest_end(nlh, proto);
        mnl_attr_nest_end(nlh, tuple);
    });
}

// A TCP connection from this process, from `sourcePort`, that sends `bytes` bytes to a netflow_peer
// server: its answer, or "" on failure.
std::string connectFrom(const std::string& addr, int port, int sourcePort, size_t bytes) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    const timeval wait{3, 0};
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in own{}, peer{};
    own.sin_family = peer.sin_family = AF_INET;
    own.sin_port = htons(uint16_t(sourcePort));
    peer.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr.c_str(), &peer.sin_addr);
    std::string answer;
    const std::string data(bytes, 'x');
    if (bind(s, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
        connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
        write(s, data.data(), data.size()) == ssize_t(data.size()) && shutdown(s, SHUT_WR) == 0) {
        char buf[64];
        for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;)
            answer.append(buf, size_t(n));
    }
    close(s);
    return answer;
}

// Per queue of the namespace: the port id of the socket bound to it and the last packet id it gave.
std::map<int, std::pair<uint32_t, uint64_t>> queueStats() {
    std::map<int, std::pair<uint32_t, uint64_t>> queues;
    std::ifstream list("/proc/thread-self/net/netfilter/nfnetlink_queue");
    for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        int queue = 0;
        uint32_t portId = 0;
        uint64_t skip = 0, lastId = 0;
        fields >> queue >> portId >> skip >> skip >> skip >> skip >> skip >> lastId;
        queues[queue] = {portId, lastId};
    }
    return queues;
}

// The packets that a queue of the namespace holds now: read or not, none answered yet.
uint64_t queueHolds(int queue) {
    std::ifstream list("/proc/thread-self/net/netfilter/nfnetlink_queue");
    for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        int number = -1;
        uint64_t portId = 0, total = 0;
        fields >> number >> portId >> total;
        if (number == queue)
            return total;
    }
    return 0;
}

const std::string kPeer = NETFLOW_PEER;

class Live : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!canUseNamespaces())
            GTEST_SKIP() << "live flows need root with CAP_NET_ADMIN and the ip program (network namespaces)";
        if (NetfilterRules::program(4).empty())
            GTEST_SKIP() << "iptables is not installed";
        std::string why;
        ASSERT_TRUE(net.create(&why)) << why;
        rulesBefore = ruleListing();
        provider = std::make_shared<ScriptedProvider>();
    }
    void start(LiveFlowSource::Options o = {}) {
        source = std::make_unique<LiveFlowSource>(o);
        source->startProvider(provider);
        ASSERT_TRUE(source->intercepting()) << source->lastError();
    }
    void TearDown() override {
        if (source)
            source->stopProvider();
        if (!net.a.empty()) {
            EXPECT_EQ(ruleListing(), rulesBefore);
        }
        net.destroy();
    }
    // A TCP server in namespace `ns` ("" for the first), ready to accept.
    Child server(const std::string& addr, int port, int connections, const std::string& ns) {
        Child c = spawn({kPeer, "serve", addr, std::to_string(port), std::to_string(connections)}, ns);
        EXPECT_EQ(readLine(c), "ready");
        return c;
    }
    // `n` connections to `addr` one after another, each sending `bytes` bytes and reading the answer, served
    // by a server of the second namespace.
    void connectEach(const std::string& addr, int port, int n, const std::string& bytes) {
        Child srv = server(addr, port, n, net.b);
        for (int i = 0; i < n; ++i) {
            Child cli = spawn({kPeer, "connect", addr, std::to_string(port), bytes, "3000"});
            EXPECT_EQ(readLine(cli), "ok " + bytes);
            finish(cli);
        }
        EXPECT_EQ(finish(srv), 0);
    }
    std::shared_ptr<NEFilterSocketFlow> flowTo(int port) {
        for (auto& f : provider->flows())
            if (f && std::dynamic_pointer_cast<NWHostEndpoint>(f->remoteEndpoint)->port == std::to_string(port))
                return f;
        return nullptr;
    }
    NetnsPair net;
    std::string rulesBefore;
    std::shared_ptr<ScriptedProvider> provider;
    std::unique_ptr<LiveFlowSource> source;
};

std::string host(const std::shared_ptr<NWEndpoint>& e) {
    return std::dynamic_pointer_cast<NWHostEndpoint>(e)->hostname;
}
std::string port(const std::shared_ptr<NWEndpoint>& e) {
    return std::dynamic_pointer_cast<NWHostEndpoint>(e)->port;
}

} // namespace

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
