// The service's listings beside the system tools that show the same:
//  - getAllProcs (every process's complete record)  vs  ps -e -o pid,ppid,user,group,vsz,rss,lstart,args
//  - netList (every socket with its process)        vs  ss -tanup
//  - mmblkInfoForPid of a process with many regions  vs  reading /proc/PID/maps
// Each pair ends with a line "ratio <name>: X" (ours / baseline; the target is 2 or less).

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
// that neighbours do not merge.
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
};

void BM_MmblkInfoForPid(benchmark::State& state) {
    static ManyRegions regions;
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
    static ManyRegions regions;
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
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* pairs[][3] = {{"getAllProcs vs ps", "BM_GetAllProcs", "BM_PsBaseline"},
                              {"netList vs ss -tanup", "BM_NetList", "BM_SsBaseline"},
                              {"mmblkInfoForPid vs /proc/PID/maps", "BM_MmblkInfoForPid", "BM_MapsBaseline"}};
    for (const auto& p : pairs) {
        const double a = reporter.real(p[1]), b = reporter.real(p[2]);
        if (a > 0 && b > 0)
            std::printf("ratio %s: %.2f\n", p[0], a / b);
    }
    benchmark::Shutdown();
    return 0;
}
