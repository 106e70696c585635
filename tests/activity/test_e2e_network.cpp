// The activity pipeline end to end on the network: the content filter's flows, and live connections and
// traffic in network namespaces that the tests create, as records that reach the app.

#include <arpa/inet.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "ActivityE2E.h"
#include "NetfilterRules.h"
#include "networkextension/FilterManager.h"
#include "networkextension/NEFilterNewFlowVerdict.h"

using namespace activity_e2e;

namespace {

bool filterRunning(Client& c) {
    std::promise<bool> done;
    auto f = done.get_future();
    auto conn = c.connection();
    if (!conn)
        return false;
    QXKXpcPSProxy(conn->remoteObjectProxy()).isFilterRuning([&](bool r) { done.set_value(r); });
    return f.wait_for(5s) == std::future_status::ready && f.get();
}

void writeFilterPreferences(const std::string& dir, bool enabled) {
    ne::FilterPreferences prefs;
    prefs.enabled = enabled;
    prefs.providerConfiguration = ne::FilterProviderConfiguration{true, false};
    prefs.localizedDescription = "Tarvex";
    prefs.grade = ne::FilterGrade::inspector;
    ASSERT_FALSE(ne::FilterManager::writePreferences(dir + "/prefs/content-filter.json", prefs));
}

} // namespace

namespace activity_e2e {

void Activity::startWithLiveFilter(netest::NetnsPair& net, std::shared_ptr<Client>& c) {
    if (!netest::canUseNamespaces() || ne::NetfilterRules::program(4).empty())
        GTEST_SKIP() << "live flows need root with CAP_NET_ADMIN, the ip program and iptables";
    std::string why;
    ASSERT_TRUE(net.create(&why)) << why;
    writeFilterPreferences(dir, true);
    // Process events come from the feed (the kernel's process connector speaks only to the host's
    // namespace); the flows are live.
    startService(true, "TARVEX_LIVE_FLOWS=1");
    c = client();
    ASSERT_TRUE(c->waitConnected());
    ASSERT_TRUE(e2e::waitUntil([&] { return filterRunning(*c); }, 30));
    ASSERT_TRUE(c->recorder(true).first);
    const std::string iptables = ne::NetfilterRules::program(4);
    ASSERT_TRUE(e2e::waitUntil(
        [&] { return netest::run({iptables, "-w", "-t", "security", "-S", ne::NetfilterRules::kOutChain}) == 0; }, 30))
        << service->log();
}

} // namespace activity_e2e

TEST_F(Activity, EnabledFilterRunsTheProviderAndItsFlowsBecomeRecords) {
    writeFilterPreferences(dir, true);
    startService();
    auto c = client();
    ASSERT_TRUE(c->waitConnected());
    ASSERT_TRUE(e2e::waitUntil([&] { return filterRunning(*c); }, 30));
    ASSERT_TRUE(c->recorder(true).first);

    const int32_t self = getpid();
    using K = ne::NEFilterNewFlowVerdict::Kind;
    const long loop = feed.send("flow 127.0.0.1 8080 " + std::to_string(self));
    EXPECT_EQ(loop, long(K::allow));
    const long judged = feed.send("flow 198.51.100.1 443 " + std::to_string(self));
    EXPECT_TRUE(judged == long(K::allow) || judged == long(K::filterData)) << judged;
    auto connects = [&](uint16_t port) {
        int n = 0;
        for (auto& r : c->app->records(self))
            if (r.info.header.mon_type == MT_netmon && r.info.header.act == NET_connect &&
                r.info.netmon.u.conn.rport == port)
                ++n;
        return n;
    };
    ASSERT_TRUE(e2e::waitUntil([&] { return connects(443) == 1; }, 30));
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    for (auto& r : c->app->records(self))
        if (r.info.header.mon_type == MT_netmon) {
            EXPECT_EQ(path(r), std::string(exe).substr(0, 255));
        }
    EXPECT_EQ(connects(8080), 0);

    writeFilterPreferences(dir, false);
    EXPECT_TRUE(e2e::waitUntil([&] { return !filterRunning(*c); }, 30));
    EXPECT_EQ(feed.send("flow 198.51.100.1 443 " + std::to_string(self)), -1);
}

