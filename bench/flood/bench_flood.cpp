// How long the app takes to register with the real service (connect, admission, registration
// answered) while another user opens 1,000 connections a second, beside no flood, printed as a
// ratio (target <= 2). The flooding user is let past the socket's folder, so that every one of its
// connections reaches the service and is refused there. And the slowest of 20 registrations while
// the app's own user keeps 5,000 connections of another program open (target: 2 s). Needs root: the
// program runs from a trusted bundle that it makes, as the end-to-end tests do.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "BenchFigures.h"
#include "E2EService.h"
#include "ServiceBench.h"
#include "foundation/Settings.h"

namespace {

const char* kService = "ZK81VW36TQ.group.cn.morvane.group.TarvexEx";


std::unique_ptr<e2e::Service> service;
std::string dir;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

double slowestMs = 0; // of the registrations of the last benchmark

void registrations(benchmark::State& state) {
    size_t gone = count(service->log(), "TarvexExport deinit");
    slowestMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto app = ServiceApp::make();
        while (!app->connected())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        slowestMs = std::max(slowestMs,
                             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        if (auto c = app->connection())
            c->invalidate();
        app.reset();
        // The next app registers once this one's registration is gone from the service.
        ++gone;
        while (count(service->log(), "TarvexExport deinit") < gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
    }
}

void BM_Register_NoFlood(benchmark::State& state) { registrations(state); }
BENCHMARK(BM_Register_NoFlood)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Register_Flood(benchmark::State& state) {
    const std::string socket = dir + "/sock/" + kService;
    int report[2];
    if (pipe(report) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    pid_t flooder = fork();
    if (flooder == 0) {
        close(report[0]);
        e2e::floodAsNobody(socket.c_str(), true, 1000, -1, report[1]);
        _exit(0);
    }
    close(report[1]);
    close(report[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the flood is on
    registrations(state);
    if (flooder > 0) {
        kill(flooder, SIGKILL);
        waitpid(flooder, nullptr, 0);
    }
}
BENCHMARK(BM_Register_Flood)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// The app's own user keeps 5,000 connections of another program open, opening new ones as fast as the
// service takes them, while the app registers 20 times.
double slowestInOwnFloodMs = 0;
void BM_Register_OwnUserFlood(benchmark::State& state) {
    const std::string socket = dir + "/sock/" + kService;
    int ready[2];
    if (pipe(ready) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    pid_t flooder = fork();
    if (flooder == 0) {
        close(ready[0]);
        execl(e2e::originalProgram().c_str(), "flooder", "--flood-own", socket.c_str(), "5000",
              std::to_string(ready[1]).c_str(), nullptr);
        _exit(127);
    }
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1 || c != 1)
        state.SkipWithError("the flood did not start");
    close(ready[0]);
    if (c == 1)
        registrations(state);
    slowestInOwnFloodMs = slowestMs;
    if (flooder > 0) {
        kill(flooder, SIGKILL);
        waitpid(flooder, nullptr, 0);
    }
}
BENCHMARK(BM_Register_OwnUserFlood)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (argc > 4 && std::string(argv[1]) == "--flood-own")
        return e2e::floodKeepingOpen(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    const char* registration = "registration with the service (connect, admission, answer)";
    const char* flooded = "registration during 1,000 connections/s by another user beside none";
    const char* ownFlood = "registration during 5,000 open connections by the app's own user: the slowest of 20";
    if (geteuid() != 0) {
        const char* why = "needs root: the service admits only programs of a root-owned bundle";
        std::printf("bench_flood %s\n", why);
        reportSkipped(registration, why);
        reportSkipped(flooded, why, atMost(2));
        reportSkipped(ownFlood, why, atMost(2000));
        return 0;
    }
    int rc = e2e::prepare(argc, argv);
    if (rc >= 0)
        return rc;
    dir = e2e::makeTempDir("bench-flood");
    chmod(dir.c_str(), 0711); // only the socket's folder stands in the flood's way
    ns::Settings::shared().setSocketDir(dir + "/sock");
    service = std::make_unique<e2e::Service>(dir);
    if (!service->start()) {
        std::printf("the service did not start:\n%s\n", service->log().c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    FigureReporter rep;
    runBenchmarksQuietly(rep);
    service->stop();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
    const double quiet = rep.real("BM_Register_NoFlood"), flood = rep.real("BM_Register_Flood");
    reportValue(registration, quiet, "ms");
    reportFigure(flooded, flood, quiet, "ms", atMost(2));
    reportValue(ownFlood, slowestInOwnFloodMs, "ms", atMost(2000));
    return 0;
}
