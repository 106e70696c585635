// A small network program for the live flow tests, run in their namespaces:
//   netflow_peer serve <addr> <port> <connections>   TCP: prints "ready", answers each connection
//                                                      with the number of bytes it sent, then ends
//   netflow_peer connect <addr> <port> <bytes> <timeout ms> [<source port>]
//                                                      prints "ok <answer>" or "error <errno>"
//   netflow_peer udp-send <addr> <port> <text>       keeps its socket 0.3 s after sending
//   netflow_peer udp-recv <addr> <port>              prints "ready", then the datagram it got
//   netflow_peer udp-echo <addr> <port>              prints "ready", sends one datagram back to its sender
//   netflow_peer udp-ask <addr> <port> <text> <source port>
//                                                      sends the text, prints the answer (or "error ...")

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

socklen_t address(const char* text, int port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (std::strchr(text, ':')) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        inet_pton(AF_INET6, text, &a->sin6_addr);
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, text, &a->sin_addr);
    return sizeof *a;
}

// Reads errno, so it must be called straight after the failing call, before another one changes
// it. The 2 it returns becomes the exit status.
int fail(const char* what) {
    std::printf("error %s %d\n", what, errno);
    return 2;
}

// Takes the connections one after another and answers each only once its sender has finished;
// connectTo plays the other side.
int serve(const char* host, int port, int count) {
    sockaddr_storage a;
    const socklen_t len = address(host, port, a);
    const int s = socket(a.ss_family, SOCK_STREAM, 0);
    const int one = 1;
    // Lets the bind succeed while connections of an earlier run on this port are still in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(s, 128) != 0)
        return fail("listen");
    // Printed after listen, so whoever waits for this line can connect at once: the backlog holds
    // the connection until accept.
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0; i < count; ++i) {
        const int c = accept(s, nullptr, nullptr);
        if (c < 0)
            return fail("accept");
        long total = 0;
        char buf[65536];
        ssize_t n;
        // A read of 0 means the client has shut down its sending side. Until then the loop waits
        // for more, however long the pause.
        while ((n = read(c, buf, sizeof buf)) > 0)
            total += n;
        const std::string answer = std::to_string(total);
        if (write(c, answer.data(), answer.size()) < 0)
            return fail("write");
        close(c);
    }
    return 0;
}

// Returns 0 after an answer, 2 for a failed call and 3 when the connection is not decided in time.
int connectTo(const char* host, int port, long bytes, int timeoutMs, int sourcePort) {
    sockaddr_storage a;
    const socklen_t len = address(host, port, a);
    const int s = socket(a.ss_family, SOCK_STREAM, 0);
    // With 0 the system picks the source port at connect.
    if (sourcePort > 0) {
        sockaddr_storage own;
        // The wildcard address must be of the destination's family, as a socket cannot bind an
        // address of the other one.
        const socklen_t ownLength = address(a.ss_family == AF_INET6 ? "::" : "0.0.0.0", sourcePort, own);
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(s, reinterpret_cast<sockaddr*>(&own), ownLength) != 0)
            return fail("bind");
    }
    // Non-blocking, so connect returns at once and poll sets the time limit. A blocking connect
    // whose packets are dropped would wait for the kernel's own, much longer limit.
    fcntl(s, F_SETFL, O_NONBLOCK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), len) != 0 && errno != EINPROGRESS)
        return fail("connect");
    pollfd p{s, POLLOUT, 0};
    if (poll(&p, 1, timeoutMs) != 1) {
        std::printf("error timeout\n");
        return 3;
    }
    int err = 0;
    socklen_t el = sizeof err;
    // The socket also turns writable when the connection failed, so poll alone does not tell
    // success. The real result is fetched here and put into errno, where fail looks for it.
    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
        errno = err;
        return fail("connect");
    }
    // Blocking again: the writes below wait for room in the send buffer, and the read waits for
    // the answer.
    fcntl(s, F_SETFL, 0);
    std::string chunk(65536, 'x');
    // A write may take less than asked, so only what it took is counted. For 100000 bytes the
    // first write asks for 65536 and, if all is taken, the second for 34464.
    for (long sent = 0; sent < bytes;) {
        const ssize_t n = write(s, chunk.data(), size_t(std::min<long>(bytes - sent, long(chunk.size()))));
        if (n <= 0)
            return fail("write");
        sent += n;
    }
    // Ends the sending side only. This is the end of input that serve waits for; without it both
    // sides would wait in read.
    shutdown(s, SHUT_WR);
    // Zero-filled and read one byte short, so the text is terminated whatever its length.
    char answer[64] = {};
    const ssize_t n = read(s, answer, sizeof answer - 1);
    if (n < 0)
        return fail("read");
    std::printf("ok %s\n", answer);
    return 0;
}