namespace {

// The netmon records of a pid, of one type.
std::vector<qxk_uvetra_moninfo> netRecords(Client& c, int32_t pid, uint32_t act) {
    std::vector<qxk_uvetra_moninfo> out;
    for (auto& r : c.app->records(pid))
        if (r.info.header.mon_type == MT_netmon && r.info.header.act == act)
            out.push_back(r);
    return out;
}

// SYNs sent again in the calling thread's network namespace (TcpExt TCPSynRetrans), -1 when unknown.
long tcpSynRetransmits() {
    std::ifstream in("/proc/thread-self/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "TCPSynRetrans") return std::stol(value);
    }
    return -1;
}

bool sameAddress(const ip_addr& a, const std::string& text) {
    uint8_t bytes[4];
    return a.type == 0 && inet_pton(AF_INET, text.c_str(), bytes) == 1 && std::memcmp(a.u.ipv4, bytes, 4) == 0;
}

} // namespace

// The service's content filter on real connections, inside two namespaces that the test creates: the
// service runs in the first, programs connect out of it and into it, and the app receives their
// records. A service killed while a connection waits in its queue leaves the namespace's traffic
// flowing.
TEST_F(Activity, LiveConnectionsBecomeRecordsAndAKilledServiceLeavesTrafficFlowing) {
    netest::NetnsPair net;
    std::shared_ptr<Client> c;
    ASSERT_NO_FATAL_FAILURE(startWithLiveFilter(net, c));
    if (IsSkipped())
        return;
    const std::string peer = NETFLOW_PEER;

    netest::Child srv = netest::spawn({peer, "serve", net.addrB, "8080", "2"}, net.b);
    ASSERT_EQ(netest::readLine(srv), "ready");
    netest::Child cli = netest::spawn({peer, "connect", net.addrB, "8080", "20", "3000"});
    const int32_t connector = cli.pid;
    EXPECT_EQ(netest::readLine(cli), "ok 20");
    netest::finish(cli);

    netest::Child recv = netest::spawn({peer, "udp-recv", net.addrB, "5353"}, net.b);
    ASSERT_EQ(netest::readLine(recv), "ready");
    netest::Child send = netest::spawn({peer, "udp-send", net.addrB, "5353", "hello"});
    const int32_t sender = send.pid;
    netest::finish(send);
    EXPECT_EQ(netest::readLine(recv), "hello");
    netest::finish(recv);

    netest::Child local = netest::spawn({peer, "serve", net.addrA, "9090", "1"});
    ASSERT_EQ(netest::readLine(local), "ready");
    const int32_t acceptor = local.pid;
    netest::Child remote = netest::spawn({peer, "connect", net.addrA, "9090", "5", "3000"}, net.b);
    EXPECT_EQ(netest::readLine(remote), "ok 5");
    netest::finish(remote);
    netest::finish(local);

    ASSERT_TRUE(e2e::waitUntil([&] { return !netRecords(*c, connector, NET_connect).empty(); }, 30)) << service->log();
    auto connect = netRecords(*c, connector, NET_connect)[0];
    EXPECT_TRUE(sameAddress(connect.info.netmon.u.conn.raddr, net.addrB));
    EXPECT_EQ(connect.info.netmon.u.conn.rport, 8080);
    EXPECT_TRUE(sameAddress(connect.info.netmon.u.conn.laddr, net.addrA));
    EXPECT_NE(connect.info.netmon.u.conn.lport, 0);
    EXPECT_EQ(connect.info.netmon.tcp, 1);

    ASSERT_TRUE(e2e::waitUntil([&] { return !netRecords(*c, sender, NET_send).empty(); }, 30));
    auto sent = netRecords(*c, sender, NET_send)[0];
    EXPECT_TRUE(sameAddress(sent.info.netmon.u.data.raddr, net.addrB));
    EXPECT_EQ(sent.info.netmon.u.data.rport, 5353);
    EXPECT_EQ(sent.info.netmon.u.data.payload_len, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.info.netmon.u.data.payload), 5), "hello");
    EXPECT_EQ(sent.info.netmon.tcp, 0);

    ASSERT_TRUE(e2e::waitUntil([&] { return !netRecords(*c, acceptor, NET_accept).empty(); }, 30));
    auto accepted = netRecords(*c, acceptor, NET_accept)[0];
    EXPECT_EQ(accepted.info.netmon.u.conn.lport, 9090);
    EXPECT_TRUE(sameAddress(accepted.info.netmon.u.conn.raddr, net.addrB));

    // Hung, then killed, while a connection waits in its queue: the connection still gets through
    // (its next attempt passes the rules' bypass), and so does every later one.
    ASSERT_EQ(::kill(service->pid(), SIGSTOP), 0);
    netest::Child waiting = netest::spawn({peer, "connect", net.addrB, "8080", "3", "8000"});
    std::this_thread::sleep_for(300ms);
    service->kill9();
    EXPECT_EQ(netest::readLine(waiting, 8000), "ok 3");
    netest::finish(waiting);
    netest::Child after = netest::spawn({peer, "serve", net.addrB, "8081", "1"}, net.b);
    ASSERT_EQ(netest::readLine(after), "ready");
    // With nobody reading the queue its rules pass packets at once: no connection waits for its SYN to be
    // sent again.
    const long synRetransmits = tcpSynRetransmits();
    ASSERT_GE(synRetransmits, 0);
    netest::Child quick = netest::spawn({peer, "connect", net.addrB, "8081", "3", "3000"});
    EXPECT_EQ(netest::readLine(quick), "ok 3");
    EXPECT_EQ(tcpSynRetransmits(), synRetransmits) << "a first packet waited in a queue nobody reads";
    netest::finish(quick);
    netest::finish(after);
    netest::finish(srv);
}

