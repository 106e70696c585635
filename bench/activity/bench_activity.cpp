// Records per second from the monitor library's callback to their receipt at the app's end of the
// link (3152-byte monAction: calls), beside a bare socket stream of the same frames; and the cost of
// recording on a loop of 10,000 /bin/true launches beside recording off (live process events, root).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ActionMon.h"
#include "ActionRecorder.h"
#include "ActivityPipeline.h"
#include "BenchFigures.h"
#include "LinkBench.h"
#include "LinuxEsBackend.h"
#include "OCUtil.h"
#include "OCVetra.h"
#include "qxk_uvetra_moninfo.h"

extern char** environ;

namespace {

// The app's end: decodes and appends each record, as the app's store does.
struct StoringApp : RecordApp {
    std::vector<qxk_uvetra_moninfo> store;
    void keep(const ns::Bytes& b) override {
        auto r = OCUtil::qxk_uvetra_moninfoFromData(b);
        if (!r)
            return;
        if (store.size() >= 4096)
            store.clear();
        store.push_back(*r);
    }
};

BenchLink& link() {
    static auto* l = [] {
        auto* link = new BenchLink("bench.activity", std::make_shared<StoringApp>());
        // The recorder sends over this link as the service sends to its registered app.
        auto proxy = std::make_shared<TarvexPProxy>(link->server->remoteObjectProxy());
        ActionRecorder::shared()->setSinkForTesting([proxy](const ns::Bytes& b) { proxy->monAction(b); });
        return link;
    }();
    return *l;
}

constexpr size_t kRecord = QXK_UVETRA_MONINFO_SIZE;

// The service's process handler and recorder on the monitor, once, as the service has them.
void addPipeline() {
    static const bool added = (ActivityPipeline::addMon(), true);
    (void)added;
}

void BM_Pipeline_RecordStream(benchmark::State& state) {
    auto& l = link();
    addPipeline();
    ActionRecorder::shared()->save = true;
    // A file record: the process handler ignores it, the recorder forwards it with its path.
    uvetra_moninfo r;
    std::memset(&r, 0, sizeof r);
    r.header.mon_type = MT_filemon;
    r.header.act = FILE_open;
    r.header.pid = getpid();
    std::strcpy(r.filemon.path, "/etc/hostname");
    OCVetra& oc = *ActionMon::shared().ocMon;
    const int batch = 1000;
    for (auto _ : state) {
        const uint64_t target = l.app->count() + batch;
        for (int i = 0; i < batch; ++i)
            monitor_event_callback(&r, &oc, FILE_open);
        l.app->waitFor(target);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
    ActionRecorder::shared()->save = false;
}
BENCHMARK(BM_Pipeline_RecordStream)->UseRealTime();

void BM_Bare_RecordStream(benchmark::State& state) { bareRecordStream(state, kRecord); }
BENCHMARK(BM_Bare_RecordStream)->UseRealTime();

// Counts the program starts that the monitor hands on.
struct StartCounter : ActionMonDelegate {
    std::atomic<uint64_t> starts{0};
    void receive(const uvetra_moninfo& info) override {
        if (info.header.mon_type == MT_execmon && info.header.act == EXEC_create)
            starts.fetch_add(1);
    }
};

bool liveAvailable = false;

void launches(benchmark::State& state, bool recording) {
    if (!liveAvailable) {
        state.SkipWithError("needs root and the process event source");
        return;
    }
    static auto counter = [] {
        auto c = std::make_shared<StartCounter>();
        ActionMon::shared().addDelegate(c);
        return c;
    }();
    auto& l = link();
    addPipeline();
    ActionMon::shared().start();
    if (ActionMon::shared().ocMon->error()) {
        state.SkipWithError("the monitor did not start");
        return;
    }
    ActionRecorder::shared()->save = recording;
    const int n = int(state.range(0));
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    for (auto _ : state) {
        const uint64_t startsBefore = counter->starts.load();
        const uint64_t recordsBefore = l.app->count();
        const auto spawnStart = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            pid_t pid = -1;
            if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0 && pid > 0)
                waitpid(pid, nullptr, 0);
        }
        state.counters["spawn_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - spawnStart).count();
        // Until the monitor has handled the starts (and, recording, the app has them).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (counter->starts.load() < startsBefore + uint64_t(n) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (recording) {
            l.app->waitFor(recordsBefore + uint64_t(n), std::chrono::seconds(60));
            state.counters["records"] = double(l.app->count() - recordsBefore);
        }
        state.counters["starts_seen"] = double(counter->starts.load() - startsBefore);
    }
    ActionRecorder::shared()->save = false;
    const uint64_t zero[4] = {0, 0, 0, 0};
    ActionMon::shared().ocMon->updateMasks(zero);
}

void BM_Launches_RecordingOff(benchmark::State& state) {
    launches(state, false);
}
void BM_Launches_RecordingOn(benchmark::State& state) {
    launches(state, true);
}
BENCHMARK(BM_Launches_RecordingOff)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Launches_RecordingOn)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Live process events for the launch loops; the stream enters at the library's callback.
    liveAvailable = geteuid() == 0 && OCUtil::tryNewEsClient() == 0;
    if (liveAvailable)
        EsBackend::install(&LinuxEsBackend::shared());
    benchmark::Initialize(&argc, argv);
    FigureReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto get = [&](const std::string& name) { return rep.real(name); };
    reportFigure("activity pipeline record stream beside a bare socket stream",
                 rep.counter("BM_Pipeline_RecordStream/real_time", "items_per_second"),
                 rep.counter("BM_Bare_RecordStream/real_time", "items_per_second"), "records/s", atLeast(0.5));
    const char* launches = "10,000 launches, recording on beside off";
    if (liveAvailable)
        reportFigure(launches, get("BM_Launches_RecordingOn/10000/iterations:1/real_time"),
                     get("BM_Launches_RecordingOff/10000/iterations:1/real_time"), "ms");
    else
        reportSkipped(launches, "needs root and the process event source");
    return 0;
}
