// Records on their way from the kernel to the app's store, through the real service and the app's
// data side (its client and its store, in a process of their own), as a user records a program of
// theirs that opens one file in a loop (needs root):
//  - records lost of 100,000 opens in a burst, and of 1,000,000 opens at full speed (target 0 each);
//  - the highest rate of opens whose records all reach the app's store, sustained for 5 s, beside the
//    highest that reaches the library alone (its client's callback, in this process) in the same run
//    (target at least 0.5 of it);
//  - bytes that come over the link per record of a file event, beside the record's 3152 bytes (target
//    at most a quarter);
//  - records lost of 20 s of opens at 5,000 a second while the app reads nothing for 10 s of them
//    (target 0);
//  - the service's resident memory after 60 rounds of the app falling behind (it reads nothing while a
//    burst comes, more than the link holds) and catching up, beside before them (target at most 1.1);
//  - opens of 100,000 neither stored nor counted as lost once a stop that came right after them is
//    answered (target 0), and the seconds the answer took, beside the limit a stop is answered within
//    (target at most 1).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "E2EService.h"
#include "LinuxEsBackend.h"
#include "RecordingApp.h"
#include "RecordingSwitch.h"
#include "foundation/Settings.h"
#include "qxk_uvetra_moninfo.h"
#include "uvetra.h"

