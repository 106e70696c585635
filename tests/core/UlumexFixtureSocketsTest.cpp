// The diagnostics library against a fixture proc tree: the sockets of a process, matched by inode in the
// tables of its network namespace.

#include "ulumex.h"

#include "OCUtil.h"
#include "UlumexFixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

using namespace ulumexfixture;

TEST_F(UlumexFixture, SocketsMatchedByInode) {
    int32_t count = 0;
    ulumex_sockfd_info* s = ulumex_list_sockfds(100, &count);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(count, 3);
    // fd 3: TCP listening on 0.0.0.0:80.
    EXPECT_EQ(s[0].fd, 3);
    EXPECT_EQ(s[0].protocol, 6);
    EXPECT_EQ(s[0].type, ULUMEX_SOCK_STREAM);
    EXPECT_EQ(ntohs(s[0].lport), 80);
    EXPECT_EQ(s[0].laddr.type, 0u);
    EXPECT_EQ(ipAddrText(s[0].laddr), "0.0.0.0");
    EXPECT_EQ(s[0].tcp_stat, 1); // LISTEN
    // fd 4: an IPv4-mapped IPv6 connection.
    EXPECT_EQ(s[1].fd, 4);
    EXPECT_EQ(s[1].laddr.type, 1u);
    EXPECT_EQ(ipAddrText(s[1].laddr), "[::ffff:127.0.0.1]");
    EXPECT_EQ(ntohs(s[1].lport), 8080);
    EXPECT_EQ(ntohs(s[1].rport), 40000);
    EXPECT_EQ(s[1].tcp_stat, 4); // ESTABLISHED
    // fd 7 duplicates fd 3.
    EXPECT_EQ(s[2].fd, 7);
    EXPECT_EQ(ntohs(s[2].lport), 80);
    ulumex_free(s);
}

// Raw, ping and UDP-Lite sockets, IPv4 and IPv6, from their tables, with their types: a raw socket's protocol
// stands where the others have their local port, and it has no ports; none of them has TCP states.
TEST_F(UlumexFixture, RawPingAndUdpLiteSocketsCarryTheirTypesAndProtocols) {
    const std::string v6Header =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
    auto line = [](const std::string& local, const std::string& remote, int inode) {
        return "  54: " + local + " " + remote +
               " 07 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
               " 2 0000000004f9e52f 0         \n";
    };
    const std::string any4 = "00000000", any6 = "00000000000000000000000000000000";
    struct Table {
        const char* name;
        std::string rows;
    };
    const Table tables[] = {
        {"raw", std::string(kNetHeader) + line(any4 + ":0001", any4 + ":0000", 7001) +
                    line(any4 + ":0006", any4 + ":0000", 7007)},
        {"raw6", v6Header + line(any6 + ":003A", any6 + ":0000", 7002)},
        {"icmp", std::string(kNetHeader) + line("0100007F:0C29", "0100007F:0000", 7003)},
        {"icmp6", v6Header + line("00000000000000000000000001000000:0C2A", any6 + ":0000", 7004)},
        {"udplite", std::string(kNetHeader) + line(any4 + ":B23B", any4 + ":0000", 7005)},
        {"udplite6", v6Header + line(any6 + ":DD63", any6 + ":0000", 7006)},
        {"tcp", kNetHeader},
        {"tcp6", kNetHeader},
        {"udp", kNetHeader},
        {"udp6", kNetHeader},
    };
    t.file("proc/500/stat", statLine(500, "pinger", 'S', 1, 0, 1, 1, 0, 0));
    for (const Table& table : tables)
        t.file(std::string("proc/500/net/") + table.name, table.rows);
    for (int fd = 3; fd <= 9; ++fd)
        t.link("proc/500/fd/" + std::to_string(fd), "socket:[" + std::to_string(7001 + fd - 3) + "]");

    struct Expected {
        int32_t fd, protocol;
        uint16_t socketType;
        uint32_t family;
        std::string local;
        int lport;
    };
    const Expected expected[] = {
        {3, 1, ULUMEX_SOCK_RAW, 0, "0.0.0.0", 0},         // raw ICMP
        {4, 58, ULUMEX_SOCK_RAW, 1, "[::]", 0},           // raw ICMPv6
        {5, 1, ULUMEX_SOCK_DGRAM, 0, "127.0.0.1", 3113},  // ping socket, its identifier as its port
        {6, 58, ULUMEX_SOCK_DGRAM, 1, "[::1]", 3114},     // ping socket over IPv6
        {7, 136, ULUMEX_SOCK_DGRAM, 0, "0.0.0.0", 45627}, // UDP-Lite
        {8, 136, ULUMEX_SOCK_DGRAM, 1, "[::]", 56675},    // UDP-Lite over IPv6
        {9, 6, ULUMEX_SOCK_RAW, 0, "0.0.0.0", 0},         // raw TCP
    };
    int32_t count = 0;
    ulumex_sockfd_info* s = ulumex_list_sockfds(500, &count);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(count, int32_t(std::size(expected)));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        EXPECT_EQ(s[i].fd, e.fd);
        EXPECT_EQ(s[i].protocol, e.protocol) << e.fd;
        EXPECT_EQ(s[i].type, e.socketType) << e.fd;
        EXPECT_EQ(s[i].laddr.type, e.family) << e.fd;
        EXPECT_EQ(ipAddrText(s[i].laddr), e.local) << e.fd;
        EXPECT_EQ(ntohs(s[i].lport), e.lport) << e.fd;
        EXPECT_EQ(s[i].rport, 0) << e.fd;
        EXPECT_EQ(s[i].tcp_stat, -1) << e.fd;
    }
    ulumex_free(s);
}

