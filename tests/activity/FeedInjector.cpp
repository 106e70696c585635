// Test build of the service only: with TARVEX_ES_FEED set, the service listens on that Unix socket
// (mode 0600, so only the user who started the service, root, can reach it) and turns each text
// line it reads into an EndpointSecurity message of the injectable feed, and flows come from the
// injectable flow source unless TARVEX_LIVE_FLOWS=1. Without the variable the service watches this
// machine through the live backends, like the installed one.
//
// Lines:  exec <pid> <ppid> <path> [args...] | exit <pid> <stat> | signal <pid> <target> <sig>
//         mmap <pid> <path> | newclient <result> | count
//         lose <n>   (the source numbers its next two messages n apart: n messages lost between them)
//         flow <remote host> <remote port> <pid>   (an outbound TCP flow, opened and closed)
//         churn <n> <first pid>   (n processes start and end: 2n records)
//         budget <memory> <packed> <file>   (the limits of the budget kept for the app, in bytes)
//         accounted   (records handed to that budget, and those the library lost, so far)
//         held   (bytes that the budget and the app's outbox hold for the app, as they count them)
// Each line is answered with "ok <n>\n": the clients that handled the message, for "count" the
// records that the activity monitor has handed to its delegates so far, for "flow" the kind of the
// new-flow verdict (-1 when no provider runs).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ActionBudget.h"
#include "ActionMon.h"
#include "EsEventFeed.h"
#include "LinuxEsBackend.h"
#include "QXHipsDaemonXpcServer.h"
#include "networkextension/FlowSource.h"
#include "networkextension/NEFilterSocketFlow.h"
#include "networkextension/NWHostEndpoint.h"

