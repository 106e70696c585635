// Costs of watching this machine, each beside its baseline (the live ones need root):
//  - 10,000 /bin/true launches while libuvetra watches every event type through the live backend,
//    beside the same loop with nothing watched: the overhead as a ratio (target at most 1.25);
//  - a file workload (create, write, rename and delete 100,000 files in a private folder) with
//    every type watched there, beside the same workload unwatched (target at most 1.25). The
//    machine's speed drifts while it runs, so the figure sums tenths of it taken in turn, watching
//    switched off and on between them;
//  - the highest rate of events (chmod calls of another process) that reaches the library without
//    loss (target at least 200,000 a second), beside strace -f -c tracing the same calls;
//  - one nwflt_on_connect call, beside an empty function of the same signature, with nothing
//    watched and with every network event watched.

#include "Core.h"
#include "LinuxEsBackend.h"
#include "uvetra.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "BenchFigures.h"

extern char** environ;

namespace {

constexpr int kLaunches = 2000; // per iteration; five iterations
constexpr int kFiles = 100000;
constexpr const char* kProduceFlag = "--produce-chmods";

std::atomic<int64_t> execRecords{0};
std::atomic<int64_t> fileRecords{0};
std::atomic<int64_t> chmodRecords{0};
std::atomic<pid_t> producerPid{0};
double baselineLaunchesPerSecond = 0;
double watchedLaunchesPerSecond = 0;
double baselineFilesInTurn = 0;
double watchedFilesInTurn = 0;
double losslessRate = 0;
double straceRate = 0;

// Only the benchmark's own work counts; the rest of the machine goes on meanwhile.
int countRecords(const uvetra_moninfo* info, void*, unsigned) {
    static const pid_t self = getpid();
    if (info->header.mon_type == MT_execmon && info->header.act == EXEC_create &&
        info->execmon.create.ppid == self)
        execRecords.fetch_add(1, std::memory_order_relaxed);
    if (info->header.mon_type == MT_filemon && info->header.pid == self)
        fileRecords.fetch_add(1, std::memory_order_relaxed);
    if (info->header.mon_type == MT_filemon && info->header.act == FILE_chmod &&
        info->header.pid == producerPid.load(std::memory_order_relaxed))
        chmodRecords.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

const std::string& benchFolder() {
    static std::string folder = [] {
        char templ[] = "/tmp/tarvex-bench-es-XXXXXX";
        char* made = mkdtemp(templ);
        return std::string(made ? made : "/tmp");
    }();
    return folder;
}

uint64_t lostSoFar() {
    uvetra_loss l = uvetra_lost_events();
    return l.source + l.queue;
}

// Waits until a counter stops moving (the pipeline has drained).
void settle(const std::atomic<int64_t>& counter) {
    int64_t last = -1;
    for (int still = 0; still < 20;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int64_t now = counter.load();
        still = now == last ? still + 1 : 0;
        last = now;
    }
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

// The library on the live backend, once, with every event type watched; files are watched in
// the benchmark's own folder only, processes and signals everywhere.
uvetra_amclnt* watchingClient = nullptr;

// Every type watched, or none (the sources let go of the kernel: no marks, no programs).
bool setWatching(bool on) {
    uint64_t masks[4] = {};
    if (on)
        std::fill(std::begin(masks), std::end(masks), ~uint64_t(0));
    return watchingClient && uvetra_amclnt_set_broadcast_masks(watchingClient, masks) == 1;
}

bool startWatching() {
    static bool started = [] {
        LinuxEsBackend::shared().setWatchedFolders({benchFolder()});
        EsBackend::install(&LinuxEsBackend::shared());
        if (uvetra_init() != 0)
            return false;
        uvetra_amclnt_creat(&watchingClient, countRecords, nullptr);
        if (!setWatching(true))
            return false;
        if (!LinuxEsBackend::shared().tracing())
            std::printf("kernel tracing is not running: the figures below are without it\n");
        return true;
    }();
    return started;
}

// Root is needed to watch; a watched run starts the library first. False (the run skipped) otherwise.
bool readyToRun(benchmark::State& state, bool watched) {
    if (!LinuxEsBackend::privileged()) {
        state.SkipWithError("watching the system needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN)");
        return false;
    }
    if (watched && !startWatching()) {
        state.SkipWithError("the library could not start on the live backend");
        return false;
    }
    return true;
}

void BM_TrueLaunches(benchmark::State& state) {
    bool watched = state.range(0) != 0;
    if (!readyToRun(state, watched))
        return;
    int64_t launches = 0;
    int64_t recordsBefore = execRecords.load();
    uint64_t droppedBefore = LinuxEsBackend::shared().droppedEvents();
    uint64_t lostBefore = lostSoFar();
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
    state.counters["library_lost"] = benchmark::Counter(double(lostSoFar() - lostBefore));
    if (baselineLaunchesPerSecond > 0)
        state.counters["overhead_ratio"] =
            benchmark::Counter(baselineLaunchesPerSecond / watchedLaunchesPerSecond);
}

void fileWorkload(int files) {
    const std::string& dir = benchFolder();
    char a[512], b[512];
    for (int i = 0; i < files; ++i) {
        std::snprintf(a, sizeof a, "%s/f%d", dir.c_str(), i);
        std::snprintf(b, sizeof b, "%s/g%d", dir.c_str(), i);
        int fd = ::open(a, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        ssize_t w = ::write(fd, "sixteen bytes...", 16);
        (void)w;
        ::close(fd);
        ::rename(a, b);
        ::unlink(b);
    }
}

// The file workload, a tenth at a time, unwatched and watched in turn (which goes first alternates
// every round) with the library started: watching is switched off for the unwatched tenths and on
// again after them. The machine's own speed drifts by 10-20% within half a minute; tenths taken in
// turn see the same drift, so their sums compare the two far more steadily than two whole runs.
void BM_FileWorkloadInTurn(benchmark::State& state) {
    if (!readyToRun(state, true))
        return;
    constexpr int kRounds = 10;
    int64_t lost = 0, shortRuns = 0;
    for (auto _ : state) {
        double sums[2] = {0, 0};
        for (int round = 0; round < kRounds; ++round) {
            for (int half = 0; half < 2; ++half) {
                bool watched = (round + half) % 2 == 1;
                if (!setWatching(watched)) {
                    state.SkipWithError("watching could not be switched");
                    setWatching(true);
                    return;
                }
                int64_t recordsBefore = fileRecords.load();
                uint64_t lostBefore = lostSoFar();
                auto start = std::chrono::steady_clock::now();
                fileWorkload(kFiles / kRounds);
                sums[watched] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (watched) {
                    settle(fileRecords);
                    lost += int64_t(lostSoFar() - lostBefore);
                    // Five records a file: created, opened, closed, renamed, deleted.
                    if (fileRecords.load() - recordsBefore < 5 * int64_t(kFiles / kRounds))
                        ++shortRuns;
                }
            }
        }
        baselineFilesInTurn = sums[0];
        watchedFilesInTurn = sums[1];
    }
    setWatching(true);
    std::printf("  in turn: %.3f s watched beside %.3f s unwatched (%d tenths each)\n", watchedFilesInTurn,
                baselineFilesInTurn, kRounds);
    state.counters["library_lost"] = benchmark::Counter(double(lost));
    state.counters["watched_tenths_short_of_records"] = benchmark::Counter(double(shortRuns));
}

// Another process changes a file's mode `count` times, at `rate` calls a second (0: at once).
pid_t startProducer(int64_t count, int64_t rate, const std::string& file) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string n = std::to_string(count), r = std::to_string(rate);
    char* argv[] = {self.data(), const_cast<char*>(kProduceFlag), n.data(), r.data(), const_cast<char*>(file.c_str()),
                    nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

int produce(int64_t count, int64_t rate, const char* file) {
    int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < count; ++i) {
        if (rate > 0 && (i & 63) == 0) {
            auto due = start + std::chrono::nanoseconds(i * 1000000000 / rate);
            while (std::chrono::steady_clock::now() < due) {
            }
        }
        ::fchmod(fd, (i & 1) ? 0640 : 0600);
    }
    ::close(fd);
    return 0;
}

// Steps up the rate until something is lost; the last rate that lost nothing counts.
void BM_LosslessRate(benchmark::State& state) {
    if (!readyToRun(state, true))
        return;
    const std::string file = benchFolder() + "/modes";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    for (auto _ : state) {
        for (int64_t rate : {100000, 200000, 300000, 400000, 600000, 800000, 1200000}) {
            int64_t count = rate; // one second's worth
            uint64_t lostBefore = lostSoFar();
            int64_t before = chmodRecords.load();
            pid_t pid = startProducer(count, rate, file);
            if (pid <= 0)
                break;
            producerPid = pid;
            auto start = std::chrono::steady_clock::now();
            waitpid(pid, nullptr, 0);
            settle(chmodRecords);
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - 0.4;
            int64_t got = chmodRecords.load() - before;
            bool lossless = got == count && lostSoFar() == lostBefore;
            std::printf("  %7lld chmods/s asked: %lld of %lld reached the library (%.0f/s)%s\n",
                        static_cast<long long>(rate), static_cast<long long>(got), static_cast<long long>(count),
                        double(got) / std::max(seconds, 1e-3), lossless ? "" : ", some lost");
            if (!lossless)
                break;
            losslessRate = double(rate);
        }
    }
    state.counters["lossless_events_per_s"] = benchmark::Counter(losslessRate);

    // The reference: strace counting the same calls of the same program, as fast as it goes.
    constexpr int64_t kTraced = 200000;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string cmd = "strace -f -c -o /dev/null -e trace=fchmod '" + self + "' " + kProduceFlag + " " +
                      std::to_string(kTraced) + " 0 '" + file + "' >/dev/null 2>&1";
    auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) == 0)
        straceRate = double(kTraced) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["strace_events_per_s"] = benchmark::Counter(straceRate);
}

// The baselines run first, before the library starts watching.
BENCHMARK(BM_TrueLaunches)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_TrueLaunches)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FileWorkloadInTurn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LosslessRate)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
    if (argc == 5 && std::strcmp(argv[1], kProduceFlag) == 0)
        return produce(std::atoll(argv[2]), std::atoll(argv[3]), argv[4]);
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double emptyHookNs = reporter.cpu("BM_EmptyHook"), connectUnwatchedNs = reporter.cpu("BM_NwfltOnConnect/0"),
                 connectWatchedNs = reporter.cpu("BM_NwfltOnConnect/1");
    const char* launches = "/bin/true launches, every type watched, beside none";
    const char* files = "100,000 files created, written, renamed, deleted, watched beside not";
    const char* lossless = "events into the library without loss";
    if (LinuxEsBackend::privileged()) {
        if (baselineLaunchesPerSecond > 0 && watchedLaunchesPerSecond > 0)
            reportFigure(launches, 1e6 / watchedLaunchesPerSecond, 1e6 / baselineLaunchesPerSecond, "us/launch",
                         atMost(1.25));
        if (watchedFilesInTurn > 0 && baselineFilesInTurn > 0)
            reportFigure(files, watchedFilesInTurn, baselineFilesInTurn, "s", atMost(1.25));
        reportValue(lossless, losslessRate, "events/s", atLeast(200000));
        reportFigure("events into the library without loss beside strace -f -c", losslessRate, straceRate,
                     "events/s");
    } else {
        const char* why = "needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN)";
        reportSkipped(launches, why, atMost(1.25));
        reportSkipped(files, why, atMost(1.25));
        reportSkipped(lossless, why, atLeast(200000));
    }
    reportFigure("nwflt_on_connect, nothing watched, beside an empty function", connectUnwatchedNs, emptyHookNs,
                 "ns");
    reportFigure("nwflt_on_connect, network watched, beside an empty function", connectWatchedNs, emptyHookNs,
                 "ns");
    // The folder of the file workload goes with the program (not /tmp itself, where it could not be made).
    if (const std::string& folder = benchFolder(); folder.rfind("/tmp/tarvex-bench-es-", 0) == 0) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    benchmark::Shutdown();
    return 0;
}
