// The process tab's five-second synchronisation (all pids, then one reload per pid) against the real service,
// as a share of a processor over its five seconds, beside one listing of top -b -d 5 running at the same time
// over the same processes (targets: 1.5x or less), with the machine in three states:
//  - 2,000 sleeping processes more than it has;
//  - 2,000 more that each run a little every second;
//  - 300 processes with 100 new ones a second (each ending at once), at the start and at the end of a run
//    of two minutes (--churn-minutes=5 for five), and the service's own CPU at the end beside the start;
// and what an app that shows no tab costs the service: the one small request a second it may ask (the info
// panel's poll of one process) (target: 0.5 % of a processor or less). Beside the first two states also their
// ceiling here: the same reads and figures with nothing of ours in them (no link, no records), as a share of
// a processor beside top in the same way (no target: what the rows cannot go below on this machine). For the
// first state also the app's data side beside the service (target: at most the service's). Both the service
// and the app also follow the machine's process starts and ends (the activity pipeline), which other work on
// the machine drives: a synchronisation's (or a poll's) cost is what the service spends from its start until
// its last reply is in, less what it spends meanwhile on that other work at the rate of the period without it
// just before; the app's is what a period with it takes beyond the period before. Each figure is the median
// of such pairs. Needs root: the service admits only programs of a root-owned bundle (this program copies
// itself into one, as the end-to-end tests do).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "CeilingPass.h"
#include "E2EService.h"
#include "LocalProcManager.h"
#include "RunQuiet.h"
#include "ServiceBench.h"
#include "dispatch/Queue.h"
#include "foundation/Settings.h"

namespace {

constexpr int kExtraProcesses = 2000;
constexpr double kPeriod = 5.0; // the tab's synchronisation, and top's delay
constexpr int kPairs = 6;       // of periods without and with the synchronisation
constexpr int kChurnPairs = 3;  // at the start and at the end of the churn
constexpr int kOpenBefore = 8;  // synchronisations before a measurement: the tab has been open for a while

int gChurnMinutes = 2;
constexpr int kChurnLive = 300;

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
    ExtraProcesses() = default;
    ExtraProcesses(const ExtraProcesses&) = delete;
    ExtraProcesses& operator=(const ExtraProcesses&) = delete;
    ~ExtraProcesses() {
        for (pid_t p : pids)
            if (p > 0)
                kill(p, SIGKILL);
        for (pid_t p : pids)
            if (p > 0)
                waitpid(p, nullptr, 0);
    }
};

// Children that each wake once a second, each at its own moment of the second, and run a little (some
// microseconds) before they sleep again. Forked without an exec: only system calls and arithmetic after the
// fork.
struct TickingProcesses : ExtraProcesses {
    explicit TickingProcesses(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t p = fork();
            if (p == 0) {
                timespec first{0, long(i % 1000) * 1000000L};
                nanosleep(&first, nullptr);
                for (;;) {
                    timespec second{1, 0};
                    nanosleep(&second, nullptr);
                    volatile unsigned sum = 0;
                    for (unsigned k = 0; k < 20000; ++k)
                        sum = sum + k;
                }
            }
            if (p > 0)
                pids.push_back(p);
        }
    }
};

// 100 new processes a second, each ending at once (a program of its own: this one, with --churn).
struct Churn {
    pid_t pid = spawnQuiet({std::filesystem::read_symlink("/proc/self/exe").string(), "--churn"});
    Churn() = default;
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;
    ~Churn() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

int runChurn() {
    const auto start = Clock::now();
    for (long n = 1;; ++n) {
        pid_t child = spawnQuiet({"true"});
        if (child > 0)
            waitpid(child, nullptr, 0);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * n));
    }
}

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
    Clock::time_point at = Clock::now();
    double service = 0, app = 0, top = 0; // CPU seconds so far
};