namespace {

// What the network records of one process must say about one flow.
struct FlowExpected {
    std::string what;
    int32_t pid;
    uint32_t open; // NET_connect or NET_accept
    int64_t tcp;
    std::string localAddr; // the ends as the process sees them
    uint16_t localPort;
    std::string remoteAddr;
    uint16_t remotePort;
    std::string sent, received; // every byte that went each way
};

// An address of a record against its text, IPv4 or IPv6.
bool sameEnd(const ip_addr& a, const std::string& text) {
    uint8_t bytes[16];
    if (text.find(':') == std::string::npos)
        return sameAddress(a, text);
    return a.type == 1 && inet_pton(AF_INET6, text.c_str(), bytes) == 1 &&
           std::memcmp(a.u.ipv6.addr, bytes, 16) == 0;
}

// The bytes of a process's send or receive records, joined in their order.
std::string payloadOf(const std::vector<qxk_uvetra_moninfo>& records, uint32_t act, uint64_t* total) {
    std::string bytes;
    *total = 0;
    for (const auto& r : records) {
        if (r.info.header.mon_type != MT_netmon || r.info.header.act != act)
            continue;
        const auto& d = r.info.netmon.u.data;
        *total += d.payload_len;
        bytes.append(reinterpret_cast<const char*>(d.payload),
                     std::min<size_t>(d.payload_len, sizeof d.payload));
    }
    return bytes;
}

// Starts a program in the test's namespace, held before its exec until the service has been told
// of its start through the feed (the kernel's process events do not reach the namespace), so that
// its records name its program even when they are read after its end.
netest::Child startTold(Feed& feed, const std::vector<std::string>& argv) {
    // The program runs once the byte that follows the service's news of its start has come.
    Scripted s = spawnPiped(argv, true, [] {
        char b;
        return read(0, &b, 1) == 1;
    });
    if (s.child.pid <= 0)
        return s.child;
    std::string line = "exec " + std::to_string(s.child.pid) + " " + std::to_string(getpid());
    for (const auto& a : argv)
        line += " " + a;
    EXPECT_GE(feed.send(line), 1) << line;
    EXPECT_EQ(write(s.in, "x", 1), 1);
    close(s.in);
    return s.child;
}

} // namespace

