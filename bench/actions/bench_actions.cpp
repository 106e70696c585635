// The record filter over the record store.
//  - A full pass over 1,000,000 stored records, with a type-only configuration and with a case-insensitive
//    path word, beside `grep -c` and `grep -F -i -c` over a text export of the same records (target: faster
//    than grep on the same data).
//  - Incremental filtering of records arriving at 50,000 per second: the rate the filter keeps up with, and
//    how far behind it is when the arrivals stop (target: at least 50,000 records/s).
//  - The filter's work for one arrival late in a long recording, onto an index of 1,000,000 records.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "ActionPF.h"
#include "ActivityRecords.h"
#include "BenchFigures.h"
#include "Filter.h"
#include "Fixtures.h"
#include "LocalMap.h"
#include "LocalProcManager.h"
#include "RunQuiet.h"
#include "TestDirs.h"
#include "Util.h"

namespace {

using benchrecords::activityRecord;
using benchrecords::Clock;
using benchrecords::seconds;
constexpr int64_t kRecords = 1000000;

// The export line of a record as the activity table writes it (the process name is the program's file name).
std::string exportLine(const qxk_uvetra_moninfo& r) {
    std::string procPath = ActionPF::fieldText(r.procPath, sizeof r.procPath);
    std::string line = formatTime(r.info.header.time.tv_sec, r.info.header.time.tv_nsec) + ",\t" +
                       std::to_string(r.info.header.pid) + ",\t" + procPath.substr(procPath.rfind('/') + 1) +
                       ",\t" + ActionPF::actionName(uint32_t(r.info.header.mon_type), r.info.header.act) +
                       ",\t" + ActionPF::path(r.info) + ",\t\"";
    const auto args = ActionPF::args(r.info);
    for (size_t k = 0; k < args.size(); ++k)
        line += (k ? "," : "") + args[k];
    return line + "\"";
}

struct Data {
    testdirs::Scoped dir{"bench-actions"};
    std::shared_ptr<LocalMap> store;
    std::shared_ptr<Filter> filter; // the table's filter: it exists while the records arrive, as in the app
    std::string exportFile;
    Data() {
        store = std::make_shared<LocalMap>(dir.path + "/store");
        filter = Filter::make(store, LocalProcManager::make());
        std::ofstream out(dir.path + "/export.txt");
        out << "时间,\t进程ID,\t进程名,\t动作,\t路径,\t参数\n";
        for (int64_t i = 0; i < kRecords; ++i) {
            const auto r = activityRecord(i);
            store->append(r);
            out << exportLine(r) << '\n';
        }
        out.close();
        exportFile = dir.path + "/export.txt";
        filter->queue->sync([] {});
        // The passes are timed in steady state: once the store's pages are written back to the disk (which
        // would slow the first reads) and read once, as the export is once grep has read it.
        const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            ::syncfs(fd);
            ::close(fd);
        }
        int64_t sum = 0;
        for (int64_t i = 0; i < kRecords; ++i)
            sum += store->line(i)->info.header.act;
        benchmark::DoNotOptimize(sum);
        runQuiet({"cat", exportFile});
    }
};

// Made on first use and removed, with its 3.3 GB of files, at the end of main().
std::unique_ptr<Data>& dataHolder() {
    static std::unique_ptr<Data> d;
    return d;
}

Data& data() {
    if (!dataHolder())
        dataHolder() = std::make_unique<Data>();
    return *dataHolder();
}

std::shared_ptr<FilterCongure> typeOnly() {
    auto c = std::make_shared<FilterCongure>();
    c->actions = {"FILE_open"};
    c->isActive();
    return c;
}

std::shared_ptr<FilterCongure> pathWord() {
    auto c = std::make_shared<FilterCongure>();
    auto m = std::make_shared<ValueFilterModel>();
    m->name = "path";
    m->value = "documents";
    c->pathFileterModels = {m};
    c->isActive();
    return c;
}

// One full pass of a filter over the store (switched off first, as a pass from the page may find it); the
// number of matches.
int64_t fullPass(const std::shared_ptr<Filter>& filter) {
    filter->setEnable(false);
    std::promise<void> done;
    filter->refilter(nullptr, [&done] { done.set_value(); });
    done.get_future().wait();
    filter->setEnable(true);
    filter->queue->sync([] {});
    return filter->count();
}

void BM_FullPass(benchmark::State& state, std::shared_ptr<FilterCongure> (*configure)()) {
    Data& d = data();
    d.filter->setConfigure(configure());
    int64_t matches = 0;
    for (auto _ : state)
        matches = fullPass(d.filter);
    state.counters["matches"] = double(matches);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK_CAPTURE(BM_FullPass, type_only, &typeOnly)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FullPass, path_word, &pathWord)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The same pass by a filter made after the records arrived: it reads every record once first.
void BM_FullPassColdFilter(benchmark::State& state) {
    Data& d = data();
    int64_t matches = 0;
    for (auto _ : state) {
        auto filter = Filter::make(d.store, LocalProcManager::make());
        filter->setConfigure(pathWord());
        matches = fullPass(filter);
    }
    d.store->setNextUpdate(d.filter);
    state.counters["matches"] = double(matches);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_FullPassColdFilter)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Best wall time of a program over the export, in seconds. Its count goes to a file: with its output on
