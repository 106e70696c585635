// The link's request round trip and its one-way record stream, each beside a
// bare AF_UNIX SOCK_SEQPACKET socket pair carrying the same payloads, printed
// as link/bare time ratios.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "BenchFigures.h"
#include "LinkBench.h"

namespace {

constexpr size_t kRecord = 3152;

BenchLink& link() {
    static auto* l = new BenchLink("bench.service", std::make_shared<RecordApp>());
    return *l;
}

void BM_Link_RoundTrip(benchmark::State& state) {
    QXKXpcPSProxy p(link().client->remoteObjectProxy());
    for (auto _ : state) {
        std::promise<void> done;
        p.isFilterRuning([&](bool) { done.set_value(); });
        done.get_future().wait();
    }
}
BENCHMARK(BM_Link_RoundTrip)->UseRealTime();

void BM_Bare_RoundTrip(benchmark::State& state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    std::thread echo([fd = sv[1]] {
        char buf[512];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            send(fd, buf, size_t(n), 0);
        }
    });
    // A request the size of an encoded isFilterRuning: call.
    char req[160] = {}, buf[512];
    for (auto _ : state) {
        send(sv[0], req, sizeof req, 0);
        recv(sv[0], buf, sizeof buf, 0);
    }
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_Bare_RoundTrip)->UseRealTime();

void BM_Link_RecordStream(benchmark::State& state) {
    TarvexPProxy p(link().server->remoteObjectProxy());
    ns::Bytes record(kRecord, 0x5a);
    const int batch = 1000;
    for (auto _ : state) {
        const uint64_t target = link().app->count() + batch;
        for (int i = 0; i < batch; ++i) p.monAction(record);
        link().app->waitFor(target);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
}
BENCHMARK(BM_Link_RecordStream)->UseRealTime();

// The same records with the link's one-byte packet header.
void BM_Bare_RecordStream(benchmark::State& state) { bareRecordStream(state, kRecord + 1); }
BENCHMARK(BM_Bare_RecordStream)->UseRealTime();

} // namespace

// Prints each link figure beside its bare-socket baseline as a ratio.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    FigureReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto ratio = [&](const char* link, const char* bare) {
        const double l = rep.real(std::string(link) + "/real_time"), b = rep.real(std::string(bare) + "/real_time");
        if (l > 0 && b > 0) std::printf("%-22s link/bare time ratio %.2f\n", link, l / b);
    };
    ratio("BM_Link_RoundTrip", "BM_Bare_RoundTrip");
    ratio("BM_Link_RecordStream", "BM_Bare_RecordStream");
    return 0;
}
