#pragma once
// Sockets for the network listings to show: 50 listening on the loopback, each with one
// connection (both ends in this process).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

struct SomeSockets {
    std::vector<int> fds;
    SomeSockets() {
        for (int i = 0; i < 50; ++i) {
            int l = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
                getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                return;
            int c = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                return;
            fds.insert(fds.end(), {l, c, accept(l, nullptr, nullptr)});
        }
    }
};
