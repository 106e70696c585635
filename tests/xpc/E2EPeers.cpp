/*
 * Plays clients of the service by hand for the end-to-end tests. The bare peers work on a plain
 * descriptor: sendMessage() encodes and sends, readPacket() decodes what comes back, and the
 * readers for one message, one reply or the end of the link build on it. registeredApp() fixes the
 * opening order, the welcome first and then the registration as call 1, so later calls number from
 * 2. Roles run in a child report one byte through a descriptor that has to survive their execs.
 * registerOnce() and peerProbe() use the xpc library's connection instead.
 */
#include "E2EPeers.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>

#include "E2EService.h"
#include "QXXpcP.h"
#include "ServiceLinkFixture.h"

namespace servicelink {

using ns::Value;

namespace {
// The answer of one registration: the first of its handlers to run sets it. They may still run on the
// connection's queue after it was taken, and share it.
struct RegisterAnswer {
    std::promise<int> result;
    std::once_flag once;
    // The reply, the error handler and the invalidation handler can all call this, and a second
    // set_value() would throw. Once a reply has set 1, the 0 from a later invalidation is ignored.
    void set(int v) { std::call_once(once, [&] { result.set_value(v); }); }
};
} // namespace

std::string socketFile(const std::string& dir) { return dir + "/sock/" + kService; }

std::string trustedProgram() { return e2e::bundlePath() + "/Contents/MacOS/Tarvex"; }

int connectRaw(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0); // inherited over an exec on purpose
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<xpc::Message> readPacket(int fd, int ms) {
    static thread_local std::vector<uint8_t> buf(xpc::kMaxPacketPayload + 1);
    std::vector<xpc::Message> out;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return out;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    // A closed link makes recv() return 0 and an error -1; a packet of one byte has framing but no
    // content. All three give an empty result.
    if (n < 2) return out;
    const std::set<std::string> classes{"NSError", "QXKProcess"};
    static thread_local std::vector<uint8_t> unpacked;
    if (xpc::isBatch(buf[0])) {
        if (auto parts = xpc::splitBatchPacket(buf.data(), size_t(n), unpacked))
            for (auto& part : *parts)
                if (auto m = xpc::Message::decode(part.data, part.size, classes)) out.push_back(std::move(*m));
        return out;
    }
    if (buf[0] != 0) return out;
    if (auto m = xpc::Message::decode(buf.data() + 1, size_t(n - 1), classes)) out.push_back(std::move(*m));
    return out;
}

std::optional<xpc::Message> readMessage(int fd, int ms) {
    auto messages = readPacket(fd, ms);
    if (messages.empty()) return std::nullopt;
    return std::move(messages.front());
}

std::optional<xpc::Message> readReply(int fd, uint64_t id, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The limit is checked between packets and one read waits up to 1 s, so the call can end about
    // a second late. Messages behind the match in its batch are dropped.
    while (std::chrono::steady_clock::now() < end)
        for (auto& m : readPacket(fd, 1000))
            if (m.kind == xpc::Message::Reply && m.id == id) return std::move(m);
    return std::nullopt;
}

bool sendMessage(int fd, const xpc::Message& m) {
    for (auto& packet : xpc::packetize(m.encode()))
        if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != ssize_t(packet.size())) return false;
    return true;
}

int runChild(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Started startForResult(const std::string& program, std::vector<std::string> args, int ms, char none) {
    int result[2];
    if (pipe(result) != 0) return {-1, none};
    args.push_back(std::to_string(result[1]));
    // Everything the child needs is made before the fork.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // With the parent's write end closed, the exit of the last process that could write hangs up
    // the pipe: poll() wakes early, read() returns 0 and the result stays `none`.
    close(result[1]);
    char r = none;
    pollfd p{result[0], POLLIN, 0};
    if (pid > 0 && poll(&p, 1, ms) == 1 && read(result[0], &r, 1) != 1) r = none;
    close(result[0]);
    return {pid, r};
}

int execRace(const char* path, const char* trusted, int resultFd) {
    int fd = connectRaw(path);
    if (fd < 0) return 2;
    const pid_t parent = getpid();
    if (fork() == 0) {
        char result = 0;
        const std::string exe = "/proc/" + std::to_string(parent) + "/exe";
        // Up to 500 rounds of 10 ms, about 5 s, for the parent's exec to show. The child goes on
        // afterwards even if the path never matched.
        for (int i = 0; i < 500; ++i) {
            char buf[4096];
            ssize_t n = readlink(exe.c_str(), buf, sizeof buf - 1);
            if (n > 0 && std::string(buf, size_t(n)) == trusted) break;
            usleep(10000);
        }
        auto first = readMessage(fd);
        if (first && first->kind == xpc::Message::Welcome &&
            sendMessage(fd, {xpc::Message::Call, "registWithType:cb:", 1, {Value(int64_t(1))}})) {
            auto answer = readMessage(fd);
            result = answer && answer->kind == xpc::Message::Reply;
        }
        (void)!write(resultFd, &result, 1);
        _exit(0);
    }
    // The descriptor was opened without close-on-exec, so the new program holds the link too. The
    // return below is reached only if the exec fails.
    execl(trusted, "Tarvex", "--hold", nullptr);
    return 2;
}

int replyOrEnd(int fd, uint64_t id, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) continue;
        char c;
        // Peeking leaves the packet for readPacket(), whose empty result could mean either the end
        // or a packet it skips. A 0 here is the end; with nothing queued recv() gives -1.
        if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return 0;
        for (auto& m : readPacket(fd, 0)) {
            if (m.kind == xpc::Message::Goodbye) return 0;
            if (m.kind == xpc::Message::Reply && m.id == id) return 1;
        }
    }
    return 9;
}

