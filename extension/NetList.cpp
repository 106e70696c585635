#include "NetList.h"

#include <arpa/inet.h>

#include <cstdio>
#include <vector>

#include "OCUtil.h"
#include "ProcessBuilder.h"

namespace {
constexpr int32_t kIcmp = 1, kTcp = 6, kUdp = 17, kIcmpV6 = 58, kUdpLite = 136; // IP protocols
} // namespace

std::string NetList::tcpStateName(int32_t code) {
    static const char* const names[] = {"CLOSED",      "LISTEN",     "SYN_SENT",   "SYN_RECEIVED",
                                        "ESTABLISHED", "CLOSE_WAIT", "FIN_WAIT_1", "CLOSING",
                                        "LAST_ACK",    "FIN_WAIT_2", "TIME_WAIT",  "RESERVED"};
    if (code < 0 || code >= int32_t(sizeof names / sizeof names[0]))
        return {};
    return names[code];
}

std::string NetList::protocolName(const ulumex_sockfd_info& s) {
    // A socket is named by its kind where that is not plain TCP or UDP: raw sockets of any protocol,
    // ping sockets (ICMP datagrams) and UDP-Lite.
    if (s.type == ULUMEX_SOCK_RAW)
        return "raw";
    if (s.protocol == kUdpLite)
        return "udplite";
    if (s.type == ULUMEX_SOCK_DGRAM && (s.protocol == kIcmp || s.protocol == kIcmpV6))
        return "icmp";
    return s.protocol == kTcp ? "TCP" : s.protocol == kUdp ? "UDP" : "";
}

ns::Value::Dict NetList::row(const ns::Value::Dict& process, int32_t pid, const ulumex_sockfd_info& s) {
    ns::Value::Dict r = process;
    char fd[32];
    std::snprintf(fd, sizeof fd, "%016llx", static_cast<unsigned long long>(static_cast<uint32_t>(s.fd)));
    r["fd"] = std::string(fd);
    r["protocol"] = protocolName(s);
    // A raw socket has no ports: its protocol stands in the local port's place.
    const int64_t localPort = s.type == ULUMEX_SOCK_RAW ? int64_t(s.protocol) : int64_t(ntohs(s.lport));
    r["local"] = ipAddrText(s.laddr) + ":" + std::to_string(localPort);
    r["remote"] = ipAddrText(s.raddr) + ":" + std::to_string(ntohs(s.rport));
    r["stat"] = tcpStateName(s.tcp_stat);
    r["pid"] = ns::Value(int64_t(pid));
    return r;
}

ns::Value::Array NetList::netList() {
    ns::Value::Array rows;
    int32_t count = 0;
    int32_t* pids = ulumex_list_processes(&count);
    if (!pids)
        return rows;
    // Each process's rows, in list order. Its sockets are read first: the complete record,
    // the costly part, is built only for a process that has any. The socket tables are read once
    // for each network namespace, not once for each process.
    ulumex_socket_tables* tables = ulumex_socket_tables_open();
    std::vector<ns::Value::Array> perProcess(size_t(count > 0 && tables ? count : 0));
    ProcessBuilder::forEachIndex(perProcess.size(), [&](size_t i) {
        int32_t n = 0;
        ulumex_sockfd_info* list = ulumex_socket_tables_list(tables, pids[i], &n);
        std::vector<ulumex_sockfd_info> sockets;
        if (list && n > 0)
            sockets.assign(list, list + n);
        ulumex_free(list);
        if (sockets.empty())
            return;
        auto p = ProcessBuilder::build(pids[i]);
        if (!p)
            return;
        ns::Value::Dict dict = p->dictionaryRepresentation();
        for (const auto& s : sockets)
            perProcess[i].emplace_back(row(dict, p->pid(), s));
    });
    ulumex_socket_tables_close(tables);
    for (auto& r : perProcess)
        for (auto& v : r)
            rows.push_back(std::move(v));
    ulumex_free(pids);
    return rows;
}
