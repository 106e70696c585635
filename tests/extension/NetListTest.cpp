// Rows of the network-connections list.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "NetList.h"

namespace {

ulumex_sockfd_info socket4(int32_t fd, int32_t protocol, const char* laddr, uint16_t lport, int32_t state,
                           uint16_t type = 0) {
    ulumex_sockfd_info s;
    std::memset(&s, 0, sizeof s);
    s.fd = fd;
    s.protocol = protocol;
    s.type = type;
    s.laddr.type = 0;
    inet_pton(AF_INET, laddr, s.laddr.u.ipv4);
    s.lport = htons(lport);
    s.raddr.type = 0;
    s.tcp_stat = state;
    return s;
}

TEST(NetList, TcpStateNames) {
    // Codes 0 to 11 have names; a code on either side of that range, such as 12 or -1, gives an
    // empty text. The row cases below with state -1 expect the same.
    const std::vector<std::pair<int32_t, const char*>> table = {
        {0, "CLOSED"},      {1, "LISTEN"},     {2, "SYN_SENT"},   {3, "SYN_RECEIVED"},
        {4, "ESTABLISHED"}, {5, "CLOSE_WAIT"}, {6, "FIN_WAIT_1"}, {7, "CLOSING"},
        {8, "LAST_ACK"},    {9, "FIN_WAIT_2"}, {10, "TIME_WAIT"}, {11, "RESERVED"},
        {12, ""},           {-1, ""},          {1000, ""}};
    for (auto [code, name] : table)
        EXPECT_EQ(NetList::tcpStateName(code), name) << code;
}

TEST(NetList, RowKeysAndTexts) {
    // The dictionary already holds a "local" entry, so the address checks fail unless the socket's
    // own address replaces it, while pid, path, showName and uname must come through unchanged.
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
    // The copy keeps both IPv6 addresses. With its ports zeroed, the 58 in the expected "[::1]:58"
    // can come only from the protocol.
    ulumex_sockfd_info raw6 = v6;
    raw6.fd = 11;
    raw6.type = ULUMEX_SOCK_RAW;
    raw6.protocol = 58;
    raw6.lport = raw6.rport = 0;
    raw6.tcp_stat = -1;
    // The descriptor is expected as 16 hex digits of its 32-bit pattern: 10 ends in 0a, and -1
    // gives 00000000ffffffff because it is not sign-extended. With type 0 the protocol number
    // alone picks the name, and 1 gives an empty text; the same 1 on a datagram socket gives icmp.
    const std::vector<Case> cases = {
        {socket4(10, 6, "0.0.0.0", 80, 1), "000000000000000a", "TCP", "0.0.0.0:80", "0.0.0.0:0", "LISTEN"},
        {v6, "00000000000000ff", "TCP", "[::1]:8080", "[fe80::2]:50000", "ESTABLISHED"},
        {socket4(3, 17, "127.0.0.1", 53, -1), "0000000000000003", "UDP", "127.0.0.1:53", "0.0.0.0:0", ""},
        {socket4(-1, 1, "10.0.0.1", 1, 11), "00000000ffffffff", "", "10.0.0.1:1", "0.0.0.0:0", "RESERVED"},
        {socket4(2, 6, "0.0.0.0", 22, 1, ULUMEX_SOCK_STREAM), "0000000000000002", "TCP", "0.0.0.0:22",
         "0.0.0.0:0", "LISTEN"},
        {socket4(9, 17, "0.0.0.0", 53, -1, ULUMEX_SOCK_DGRAM), "0000000000000009", "UDP", "0.0.0.0:53",
         "0.0.0.0:0", ""},
        // Sockets of other kinds are named by their kind, never as TCP or UDP; a raw socket's protocol stands
        // in its local port's place.
        {socket4(4, 6, "0.0.0.0", 0, -1, ULUMEX_SOCK_RAW), "0000000000000004", "raw", "0.0.0.0:6",
         "0.0.0.0:0", ""},
        {socket4(5, 17, "0.0.0.0", 0, -1, ULUMEX_SOCK_RAW), "0000000000000005", "raw", "0.0.0.0:17",
         "0.0.0.0:0", ""},
        {raw6, "000000000000000b", "raw", "[::1]:58", "[fe80::2]:0", ""},
        {socket4(6, 1, "127.0.0.1", 3113, -1, ULUMEX_SOCK_DGRAM), "0000000000000006", "icmp",
         "127.0.0.1:3113", "0.0.0.0:0", ""},
        {socket4(7, 58, "0.0.0.0", 7, -1, ULUMEX_SOCK_DGRAM), "0000000000000007", "icmp", "0.0.0.0:7",
         "0.0.0.0:0", ""},
        {socket4(8, 136, "0.0.0.0", 45627, -1, ULUMEX_SOCK_DGRAM), "0000000000000008", "udplite",
         "0.0.0.0:45627", "0.0.0.0:0", ""},
    };
    for (const auto& c : cases) {
        auto row = NetList::row(process, 42, c.s);
        SCOPED_TRACE(c.fd);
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
