// The service's listings beside the system tools that show the same:
//  - getAllProcs (every process's complete record)  vs  ps -e -o pid,ppid,user,group,vsz,rss,lstart,args
//  - netList (every socket with its process)        vs  ss -tanup
//  - mmblkInfoForPid of a process with many regions  vs  reading /proc/PID/maps
// Each pair ends as a figure of the bench command's table (targets: getAllProcs and netList at most the
// tool's time, the region list at most 1.2 times the read of the map).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "NetList.h"
#include "ProcQueries.h"
#include "ProcessBuilder.h"
#include "RunQuiet.h"
#include "SomeSockets.h"

namespace {

void BM_GetAllProcs(benchmark::State& state) {
    size_t n = 0;
    for (auto _ : state) {
        auto list = ProcQueries::getAllProcs();
        n = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["processes"] = double(n);
}
BENCHMARK(BM_GetAllProcs)->Unit(benchmark::kMillisecond);

// The first listing after the service starts: no memory figures are kept from an earlier one.
void BM_GetAllProcsCold(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        ProcessBuilder::forgetMemoryFigures();
        state.ResumeTiming();
        auto list = ProcQueries::getAllProcs();
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_GetAllProcsCold)->Unit(benchmark::kMillisecond);

void BM_PsBaseline(benchmark::State& state) {
    for (auto _ : state)
        runQuiet({"ps", "-e", "-o", "pid,ppid,user,group,vsz,rss,lstart,args"});
}
BENCHMARK(BM_PsBaseline)->Unit(benchmark::kMillisecond);

void BM_NetList(benchmark::State& state) {
    static SomeSockets sockets;
    size_t n = 0;
    for (auto _ : state) {
        auto rows = NetList::netList();
        n = rows.size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = double(n);
}
BENCHMARK(BM_NetList)->Unit(benchmark::kMillisecond);

void BM_SsBaseline(benchmark::State& state) {
    static SomeSockets sockets;
    for (auto _ : state)
        runQuiet({"ss", "-tanup"});
}
BENCHMARK(BM_SsBaseline)->Unit(benchmark::kMillisecond);

// This process with 20,000 more regions: single pages whose protections alternate, so
// that neighbours do not merge. Made once, for the list and its baseline alike (each making its
// own would leave the baseline reading a map twice as long).
struct ManyRegions {
    std::vector<void*> pages;
    ManyRegions() {
        long page = sysconf(_SC_PAGESIZE);
        char* base = static_cast<char*>(
            mmap(nullptr, size_t(page) * 20000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base == MAP_FAILED)
            return;
        for (int i = 0; i < 20000; i += 2)
            mprotect(base + size_t(i) * size_t(page), size_t(page), PROT_READ);
        pages.push_back(base);
    }
    static void ensure() { static ManyRegions regions; }
};

void BM_MmblkInfoForPid(benchmark::State& state) {
    ManyRegions::ensure();
    size_t n = 0;
    for (auto _ : state) {
        auto list = ProcQueries::mmblkInfoForPid(getpid());
        n = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["regions"] = double(n);
}
BENCHMARK(BM_MmblkInfoForPid)->Unit(benchmark::kMillisecond);

void BM_MapsBaseline(benchmark::State& state) {
    ManyRegions::ensure();
    const std::string path = "/proc/" + std::to_string(getpid()) + "/maps";
    for (auto _ : state) {
        std::string text;
        char buf[65536];
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t r;
        while ((r = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, size_t(r));
        close(fd);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_MapsBaseline)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    ProcQueries::keepFreedMemoryForListings(); // as the service does when it starts
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reportFigure("getAllProcs: beside ps -e of the same columns", reporter.real("BM_GetAllProcs"),
                 reporter.real("BM_PsBaseline"), "ms", atMost(1.0));
    reportFigure("getAllProcs: first listing (no memory figures kept) beside ps -e of the same columns",
                 reporter.real("BM_GetAllProcsCold"), reporter.real("BM_PsBaseline"), "ms", atMost(1.0));
    reportFigure("netList: beside ss -tanup", reporter.real("BM_NetList"), reporter.real("BM_SsBaseline"), "ms",
                 atMost(1.0));
    reportFigure("mmblkInfoForPid: (20,000 regions) beside reading /proc/PID/maps",
                 reporter.real("BM_MmblkInfoForPid"), reporter.real("BM_MapsBaseline"), "ms", atMost(1.2));
    benchmark::Shutdown();
    return 0;
}
