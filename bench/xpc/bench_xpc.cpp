// The link's request round trip and its one-way record stream, each beside a
// bare AF_UNIX SOCK_SEQPACKET socket pair carrying the same payloads (targets:
// a round trip at most 1.5 times the bare one; a stream at least 70% of the
// bare rate). The link's requests are checked as the service checks them: the
// program image of the app before each one; that check alone is a figure too
// (target: at most a quarter of the bare round trip).

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "BenchFigures.h"
#include "LinkBench.h"
#include "security/ExecCounter.h"
#include "security/ProgramImage.h"

namespace {

constexpr size_t kRecord = 3152;

// The app's program image, as the service takes it when it admits the app: the service checks it before
// every request (here the app and the service are this one process).
std::shared_ptr<const security::ProgramImage> appImage() {
    static auto* image = new std::shared_ptr<const security::ProgramImage>([] {
        std::string why;
        if (!security::ExecCounter::shared().start(&why))
            std::fprintf(stderr, "exec marks unavailable (%s): the check looks at the process\n", why.c_str());
        return security::ProgramImage::of(getpid(), nullptr, &security::ExecCounter::shared());
    }());
    return *image;
}

BenchLink& link() {
    static auto* l = [] {
        auto* made = new BenchLink("bench.service", std::make_shared<RecordApp>());
        if (auto image = appImage())
            made->server->setCallCheck([image](std::string* why) { return image->unchanged(why); });
        return made;
    }();
    return *l;
}

// A caller that waits for its answer, as the bare ping-pong's caller does: the
// request goes through the link's synchronous proxy.
void BM_Link_RoundTrip(benchmark::State& state) {
    QXKXpcPSProxy p(link().client->synchronousRemoteObjectProxyWithErrorHandler(nullptr));
    for (auto _ : state) {
        bool answered = false;
        p.isFilterRuning([&](bool) { answered = true; });
        if (!answered) state.SkipWithError("no reply");
    }
}
BENCHMARK(BM_Link_RoundTrip)->UseRealTime();

// The same request from a caller that is told of the reply by its handler on the
// connection's queue. The caller sleeps on one word (a futex wait) and the handler
// wakes it (a futex wake): the least that handing a reply to another thread takes. (A
// std::promise adds a wake of its own once-flag, a second futex word and a shared
// state allocated per call.)
void BM_Link_RoundTripToQueue(benchmark::State& state) {
    QXKXpcPSProxy p(link().client->remoteObjectProxy());
    std::atomic<uint32_t> answered{0};
    for (auto _ : state) {
        answered.store(0, std::memory_order_relaxed);
        p.isFilterRuning([&](bool) {
            answered.store(1, std::memory_order_release);
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&answered), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        });
        while (answered.load(std::memory_order_acquire) == 0)
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&answered), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
}
BENCHMARK(BM_Link_RoundTripToQueue)->UseRealTime();

// The check of the program image alone, as the service makes it before each request.
void BM_ImageCheck(benchmark::State& state) {
    auto image = appImage();
    if (!image) {
        state.SkipWithError("no image of this process");
        return;
    }
    for (auto _ : state)
        if (!image->unchanged())
            state.SkipWithError("the image changed");
}
BENCHMARK(BM_ImageCheck)->UseRealTime();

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
    reportFigure("request round trip over the link, the caller waiting for its reply, beside a bare SEQPACKET ping-pong",
                 rep.real("BM_Link_RoundTrip/real_time") / 1000, rep.real("BM_Bare_RoundTrip/real_time") / 1000, "us",
                 atMost(1.5));
    reportFigure("the check of the app's program image made before each request, beside a bare SEQPACKET ping-pong",
                 rep.real("BM_ImageCheck/real_time") / 1000, rep.real("BM_Bare_RoundTrip/real_time") / 1000, "us",
                 atMost(0.25));
    reportFigure("request round trip, the reply handed to a waiting thread from the connection's queue",
                 rep.real("BM_Link_RoundTripToQueue/real_time") / 1000, rep.real("BM_Bare_RoundTrip/real_time") / 1000,
                 "us", atMost(1.5));
    reportFigure("record stream over the link beside a bare socket stream",
                 rep.counter("BM_Link_RecordStream/real_time", "items_per_second"),
                 rep.counter("BM_Bare_RecordStream/real_time", "items_per_second"), "records/s", atLeast(0.7));
    return 0;
}