// One listing of many processes reads each network namespace's tables once and keeps namespaces apart.
TEST_F(UlumexFixture, SocketTablesAreSharedWithinANamespaceOnly) {
    auto process = [&](int pid, const std::string& ns, const std::vector<std::pair<int, int>>& fds) {
        const std::string dir = "proc/" + std::to_string(pid);
        t.file(dir + "/stat", statLine(pid, "p", 'S', 1, 0, 1, 1, 0, 0));
        if (!ns.empty())
            t.link(dir + "/ns/net", ns);
        for (const auto& [fd, inode] : fds)
            t.link(dir + "/fd/" + std::to_string(fd), "socket:[" + std::to_string(inode) + "]");
    };
    auto table = [&](int pid, const std::string& rows) {
        const std::string dir = "proc/" + std::to_string(pid) + "/net/";
        t.file(dir + "tcp", std::string(kNetHeader) + rows);
        for (const char* name : {"tcp6", "udp", "udp6"})
            t.file(dir + name, kNetHeader);
    };
    auto listen = [](int port, int inode) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "   0: 00000000:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
                      "%d 1 0000000000000000 100 0 0 10 0\n",
                      port, inode);
        return std::string(line);
    };
    // 400 and 401 share a namespace whose tables only 400's folder shows; 402 has its own, in which
    // inode 8002 is another socket; 403 shows no namespace and is read through its own folder.
    process(400, "net:[1]", {{3, 8001}});
    table(400, listen(81, 8001) + listen(82, 8002));
    process(401, "net:[1]", {{5, 8002}});
    process(402, "net:[2]", {{4, 8002}, {6, 8001}});
    table(402, listen(83, 8002));
    process(403, "", {{7, 8002}});
    table(403, listen(84, 8002));

    ulumex_socket_tables* tables = ulumex_socket_tables_open();
    ASSERT_NE(tables, nullptr);
    struct Case {
        int pid;
        std::vector<std::pair<int, int>> expected; // descriptor, local port
    };
    const Case cases[] = {{400, {{3, 81}}}, {401, {{5, 82}}}, {402, {{4, 83}}}, {403, {{7, 84}}}};
    for (const Case& c : cases) {
        int32_t count = 0;
        ulumex_sockfd_info* s = ulumex_socket_tables_list(tables, c.pid, &count);
        std::vector<std::pair<int, int>> got;
        for (int32_t i = 0; i < count; ++i)
            got.emplace_back(s[i].fd, ntohs(s[i].lport));
        ulumex_free(s);
        EXPECT_EQ(got, c.expected) << c.pid;
    }
    ulumex_socket_tables_close(tables);

    // Alone, 401 has no tables of its own to read.
    int32_t count = 0;
    EXPECT_EQ(ulumex_list_sockfds(401, &count), nullptr);
    EXPECT_EQ(count, 0);
}