Sample sample(pid_t top) {
    timespec own{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    return Sample{Clock::now(), cpuSecondsOf(service->pid()), double(own.tv_sec) + double(own.tv_nsec) / 1e9,
                  top > 0 ? cpuSecondsOf(top) : 0};
}

double secondsBetween(const Sample& a, const Sample& b) {
    return std::chrono::duration<double>(b.at - a.at).count();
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

double percent(double cpuSeconds) {
    return 100.0 * cpuSeconds / kPeriod;
}

// What one period of kPeriod seconds costs, as the median of `pairs` pairs of periods: a period without the
// work, then one that starts with it. top -b -d 5 runs throughout and lists once in each period.
struct Costs {
    double service = 0, app = 0, top = 0; // CPU seconds that the work took in one period
    double serviceIdle = 0, appIdle = 0;  // the same in the periods without the work
};

// The work given to measure(): it runs what it measures through serviceCost() and returns the sum.
using Work = std::function<double(double rate)>;

// What the service spent while `fn` ran (it returns once its last reply is in), less its other work at
// `rate`.
double serviceCost(double rate, const std::function<void()>& fn) {
    const Sample before = sample(-1);
    fn();
    const Sample done = sample(-1);
    return std::max(0.0, done.service - before.service - rate * secondsBetween(before, done));
}

Costs measure(int pairs, const Work& work) {
    std::fprintf(stderr, "bench_proc_sync: measuring\n");
    const pid_t top = spawnQuiet({"top", "-b", "-d", "5", "-n", std::to_string(2 * pairs)});
    const Clock::time_point start = Clock::now();
    std::vector<double> service, app, topListing, serviceIdle, appIdle;
    Sample last = sample(top);
    double rate = 0; // of the service's other work, CPU seconds a second
    for (int i = 0; i < 2 * pairs; ++i) {
        const bool working = i % 2 == 1;
        if (working)
            service.push_back(work(rate));
        runMainUntil(after(start, kPeriod * (i + 1)));
        const Sample now = sample(top);
        topListing.push_back(now.top - last.top);
        if (working) {
            app.push_back((now.app - last.app) - appIdle.back());
        } else {
            serviceIdle.push_back(now.service - last.service);
            appIdle.push_back(now.app - last.app);
            rate = serviceIdle.back() / secondsBetween(last, now);
        }
        last = now;
    }
    if (top > 0)
        waitpid(top, nullptr, 0);
    // top's first listing reads what the others read again: it is left out.
    topListing.erase(topListing.begin());
    return Costs{median(service), median(app), median(topListing), median(serviceIdle), median(appIdle)};
}

// Runs the main queue until `left` is 0, or a minute has passed.
void runMainUntilAnswered(const std::atomic<int>& left) {
    const auto end = after(Clock::now(), 60);
    while (left.load() != 0 && Clock::now() < end)
        dispatch::drainMain(0.001);
}

// The tab's synchronisation: all pids, then one reload per pid, each reply merged into the registry.
void synchroniseOnce() {
    auto registry = LocalProcManager::shared();
    auto proxy = LocalProcManager::proxy();
    if (!proxy)
        return;
    auto left = std::make_shared<std::atomic<int>>(-1);
    proxy->allPids([registry, left](ns::Bytes data) {
        std::vector<int32_t> pids(data.size() / sizeof(int32_t));
        std::memcpy(pids.data(), data.data(), pids.size() * sizeof(int32_t));
        *left = int(pids.size());
        for (int32_t pid : pids) {
            auto p = LocalProcManager::proxy();
            if (!p) {
                --*left;
                continue;
            }
            p->reload(pid, [registry, left](ns::Value reply) {
                if (auto record = QXKProcess::fromEncoded(reply))
                    registry->update(record);
                --*left;
            });
        }
    });
    runMainUntilAnswered(*left);
}

double synchronise(double rate) {
    return serviceCost(rate, synchroniseOnce);
}

// The tab has been open for a while: the registry knows the processes, the service has read them.
void openTab() {
    for (int i = 0; i < kOpenBefore; ++i) {
        synchroniseOnce();
        runMainUntil(after(Clock::now(), kPeriod));
    }
}

size_t registered() {
    auto registry = LocalProcManager::shared();
    std::lock_guard<std::mutex> lk(registry->lock);
    return registry->procDic.size();
}

// The app's connection. Its callbacks do nothing: the service tells the app of every stop and continue signal
// on the machine, which the app answers with a full listing; other work on the machine would have those fall
// into the periods measured.
std::shared_ptr<ServiceApp> gApp;

bool connected(benchmark::State& state) {
    if (!gApp) {
        gApp = ServiceApp::make();
        LocalProcManager::setProxySource([]() -> std::shared_ptr<QXKXpcPS> {
            auto c = gApp ? gApp->connection() : nullptr;
            if (!c)
                return nullptr;
            auto p = c->remoteObjectProxy();
            return p.conformsTo(QXKXpcPS::kName) ? std::make_shared<QXKXpcPSProxy>(std::move(p)) : nullptr;
        });
    }
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!gApp->connected() && Clock::now() < end)
        dispatch::drainMain(0.05);
    if (!gApp->connected())
        state.SkipWithError("the app did not connect to the service");
    return gApp->connected();
}

void count(benchmark::State& state, const Costs& costs, const std::string& prefix = "") {
    state.counters[prefix + "service_pct"] = percent(costs.service);
    state.counters[prefix + "top_pct"] = percent(costs.top);
    state.counters[prefix + "service_idle_pct"] = percent(costs.serviceIdle);
}

template <typename Extra> void synchronisationBeside(benchmark::State& state) {
    if (!connected(state))
        return;
    Extra extra(kExtraProcesses);
    openTab();
    Costs costs;
    for (auto _ : state) {
        costs = measure(kPairs, synchronise);
        state.SetIterationTime(2 * kPairs * kPeriod);
    }
    state.counters["processes"] = double(registered());
    count(state, costs);
    state.counters["app_pct"] = percent(costs.app);
    state.counters["app_idle_pct"] = percent(costs.appIdle);
}

void BM_IdleProcesses(benchmark::State& state) {
    synchronisationBeside<ExtraProcesses>(state);
}
BENCHMARK(BM_IdleProcesses)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_TickingProcesses(benchmark::State& state) {
    synchronisationBeside<TickingProcesses>(state);
}
BENCHMARK(BM_TickingProcesses)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Churn(benchmark::State& state) {
    if (!connected(state))
        return;
    // Sleeping processes more, should the machine have fewer than the live ones asked for.
    int live = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc"))
        live += std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])) ? 1 : 0;
    ExtraProcesses more(std::max(0, kChurnLive - live));
    Churn churn;
    const auto start = Clock::now();
    openTab();
    Costs first, last;
    for (auto _ : state) {
        first = measure(kChurnPairs, synchronise);
        runMainUntil(after(start, gChurnMinutes * 60.0 - 2 * kChurnPairs * kPeriod));
        last = measure(kChurnPairs, synchronise);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["processes"] = double(registered());
    count(state, first, "start_");
    count(state, last, "end_");
}
BENCHMARK(BM_Churn)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The ceiling of the rows above on this machine: the same reads and figures with nothing of ours in them
// (CeilingPass), once a period in the bench's own thread, beside top over the same processes.
double passCost(CeilingPass& pass) {
    auto threadSeconds = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    const double before = threadSeconds();
    pass.run();
    return threadSeconds() - before;
}