// /dev/null grep would stop at the first match instead of reading the whole export.
double grepSeconds(std::vector<std::string> args, const std::string& out) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        runQuiet(args, out);
        best = std::min(best, seconds(t0));
    }
    return best;
}

// The stored records made visible one at a time, each arrival told to the filter as the store tells it: the
// filter's own rate of incremental filtering, without the cost of storing. Past the store's count the records
// repeat.
class Arrivals : public LineData {
  public:
    explicit Arrivals(std::shared_ptr<LocalMap> store) : store_(std::move(store)) {}
    std::atomic<int64_t> visible{0};
    int64_t count() override { return visible.load(std::memory_order_acquire); }
    const qxk_uvetra_moninfo* line(int64_t i) override {
        return i >= 0 && i < count() ? store_->line(i % store_->count()) : nullptr;
    }
    void clear(std::function<void(bool)> completion) override {
        visible = 0;
        if (completion)
            completion(true);
    }
    std::weak_ptr<DataUpdate> nextUpdate() const override { return listener_; }
    void setNextUpdate(std::weak_ptr<DataUpdate> l) override { listener_ = std::move(l); }

  private:
    std::shared_ptr<LocalMap> store_;
    std::weak_ptr<DataUpdate> listener_;
};

// Seconds for the filter (on, with the path word) to have examined `count` records that arrive one by one
// after `before` records it has examined already. With `waitEach` every arrival is examined before the next
// one comes, as when the arrivals are slower than the filter.
double filterArrivals(int64_t count, int64_t before = 0, bool waitEach = false) {
    auto arrivals = std::make_shared<Arrivals>(data().store);
    arrivals->visible = before;
    auto filter = Filter::make(arrivals, LocalProcManager::make());
    filter->setConfigure(pathWord());
    fullPass(filter);
    const auto t0 = Clock::now();
    for (int64_t i = before + 1; i <= before + count; ++i) {
        arrivals->visible.store(i, std::memory_order_release);
        filter->update();
        if (waitEach)
            filter->queue->sync([] {});
    }
    filter->queue->sync([] {});
    return seconds(t0);
}

// Records appended to a store on this thread at `perSecond`, each arrival telling the filter as the store
// does; returns the rate the arrivals reached and the milliseconds the filter still needed after the last
// one.
std::pair<double, double> pacedArrivals(int64_t count, double perSecond) {
    testdirs::Scoped dir("bench-actions-live");
    auto store = std::make_shared<LocalMap>(dir.path, 131072);
    // The slots are written once first, so that the timed appends do not pay for new disk blocks.
    for (int64_t i = 0; i < count; ++i)
        store->append(activityRecord(i));
    store->clear(nullptr);
    auto filter = Filter::make(store, LocalProcManager::make());
    filter->setConfigure(pathWord());
    fullPass(filter);
    std::vector<qxk_uvetra_moninfo> records;
    for (int64_t i = 0; i < 4096; ++i)
        records.push_back(activityRecord(i));
    const auto t0 = Clock::now();
    for (int64_t i = 0; i < count; ++i) {
        if (i % 50 == 0)
            std::this_thread::sleep_until(t0 + std::chrono::duration<double>(double(i) / perSecond));
        store->append(records[size_t(i) & 4095]);
    }
    const double rate = double(count) / seconds(t0);
    const auto last = Clock::now();
    filter->queue->sync([] {});
    return {rate, seconds(last) * 1000};
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto t0 = Clock::now();
    Data& d = data();
    std::printf("stored %lld records and wrote their export in %.1f s\n", (long long)kRecords, seconds(t0));
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double typeOurs = reporter.real("BM_FullPass/type_only/iterations:3/real_time") / 1000.0;
    const double wordOurs = reporter.real("BM_FullPass/path_word/iterations:3/real_time") / 1000.0;
    const double typeGrep = grepSeconds({"grep", "-c", "FILE_open", d.exportFile}, d.dir.path + "/grep.out");
    const double wordGrep = grepSeconds({"grep", "-F", "-i", "-c", "documents", d.exportFile}, d.dir.path + "/grep.out");
    reportFigure("record filter, full pass of 1,000,000 records by type, beside grep -c over their export",
                 typeOurs * 1000, typeGrep * 1000, "ms", atMost(1.0));
    reportFigure("record filter, full pass by a path word, beside grep -F -i -c over the export", wordOurs * 1000,
                 wordGrep * 1000, "ms", atMost(1.0));
    reportValue("record filter, full pass by a path word, filter made after the records arrived",
                reporter.real("BM_FullPassColdFilter/iterations:3/real_time"), "ms");

    const int64_t arrivals = 400000;
    const double rate = double(arrivals) / filterArrivals(arrivals);
    reportValue("record filter, incremental, records arriving one by one (path word)", rate, "records/s",
                atLeast(50000));
    const int64_t late = 2000;
    reportValue("record filter, one arrival examined after 1,000,000 records (path word)",
                filterArrivals(late, kRecords, true) / double(late) * 1e6, "us");
    auto [reached, behind] = pacedArrivals(150000, 50000);
    std::printf("stored and filtered as they arrive at %.0f arrivals/s\n", reached);
    reportValue("record filter, stored and filtered as they arrive at 50,000/s: behind when they stop", behind,
                "ms");
    dataHolder().reset();
    return 0;
}