namespace {

std::atomic<long> delivered{0};

class Counter : public ActionMonDelegate {
  public:
    void receive(const uvetra_moninfo&) override { delivered.fetch_add(1); }
};

es_message_t message(es_event_type_t type, pid_t pid) {
    es_message_t m;
    m.action_type = ES_ACTION_TYPE_NOTIFY;
    m.event_type = type;
    clock_gettime(CLOCK_REALTIME, &m.time);
    m.process.audit_token = audit_token_for_pid(pid);
    return m;
}

long handle(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    auto& feed = EsEventFeed::shared();
    if (cmd == "count")
        return delivered.load();
    if (cmd == "newclient") {
        uint32_t r = 0;
        in >> r;
        feed.setNewClientResult(es_new_client_result_t(r));
        return 0;
    }
    if (cmd == "exec") {
        pid_t pid = 0, ppid = 0;
        std::string path, arg;
        in >> pid >> ppid >> path;
        auto m = message(ES_EVENT_TYPE_NOTIFY_EXEC, pid);
        m.process.ppid = ppid;
        m.process.executable.path = path;
        m.event.exec.target = m.process;
        m.event.exec.args.push_back(path);
        while (in >> arg)
            m.event.exec.args.push_back(arg);
        return feed.push(m);
    }
    if (cmd == "churn") {
        long n = 0;
        pid_t first = 0;
        in >> n >> first;
        for (long i = 0; i < n; ++i) {
            auto m = message(ES_EVENT_TYPE_NOTIFY_EXEC, pid_t(first + i));
            m.process.ppid = 1;
            m.process.executable.path = "/opt/fed/bin/churn";
            m.event.exec.target = m.process;
            m.event.exec.args.push_back(m.process.executable.path);
            feed.push(m);
            feed.push(message(ES_EVENT_TYPE_NOTIFY_EXIT, pid_t(first + i)));
        }
        return n;
    }
    if (cmd == "budget") {
        size_t memory = 0, packed = 0;
        uint64_t file = 0;
        in >> memory >> packed >> file;
        ActionBudget::shared().setLimits(memory, packed, file);
        return 0;
    }
    if (cmd == "held") {
        auto app = QXHipsDaemonXpcServer::share()->registeredConnection();
        return long(ActionBudget::shared().memoryHeld() + (app ? app->queuedBytes() : 0));
    }
    if (cmd == "accounted")
        return long(ActionBudget::shared().received() + uvetra_lost_count());
    if (cmd == "exit") {
        pid_t pid = 0;
        int stat = 0;
        in >> pid >> stat;
        auto m = message(ES_EVENT_TYPE_NOTIFY_EXIT, pid);
        m.event.exit.stat = stat;
        return feed.push(m);
    }
    if (cmd == "signal") {
        pid_t pid = 0, target = 0;
        int sig = 0;
        in >> pid >> target >> sig;
        auto m = message(ES_EVENT_TYPE_NOTIFY_SIGNAL, pid);
        m.event.signal.sig = sig;
        m.event.signal.target.audit_token = audit_token_for_pid(target);
        return feed.push(m);
    }
    if (cmd == "flow") {
        std::string host, port;
        pid_t pid = 0;
        in >> host >> port >> pid;
        auto& source = ne::FlowSource::shared();
        if (!source.provider())
            return -1;
        static std::atomic<uint32_t> serial{1};
        auto f = std::make_shared<ne::NEFilterSocketFlow>();
        const uint32_t n = serial.fetch_add(1);
        std::memcpy(f->identifier.data(), &n, sizeof n);
        audit_token_t token = audit_token_for_pid(pid);
        const auto* tb = reinterpret_cast<const uint8_t*>(&token);
        f->sourceAppAuditToken = ns::Bytes(tb, tb + sizeof token);
        f->direction = ne::NETrafficDirectionOutbound;
        f->remoteEndpoint = ne::NWHostEndpoint::endpointWithHostname(host, port);
        f->localEndpoint = ne::NWHostEndpoint::endpointWithHostname("10.0.0.2", "50000");
        f->socketFamily = host.find(':') == std::string::npos ? 2 : 30;
        f->socketType = 1;
        f->socketProtocol = 6;
        auto v = source.newFlow(f);
        source.closeFlow(f);
        return long(v->kind);
    }
    if (cmd == "lose") {
        // Two exits of a process nobody knows (no records), numbered as a source numbers what it delivers.
        static uint64_t seq = 0;
        uint64_t n = 0;
        in >> n;
        auto m = message(ES_EVENT_TYPE_NOTIFY_EXIT, 5999999);
        m.global_seq_num = ++seq;
        feed.push(m);
        auto after = message(ES_EVENT_TYPE_NOTIFY_EXIT, 5999999);
        after.global_seq_num = seq += n + 1;
        return feed.push(after);
    }
        if (cmd == "mmap") {
        pid_t pid = 0;
        std::string path;
        in >> pid >> path;
        auto m = message(ES_EVENT_TYPE_NOTIFY_MMAP, pid);
        m.event.mmap.source.path = path;
        return feed.push(m);
    }
    return -1;
}

void serve(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        buf.append(chunk, size_t(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            std::string reply = "ok " + std::to_string(handle(line)) + "\n";
            if (write(fd, reply.data(), reply.size()) < 0)
                break;
        }
    }
    close(fd);
}

void listenOn(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (s < 0 || path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "feed: cannot listen on %s\n", path.c_str());
        return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    mode_t old = umask(0077);
    int rc = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(s, 4) != 0) {
        std::fprintf(stderr, "feed: cannot listen on %s\n", path.c_str());
        close(s);
        return;
    }
    std::thread([s] {
        for (;;) {
            int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::thread(serve, c).detach();
        }
    }).detach();
}

[[maybe_unused]] const bool started = [] {
    const char* path = std::getenv("TARVEX_ES_FEED");
    if (!path || !*path) {
        EsBackend::install(&LinuxEsBackend::shared());
        return false;
    }
    // Flows are fed too, unless TARVEX_LIVE_FLOWS=1 asks for the live ones.
    const char* live = std::getenv("TARVEX_LIVE_FLOWS");
    if (!(live && std::strcmp(live, "1") == 0))
        ne::FlowSource::install(&ne::FlowSource::shared());
    static auto counter = std::make_shared<Counter>();
    ActionMon::shared().addDelegate(counter);
    listenOn(path);
    return true;
}();

} // namespace