template <typename Extra> void ceilingBeside(benchmark::State& state) {
    Extra extra(kExtraProcesses);
    CeilingPass pass;
    pass.run();  // the files are opened once, as the service keeps them
    Costs costs; // the pass's CPU in the service's figures
    for (auto _ : state) {
        costs = measure(kPairs, [&](double) { return passCost(pass); });
        state.SetIterationTime(2 * kPairs * kPeriod);
    }
    count(state, costs);
}

void BM_IdleCeiling(benchmark::State& state) {
    ceilingBeside<ExtraProcesses>(state);
}
BENCHMARK(BM_IdleCeiling)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_TickingCeiling(benchmark::State& state) {
    ceilingBeside<TickingProcesses>(state);
}
BENCHMARK(BM_TickingCeiling)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The info panel's poll of one process: its record from the library and its threads' CPU use.
void poll() {
    if (auto proxy = LocalProcManager::proxy()) {
        auto left = std::make_shared<std::atomic<int>>(2);
        proxy->procInfo(int32_t(getpid()), [left](QXKXpcPS::OptData) { --*left; });
        proxy->cpu_usage(int32_t(getpid()), [left](int32_t) { --*left; });
        runMainUntilAnswered(*left);
    }
}

void BM_ConnectedApp(benchmark::State& state) {
    if (!connected(state))
        return;
    // One poll a second in the periods with it (the period's last second passes after the work).
    auto everySecond = [](double rate) {
        const auto start = Clock::now();
        double cost = 0;
        for (int i = 0; i < int(kPeriod); ++i) {
            runMainUntil(after(start, double(i)));
            cost += serviceCost(rate, poll);
        }
        return cost;
    };
    Costs costs;
    for (auto _ : state) {
        costs = measure(kPairs, everySecond);
        state.SetIterationTime(2 * kPairs * kPeriod);
    }
    count(state, costs);
}
BENCHMARK(BM_ConnectedApp)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--churn")
            return runChurn();
        if (arg.rfind("--churn-minutes=", 0) == 0)
            gChurnMinutes = std::max(2, std::atoi(arg.c_str() + 16));
    }
    const char* idleRow =
        "process tab, 2,000 idle extra processes: the service's CPU per refresh beside top -b -d 5";
    const char* appRow = "process tab, 2,000 idle extra processes: the app's CPU beside the service's";
    const char* tickRow = "process tab, 2,000 extra processes that run a little every second: the service's "
                          "CPU beside top -b -d 5";
    const std::string churnRow = "process tab, 300 live with 100 new a second, after " +
                                 std::to_string(gChurnMinutes) + " min: the service's CPU beside top -b -d 5";
    const char* churnStartRow =
        "process tab, 300 live with 100 new a second, at the start: the service's CPU "
        "beside top -b -d 5";
    const std::string growthRow = "300 live with 100 new a second: the service's own CPU after " +
                                  std::to_string(gChurnMinutes) + " min beside at the start";
    const char* idleCeilingRow =
        "process tab, 2,000 idle extra processes: the same reads and figures with nothing "
        "of ours (no link, no records), beside top -b -d 5";
    const char* tickCeilingRow =
        "process tab, 2,000 extra processes that run a little every second: the same "
        "reads and figures with nothing of ours (no link, no records), beside top -b -d 5";
    const char* connectedRow =
        "an app connected, no tab shown, one small request a second: the service's CPU";
    if (geteuid() != 0) {
        const char* why = "needs root: the service admits only programs of a root-owned bundle";
        std::printf("bench_proc_sync %s\n", why);
        for (const std::string& row :
             {std::string(idleRow), std::string(tickRow), std::string(churnStartRow), churnRow, growthRow})
            reportSkipped(row, why, atMost(1.5));
        reportSkipped(appRow, why, atMost(1.0));
        reportSkipped(connectedRow, why, atMost(0.5));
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
    const auto counter = [&](const char* run, const char* key) { return reporter.counter(run, key); };
    for (const char* run : {"BM_IdleProcesses", "BM_TickingProcesses"})
        std::fprintf(stderr,
                     "%s: %.0f processes: service %.2f %% (%.2f %% in a period without it), top %.2f %% of a "
                     "processor\n",
                     run, counter(run, "processes"), counter(run, "service_pct"),
                     counter(run, "service_idle_pct"), counter(run, "top_pct"));
    std::fflush(stdout);
    // Each ratio: our figure (a run's counter) beside its baseline (a counter of the same run), and its
    // target.
    struct Row {
        std::string name;
        const char *run, *ours, *baseline;
        double target;
    };
    const Row rows[] = {
        {idleRow, "BM_IdleProcesses", "service_pct", "top_pct", 1.5},
        {appRow, "BM_IdleProcesses", "app_pct", "service_pct", 1.0},
        {tickRow, "BM_TickingProcesses", "service_pct", "top_pct", 1.5},
        {churnStartRow, "BM_Churn", "start_service_pct", "start_top_pct", 1.5},
        {churnRow, "BM_Churn", "end_service_pct", "end_top_pct", 1.5},
        {growthRow, "BM_Churn", "end_service_idle_pct", "start_service_idle_pct", 1.5},
    };
    for (const Row& row : rows)
        reportFigure(row.name, counter(row.run, row.ours), counter(row.run, row.baseline), "%",
                     atMost(row.target));
    // What the rows above cannot go below here: figures without a target.
    for (const auto& [name, run] :
         {std::pair{idleCeilingRow, "BM_IdleCeiling"}, {tickCeilingRow, "BM_TickingCeiling"}})
        reportFigure(name, counter(run, "service_pct"), counter(run, "top_pct"), "%");
    reportCount(connectedRow, std::max(0.0, counter("BM_ConnectedApp", "service_pct")), "%", atMost(0.5));
    if (auto c = gApp->connection())
        c->invalidate();
    service->stop();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
    std::fflush(nullptr);
    _exit(0);
}
