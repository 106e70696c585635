// The link's request round trip and its one-way record stream, each beside a
// bare AF_UNIX SOCK_SEQPACKET socket pair carrying the same payloads.
// The ratio counters compare the link with the bare socket (BM_Ratio_*).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <cstdio>
#include <mutex>
#include <thread>

#include "QXKXpcPS.h"
#include "TarvexP.h"
#include "foundation/Settings.h"
#include "xpc/Listener.h"

namespace {

constexpr size_t kRecord = 3152;

struct Service : QXKXpcPSExported {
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

// Counts the records; a waiter is woken once its count is reached, not for every record.
struct App : TarvexPExported {
    std::mutex m;
    std::condition_variable cv;
    uint64_t received = 0;
    uint64_t wanted = UINT64_MAX;
    void sendMessage(const std::string&) override {}
    void onFilterStateChanged(QXKFilterState, int64_t) override {}
    void loadFinish() override {}
    void updated() override {}
    void createNewProc(const ns::Value&) override {}
    void destroyProc(const ns::Value&) override {}
    void destroyPid(int32_t) override {}
    void monAction(const ns::Bytes&) override {
        std::lock_guard<std::mutex> lk(m);
        if (++received >= wanted) cv.notify_all();
    }
    void waitFor(uint64_t n) {
        std::unique_lock<std::mutex> lk(m);
        wanted = n;
        cv.wait(lk, [&] { return received >= n; });
        wanted = UINT64_MAX;
    }
};

struct Link {
    std::shared_ptr<xpc::Listener> listener;
    xpc::ConnectionPtr client, server;
    std::shared_ptr<App> app = std::make_shared<App>();
    Link() {
        char tmpl[] = "/tmp/tarvex-bench-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        ns::Settings::shared().setSocketDir(dir + "/sock");
        std::promise<xpc::ConnectionPtr> accepted;
        listener = xpc::Listener::machService("bench.service");
        listener->setDelegate([&](const xpc::ConnectionPtr& c) {
            c->setExportedInterface(QXKXpcPS::interface());
            c->setExportedObject(std::make_shared<Service>());
            c->setRemoteObjectInterface(TarvexP::interface());
            c->resume();
            accepted.set_value(c);
            return true;
        });
        listener->resume();
        client = xpc::Connection::machService("bench.service");
        client->setRemoteObjectInterface(QXKXpcPS::interface());
        client->setExportedInterface(TarvexP::interface());
        client->setExportedObject(app);
        client->resume();
        // The listener accepts on the first message.
        std::promise<void> up;
        QXKXpcPSProxy(client->remoteObjectProxy()).isFilterRuning([&](bool) { up.set_value(); });
        up.get_future().wait();
        server = accepted.get_future().get();
    }
    ~Link() {
        client->invalidate();
        server->invalidate();
        listener->invalidate();
    }
};

Link& link() {
    static Link* l = new Link;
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
        uint64_t target;
        {
            std::lock_guard<std::mutex> lk(link().app->m);
            target = link().app->received + batch;
        }
        for (int i = 0; i < batch; ++i) p.monAction(record);
        link().app->waitFor(target);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
}
BENCHMARK(BM_Link_RecordStream)->UseRealTime();

void BM_Bare_RecordStream(benchmark::State& state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    std::atomic<uint64_t> got{0};
    std::thread reader([&, fd = sv[1]] {
        std::vector<char> buf(kRecord + 64);
        for (;;) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return;
            got.fetch_add(1, std::memory_order_release);
        }
    });
    std::vector<char> record(kRecord + 1, 0x5a);
    const int batch = 1000;
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) send(sv[0], record.data(), record.size(), 0);
        sent += batch;
        while (got.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
    shutdown(sv[0], SHUT_RDWR);
    reader.join();
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_Bare_RecordStream)->UseRealTime();

} // namespace

// Prints each link figure beside its bare-socket baseline as a ratio.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    struct Collect : benchmark::ConsoleReporter {
        std::map<std::string, double> ns;
        void ReportRuns(const std::vector<Run>& runs) override {
            ConsoleReporter::ReportRuns(runs);
            for (auto& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    } rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto ratio = [&](const char* link, const char* bare) {
        std::string l = std::string(link) + "/real_time", b = std::string(bare) + "/real_time";
        if (rep.ns.count(l) && rep.ns.count(b) && rep.ns[b] > 0)
            std::printf("%-22s link/bare time ratio %.2f\n", link, rep.ns[l] / rep.ns[b]);
    };
    ratio("BM_Link_RoundTrip", "BM_Bare_RoundTrip");
    ratio("BM_Link_RecordStream", "BM_Bare_RecordStream");
    return 0;
}
