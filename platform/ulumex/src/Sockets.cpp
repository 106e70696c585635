#include "UlumexInternal.h"

#include "kernel/ProcFs.h"
#include "kernel/Translate.h"
#include "ulumex.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

using namespace kern;

namespace {

bool hexU32(std::string_view s, uint32_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each
// 32-bit word of the address as a host-order number, so storing the words back in
// host order restores the network-order bytes.
bool parseEndpoint(std::string_view s, bool v6, ip_addr& a, uint16_t& port) {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view addr = s.substr(0, colon), p = s.substr(colon + 1);
    uint32_t portv = 0;
    if (!hexU32(p, portv) || portv > 0xffff)
        return false;
    port = htons(uint16_t(portv));
    std::memset(&a, 0, sizeof a);
    if (!v6) {
        uint32_t w = 0;
        if (addr.size() != 8 || !hexU32(addr, w))
            return false;
        a.type = 0;
        std::memcpy(a.u.ipv4, &w, 4);
        return true;
    }
    if (addr.size() != 32)
        return false;
    a.type = 1;
    for (int i = 0; i < 4; ++i) {
        uint32_t w = 0;
        if (!hexU32(addr.substr(size_t(i) * 8, 8), w))
            return false;
        std::memcpy(a.u.ipv6.addr + i * 4, &w, 4);
    }
    return true;
}

std::string_view field(std::string_view& line) {
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    size_t e = line.find(' ');
    std::string_view f = line.substr(0, e);
    line = e == std::string_view::npos ? std::string_view() : line.substr(e);
    return f;
}

// The protocol of a raw socket is not the table's: the kernel prints it where the others have their local
// port, and a raw socket has no ports.
constexpr int32_t kProtocolOfRawSocket = -1;
constexpr int32_t kUdpLite = 136; // IPPROTO_UDPLITE

// The socket tables of a network namespace, with the type and protocol of their sockets. The ICMP tables
// hold the ping sockets (datagram sockets of ICMP or ICMPv6); raw sockets of any protocol are in the raw
// tables.
struct TableFile {
    const char* name;
    bool v6;
    uint16_t type;
    int32_t protocol;
};
constexpr TableFile kTables[] = {
    {"tcp", false, ULUMEX_SOCK_STREAM, IPPROTO_TCP},
    {"tcp6", true, ULUMEX_SOCK_STREAM, IPPROTO_TCP},
    {"udp", false, ULUMEX_SOCK_DGRAM, IPPROTO_UDP},
    {"udp6", true, ULUMEX_SOCK_DGRAM, IPPROTO_UDP},
    {"udplite", false, ULUMEX_SOCK_DGRAM, kUdpLite},
    {"udplite6", true, ULUMEX_SOCK_DGRAM, kUdpLite},
    {"icmp", false, ULUMEX_SOCK_DGRAM, IPPROTO_ICMP},
    {"icmp6", true, ULUMEX_SOCK_DGRAM, IPPROTO_ICMPV6},
    {"raw", false, ULUMEX_SOCK_RAW, kProtocolOfRawSocket},
    {"raw6", true, ULUMEX_SOCK_RAW, kProtocolOfRawSocket},
};

// Every socket of one table, by inode (the descriptor left 0). False when the table cannot be read.
// The tables of TCP, UDP, UDP-Lite, ICMP (ping) and raw sockets share one line format.
bool scanTable(const std::string& path, const TableFile& table,
               std::unordered_map<uint64_t, ulumex_sockfd_info>& out) {
    const bool v6 = table.v6;
    const int32_t protocol = table.protocol;
    std::string text;
    if (!procfs::readFile(path, text))
        return false;
    std::string_view rest(text);
    size_t nl = rest.find('\n'); // header line
    if (nl == std::string_view::npos)
        return true;
    rest.remove_prefix(nl + 1);
    while (!rest.empty()) {
        nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        field(line); // "sl:"
        std::string_view local = field(line), remote = field(line), st = field(line);
        field(line); // tx_queue:rx_queue
        field(line); // tr:tm->when
        field(line); // retrnsmt
        field(line); // uid
        field(line); // timeout
        std::string_view inode = field(line);
        uint64_t ino = 0;
        auto [p, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), ino);
        if (ec != std::errc() || ino == 0)
            continue;
        ulumex_sockfd_info rec;
        std::memset(&rec, 0, sizeof rec);
        uint32_t state = 0;
        if (!parseEndpoint(local, v6, rec.laddr, rec.lport) ||
            !parseEndpoint(remote, v6, rec.raddr, rec.rport) || !hexU32(st, state))
            continue;
        rec.protocol = protocol;
        rec.type = table.type;
        if (protocol == kProtocolOfRawSocket) {
            rec.protocol = int32_t(ntohs(rec.lport));
            rec.lport = 0;
            rec.rport = 0;
        }
        rec.tcp_stat = protocol == IPPROTO_TCP ? tcpStateFromLinux(int(state)) : -1;
        out.emplace(ino, rec);
    }
    return true;
}

// The tables of one network namespace, read once through the first process that asks.
struct NamespaceTables {
    std::mutex lock;
    bool read = false;
    std::unordered_map<uint64_t, ulumex_sockfd_info> byInode;