namespace {

constexpr int kSustainSeconds = 5;
const int64_t kRates[] = {25000,  50000,  100000, 150000, 200000, 250000,
                          300000, 350000, 400000, 500000, 600000, 800000};

std::string dir;
std::unique_ptr<e2e::Service> service;
std::unique_ptr<recording::RecordingApp> app;
std::string why; // why the service's runs cannot run, when they cannot

double lostInBurst = -1, lostAtFullSpeed = -1, bytesPerRecord = 0;
double libraryRate = 0, storeRate = 0;
double lostInPause = -1, residentBefore = 0, residentAfter = 0;
double uncountedAtStop = -1, stopSeconds = 0;

std::string makeFile(const std::string& folder) {
    mkdir(folder.c_str(), 0755);
    const std::string file = folder + "/opened";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    return file;
}

// The library alone: its client counts the opens of its file.
std::string libraryFile;
std::atomic<int64_t> libraryOpens{0};
int countOpens(const uvetra_moninfo* info, void*, unsigned) {
    if (info->header.mon_type == MT_filemon && info->header.act == FILE_open &&
        libraryFile == info->filemon.path)
        libraryOpens.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Waits until a count stops moving for a second.
void settle(const std::atomic<int64_t>& counter) {
    int64_t last = -1;
    for (int still = 0; still < 50;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int64_t now = counter.load();
        still = now == last ? still + 1 : 0;
        last = now;
    }
}

// One process keeps up some 100,000 opens a second here: a higher rate is shared by several.
constexpr int64_t kRatePerOpener = 50000;

// Steps up the rate asked of the openers, kSustainSeconds at each, while `lossless` holds for every
// open; the highest rate reached without loss counts (the openers may not reach what is asked: the
// machine is shared by everything that runs). `begin` marks where a step begins; `lossless` is given
// the openers' pids and the mark. `program` runs the openers.
template <class Begin, class Lossless>
double losslessRate(const char* what, const std::string& file, const std::string& program, Begin begin,
                    Lossless lossless) {
    double best = 0;
    for (int64_t rate : kRates) {
        const int64_t openers = (rate + kRatePerOpener - 1) / kRatePerOpener;
        const int64_t each = rate / openers * kSustainSeconds;
        std::vector<std::unique_ptr<recording::Opener>> group;
        std::vector<pid_t> pids;
        for (int64_t i = 0; i < openers; ++i) {
            group.push_back(std::make_unique<recording::Opener>(file, each, rate / openers, program));
            pids.push_back(group.back()->pid());
        }
        if (std::find(pids.begin(), pids.end(), -1) != pids.end())
            break;
        const auto mark = begin();
        for (auto& o : group)
            o->start();
        double took = 0;
        for (auto& o : group)
            took = std::max(took, o->wait());
        const int64_t count = each * openers;
        const auto [ok, got] = lossless(pids, count, mark);
        const double reached = double(count) / std::max(took, 1e-3);
        std::printf("  %s: %lld opens/s asked (%.0f/s done): %lld of %lld recorded%s\n", what,
                    static_cast<long long>(rate), reached, static_cast<long long>(got),
                    static_cast<long long>(count), ok ? "" : ", some lost");
        if (!ok)
            break;
        best = std::max(best, reached);
        // The openers fell well short of the rate: a higher one asks for nothing more.
        if (reached < 0.8 * double(rate))
            break;
    }
    return best;
}

void BM_LibraryAlone(benchmark::State& state) {
    if (!LinuxEsBackend::privileged()) {
        state.SkipWithError("watching the system needs root");
        return;
    }
    const std::string file = libraryFile = makeFile(dir + "/library");
    LinuxEsBackend::shared().setWatchedFolders({dir + "/library"});
    EsBackend::install(&LinuxEsBackend::shared());
    uvetra_amclnt* client = nullptr;
    uint64_t all[4] = {~uint64_t(0), ~uint64_t(0), ~uint64_t(0), ~uint64_t(0)};
    if (uvetra_init() != 0 || uvetra_amclnt_creat(&client, countOpens, nullptr) != 0 ||
        uvetra_amclnt_set_broadcast_masks(client, all) != 1) {
        state.SkipWithError("the library did not start");
        return;
    }
    for (auto _ : state) {
        // Run from outside the bundle: the library leaves out what its host's own bundle does.
        libraryRate = losslessRate(
            "library alone", file, e2e::originalProgram(),
            [] { return std::make_pair(libraryOpens.load(), uvetra_lost_count()); },
            [&](const std::vector<pid_t>&, int64_t count, std::pair<int64_t, uint64_t> before) {
                settle(libraryOpens);
                const int64_t got = libraryOpens.load() - before.first;
                return std::make_pair(got == count && uvetra_lost_count() == before.second, got);
            });
    }
    // The library lets go of the kernel: the service's run has it to itself.
    const uint64_t none[4] = {0, 0, 0, 0};
    uvetra_amclnt_set_broadcast_masks(client, none);
    state.counters["lossless_records_per_s"] = benchmark::Counter(libraryRate);
}
BENCHMARK(BM_LibraryAlone)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

bool serviceRuns(benchmark::State& state) {
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return false;
    }
    return true;
}

// The processor time a process has used so far, in seconds (user and system).
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Opens of the file at `rate` (0: as fast as it goes), `count` of them; answers the store's count
// once everything arrived (or nothing more came for a while) and the seconds the opens took.
std::pair<recording::StoreCount, double> record(const std::string& file, int64_t count, int64_t rate) {
    recording::Opener opener(file, count, rate);
    const double took = opener.run();
    return {app->waitFor(opener.pid(), file, count), took};
}

void burst(benchmark::State& state, int64_t count, double& lost) {
    if (!serviceRuns(state))
        return;
    const std::string file = dir + "/opened";
    for (auto _ : state) {
        const auto before = app->count(0, file).value_or(recording::StoreCount{});
        const double serviceBefore = cpuSeconds(service->pid()), appBefore = cpuSeconds(app->pid());
        const auto [c, took] = record(file, count, 0);
        lost = double(count - c.opens);
        std::printf("  %lld opens in %.2f s: %lld recorded, the service told %llu lost\n",
                    static_cast<long long>(count), took, static_cast<long long>(c.opens),
                    static_cast<unsigned long long>(c.lost));
        // Where the time went: the processor time of each process per record it handled.
        const double records = double(std::max<int64_t>(c.stored - before.stored, 1));
        std::printf("  processor time a record: service %.1f us, app's data side %.1f us\n",
                    (cpuSeconds(service->pid()) - serviceBefore) / records * 1e6,
                    (cpuSeconds(app->pid()) - appBefore) / records * 1e6);
        if (c.stored > before.stored)
            bytesPerRecord = double(c.linkBytes - before.linkBytes) / double(c.stored - before.stored);
        state.counters["lost"] = benchmark::Counter(lost);
    }
}

void BM_Burst100k(benchmark::State& state) {
    burst(state, 100000, lostInBurst);
}
BENCHMARK(BM_Burst100k)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_FullSpeed1M(benchmark::State& state) {
    burst(state, 1000000, lostAtFullSpeed);
}
BENCHMARK(BM_FullSpeed1M)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_StoreLossless(benchmark::State& state) {
    if (!serviceRuns(state))
        return;
    const std::string file = dir + "/opened";
    for (auto _ : state) {
        storeRate = losslessRate(
            "app's store", file, "",
            [&] { return app->count(0, file).value_or(recording::StoreCount{}).lost; },
            [&](const std::vector<pid_t>& pids, int64_t count, uint64_t lostBefore) {
                int64_t got = 0;
                uint64_t lost = lostBefore;
                for (pid_t pid : pids) {
                    const auto c =
                        app->waitFor(pid, file, count / int64_t(pids.size()), std::chrono::seconds(3));
                    got += c.opens;
                    lost = c.lost;
                }
                return std::make_pair(got == count && lost == lostBefore, got);
            });
    }
    state.counters["lossless_records_per_s"] = benchmark::Counter(storeRate);
}
BENCHMARK(BM_StoreLossless)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// 20 s of opens at 5,000 a second; the app reads nothing from the 5th second to the 15th.
void BM_Pause10s(benchmark::State& state) {
    if (!serviceRuns(state))
        return;
    const std::string file = dir + "/opened";
    constexpr int64_t kRate = 5000, kCount = 20 * kRate;
    for (auto _ : state) {
        // The count of missing records runs on over the recording: the rows before may have lost some.
        const uint64_t missingBefore = app->count(0, file).value_or(recording::StoreCount{}).missing;
        recording::Opener opener(file, kCount, kRate);
        const double took = opener.runPausing(*app, std::chrono::seconds(5), std::chrono::seconds(10));
        const auto c = app->waitFor(opener.pid(), file, kCount);
        lostInPause = double(kCount - c.opens);
        std::printf("  %lld opens in %.2f s, 10 s of them unread: %lld recorded, %llu told lost\n",
                    static_cast<long long>(kCount), took, static_cast<long long>(c.opens),
                    static_cast<unsigned long long>(c.missing - missingBefore));
        state.counters["lost"] = benchmark::Counter(lostInPause);
    }
}
BENCHMARK(BM_Pause10s)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Rounds of a burst that the app does not read (more than the link holds, so that the service keeps
// packed blocks of it), then catching up.
void BM_FallBehindRounds(benchmark::State& state) {
    if (!serviceRuns(state))
        return;
    const std::string file = dir + "/opened";
    constexpr int kRounds = 60;
    constexpr int64_t kBurst = 150000;
    auto round = [&] {
        recording::Opener opener(file, kBurst, 0);
        app->pause();
        opener.run();
        app->resume();
        return app->waitFor(opener.pid(), file, kBurst).opens == kBurst;
    };
    // The service's memory once it has taken in that the app caught up.
    auto resident = [&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return double(e2e::residentKb(service->pid()));
    };
    for (auto _ : state) {
        round(); // the service's memory settles
        residentBefore = resident();
        int complete = 0;
        for (int i = 0; i < kRounds; ++i) {
            complete += round() ? 1 : 0;
            if ((i + 1) % 20 == 0 && i + 1 < kRounds)
                std::printf("  after %d rounds: service %.0f kB\n", i + 1, resident());
        }
        residentAfter = resident();
        std::printf(
            "  %d rounds of %lld opens unread then read (%d complete): service %.0f kB, before %.0f kB\n",
            kRounds, static_cast<long long>(kBurst), complete, residentAfter, residentBefore);
        state.counters["resident_kb"] = benchmark::Counter(residentAfter);
    }
}
BENCHMARK(BM_FallBehindRounds)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A burst of opens, and recording stops as soon as the opens are done; then it goes on.
void BM_StopAfterBurst(benchmark::State& state) {
    if (!serviceRuns(state))
        return;
    const std::string file = dir + "/opened";
    constexpr int64_t kCount = 100000;
    for (auto _ : state) {
        recording::Opener opener(file, kCount, 0);
        opener.run();
        const auto asked = std::chrono::steady_clock::now();
        const bool stopped = app->recorder(false);
        stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        const auto c = app->count(opener.pid(), file).value_or(recording::StoreCount{});
        uncountedAtStop = double(kCount - c.opens) - double(c.missing);
        std::printf("  %lld opens, then a stop (%s in %.2f s): %lld stored, %llu told lost\n",
                    static_cast<long long>(kCount), stopped ? "answered" : "refused", stopSeconds,
                    static_cast<long long>(c.opens), static_cast<unsigned long long>(c.missing));
        app->recorder(true);
        state.counters["uncounted"] = benchmark::Counter(uncountedAtStop);
    }
}
BENCHMARK(BM_StopAfterBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    if (int rc = recording::RecordingApp::main(argc, argv); rc >= 0)
        return rc;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* burstName = "records lost of 100,000 opens in a burst, service to the app's store";
    const char* fullName = "records lost of 1,000,000 opens at full speed, service to the app's store";
    const char* rateName =
        "opens a second recorded without loss for 5 s: the app's store beside the library alone";
    const char* bytesName = "bytes over the link per file record, beside the record's size";
    const char* pauseName =
        "records lost of 20 s of opens at 5,000 a second, the app paused for 10 s of them";
    const char* roundsName =
        "service's resident memory after 60 rounds of the app falling behind and catching up, beside before";
    const char* stopName = "opens of 100,000 neither stored nor counted lost when a stop right after them is answered";
    const char* stopTimeName = "seconds from that stop to its answer, beside the limit a stop is answered within";
    if (geteuid() != 0) {
        const char* needs = "needs root: the service watches the system and admits only root-owned programs";
        std::printf("bench_recording %s\n", needs);
        reportSkipped(burstName, needs, atMost(0));
        reportSkipped(fullName, needs, atMost(0));
        reportSkipped(rateName, needs, atLeast(0.5));
        reportSkipped(bytesName, needs, atMost(0.25));
        reportSkipped(pauseName, needs, atMost(0));
        reportSkipped(roundsName, needs, atMost(1.1));
        reportSkipped(stopName, needs, atMost(0));
        reportSkipped(stopTimeName, needs, atMost(1));
        return 0;
    }
    int rc = e2e::prepare(argc, argv);
    if (rc >= 0)
        return rc;
    dir = e2e::makeTempDir("bench-recording");
    ns::Settings::shared().setSocketDir(dir + "/sock");
    mkdir((dir + "/tmp").c_str(), 0700);
    makeFile(dir);
    // The service watches the run's folder (the opened file lies there) and keeps its temporary files in it.
    service = std::make_unique<e2e::Service>(dir);
    app = std::make_unique<recording::RecordingApp>();
    if (!service->start())
        why = "the service did not start";
    else if (!app->start(dir + "/sock", dir + "/tmp"))
        why = "the app's data side did not start recording";
    benchmark::Initialize(&argc, argv);
    FigureReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    if (!why.empty())
        std::printf("%s\n%s\n", why.c_str(), service->log().c_str());
    // What the service said of records lost or kept waiting.
    std::istringstream log(service->log());
    for (std::string line; std::getline(log, line);)
        if (line.find("lost") != std::string::npos || line.find("drop") != std::string::npos ||
            line.find("keep up") != std::string::npos || line.find("caught up") != std::string::npos)
            std::printf("  service: %s\n", line.c_str());
    app->stop();
    service->stop();
    if (lostInBurst >= 0)
        reportCount(burstName, lostInBurst, "records", atMost(0));
    if (lostAtFullSpeed >= 0)
        reportCount(fullName, lostAtFullSpeed, "records", atMost(0));
    reportFigure(rateName, storeRate, libraryRate, "opens/s", atLeast(0.5));
    reportFigure(bytesName, bytesPerRecord, double(QXK_UVETRA_MONINFO_SIZE), "bytes", atMost(0.25));
    if (lostInPause >= 0)
        reportCount(pauseName, lostInPause, "records", atMost(0));
    if (residentBefore > 0)
        reportFigure(roundsName, residentAfter, residentBefore, "kB", atMost(1.1));
    if (uncountedAtStop > -1) {
        reportCount(stopName, uncountedAtStop, "records", atMost(0));
        reportFigure(stopTimeName, stopSeconds, double(RecordingSwitch::kStopLimit.count()), "s", atMost(1));
    }
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
    return 0;
}
