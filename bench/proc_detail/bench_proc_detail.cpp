// The process details' costs, each beside its baseline:
//  - sorting a 50,000-row detail table by a text column and by a number column (QXKDicTableController's sort,
//    ascending and descending) beside std::stable_sort of the same keys held in a plain vector;
//  - the info panel's poll in the app's main thread: one tick (two requests sent) and the two replies taken
//    on the main queue, with a service that answers at once; beside the one-second period of the poll.
// The end prints one figure row per pair (BenchFigures.h).

#include <QApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "LocalProcManager.h"
#include "OCUtil.h"
#include "QXKDicTableController.h"
#include "QXKProcessInfoController.h"
#include "QXKXpcPS.h"
#include "dispatch/Queue.h"

namespace {

constexpr int kRows = 50000;

// Rows as a large open-files or memory page has them: a path-like text and a byte count.
DicRows syntheticRows() {
    DicRows rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        auto row = std::make_shared<DicRow>();
        const uint32_t h = uint32_t(i) * 2654435761u;
        (*row)["path"] = "/usr/lib/x86_64-linux-gnu/package-" + std::to_string(h % 997) + "/lib" +
                         std::to_string(h % 7919) + ".so." + std::to_string(i % 13);
        (*row)["size"] = uint64_t(h % 100000) * 4096;
        rows.push_back(row);
    }
    return rows;
}

void BM_DetailSort(benchmark::State& state) {
    const DicRows rows = syntheticRows();
    const std::string key = state.range(0) == 0 ? "path" : "size";
    const bool ascending = state.range(1) == 0;
    for (auto _ : state) {
        state.PauseTiming();
        DicRows copy = rows;
        state.ResumeTiming();
        QXKDicTableController::sortRows(copy, key, ascending);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_DetailSort)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// The baseline: the same keys, already out of their rows, in a vector of (key, index) sorted stably.
void BM_StableSortKeys(benchmark::State& state) {
    const DicRows rows = syntheticRows();
    const bool text = state.range(0) == 0;
    std::vector<std::pair<std::string, uint32_t>> texts;
    std::vector<std::pair<uint64_t, uint32_t>> numbers;
    for (uint32_t i = 0; i < rows.size(); ++i) {
        if (text)
            texts.emplace_back(std::any_cast<std::string>(rows[i]->at("path")), i);
        else
            numbers.emplace_back(std::any_cast<uint64_t>(rows[i]->at("size")), i);
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto t = texts;
        auto n = numbers;
        state.ResumeTiming();
        if (text)
            std::stable_sort(t.begin(), t.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        else
            std::stable_sort(n.begin(), n.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        benchmark::DoNotOptimize(t.data());
        benchmark::DoNotOptimize(n.data());
    }
}
BENCHMARK(BM_StableSortKeys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A service that answers the poll's two requests at once, on the calling thread.
class InstantService : public QXKXpcPS {
  public:
    OptData info = [] {
        ulumex_proc_info p{};
        p.mem_resident = 123456789;
        return OCUtil::dataWithUlumex_proc_info(&p);
    }();
    void procInfo(int32_t, std::function<void(OptData)> cb) override { cb(info); }
    void cpu_usage(int32_t, std::function<void(int32_t)> cb) override { cb(250); }
    void tryNewEsClient(std::function<void(int32_t)>) override {}
    void isFilterRuning(std::function<void(bool)>) override {}
    void getAllProcs(std::function<void(ns::Value::Array)>) override {}
    void allPids(std::function<void(ns::Bytes)>) override {}
    void procTaskInfo(int32_t, std::function<void(ns::Bytes)>) override {}
    void threadsForPid(int32_t, std::function<void(DataList)>) override {}
    void cpu_time(int32_t, std::function<void(double)>) override {}
    void mmblkInfoForPid(int32_t, std::function<void(DataList)>) override {}
    void fdsInfo(int32_t, std::function<void(DataList)>) override {}
    void sockfdInfo(int32_t, std::function<void(DataList)>) override {}
    void netList(std::function<void(ns::Value::Array)>) override {}
    void proc_terminate(int32_t, std::function<void(int32_t)>) override {}
    void proc_kill(int32_t, int32_t, std::function<void(bool)>) override {}
    void reload(int32_t, std::function<void(ns::Value)>) override {}
    void memDataForPid(int32_t, uint64_t, uint32_t, std::function<void(OptData)>) override {}
    void daemons(std::string, std::function<void(OptData, OptError)>) override {}
    void agents(std::string, std::function<void(OptData, OptError)>) override {}
    void plist(std::string, bool, std::function<void(bool, OptError)>) override {}
    void deletePlist(std::string, std::function<void(bool, OptError)>) override {}
    void recorder(bool, std::function<void(bool, OptError)>) override {}
};

void BM_InfoPanelPoll(benchmark::State& state) {
    auto service = std::make_shared<InstantService>();
    LocalProcManager::setProxySource([service] { return std::static_pointer_cast<QXKXpcPS>(service); });
    QXKProcessInfoController panel;
    panel.view()->resize(300, 320);
    panel.view()->show();
    panel.timer->stop();
    auto p = std::make_shared<QXKProcess>();
    p->setPid(4242);
    p->setStat(2);
    p->setShowName("bench");
    panel.setProc(p);
    QCoreApplication::processEvents();
    for (auto _ : state) {
        const uint64_t drawn = panel.samplesDrawn();
        panel.poll();
        while (panel.samplesDrawn() < drawn + 2)
            QCoreApplication::processEvents();
    }
    LocalProcManager::setProxySource(nullptr);
}
BENCHMARK(BM_InfoPanelPoll)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    dispatch::setMainDriver([](dispatch::Work work) {
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* keys[] = {"a text", "a number"};
    const char* directions[] = {"ascending", "descending"};
    for (int k = 0; k < 2; ++k) {
        const double bare = reporter.real("BM_StableSortKeys/" + std::to_string(k));
        for (int d = 0; d < 2; ++d)
            reportFigure("detail table sort, 50,000 rows by " + std::string(keys[k]) + " column, " +
                             directions[d] + ", beside std::stable_sort of the keys",
                         reporter.real("BM_DetailSort/" + std::to_string(k) + "/" + std::to_string(d)), bare,
                         "ms");
    }
    reportFigure("info panel poll, main thread per tick, beside its 1 s period",
                 reporter.real("BM_InfoPanelPoll") / 1000.0, 1000.0, "ms");
    benchmark::Shutdown();
    return 0;
}
