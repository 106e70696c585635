// The live content filter's cost on real connections, in two network namespaces that the benchmark
// creates and removes (a veth pair between them; root only): the filter runs in the first, a server
// in the second. Each figure beside its baseline, the same work with the filter off:
//  - new TCP connections per second from eight connecting threads (target: at least 50% of the rate
//    without the filter), with a provider that allows and with one that asks to see the data;
//  - the connect time of one connection at a time (the first packet's round trip) at the median: the
//    latency the filter adds (target: at most 200 us);
//  - bulk throughput of an established connection after its peek (target: at least 95%).
// Each is measured several times and its median taken: one run on a busy machine says little. The
// connection rate's baseline is the fastest of its runs instead (slow runs of a virtual machine would
// flatter the ratio), and its filter stays on from the warm-up to the last run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "NetnsSupport.h"
#include "networkextension/LiveFlowSource.h"

namespace {

enum Mode { off = 0, allow = 1, showData = 2 };
constexpr int kConnectPort = 7101;
constexpr int kBulkPort = 7102;
constexpr size_t kBulkBytes = 256u << 20;

netest::NetnsPair* net = nullptr;

// Keeps a counter of every repetition, by benchmark and argument ("BM_Bulk/2"), for the medians.
class RepeatedFigures : public FigureReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration && r.iterations > 0)
                for (const auto& [name, counter] : r.counters)
                    samples_[r.run_name.function_name + "/" + r.run_name.args + " " + name].push_back(counter.value);
        FigureReporter::ReportRuns(runs);
    }
    std::vector<double> samples(const std::string& function, int mode, const std::string& counter) const {
        auto it = samples_.find(function + "/" + std::to_string(mode) + " " + counter);
        return it == samples_.end() ? std::vector<double>{} : it->second;
    }

  private:
    std::map<std::string, std::vector<double>> samples_;
};

// Allows every flow, or asks to see its first 64 KiB each way; passes every chunk it sees.
class Provider : public ne::NEFilterDataProvider {
  public:
    explicit Provider(bool show) : show_(show) {}
    void startFilterWithCompletionHandler(std::function<void(std::optional<ns::Error>)> done) override { done(std::nullopt); }
    void stopFilterWithReason(ne::NEProviderStopReason, std::function<void()> done) override { done(); }
    std::shared_ptr<ne::NEFilterNewFlowVerdict> handleNewFlow(const std::shared_ptr<ne::NEFilterFlow>&) override {
        auto v = show_ ? ne::NEFilterNewFlowVerdict::filterDataVerdictWithFilterInbound(true, 65536, true, 65536)
                       : ne::NEFilterNewFlowVerdict::allowVerdict();
        v->setShouldReport(true);
        return v;
    }
    std::shared_ptr<ne::NEFilterDataVerdict> handleInboundDataFromFlow(const std::shared_ptr<ne::NEFilterFlow>&, uint64_t,
                                                                       const ns::Bytes& b) override {
        return ne::NEFilterDataVerdict::dataVerdictWithPassBytes(b.size(), 65536);
    }
    std::shared_ptr<ne::NEFilterDataVerdict> handleOutboundDataFromFlow(const std::shared_ptr<ne::NEFilterFlow>&, uint64_t,
                                                                        const ns::Bytes& b) override {
        return ne::NEFilterDataVerdict::dataVerdictWithPassBytes(b.size(), 65536);
    }
    void handleReport(const ne::NEFilterReport&) override {}

  private:
    bool show_;
};

// The filter for one run; none for `off`.
class Filter {
  public:
    explicit Filter(Mode mode) {
        if (mode == off)
            return;
        ne::LiveFlowSource::Options o;
        o.engine.selfPid = -1; // the benchmark's own connections are the ones to judge
        source_ = std::make_unique<ne::LiveFlowSource>(o);
        source_->startProvider(std::make_shared<Provider>(mode == showData));
    }
    ~Filter() {
        if (source_)
            source_->stopProvider();
    }
    bool ok() const { return !source_ || source_->intercepting(); }
    std::string error() const { return source_ ? source_->lastError() : ""; }

  private:
    std::unique_ptr<ne::LiveFlowSource> source_;
};

// A server in the second namespace: closes each connection at once, or reads it to its end; four
// threads accept.
class Server {
  public:
    Server(int port, bool drain) {
        std::thread setup([this, port] {
            const int ns = open(("/run/netns/" + net->b).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
                return;
            close(ns);
            listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            inet_pton(AF_INET, net->addrB.c_str(), &a.sin_addr);
            if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4096) != 0) {
                close(listener_);
                listener_ = -1;
            }
        });
        setup.join();
        for (int i = 0; i < 4 && listener_ >= 0; ++i)
            threads_.emplace_back([this, drain] {
                std::vector<char> buf(1 << 20);
                while (!stop_) {
                    const int c = accept(listener_, nullptr, nullptr);
                    if (c < 0)
                        continue;
                    if (drain)
                        while (read(c, buf.data(), buf.size()) > 0) {
                        }
                    close(c);
                }
            });
    }
    ~Server() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        for (auto& t : threads_)
            t.join();
        close(listener_);
    }

  private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    int listener_ = -1;
};

