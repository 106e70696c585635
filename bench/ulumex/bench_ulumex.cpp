// The diagnostics library beside the system tools that do the same work:
//  - enumerating every process with its record   vs  ps -e -o pid,ppid,user,vsz,rss,args
//  - descriptors and sockets of a 10,000-fd process vs ls -l /proc/PID/fd
//  - byte search in 256 MiB                        vs  glibc memmem
// Each pair ends as a figure of the bench command's table (ours / baseline; the target is 1.5 or less).

#include "OCUtil.h"
#include "ulumex.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "RunQuiet.h"

namespace {

// The list and each record are separate allocations, each given back through ulumex_free inside
// the timed loop, so their release counts as part of the cost. A pid that yields no record, as
// when its process has ended since the list was taken, is skipped.
void BM_EnumerateProcesses(benchmark::State& state) {
    for (auto _ : state) {
        int32_t count = 0;
        int32_t* pids = ulumex_list_processes(&count);
        size_t n = 0;
        for (int32_t i = 0; i < count; ++i) {
            if (ulumex_proc_info* p = ulumex_info_process(pids[i])) {
                // Adding up the command line lengths makes the loop read each record, and gives
                // DoNotOptimize a result that depends on all of them.
                n += std::strlen(p->cmdln);
                ulumex_free(p);
            }
        }
        ulumex_free(pids);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_EnumerateProcesses)->Unit(benchmark::kMillisecond);

// The time includes starting ps and waiting for it, whereas the library is called in this process.
void BM_PsBaseline(benchmark::State& state) {
    for (auto _ : state)
        runQuiet({"ps", "-e", "-o", "pid,ppid,user,vsz,rss,args"});
}
BENCHMARK(BM_PsBaseline)->Unit(benchmark::kMillisecond);

// 10,000 descriptors in this process: 500 listening TCP sockets, the rest /dev/null.
struct ManyDescriptors {
    std::vector<int> fds;
    // Set only at the very end of the constructor, so any early return leaves it false and both
    // descriptor benchmarks skip themselves.
    bool ready = false;
    ManyDescriptors() {
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        // 10,100 leaves room for 100 descriptors beyond the 10,000, such as the standard streams.
        // Only the soft limit is changed below; a hard limit under 10,100 ends the setup here.
        if (rl.rlim_max < 10100)
            return;
        rl.rlim_cur = 10100 < rl.rlim_max ? 10100 : rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return;
        for (int i = 0; i < 500; ++i) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            // The port stays 0, so the kernel picks a free one for each of the 500 sockets and
            // they cannot collide.
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0)
                return;
            fds.push_back(s);
        }
        int null = open("/dev/null", O_RDONLY);
        while (fds.size() < 10000) {
            // The 9,500 duplicates share one open file, but each has its own number and so its own
            // entry in /proc/PID/fd.
            int d = dup(null);
            if (d < 0)
                return;
            fds.push_back(d);
        }
        // The duplicates keep /dev/null open, so closing the first descriptor leaves exactly
        // 10,000 in fds.
        close(null);
        ready = true;
    }
};

// Built on the first call and kept until the process ends, so both sides of the pair list the same
// descriptors.
ManyDescriptors& many() {
    static ManyDescriptors m;
    return m;
}

void BM_ListDescriptorsAndSockets(benchmark::State& state) {
    if (!many().ready) {
        state.SkipWithError("cannot open 10,000 descriptors here");
        return;
    }
    for (auto _ : state) {
        int32_t n = 0, s = 0;
        ulumex_fd_info* fds = ulumex_list_fds(getpid(), 1, &n);
        ulumex_sockfd_info* socks = ulumex_list_sockfds(getpid(), &s);
        benchmark::DoNotOptimize(n + s);
        ulumex_free(fds);
        ulumex_free(socks);
    }
}
BENCHMARK(BM_ListDescriptorsAndSockets)->Unit(benchmark::kMillisecond);

void BM_LsFdBaseline(benchmark::State& state) {
    if (!many().ready) {
        state.SkipWithError("cannot open 10,000 descriptors here");
        return;
    }
    // The pid is spelled out because /proc/self would show ls its own few descriptors.
    std::string dir = "/proc/" + std::to_string(getpid()) + "/fd";
    for (auto _ : state)
        runQuiet({"ls", "-l", dir});
}
BENCHMARK(BM_LsFdBaseline)->Unit(benchmark::kMillisecond);

struct Haystack {
    ns::Bytes data, pattern;
    Haystack() {
        data.resize(256u << 20);
        std::mt19937_64 rng(42);
        // 256 MiB is a multiple of 8, so the 8-byte steps fill it completely. The fixed seed gives
        // the same bytes in each run.
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(data.data() + i, &v, 8);
        }
        pattern.assign(data.end() - 16, data.end()); // found only at the very end
        pattern[0] ^= 0;                             // keep as is
    }
};

Haystack& hay() {
    static Haystack h;
    return h;
}

// The haystack is built before the loop by whichever search runs first, so filling it is not
// timed.
void BM_Findata(benchmark::State& state) {
    auto& h = hay();
    for (auto _ : state)
        benchmark::DoNotOptimize(OCUtil::findata(h.pattern, h.data));
}
BENCHMARK(BM_Findata)->Unit(benchmark::kMillisecond);

void BM_MemmemBaseline(benchmark::State& state) {
    auto& h = hay();
    for (auto _ : state)
        benchmark::DoNotOptimize(memmem(h.data.data(), h.data.size(), h.pattern.data(), h.pattern.size()));
}
BENCHMARK(BM_MemmemBaseline)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Each row holds the title, our benchmark and its baseline. The last two must equal the
    // registered names, since the reporter finds the times by them.
    const char* pairs[][3] = {
        {"libulumex: every process's record beside ps -e", "BM_EnumerateProcesses", "BM_PsBaseline"},
        {"libulumex: descriptors and sockets of 10,000 fds beside ls -l", "BM_ListDescriptorsAndSockets",
         "BM_LsFdBaseline"},
        {"findata: 256 MiB beside memmem", "BM_Findata", "BM_MemmemBaseline"}};
    for (const auto& p : pairs)
        reportFigure(p[0], reporter.real(p[1]), reporter.real(p[2]), "ms", atMost(1.5));
    // If a filter left out both descriptor benchmarks, this call is the first and opens the
    // descriptors now.
    if (!many().ready)
        reportSkipped(pairs[1][0], "cannot open 10,000 descriptors here", atMost(1.5));
    benchmark::Shutdown();
    return 0;
}