// Live connections of programs that the test starts, in two namespaces that it creates: TCP
// connections out (over IPv4 and IPv6) and in, and UDP questions out and in. Every record of theirs that the app
// receives is compared with the ends, the direction, the protocol and the bytes of the traffic.
TEST_F(Activity, LiveTrafficRecordsNameTheEndsTheBytesAndTheProcess) {
    netest::NetnsPair net;
    std::shared_ptr<Client> c;
    ASSERT_NO_FATAL_FAILURE(startWithLiveFilter(net, c));
    if (IsSkipped())
        return;
    const std::string peer = resolved(NETFLOW_PEER);

    netest::Child server = netest::spawn({peer, "serve", net.addrB, "8080", "1"}, net.b);
    ASSERT_EQ(netest::readLine(server), "ready");
    netest::Child connector = startTold(feed, {peer, "connect", net.addrB, "8080", "3000", "3000", "40124"});
    const int32_t connectorPid = connector.pid;
    EXPECT_EQ(netest::readLine(connector), "ok 3000");
    netest::finish(connector);
    netest::finish(server);

    netest::Child acceptor = startTold(feed, {peer, "serve", net.addrA, "9090", "1"});
    ASSERT_EQ(netest::readLine(acceptor), "ready");
    const int32_t acceptorPid = acceptor.pid;
    netest::Child remote = netest::spawn({peer, "connect", net.addrA, "9090", "5", "3000", "40125"}, net.b);
    EXPECT_EQ(netest::readLine(remote), "ok 5");
    netest::finish(remote);
    netest::finish(acceptor);

    netest::Child echo = netest::spawn({peer, "udp-echo", net.addrB, "5353"}, net.b);
    ASSERT_EQ(netest::readLine(echo), "ready");
    netest::Child asker = startTold(feed, {peer, "udp-ask", net.addrB, "5353", "hello", "40126"});
    const int32_t askerPid = asker.pid;
    EXPECT_EQ(netest::readLine(asker), "hello");
    netest::finish(asker);
    netest::finish(echo);

    netest::Child server6 = netest::spawn({peer, "serve", net.addr6B, "8082", "1"}, net.b);
    ASSERT_EQ(netest::readLine(server6), "ready");
    netest::Child connector6 = startTold(feed, {peer, "connect", net.addr6B, "8082", "700", "3000", "40127"});
    const int32_t connector6Pid = connector6.pid;
    EXPECT_EQ(netest::readLine(connector6), "ok 700");
    netest::finish(connector6);
    netest::finish(server6);

    netest::Child answerer = startTold(feed, {peer, "udp-echo", net.addrA, "5354"});
    ASSERT_EQ(netest::readLine(answerer), "ready");
    const int32_t answererPid = answerer.pid;
    netest::Child questioner = netest::spawn({peer, "udp-ask", net.addrA, "5354", "ping", "40128"}, net.b);
    EXPECT_EQ(netest::readLine(questioner), "ping");
    netest::finish(questioner);
    netest::finish(answerer);

    const std::vector<FlowExpected> expected = {
        {"TCP out", connectorPid, NET_connect, 1, net.addrA, 40124, net.addrB, 8080, std::string(3000, 'x'),
         "3000"},
        {"TCP in", acceptorPid, NET_accept, 1, net.addrA, 9090, net.addrB, 40125, "5", std::string(5, 'x')},
        {"UDP question", askerPid, NET_connect, 0, net.addrA, 40126, net.addrB, 5353, "hello", "hello"},
        {"TCP out over IPv6", connector6Pid, NET_connect, 1, net.addr6A, 40127, net.addr6B, 8082,
         std::string(700, 'x'), "700"},
        {"UDP answer", answererPid, NET_accept, 0, net.addrA, 5354, net.addrB, 40128, "ping", "ping"},
    };
    auto complete = [&](const FlowExpected& e) {
        const auto records = c->app->records(e.pid);
        uint64_t sent = 0, received = 0;
        payloadOf(records, NET_send, &sent);
        payloadOf(records, NET_recv, &received);
        return !netRecords(*c, e.pid, e.open).empty() && sent >= e.sent.size() &&
               received >= e.received.size();
    };
    if (!e2e::waitUntil([&] { return std::all_of(expected.begin(), expected.end(), complete); }, 30)) {
        // The service says on its way out what its filter let pass without asking.
        service->stop();
        ADD_FAILURE() << "not every flow gave its records; the service's log:\n" << service->log();
    }
    const std::string& peerProgram = peer;
    for (const FlowExpected& e : expected) {
        SCOPED_TRACE(e.what);
        const auto opens = netRecords(*c, e.pid, e.open);
        ASSERT_EQ(opens.size(), 1u);
        const auto& conn = opens[0].info.netmon.u.conn;
        EXPECT_EQ(opens[0].info.netmon.tcp, e.tcp);
        EXPECT_TRUE(sameEnd(conn.laddr, e.localAddr));
        EXPECT_EQ(conn.lport, e.localPort);
        EXPECT_TRUE(sameEnd(conn.raddr, e.remoteAddr));
        EXPECT_EQ(conn.rport, e.remotePort);
        const auto records = c->app->records(e.pid);
        for (const auto& r : records) {
            EXPECT_EQ(std::string(r.procPath), peerProgram);
            if (r.info.header.mon_type != MT_netmon)
                continue; // the start the feed told
            if (r.info.header.act == NET_send || r.info.header.act == NET_recv) {
                EXPECT_EQ(r.info.netmon.tcp, e.tcp);
                EXPECT_TRUE(sameEnd(r.info.netmon.u.data.raddr, e.remoteAddr));
                EXPECT_EQ(r.info.netmon.u.data.rport, e.remotePort);
            }
        }
        uint64_t sent = 0, received = 0;
        const std::string sentBytes = payloadOf(records, NET_send, &sent);
        const std::string receivedBytes = payloadOf(records, NET_recv, &received);
        EXPECT_EQ(sent, e.sent.size());
        EXPECT_EQ(received, e.received.size());
        // Each record keeps at most the first bytes of its chunk.
        EXPECT_EQ(sentBytes, e.sent.substr(0, sentBytes.size()));
        EXPECT_EQ(receivedBytes, e.received.substr(0, receivedBytes.size()));
        EXPECT_FALSE(sentBytes.empty());
        EXPECT_FALSE(receivedBytes.empty());
    }
}
