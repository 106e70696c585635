#pragma once
// The live flow source's tests' fixture: two network namespaces with a veth pair between them, the source
// running in the first, a peer program that serves and connects, and what the kernel's tables say.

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

namespace livetest {

using namespace ne;
using namespace netest;
using namespace std::chrono_literals;

// Every rule and chain of both families, as the save programs print them: rules, chains of their own
// and built-in chains whose policy is not the default (an empty table is no rule).
inline std::string ruleListing() {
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
inline void deleteConnections(uint8_t family, const std::function<void(nlmsghdr*)>& tuple = {}) {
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
inline void flushConnections() {
    for (uint8_t family : {AF_INET, AF_INET6})
        deleteConnections(family);
}

// Makes conntrack forget one IPv4 connection (ports in host byte order).
inline void forgetConnection(const std::string& src, const std::string& dst, uint8_t protocol, uint16_t sport,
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
inline std::string connectFrom(const std::string& addr, int port, int sourcePort, size_t bytes) {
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
inline std::map<int, std::pair<uint32_t, uint64_t>> queueStats() {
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
inline uint64_t queueHolds(int queue) {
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

inline const std::string kPeer = NETFLOW_PEER;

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

inline std::string host(const std::shared_ptr<NWEndpoint>& e) {
    return std::dynamic_pointer_cast<NWHostEndpoint>(e)->hostname;
}
inline std::string port(const std::shared_ptr<NWEndpoint>& e) {
    return std::dynamic_pointer_cast<NWHostEndpoint>(e)->port;
}

} // namespace livetest
