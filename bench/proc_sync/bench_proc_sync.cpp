// The process tab's five-second synchronisation (all pids, then one reload per pid) against the real service,
// with 2,000 more processes than the machine has (sleeping children of this program, started before and ended
// after the measurement). The app's data side is the process registry with the app's own client, as the tab
// drives it. What one synchronisation costs, as a share of a processor over its five seconds:
//  - the service's beside one listing of top -b -d 5, running at the same time over the same processes
//    (target: 1.5x or less);
//  - the app's beside the service's (target: at most the service's).
// Both the service and the app also follow the machine's process starts and ends (the activity pipeline),
// which other work on the machine drives: a synchronisation's cost is what a period with it takes beyond the
// period without it just before, and each figure is the median of six such pairs.
// Needs root: the service admits only programs of a root-owned bundle (this program copies itself into one,
// as the end-to-end tests do).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "E2EService.h"
#include "LocalProcManager.h"
#include "RunQuiet.h"
#include "XPCClient.h"
#include "dispatch/Queue.h"
#include "foundation/Settings.h"

namespace {

constexpr int kExtraProcesses = 2000;
constexpr double kPeriod = 5.0; // the tab's synchronisation, and top's delay
constexpr int kPairs = 6;       // of periods without and with the synchronisation
constexpr int kOpenBefore = 13; // synchronisations before the measurement

std::unique_ptr<e2e::Service> service;

using Clock = std::chrono::steady_clock;

// Sleeping children, ended and reaped when the object goes.
struct ExtraProcesses {
    std::vector<pid_t> pids;
    explicit ExtraProcesses(int n) {
        for (int i = 0; i < n; ++i)
            if (pid_t p = spawnQuiet({"sleep", "3600"}); p > 0)
                pids.push_back(p);
    }
    ~ExtraProcesses() {
        for (pid_t p : pids)
            if (p > 0)
                kill(p, SIGKILL);
        for (pid_t p : pids)
            if (p > 0)
                waitpid(p, nullptr, 0);
    }
};

// Runs the main queue (the app's event loop) until the time.
void runMainUntil(Clock::time_point end) {
    while (Clock::now() < end)
        dispatch::drainMain(std::min(0.05, std::chrono::duration<double>(end - Clock::now()).count()));
}

// The CPU time a process has used so far, all its threads (ended ones included), to the nanosecond; -1 when
// it cannot be read.
double cpuSecondsOf(pid_t pid) {
    clockid_t clock;
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0)
        return -1;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Sample {
    double service = 0, app = 0, top = 0; // CPU seconds so far
};

Sample sample(pid_t top) {
    timespec own{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    return Sample{cpuSecondsOf(service->pid()), double(own.tv_sec) + double(own.tv_nsec) / 1e9,
                  top > 0 ? cpuSecondsOf(top) : 0};
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Clock::time_point after(Clock::time_point t, double seconds) {
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// What one period of kPeriod seconds costs, as the median of kPairs pairs of periods: a period without the
// synchronisation, then one that starts with it. top -b -d 5 runs throughout and lists once in each period.
struct Costs {
    double service = 0, app = 0, top = 0; // CPU seconds in one period
    double serviceIdle = 0, appIdle = 0;  // the same in the periods without the synchronisation
};

Costs measure() {
    std::fprintf(stderr, "bench_proc_sync: measuring\n");
    const pid_t top = spawnQuiet({"top", "-b", "-d", "5", "-n", std::to_string(2 * kPairs)});
    const Clock::time_point start = Clock::now();
    std::vector<double> service, app, topListing, serviceIdle, appIdle;
    Sample last = sample(top);
    for (int i = 0; i < 2 * kPairs; ++i) {
        const bool synchronise = i % 2 == 1;
        if (synchronise)
            LocalProcManager::shared()->syncPids();
        runMainUntil(after(start, kPeriod * (i + 1)));
        const Sample now = sample(top);
        topListing.push_back(now.top - last.top);
        if (synchronise) {
            service.push_back((now.service - last.service) - serviceIdle.back());
            app.push_back((now.app - last.app) - appIdle.back());
        } else {
            serviceIdle.push_back(now.service - last.service);
            appIdle.push_back(now.app - last.app);
        }
        last = now;
    }
    if (top > 0)
        waitpid(top, nullptr, 0);
    // top's first listing reads what the others read again: it is left out.
    topListing.erase(topListing.begin());
    return Costs{median(service), median(app), median(topListing), median(serviceIdle), median(appIdle)};
}

double percent(double cpuSeconds) {
    return 100.0 * cpuSeconds / kPeriod;
}

void BM_TabSynchronisation(benchmark::State& state) {
    auto client = XPCClient::shared();
    LocalProcManager::shared();
    auto end = Clock::now() + std::chrono::seconds(30);
    while (!client->connected() && Clock::now() < end)
        dispatch::drainMain(0.05);
    if (!client->connected()) {
        state.SkipWithError("the app did not connect to the service");
        return;
    }
    ExtraProcesses extra(kExtraProcesses);
    // The tab has been open for a while: the registry knows the processes, and the service reads again whole
    // the records it keeps of those that did not run (after a minute or two, each process at its own time).
    for (int i = 0; i < kOpenBefore; ++i) {
        LocalProcManager::shared()->syncPids();
        runMainUntil(after(Clock::now(), kPeriod));
    }
    size_t processes = 0;
    {
        auto registry = LocalProcManager::shared();
        std::lock_guard<std::mutex> lk(registry->lock);
        processes = registry->procDic.size();
    }
    Costs costs;
    for (auto _ : state) {
        costs = measure();
        state.SetIterationTime(2 * kPairs * kPeriod);
    }
    state.counters["processes"] = double(processes);
    state.counters["service_pct"] = percent(costs.service);
    state.counters["app_pct"] = percent(costs.app);
    state.counters["top_pct"] = percent(costs.top);
    state.counters["service_idle_pct"] = percent(costs.serviceIdle);
    state.counters["app_idle_pct"] = percent(costs.appIdle);
}
BENCHMARK(BM_TabSynchronisation)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    const char* serviceRow =
        "process tab synchronisation, 2,000 extra processes: the service's CPU beside top -b -d 5";
    const char* appRow =
        "process tab synchronisation, 2,000 extra processes: the app's CPU beside the service's";
    if (geteuid() != 0) {
        const char* why = "needs root: the service admits only programs of a root-owned bundle";
        std::printf("bench_proc_sync %s\n", why);
        reportSkipped(serviceRow, why, atMost(1.5));
        reportSkipped(appRow, why, atMost(1.0));
        return 0;
    }
    const int rc = e2e::prepare(argc, argv);
    if (rc >= 0)
        return rc;
    const std::string dir = e2e::makeTempDir("bench-proc-sync");
    auto& settings = ns::Settings::shared();
    settings.setSocketDir(dir + "/sock");
    mkdir((dir + "/tmp").c_str(), 0700);
    settings.setTmpRoot(dir + "/tmp");
    service = std::make_unique<e2e::Service>(dir);
    if (!service->start()) {
        std::printf("the service did not start:\n%s\n", service->log().c_str());
        return 1;
    }
    // For a profile taken by hand.
    std::fprintf(stderr, "bench_proc_sync: app %d, service %d\n", int(getpid()), int(service->pid()));
    // The client prints a line as it registers: the table goes to standard error and standard output stays
    // for the figures.
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto counter = [&](const char* key) { return reporter.counter("BM_TabSynchronisation", key); };
    std::fprintf(
        stderr,
        "synchronisation of %.0f processes: service %.2f %% (%.2f %% in a period without it), app %.2f %% "
        "(%.2f %% without it), top %.2f %% of a processor\n",
        counter("processes"), counter("service_pct"), counter("service_idle_pct"), counter("app_pct"),
        counter("app_idle_pct"), counter("top_pct"));
    std::fflush(stdout);
    reportFigure(serviceRow, counter("service_pct"), counter("top_pct"), "%", atMost(1.5));
    reportFigure(appRow, counter("app_pct"), counter("service_pct"), "%", atMost(1.0));
    XPCClient::shared()->shutDown();
    service->stop();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
    std::fflush(nullptr);
    _exit(0);
}
