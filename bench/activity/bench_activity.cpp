// Records per second from the monitor library's callback to their receipt at the app's end of the
// link (3152-byte monAction: calls), beside a bare socket stream of the same frames; and the cost of
// recording on a loop of 10,000 /bin/true launches beside recording off (live process events, root).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ActionMon.h"
#include "ActionRecorder.h"
#include "ActivityPipeline.h"
#include "LinuxEsBackend.h"
#include "OCUtil.h"
#include "OCVetra.h"
#include "QXKXpcPS.h"
#include "TarvexP.h"
#include "foundation/Settings.h"
#include "qxk_uvetra_moninfo.h"
#include "xpc/Listener.h"

extern char** environ;

namespace {

struct NoRequests : QXKXpcPSExported {
    void tryNewEsClient(std::function<void(int32_t)> cb) override { cb(0); }
    void isFilterRuning(std::function<void(bool)> cb) override { cb(false); }
    void getAllProcs(std::function<void(ns::Value::Array)> cb) override { cb({}); }
    void allPids(std::function<void(ns::Bytes)> cb) override { cb({}); }
    void procInfo(int32_t, std::function<void(OptData)> cb) override { cb({}); }
    void procTaskInfo(int32_t, std::function<void(ns::Bytes)> cb) override { cb({}); }
    void threadsForPid(int32_t, std::function<void(DataList)> cb) override { cb({}); }
    void cpu_usage(int32_t, std::function<void(int32_t)> cb) override { cb(0); }
    void cpu_time(int32_t, std::function<void(double)> cb) override { cb(0); }
    void mmblkInfoForPid(int32_t, std::function<void(DataList)> cb) override { cb({}); }
    void fdsInfo(int32_t, std::function<void(DataList)> cb) override { cb({}); }
    void sockfdInfo(int32_t, std::function<void(DataList)> cb) override { cb({}); }
    void netList(std::function<void(ns::Value::Array)> cb) override { cb({}); }
    void proc_terminate(int32_t, std::function<void(int32_t)> cb) override { cb(0); }
    void proc_kill(int32_t, int32_t, std::function<void(bool)> cb) override { cb(false); }
    void reload(int32_t, std::function<void(ns::Value)> cb) override { cb({}); }
    void memDataForPid(int32_t, uint64_t, uint32_t, std::function<void(OptData)> cb) override { cb({}); }
    void daemons(std::string, std::function<void(OptData, OptError)> cb) override { cb({}, {}); }
    void agents(std::string, std::function<void(OptData, OptError)> cb) override { cb({}, {}); }
    void plist(std::string, bool, std::function<void(bool)> cb) override { cb(false); }
    void deletePlist(std::string, std::function<void(bool)> cb) override { cb(false); }
    void recorder(bool, std::function<void(bool, OptError)> cb) override { cb(false, {}); }
};

// The app's end: keeps each record as the app's store does (decoded, appended). A
// waiter is woken once its count is reached, not for every record, as the app's
// store notifies its view only now and then.
struct App : TarvexPExported {
    std::mutex m;
    std::condition_variable cv;
    uint64_t received = 0;
    uint64_t wanted = UINT64_MAX;
    std::vector<qxk_uvetra_moninfo> store;
    void sendMessage(const std::string&) override {}
    void onFilterStateChanged(QXKFilterState, int64_t) override {}
    void loadFinish() override {}
    void updated() override {}
    void createNewProc(const ns::Value&) override {}
    void destroyProc(const ns::Value&) override {}
    void destroyPid(int32_t) override {}
    void monAction(const ns::Bytes& b) override {
        auto r = OCUtil::qxk_uvetra_moninfoFromData(b);
        std::lock_guard<std::mutex> lk(m);
        if (r) {
            if (store.size() >= 4096)
                store.clear();
            store.push_back(*r);
        }
        if (++received >= wanted)
            cv.notify_all();
    }
    bool waitFor(uint64_t n, std::chrono::seconds t = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lk(m);
        wanted = n;
        const bool ok = cv.wait_for(lk, t, [&] { return received >= n; });
        wanted = UINT64_MAX;
        return ok;
    }
    uint64_t count() {
        std::lock_guard<std::mutex> lk(m);
        return received;
    }
};

struct Link {
    std::shared_ptr<xpc::Listener> listener;
    xpc::ConnectionPtr client, server;
    std::shared_ptr<App> app = std::make_shared<App>();
    std::shared_ptr<TarvexPProxy> toApp;
    Link() {
        char tmpl[] = "/tmp/tarvex-bench-activity-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        ns::Settings::shared().setSocketDir(dir + "/sock");
        std::promise<xpc::ConnectionPtr> accepted;
        listener = xpc::Listener::machService("bench.activity");
        listener->setDelegate([&](const xpc::ConnectionPtr& c) {
            c->setExportedInterface(QXKXpcPS::interface());
            c->setExportedObject(std::make_shared<NoRequests>());
            c->setRemoteObjectInterface(TarvexP::interface());
            c->resume();
            accepted.set_value(c);
            return true;
        });
        listener->resume();
        client = xpc::Connection::machService("bench.activity");
        client->setRemoteObjectInterface(QXKXpcPS::interface());
        client->setExportedInterface(TarvexP::interface());
        client->setExportedObject(app);
        client->resume();
        std::promise<void> up;
        QXKXpcPSProxy(client->remoteObjectProxy()).isFilterRuning([&](bool) { up.set_value(); });
        up.get_future().wait();
        server = accepted.get_future().get();
        toApp = std::make_shared<TarvexPProxy>(server->remoteObjectProxy());
        // The recorder sends over this link as the service sends to its registered app.
        auto proxy = toApp;
        ActionRecorder::shared()->setSinkForTesting([proxy](const ns::Bytes& b) { proxy->monAction(b); });
    }
};

Link& link() {
    static Link* l = new Link;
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

void BM_Bare_RecordStream(benchmark::State& state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    std::atomic<uint64_t> got{0};
    std::thread reader([&, fd = sv[1]] {
        std::vector<char> buf(kRecord + 64);
        for (;;) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                return;
            got.fetch_add(1, std::memory_order_release);
        }
    });
    std::vector<char> record(kRecord, 0x5a);
    const int batch = 1000;
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            send(sv[0], record.data(), record.size(), 0);
        sent += batch;
        while (got.load(std::memory_order_acquire) < sent)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
    shutdown(sv[0], SHUT_RDWR);
    reader.join();
    close(sv[0]);
    close(sv[1]);
}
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
    struct Collect : benchmark::ConsoleReporter {
        std::map<std::string, double> ns;
        void ReportRuns(const std::vector<Run>& runs) override {
            ConsoleReporter::ReportRuns(runs);
            for (auto& r : runs)
                if (!r.error_occurred)
                    ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    } rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto get = [&](const std::string& name) { return rep.ns.count(name) ? rep.ns[name] : 0.0; };
    const double pipe = get("BM_Pipeline_RecordStream/real_time"),
                 bare = get("BM_Bare_RecordStream/real_time");
    if (pipe > 0 && bare > 0)
        std::printf("record stream: pipeline throughput %.0f%% of the bare socket's (target >= 50%%)\n",
                    100.0 * bare / pipe);
    const double off = get("BM_Launches_RecordingOff/10000/iterations:1/real_time");
    const double on = get("BM_Launches_RecordingOn/10000/iterations:1/real_time");
    if (off > 0 && on > 0)
        std::printf("10000 launches: recording on takes %.2f times the time of recording off\n", on / off);
    return 0;
}