int udpSend(const char* host, int port, const char* text) {
    sockaddr_storage a;
    const socklen_t len = address(host, port, a);
    const int s = socket(a.ss_family, SOCK_DGRAM, 0);
    if (sendto(s, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&a), len) < 0)
        return fail("sendto");
    // The socket stays open a moment, as a program waiting for an answer keeps it.
    usleep(300000);
    return 0;
}

// A UDP socket bound to the address, told as "ready" on the output; -1 when it cannot be bound.
int boundUdp(const char* host, int port) {
    sockaddr_storage a;
    const socklen_t len = address(host, port, a);
    const int s = socket(a.ss_family, SOCK_DGRAM, 0);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0)
        return -1;
    // Printed after bind: from here on a datagram is queued in the socket, even if it comes before
    // the caller receives.
    std::printf("ready\n");
    std::fflush(stdout);
    return s;
}

int udpRecv(const char* host, int port) {
    const int s = boundUdp(host, port);
    if (s < 0)
        return fail("bind");
    // The last byte stays zero to end the string, so at most 2047 bytes of a datagram are printed.
    char buf[2048] = {};
    const ssize_t n = recv(s, buf, sizeof buf - 1, 0);
    if (n < 0)
        return fail("recv");
    std::printf("%s\n", buf);
    return 0;
}

int udpEcho(const char* host, int port) {
    const int s = boundUdp(host, port);
    if (s < 0)
        return fail("bind");
    char buf[2048];
    sockaddr_storage from;
    // Goes in as the room for the address and comes back as the length of the sender's, which the
    // reply needs.
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0)
        return fail("recv");
    // Sent from the bound socket, so the answer comes from the very address and port that was
    // asked.
    if (sendto(s, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength) < 0)
        return fail("sendto");
    return 0;
}

int udpAsk(const char* host, int port, const char* text, int sourcePort) {
    sockaddr_storage a;
    const socklen_t len = address(host, port, a);
    const int s = socket(a.ss_family, SOCK_DGRAM, 0);
    sockaddr_storage own;
    const socklen_t ownLength = address(a.ss_family == AF_INET6 ? "::" : "0.0.0.0", sourcePort, own);
    // Bound before sending, so the question leaves from the chosen port and the answer returns to
    // it.
    if (bind(s, reinterpret_cast<sockaddr*>(&own), ownLength) != 0)
        return fail("bind");
    if (sendto(s, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&a), len) < 0)
        return fail("sendto");
    pollfd p{s, POLLIN, 0};
    // An answer can be lost without any error on the socket, so the wait ends after five seconds.
    if (poll(&p, 1, 5000) != 1) {
        std::printf("error timeout\n");
        return 3;
    }
    char buf[2048] = {};
    if (recv(s, buf, sizeof buf - 1, 0) < 0)
        return fail("recv");
    std::printf("%s\n", buf);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Line by line even into a pipe, where stdout would otherwise hold its text back until the
    // buffer fills or the program ends.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "serve" && argc == 5)
        return serve(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (cmd == "connect" && (argc == 6 || argc == 7))
        return connectTo(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::atoi(argv[5]),
                         argc == 7 ? std::atoi(argv[6]) : 0);
    if (cmd == "udp-send" && argc == 5)
        return udpSend(argv[2], std::atoi(argv[3]), argv[4]);
    if (cmd == "udp-recv" && argc == 4)
        return udpRecv(argv[2], std::atoi(argv[3]));
    if (cmd == "udp-echo" && argc == 4)
        return udpEcho(argv[2], std::atoi(argv[3]));
    if (cmd == "udp-ask" && argc == 6)
        return udpAsk(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
    std::fprintf(stderr, "usage: netflow_peer serve|connect|udp-send|udp-recv|udp-echo|udp-ask ...\n");
    // Reached for an unknown command and for a wrong number of arguments; the value differs from
    // the 0, 2 and 3 of the commands.
    return 64;
}
