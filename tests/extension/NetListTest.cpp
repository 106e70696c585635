// Rows of the network-connections list.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "NetList.h"

namespace {

ulumex_sockfd_info socket4(int32_t fd, int32_t protocol, const char* laddr, uint16_t lport, int32_t state) {
    ulumex_sockfd_info s;
    std::memset(&s, 0, sizeof s);
    s.fd = fd;
    s.protocol = protocol;
    s.laddr.type = 0;
    inet_pton(AF_INET, laddr, s.laddr.u.ipv4);
    s.lport = htons(lport);
    s.raddr.type = 0;
    s.tcp_stat = state;
    return s;
}

TEST(NetList, TcpStateNames) {
    const std::vector<std::pair<int32_t, const char*>> table = {
        {0, "CLOSED"},      {1, "LISTEN"},     {2, "SYN_SENT"},   {3, "SYN_RECEIVED"},
        {4, "ESTABLISHED"}, {5, "CLOSE_WAIT"}, {6, "FIN_WAIT_1"}, {7, "CLOSING"},
        {8, "LAST_ACK"},    {9, "FIN_WAIT_2"}, {10, "TIME_WAIT"}, {11, "RESERVED"},
        {12, ""},           {-1, ""},          {1000, ""}};
    for (auto [code, name] : table)
        EXPECT_EQ(NetList::tcpStateName(code), name) << code;
}

TEST(NetList, RowKeysAndTexts) {
    ns::Value::Dict process = {{"pid", ns::Value(int64_t(42))},
                               {"path", ns::Value("/usr/sbin/sshd")},
                               {"showName", ns::Value("sshd")},
                               {"uname", ns::Value("root")},
                               {"local", ns::Value("process value, replaced")}};
    struct Case {
        ulumex_sockfd_info s;
        const char *fd, *protocol, *local, *remote, *stat;
    };
    ulumex_sockfd_info v6;
    std::memset(&v6, 0, sizeof v6);
    v6.fd = 255;
    v6.protocol = 6;
    v6.laddr.type = 1;
    inet_pton(AF_INET6, "::1", v6.laddr.u.ipv6.addr);
    v6.lport = htons(8080);
    v6.raddr.type = 1;
    inet_pton(AF_INET6, "fe80::2", v6.raddr.u.ipv6.addr);
    v6.rport = htons(50000);
    v6.tcp_stat = 4;
    const std::vector<Case> cases = {
        {socket4(10, 6, "0.0.0.0", 80, 1), "000000000000000a", "TCP", "0.0.0.0:80", "0.0.0.0:0", "LISTEN"},
        {v6, "00000000000000ff", "TCP", "[::1]:8080", "[fe80::2]:50000", "ESTABLISHED"},
        {socket4(3, 17, "127.0.0.1", 53, -1), "0000000000000003", "UDP", "127.0.0.1:53", "0.0.0.0:0", ""},
        {socket4(-1, 1, "10.0.0.1", 1, 11), "00000000ffffffff", "", "10.0.0.1:1", "0.0.0.0:0", "RESERVED"},
    };
    for (const auto& c : cases) {
        auto row = NetList::row(process, 42, c.s);
        EXPECT_EQ(row["fd"].string(), c.fd);
        EXPECT_EQ(row["protocol"].string(), c.protocol);
        EXPECT_EQ(row["local"].string(), c.local);
        EXPECT_EQ(row["remote"].string(), c.remote);
        EXPECT_EQ(row["stat"].string(), c.stat);
        EXPECT_EQ(row["pid"].toInt(), 42);
        EXPECT_EQ(row["path"].string(), "/usr/sbin/sshd");
        EXPECT_EQ(row["showName"].string(), "sshd");
        EXPECT_EQ(row["uname"].string(), "root");
    }
}

} // namespace