int connectTo(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, net->addrB.c_str(), &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The server and the filter of the connection-rate runs of one mode, kept from one call of the benchmark
// to the next (and from the warm-up on): the rate is that of a filter that has been on a while, not of
// one that has just started and knows none of the connections before it.
struct Standing {
    Mode mode = off;
    std::unique_ptr<Server> server;
    std::unique_ptr<Filter> filter;
    void release() {
        filter.reset();
        server.reset();
    }
    Filter& in(Mode m) {
        if (!server || mode != m) {
            release();
            mode = m;
            server = std::make_unique<Server>(kConnectPort, false);
            filter = std::make_unique<Filter>(m);
        }
        return *filter;
    }
};
Standing standing;

void BM_Connect(benchmark::State& state) {
    standing.release();
    const Mode mode = Mode(state.range(0));
    Server server(kConnectPort, false);
    Filter filter(mode);
    if (!filter.ok()) {
        state.SkipWithError(("the filter did not start: " + filter.error()).c_str());
        return;
    }
    std::vector<double> micros;
    int failed = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int s = connectTo(kConnectPort);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (s < 0) {
            ++failed;
            continue;
        }
        const linger l{1, 0}; // no TIME_WAIT left behind
        setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(s);
    }
    state.counters["connections_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["connect_median_us"] = median(micros);
    state.counters["failed"] = failed;
}
BENCHMARK(BM_Connect)->Arg(off)->Arg(allow)->Arg(showData)->MinTime(1.0)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Eight threads connecting at once, 250 connections each per iteration. On a virtual machine runs without
// the filter come out at about 60% of the usual rate, at times the first one after the namespaces are
// made, at times three of five: a run to warm up first, and the fastest of five runs as the baseline, so
// that such runs never flatter the ratio shown (the filtered rate is the median of its five).
void BM_ConnectRate(benchmark::State& state) {
    constexpr int kThreads = 8, kEach = 250;
    const Mode mode = Mode(state.range(0));
    Filter& filter = standing.in(mode);
    if (!filter.ok()) {
        state.SkipWithError(("the filter did not start: " + filter.error()).c_str());
        return;
    }
    std::atomic<int> failed{0};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    const int s = connectTo(kConnectPort);
                    if (s < 0) {
                        ++failed;
                        continue;
                    }
                    const linger l{1, 0};
                    setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    close(s);
                }
            });
        for (auto& t : threads)
            t.join();
    }
    state.counters["connections_per_s"] =
        benchmark::Counter(double(state.iterations()) * kThreads * kEach, benchmark::Counter::kIsRate);
    state.counters["failed"] = failed.load();
}
BENCHMARK(BM_ConnectRate)->Arg(off)->Arg(allow)->Arg(showData)->MinWarmUpTime(1.0)->MinTime(1.0)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Bulk(benchmark::State& state) {
    standing.release();
    const Mode mode = Mode(state.range(0));
    Server server(kBulkPort, true);
    Filter filter(mode);
    if (!filter.ok()) {
        state.SkipWithError(("the filter did not start: " + filter.error()).c_str());
        return;
    }
    const int s = connectTo(kBulkPort);
    if (s < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::vector<char> chunk(1 << 20, 'x');
    auto send = [&](size_t bytes) {
        for (size_t sent = 0; sent < bytes;) {
            const ssize_t n = write(s, chunk.data(), std::min(chunk.size(), bytes - sent));
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    };
    send(1 << 20); // past the peek
    for (auto _ : state)
        if (!send(kBulkBytes)) {
            state.SkipWithError("the connection broke");
            break;
        }
    close(s);
    state.counters["bytes_per_s"] =
        benchmark::Counter(double(state.iterations()) * double(kBulkBytes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Bulk)->Arg(off)->Arg(showData)->Iterations(8)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* modes[] = {"allow", "show data"};
    auto rateName = [](const char* mode) {
        return "live filter (" + std::string(mode) + "): new connections from 8 threads beside no filter";
    };
    auto latencyName = [](const char* mode) {
        return "live filter (" + std::string(mode) + "): connect time added at the median";
    };
    const char* bulkName = "live filter (show data): bulk after the peek beside no filter";
    auto skipAll = [&](const std::string& why) {
        std::printf("bench_netflow: skipped: %s\n", why.c_str());
        for (const char* mode : modes) {
            reportSkipped(rateName(mode), why, atLeast(0.5));
            reportSkipped(latencyName(mode), why, atMost(200));
        }
        reportSkipped(bulkName, why, atLeast(0.95));
    };
    if (!netest::canUseNamespaces()) {
        skipAll("needs root with CAP_NET_ADMIN and the ip program");
        return 0;
    }
    netest::NetnsPair pair;
    std::string why;
    if (!pair.create(&why)) {
        skipAll(why);
        return 0;
    }
    net = &pair;
    RepeatedFigures reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    standing.release();
    auto figure = [&](const char* function, int mode, const char* counter) {
        return median(reporter.samples(function, mode, counter));
    };
    for (int mode : {allow, showData}) {
        const char* name = modes[mode - 1];
        const std::vector<double> unfiltered = reporter.samples("BM_ConnectRate", off, "connections_per_s");
        const double fastest = unfiltered.empty() ? 0 : *std::max_element(unfiltered.begin(), unfiltered.end());
        reportFigure(rateName(name), figure("BM_ConnectRate", mode, "connections_per_s"), fastest, "connections/s",
                     atLeast(0.5));
        const double median = figure("BM_Connect", mode, "connect_median_us");
        const double base = figure("BM_Connect", off, "connect_median_us");
        reportFigure("live filter (" + std::string(name) + "): connect time at the median beside no filter", median,
                     base, "us");
        // A filtered median below the unfiltered one is noise: it shows as (almost) nothing added.
        if (median > 0 && base > 0)
            reportValue(latencyName(name), std::max(median - base, 0.001), "us", atMost(200));
    }
    reportFigure(bulkName, figure("BM_Bulk", showData, "bytes_per_s") / 1e6, figure("BM_Bulk", off, "bytes_per_s") / 1e6,
                 "MB/s", atLeast(0.95));
    benchmark::Shutdown();
    return 0;
}
