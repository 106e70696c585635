// A stand-in service process for the end-to-end tests of the record store: runs the service's
// connection server on the redirected socket and, once an app registered, sends it numbered
// activity records through the server's broadcast.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Fixtures.h"
#include "QXHipsDaemonXpcServer.h"
#include "TarvexP.h"
#include "dispatch/Queue.h"
#include "foundation/Settings.h"
#include "xpc/Listener.h"

// argv: --feeder <socket folder> <trusted bundle> <record count>
int feederMain(int argc, char** argv) {
    if (argc < 5)
        return 2;
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ns::Settings::shared().setSocketDir(argv[2]);
    ns::Settings::shared().setTrustedBundle(argv[3]);
    const int64_t count = std::atoll(argv[4]);
    auto server = QXHipsDaemonXpcServer::share();
    auto listener = xpc::Listener::machService(QXHipsDaemonXpcServer::kMachServiceName);
    std::weak_ptr<QXHipsDaemonXpcServer> weak = server;
    listener->setDelegate([weak](const xpc::ConnectionPtr& c) {
        auto s = weak.lock();
        return s && s->shouldAcceptNewConnection(c);
    });
    if (!listener->resume())
        return 1;
    server->listener = listener;
    std::thread([server, count] {
        for (;;) {
            bool registered = false;
            for (auto& c : server->liveConnections())
                registered |= c->remoteObjectProxy().conformsTo(TarvexP::kName);
            if (registered)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Sent as the service sends records, but waiting for the app rather than dropping what it
        // has no room for (as the service's delivery thread does), so that every record arrives.
        std::vector<TarvexPProxy> apps;
        for (auto& c : server->liveConnections())
            if (auto p = c->remoteObjectProxy(); p.conformsTo(TarvexP::kName))
                apps.emplace_back(p);
        for (int64_t i = 0; i < count; ++i) {
            auto r = fixture::numbered(i);
            const auto* b = reinterpret_cast<const uint8_t*>(&r);
            for (auto& app : apps)
                app.monAction(ns::Bytes(b, b + sizeof r));
        }
        std::printf("fed %lld records\n", static_cast<long long>(count));
    }).detach();
    dispatch::runMain();
    return 0;
}