    // Reads the tables through `pid` unless they were read; false when none of them could be.
    // A process that ended under the read leaves them for the next one to try.
    bool readThrough(int32_t pid) {
        std::lock_guard<std::mutex> hold(lock);
        if (read)
            return true;
        const std::string net = ulumex::pidDir(pid) + "/net/";
        bool any = false;
        for (const TableFile& table : kTables)
            any = scanTable(net + table.name, table, byInode) || any;
        read = any;
        return read;
    }
};

} // namespace

struct ulumex_socket_tables {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<NamespaceTables>> byNamespace;

    // The tables of a process's network namespace; a process whose namespace cannot be told
    // gets tables of its own.
    std::shared_ptr<NamespaceTables> of(int32_t pid) {
        const auto link = procfs::readLink(ulumex::pidDir(pid) + "/ns/net");
        if (!link || link->empty())
            return std::make_shared<NamespaceTables>();
        std::lock_guard<std::mutex> hold(lock);
        auto& tables = byNamespace[*link];
        if (!tables)
            tables = std::make_shared<NamespaceTables>();
        return tables;
    }
};

extern "C" ULUMEX_EXPORT ulumex_socket_tables* ulumex_socket_tables_open(void) {
    return new (std::nothrow) ulumex_socket_tables();
}

extern "C" ULUMEX_EXPORT void ulumex_socket_tables_close(ulumex_socket_tables* tables) {
    delete tables;
}

extern "C" ULUMEX_EXPORT ulumex_sockfd_info* ulumex_socket_tables_list(ulumex_socket_tables* tables, int32_t pid,
                                                                       int32_t* count) {
    if (!tables || pid <= 0)
        return nullptr;
    std::vector<ulumex::FdLink> links;
    if (!ulumex::listFdLinks(pid, links))
        return nullptr;
    std::vector<std::pair<int32_t, uint64_t>> sockets; // descriptor, inode
    for (const auto& l : links)
        if (l.target.compare(0, 8, "socket:[") == 0)
            sockets.emplace_back(l.fd, std::strtoull(l.target.c_str() + 8, nullptr, 10));
    if (sockets.empty())
        return nullptr;
    std::shared_ptr<NamespaceTables> net = tables->of(pid);
    if (!net->readThrough(pid))
        return nullptr;
    std::vector<ulumex_sockfd_info> out;
    for (const auto& [fd, inode] : sockets) {
        auto found = net->byInode.find(inode);
        if (found == net->byInode.end())
            continue; // a socket of another kind
        out.push_back(found->second);
        out.back().fd = fd;
    }
    std::sort(out.begin(), out.end(), [](const ulumex_sockfd_info& a, const ulumex_sockfd_info& b) { return a.fd < b.fd; });
    return ulumex::handOut(out, count);
}

extern "C" ULUMEX_EXPORT ulumex_sockfd_info* ulumex_list_sockfds(int32_t pid, int32_t* count) {
    ulumex_socket_tables tables;
    return ulumex_socket_tables_list(&tables, pid, count);
}
