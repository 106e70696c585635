// TarvexEx: the privileged service. Listens on its service socket and runs the
// main queue for ever.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ActivityPipeline.h"
#include "ProcQueries.h"
#include "QXHipsDaemonXpcServer.h"
#include "Server.h"
#include "dispatch/Queue.h"
#include "foundation/LogFile.h"
#include "security/ExecCounter.h"
#include "security/PeerCheck.h"
#include "systemextensions/KeepAlive.h"
#include "networkextension/FilterProviderHost.h"
#include "networkextension/LiveFlowSource.h"
#include "xpc/Listener.h"

namespace {

// The service runs for ever; its log (standard output and error, a file when its installer started it) is
// rotated at this size, so that it and the one kept before it stay bounded.
constexpr uint64_t kMaxLogBytes = 4u << 20;

void keepLogBounded() {
    ns::rotateLogIfLarger(1, kMaxLogBytes, {2});
    dispatch::mainQueue()->after(10.0, keepLogBounded);
}

// A request to end (SIGTERM, SIGINT, SIGHUP) first stops the content filter, which removes its packet
// rules, and then ends the process as the signal would have.
void endOnSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // before any other thread starts
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        ne::FilterProviderHost::shared().stop();
        signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
    }).detach();
}

} // namespace

int main(int, char**) {
    // Started by the activation: this process stays as the keeper that starts the service again should it
    // crash, and a child goes on from here.
    sysext::keepServiceAlive();
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    endOnSignals();
    ProcQueries::keepFreedMemoryForListings();
    // The content filter judges this machine's connections, unless a test build feeds it flows or
    // TARVEX_LIVE_FLOWS=0 keeps it off the live network.
    const char* live = std::getenv("TARVEX_LIVE_FLOWS");
    if (!ne::FlowSource::installed() && !(live && std::strcmp(live, "0") == 0))
        ne::FlowSource::install(&ne::LiveFlowSource::shared());
    Server::shared();
    // What each connection's process ran when it was admitted is compared before each of its requests;
    // the marks of execs make that a read of memory.
    if (std::string why; !security::ExecCounter::shared().start(&why))
        std::printf("exec marks unavailable (%s): each request looks at its process instead\n", why.c_str());
    ActivityPipeline::install();
    auto server = QXHipsDaemonXpcServer::share();
    auto listener = xpc::Listener::machService(QXHipsDaemonXpcServer::kMachServiceName);
    std::weak_ptr<QXHipsDaemonXpcServer> weak = server;
    // Only root and the administrators' group reach the socket, and anybody else who
    // does anyway is refused as the connection is accepted.
    listener->setSocketGroup(security::PeerCheck::administratorsGroup());
    listener->setUserFilter(&security::PeerCheck::mayConnect);
    // A program that is not the installed app's is refused there too: it could never be admitted,
    // and however many of its connections there are, none of them waits in the app's way.
    listener->setProgramFilter(&security::PeerCheck::runsBundleProgram);
    listener->setDelegate([weak](const xpc::ConnectionPtr& c) {
        auto s = weak.lock();
        return s && s->shouldAcceptNewConnection(c);
    });
    if (!listener->resume()) {
        std::fprintf(stderr, "TarvexEx: cannot open the service socket\n");
        return 1;
    }
    server->listener = listener;
    server->watchAdmittedImages();
    std::printf("TarvexEx listening on %s\n", listener->path().c_str());
    ActivityPipeline::runContentFilter();
    keepLogBounded();
    dispatch::runMain();
    return 0;
}
