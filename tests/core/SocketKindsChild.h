#pragma once
// A child that holds one socket of each kind that has no TCP or UDP table: raw ICMP and ICMPv6, ping (ICMP
// and ICMPv6 datagram) and UDP-Lite over IPv4 and IPv6, in a network namespace of its own (made with
// unshare, gone with the child). It writes one line to `report`: "fd:protocol ..." for each socket, or
// "unavailable: <reason>" when the namespace or a socket cannot be had; then it waits to be ended.

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace sockettest {

inline void reportLine(int report, const std::string& line) {
    const std::string text = line + "\n";
    if (::write(report, text.data(), text.size()) < 0) {
        // the parent reads nothing then, and says so
    }
}

[[noreturn]] inline void socketKindsChild(int report) {
    if (::unshare(CLONE_NEWNET) != 0) {
        reportLine(report, std::string("unavailable: no network namespace (") + std::strerror(errno) + ")");
        for (;;)
            ::pause();
    }
    // Ping sockets are for the groups this namespace's setting names; here every group.
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
    struct Kind {
        int family, type, protocol;
    };
    const Kind kinds[] = {
        {AF_INET, SOCK_RAW, IPPROTO_ICMP},      {AF_INET6, SOCK_RAW, IPPROTO_ICMPV6},
        {AF_INET, SOCK_DGRAM, IPPROTO_ICMP},    {AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6},
        {AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE}, {AF_INET6, SOCK_DGRAM, IPPROTO_UDPLITE},
    };
    std::string line;
    for (const Kind& k : kinds) {
        const int fd = ::socket(k.family, k.type, k.protocol);
        if (fd < 0) {
            reportLine(report, "unavailable: socket " + std::to_string(k.family) + "/" +
                                   std::to_string(k.type) + "/" + std::to_string(k.protocol) + " (" +
                                   std::strerror(errno) + ")");
            for (;;)
                ::pause();
        }
        // A datagram socket enters its table once it is bound.
        if (k.type == SOCK_DGRAM) {
            sockaddr_storage any{};
            any.ss_family = sa_family_t(k.family);
            const socklen_t size = k.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&any), size) != 0) {
                reportLine(report, std::string("unavailable: bind (") + std::strerror(errno) + ")");
                for (;;)
                    ::pause();
            }
        }
        line += std::to_string(fd) + ":" + std::to_string(k.protocol) + " ";
    }
    reportLine(report, line);
    for (;;)
        ::pause();
}

} // namespace sockettest