int registeredApp(const char* path) {
    int fd = connectRaw(path);
    if (fd < 0) return -1;
    auto welcome = readMessage(fd, 30000);
    if (!welcome || welcome->kind != xpc::Message::Welcome ||
        !sendMessage(fd, {xpc::Message::Call, "registWithType:cb:", 1, {Value(int64_t(1))}})) {
        close(fd);
        return -1;
    }
    // Being answered is not enough: the first argument has to be true, else the descriptor is
    // closed and the caller gets -1.
    auto registered = readReply(fd, 1, std::chrono::seconds(30));
    if (!registered || registered->arguments.empty() || !registered->arguments[0].toBool()) {
        close(fd);
        return -1;
    }
    return fd;
}

void afterExec(int fd, const std::string& mode, int resultFd) {
    char result = 9;
    if (mode == "silent") {
        // POLLIN is not asked for, so messages from the service do not end the wait; poll()
        // reports POLLHUP unasked.
        pollfd p{fd, POLLRDHUP, 0};
        result = poll(&p, 1, 10000) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) ? 0 : 1;
    } else if (sendMessage(fd, {xpc::Message::Call, "isFilterRuning:", 2, {}})) {
        result = char(replyOrEnd(fd, 2, std::chrono::seconds(10)));
    }
    (void)!write(resultFd, &result, 1);
}

int appThatExecs(const char* path, const char* program, const char* mode, int resultFd) {
    const int fd = registeredApp(path);
    if (fd < 0) {
        char result = 2;
        (void)!write(resultFd, &result, 1);
        return 0;
    }
    if (!*program) {
        afterExec(fd, mode, resultFd);
        return 0;
    }
    // Only text passes through the argument list, so both descriptors go as decimal strings and
    // the next program uses them under the same numbers.
    execl(program, "next", "--after-exec", std::to_string(fd).c_str(), mode, std::to_string(resultFd).c_str(),
          nullptr);
    return 2;
}

double registerOnce(std::chrono::seconds limit, xpc::ConnectionPtr& out) {
    // Shared with the handlers because they can run after this function has returned, for instance
    // after a timeout with -2.
    auto answer = std::make_shared<RegisterAnswer>();
    const auto start = std::chrono::steady_clock::now();
    out = xpc::Connection::machService(kService);
    out->setRemoteObjectInterface(QXXpcCommon::interface());
    out->setExportedInterface(TarvexP::interface());
    out->setExportedObject(std::make_shared<NullApp>());
    out->setInvalidationHandler([answer] { answer->set(0); });
    out->resume();
    QXXpcCommonProxy(out->remoteObjectProxyWithErrorHandler([answer](const ns::Error&) { answer->set(0); }))
        .registWithType(1, [answer](bool ok) { answer->set(ok ? 1 : 0); });
    // The handlers may have answered already; the promise keeps the value until its future is
    // asked for.
    auto f = answer->result.get_future();
    if (f.wait_for(limit) != std::future_status::ready) return -2;
    if (f.get() != 1) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int busyApp(const char* path, int readyFd) {
    const int fd = registeredApp(path);
    char registered = fd >= 0 ? 1 : 0;
    for (uint64_t id = 2; fd >= 0 && id < 22; ++id) sendMessage(fd, {xpc::Message::Call, "getAllProcs:", id, {}});
    (void)!write(readyFd, &registered, 1);
    for (;;) pause();
}

size_t appsReleased(const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find("TarvexExport deinit"); at != std::string::npos; at = log.find("TarvexExport deinit", at + 1))
        ++n;
    return n;
}

int peerProbe() {
    auto conn = xpc::Connection::machService(kService);
    conn->setRemoteObjectInterface(QXXpcCommon::interface());
    auto answer = std::make_shared<RegisterAnswer>();
    conn->setInvalidationHandler([answer] { answer->set(0); });
    conn->resume();
    // Exit codes: 1 registered, 3 answered with no, 0 an error or the end of the connection, 4 no
    // answer in 30 s.
    QXXpcCommonProxy(conn->remoteObjectProxyWithErrorHandler([answer](const ns::Error&) { answer->set(0); }))
        .registWithType(1, [answer](bool ok) { answer->set(ok ? 1 : 3); });
    auto f = answer->result.get_future();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 4;
    return f.get();
}

} // namespace servicelink
