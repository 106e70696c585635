// Costs of watching this machine, each beside its baseline:
//  - a loop of /bin/true launches while libuvetra watches through the live backend, beside the same
//    loop with no client: launches per second, exec records per second, records dropped, and the
//    overhead as a ratio (needs root; skipped otherwise);
//  - one nwflt_on_connect call, beside an empty function of the same signature, with nothing
//    watched and with every network event watched.

#include "LinuxEsBackend.h"
#include "uvetra.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "BenchFigures.h"

extern char** environ;

namespace {

constexpr int kLaunches = 200;

std::atomic<int64_t> execRecords{0};
double baselineLaunchesPerSecond = 0;
double watchedLaunchesPerSecond = 0;

// Only the benchmark's own launches count; the rest of the machine goes on meanwhile.
int countExec(const uvetra_moninfo* info, void*, unsigned) {
    static const pid_t self = getpid();
    if (info->header.mon_type == MT_execmon && info->header.act == EXEC_create &&
        info->execmon.create.ppid == self)
        execRecords.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int ignoreRecord(const uvetra_moninfo*, void*, unsigned) {
    return 0;
}

bool launchTrue() {
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, arg0, nullptr, nullptr, argv, environ) != 0)
        return false;
    int status;
    return waitpid(pid, &status, 0) == pid;
}

// The library on the live backend, once; no file is marked (file events go to a private folder).
bool startWatching() {
    static bool started = [] {
        static std::string folder = [] {
            char templ[] = "/tmp/tarvex-bench-es-XXXXXX";
            char* made = mkdtemp(templ);
            return std::string(made ? made : "/tmp");
        }();
        LinuxEsBackend::shared().setWatchedFolders({folder});
        EsBackend::install(&LinuxEsBackend::shared());
        if (uvetra_init() != 0)
            return false;
        uvetra_amclnt* client = nullptr;
        uvetra_amclnt_creat(&client, countExec, nullptr);
        uint64_t masks[4] = {(uint64_t(1) << EXEC_create) | (uint64_t(1) << EXEC_destroy), 0, 0, 0};
        return uvetra_amclnt_set_broadcast_masks(client, masks) == 1;
    }();
    return started;
}

void BM_TrueLaunches(benchmark::State& state) {
    bool watched = state.range(0) != 0;
    if (!LinuxEsBackend::privileged()) {
        state.SkipWithError("watching the system needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN)");
        return;
    }
    if (watched && !startWatching()) {
        state.SkipWithError("the library could not start on the live backend");
        return;
    }
    int64_t launches = 0;
    int64_t recordsBefore = execRecords.load();
    uint64_t droppedBefore = LinuxEsBackend::shared().droppedEvents();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kLaunches; ++i)
            launches += launchTrue() ? 1 : 0;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["launches_per_s"] = benchmark::Counter(double(launches) / seconds);
    if (!watched) {
        baselineLaunchesPerSecond = double(launches) / seconds;
        return;
    }
    watchedLaunchesPerSecond = double(launches) / seconds;
    // Records still on their way are waited for a moment before the dropped ones are counted.
    for (int i = 0; i < 100 && execRecords.load() - recordsBefore < launches; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int64_t records = execRecords.load() - recordsBefore;
    state.counters["exec_records_per_s"] = benchmark::Counter(double(records) / seconds);
    state.counters["records_dropped"] = benchmark::Counter(double(launches - records));
    state.counters["backend_dropped"] =
        benchmark::Counter(double(LinuxEsBackend::shared().droppedEvents() - droppedBefore));
    if (baselineLaunchesPerSecond > 0)
        state.counters["overhead_ratio"] =
            benchmark::Counter(baselineLaunchesPerSecond / watchedLaunchesPerSecond);
}
// The baseline runs first, before the library starts watching.
BENCHMARK(BM_TrueLaunches)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

nwflt_flowinfo sampleFlow() {
    nwflt_flowinfo f{};
    f.pid = getpid();
    f.outbound = 1;
    f.raddr.type = 0;
    f.raddr.u.ipv4[0] = 192;
    f.raddr.u.ipv4[1] = 0;
    f.raddr.u.ipv4[2] = 2;
    f.raddr.u.ipv4[3] = 10;
    f.rport = 443;
    f.lport = 50000;
    f.protocol = 6;
    return f;
}

__attribute__((noinline)) int32_t emptyHook(const nwflt_flowinfo* flow) {
    benchmark::DoNotOptimize(flow);
    return 0;
}

void resumeStub(void*, int64_t, int32_t, void*) {}

void BM_EmptyHook(benchmark::State& state) {
    nwflt_flowinfo f = sampleFlow();
    for (auto _ : state)
        benchmark::DoNotOptimize(emptyHook(&f));
}
BENCHMARK(BM_EmptyHook);

void BM_NwfltOnConnect(benchmark::State& state) {
    bool watched = state.range(0) != 0;
    static bool enabled = [] {
        nwflt_resume_fn resume = &resumeStub;
        return nwflt_init(&resume, nullptr) == 0;
    }();
    if (!enabled) {
        state.SkipWithError("nwflt_init failed");
        return;
    }
    if (watched) {
        static bool ready = [] {
            uvetra_init(); // already running when the launches were measured
            uvetra_amclnt* client = nullptr;
            uvetra_amclnt_creat(&client, ignoreRecord, nullptr);
            uint64_t masks[4] = {0, 0, 0, ~uint64_t(0)};
            uvetra_amclnt_set_broadcast_masks(client, masks);
            return true;
        }();
        (void)ready;
    }
    nwflt_flowinfo f = sampleFlow();
    for (auto _ : state)
        benchmark::DoNotOptimize(nwflt_on_connect(&f));
}
BENCHMARK(BM_NwfltOnConnect)->Arg(0)->Arg(1);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double emptyHookNs = reporter.cpu("BM_EmptyHook"), connectUnwatchedNs = reporter.cpu("BM_NwfltOnConnect/0"),
                 connectWatchedNs = reporter.cpu("BM_NwfltOnConnect/1");
    if (baselineLaunchesPerSecond > 0 && watchedLaunchesPerSecond > 0)
        std::printf("/bin/true launches: %.0f/s unwatched, %.0f/s watched: overhead ratio %.3f\n",
                    baselineLaunchesPerSecond, watchedLaunchesPerSecond,
                    baselineLaunchesPerSecond / watchedLaunchesPerSecond);
    if (emptyHookNs > 0) {
        if (connectUnwatchedNs > 0)
            std::printf("nwflt_on_connect, nothing watched: %.1f ns, %.1fx an empty function (%.1f ns)\n",
                        connectUnwatchedNs, connectUnwatchedNs / emptyHookNs, emptyHookNs);
        if (connectWatchedNs > 0)
            std::printf("nwflt_on_connect, network watched: %.1f ns, %.1fx an empty function\n",
                        connectWatchedNs, connectWatchedNs / emptyHookNs);
    }
    benchmark::Shutdown();
    return 0;
}
