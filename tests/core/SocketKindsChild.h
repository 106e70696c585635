#pragma once
// A child that holds one socket of each kind that is neither a TCP nor a UDP socket: raw sockets (of TCP,
// ICMP and ICMPv6), ping sockets (ICMP and ICMPv6 datagrams) and UDP-Lite over IPv4 and IPv6, in a network
// namespace of its own (made with unshare, gone with the child). It writes one line to `report`: the
// descriptors of the sockets of kSocketKinds, in its order, or "unavailable: <reason>" when the namespace or
// a socket cannot be had; then it waits to be ended.

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sockettest {

struct SocketKind {
    int family, type, protocol;
    const char* name; // what the network tab calls it
};
inline constexpr SocketKind kSocketKinds[] = {
    {AF_INET, SOCK_RAW, IPPROTO_TCP, "raw"},
    {AF_INET, SOCK_RAW, IPPROTO_ICMP, "raw"},
    {AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, "raw"},
    {AF_INET, SOCK_DGRAM, IPPROTO_ICMP, "icmp"},
    {AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6, "icmp"},
    {AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE, "udplite"},
    {AF_INET6, SOCK_DGRAM, IPPROTO_UDPLITE, "udplite"},
};

inline void reportLine(int report, const std::string& line) {
    const std::string text = line + "\n";
    if (::write(report, text.data(), text.size()) < 0) {
        // the parent reads nothing then, and says so
    }
}

// The descriptors of a report line, in kSocketKinds' order; empty for an "unavailable:" line.
inline std::vector<int> reportedDescriptors(const std::string& line) {
    std::vector<int> fds;
    if (line.rfind("unavailable:", 0) == 0)
        return fds;
    std::istringstream in(line);
    for (int fd; in >> fd;)
        fds.push_back(fd);
    return fds;
}

[[noreturn]] inline void socketKindsChild(int report) {
    auto unavailable = [report](const std::string& why) {
        reportLine(report, "unavailable: " + why);
        for (;;)
            ::pause();
    };
    if (::unshare(CLONE_NEWNET) != 0)
        unavailable(std::string("no network namespace (") + std::strerror(errno) + ")");
    // Ping sockets are for the groups this namespace's setting names; here every group.
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
    std::string line;
    for (const SocketKind& k : kSocketKinds) {
        const int fd = ::socket(k.family, k.type, k.protocol);
        if (fd < 0)
            unavailable("socket " + std::to_string(k.family) + "/" + std::to_string(k.type) + "/" +
                        std::to_string(k.protocol) + " (" + std::strerror(errno) + ")");
        // A datagram socket enters its table once it is bound.
        if (k.type == SOCK_DGRAM) {
            sockaddr_storage any{};
            any.ss_family = sa_family_t(k.family);
            const socklen_t size = k.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&any), size) != 0)
                unavailable(std::string("bind (") + std::strerror(errno) + ")");
        }
        line += std::to_string(fd) + " ";
    }
    reportLine(report, line);
    for (;;)
        ::pause();
}

} // namespace sockettest
