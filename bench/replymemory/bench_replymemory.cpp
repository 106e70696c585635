// The real service's memory around a large reply: the app asks it for the region list of a process with
// 60,000 regions (60,000 records of 1048 bytes, 63 MB). Figures:
//  - the service's peak resident memory while it lists them, above what it held just before (the app
//    connected), beside the size of the records themselves (target: at most 2.5 times; it once held 244 MB at
//    its peak);
//  - what it still holds once the app has gone, above what it held before the app came (target: at most
//    20 MB; it once kept 250 MB).
// The time of one listing over the link is printed too. Needs root: the program runs from a trusted bundle
// that it makes, as the end-to-end tests do. Memory figures are the kernel's (VmRSS, VmHWM of the service).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "BenchFigures.h"
#include "E2EService.h"
#include "ServiceBench.h"
#include "foundation/Settings.h"

namespace {

constexpr int kRegions = 60000;
constexpr size_t kRecord = 1048;


std::unique_ptr<e2e::Service> service;
std::string dir;
pid_t regionsChild = -1;

// A child of single pages whose protections alternate, so that neighbours do not merge: about
// kRegions regions, none of them touched.
pid_t startRegionsChild() {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const long page = sysconf(_SC_PAGESIZE);
        char* base = static_cast<char*>(
            mmap(nullptr, size_t(page) * kRegions, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (int i = 0; base != MAP_FAILED && i < kRegions; i += 2)
            mprotect(base + size_t(i) * size_t(page), size_t(page), PROT_NONE);
        char c = base != MAP_FAILED ? 1 : 0;
        (void)!write(ready[1], &c, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c = 0;
    const bool ok = read(ready[0], &c, 1) == 1 && c == 1;
    close(ready[0]);
    return ok ? pid : -1;
}

// A figure of the service's /proc status in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long statusKb(const char* key) {
    std::ifstream in("/proc/" + std::to_string(service->pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0 && line.size() > std::strlen(key) && line[std::strlen(key)] == ':')
            return std::stol(line.substr(std::strlen(key) + 1));
    return -1;
}

// The service's resident memory once it has been still for a while: the least of what it shows over
// `seconds`.
long settledKb(double seconds) {
    long least = statusKb("VmRSS");
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
         std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        least = std::min(least, statusKb("VmRSS"));
    }
    return least;
}

size_t released() {
    const std::string log = service->log();
    size_t n = 0;
    for (size_t at = log.find("TarvexExport deinit"); at != std::string::npos; at = log.find("TarvexExport deinit", at + 1))
        ++n;
    return n;
}

std::shared_ptr<ServiceApp> connectApp() {
    auto app = ServiceApp::make();
    while (!app->connected())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return app;
}

void endApp(std::shared_ptr<ServiceApp>& app, size_t releasedBefore) {
    if (auto c = app->connection())
        c->invalidate();
    app.reset();
    while (released() <= releasedBefore)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

size_t listRegions(ServiceApp& app, int32_t pid) {
    std::promise<size_t> got;
    QXKXpcPSProxy(app.connection()->remoteObjectProxy()).mmblkInfoForPid(pid, [&](QXKXpcPS::DataList l) {
        got.set_value(l.size());
    });
    return got.get_future().get();
}

long beforeKb = 0, readyKb = 0, peakKb = 0, afterKb = 0;
size_t listed = 0;

void BM_RegionListOverTheLink(benchmark::State& state) {
    // What the service holds with no app connected, once an app has come and gone (the activity pipeline
    // is set up by the first registration and stays).
    size_t gone = released();
    auto app = connectApp();
    listRegions(*app, getpid());
    endApp(app, gone);
    beforeKb = settledKb(2);
    gone = released();
    app = connectApp();
    // The peak is counted from here, the app connected and the service still (the kernel's high-water
    // mark, reset to what is resident now).
    readyKb = settledKb(1);
    std::ofstream("/proc/" + std::to_string(service->pid()) + "/clear_refs") << "5";
    for (auto _ : state)
        listed = listRegions(*app, regionsChild);
    peakKb = statusKb("VmHWM");
    endApp(app, gone);
    afterKb = settledKb(3);
    state.counters["regions"] = double(listed);
}
BENCHMARK(BM_RegionListOverTheLink)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    const char* peak = "60,000-region list for the app: the service's peak memory above before it, beside the records' size";
    const char* kept = "60,000-region list for the app: memory the service keeps after it, no app connected";
    if (geteuid() != 0) {
        const char* why = "needs root: the service admits only programs of a root-owned bundle";
        std::printf("bench_replymemory %s\n", why);
        reportSkipped(peak, why, atMost(2.5));
        reportSkipped(kept, why, atMost(20));
        return 0;
    }
    int rc = e2e::prepare(argc, argv);
    if (rc >= 0)
        return rc;
    dir = e2e::makeTempDir("bench-replymemory");
    ns::Settings::shared().setSocketDir(dir + "/sock");
    service = std::make_unique<e2e::Service>(dir);
    regionsChild = startRegionsChild();
    if (regionsChild <= 0 || !service->start()) {
        std::printf("the service or the child of many regions did not start:\n%s\n", service->log().c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    FigureReporter rep;
    runBenchmarksQuietly(rep);
    kill(regionsChild, SIGKILL);
    waitpid(regionsChild, nullptr, 0);
    service->stop();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
    if (listed < size_t(kRegions)) {
        std::printf("the list held %zu records, fewer than %d\n", listed, kRegions);
        return 1;
    }
    const double records = double(listed * kRecord) / (1 << 20);
    std::printf("service memory: %.1f MB before the app, %.1f MB with the app, %.1f MB at the peak of the list, "
                "%.1f MB after the app\n",
                beforeKb / 1024.0, readyKb / 1024.0, peakKb / 1024.0, afterKb / 1024.0);
    reportFigure(peak, (peakKb - readyKb) / 1024.0, records, "MB", atMost(2.5));
    reportValue(kept, std::max(afterKb - beforeKb, 1L) / 1024.0, "MB", atMost(20));
    return 0;
}
