#include "UlumexInternal.h"

#include "kernel/ProcFs.h"
#include "kernel/Translate.h"
#include "ulumex.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <string_view>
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

void scanTable(const std::string& path, bool v6, int32_t protocol,
               const std::unordered_map<uint64_t, std::vector<int32_t>>& inodes,
               std::vector<ulumex_sockfd_info>& out) {
    std::string text;
    if (!procfs::readFile(path, text))
        return;
    std::string_view rest(text);
    size_t nl = rest.find('\n'); // header line
    if (nl == std::string_view::npos)
        return;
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
        auto it = inodes.find(ino);
        if (it == inodes.end())
            continue;
        ulumex_sockfd_info rec;
        std::memset(&rec, 0, sizeof rec);
        uint32_t state = 0;
        if (!parseEndpoint(local, v6, rec.laddr, rec.lport) ||
            !parseEndpoint(remote, v6, rec.raddr, rec.rport) || !hexU32(st, state))
            continue;
        rec.protocol = protocol;
        rec.tcp_stat = protocol == IPPROTO_TCP ? tcpStateFromLinux(int(state)) : -1;
        for (int32_t fd : it->second) {
            rec.fd = fd;
            out.push_back(rec);
        }
    }
}

} // namespace

extern "C" ULUMEX_EXPORT ulumex_sockfd_info* ulumex_list_sockfds(int32_t pid, int32_t* count) {
    if (pid <= 0)
        return nullptr;
    std::vector<ulumex::FdLink> links;
    if (!ulumex::listFdLinks(pid, links))
        return nullptr;
    std::unordered_map<uint64_t, std::vector<int32_t>> inodes;
    for (const auto& l : links) {
        if (l.target.compare(0, 8, "socket:[") == 0)
            inodes[std::strtoull(l.target.c_str() + 8, nullptr, 10)].push_back(l.fd);
    }
    if (inodes.empty())
        return nullptr;
    // The tables of the process's own network namespace.
    std::string net = ulumex::pidDir(pid) + "/net/";
    std::vector<ulumex_sockfd_info> out;
    scanTable(net + "tcp", false, IPPROTO_TCP, inodes, out);
    scanTable(net + "tcp6", true, IPPROTO_TCP, inodes, out);
    scanTable(net + "udp", false, IPPROTO_UDP, inodes, out);
    scanTable(net + "udp6", true, IPPROTO_UDP, inodes, out);
    std::stable_sort(out.begin(), out.end(),
                     [](const ulumex_sockfd_info& a, const ulumex_sockfd_info& b) { return a.fd < b.fd; });
    return ulumex::handOut(out, count);
}
