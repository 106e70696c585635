// The process table's costs, each beside its baseline:
//  - the rebuild of 500, 5,000 and 20,000 synthetic processes (list sorted by name, tree, tree with a search
//    word) beside a bare std::sort of the same records plus a hash-map tree of them (target: 3x or less);
//  - the main-thread time of applying a rebuild of 5,000 rows (target: 16 ms or less);
//  - a full refresh of this machine's list: the service's getAllProcs over the link, decoded, merged into a
//    registry, rebuilt, applied and painted, beside ps -e with the same columns.
// The end prints one line per pair: "ratio <name>: X".

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchFigures.h"
#include "LinkBench.h"
#include "LocalProcManager.h"
#include "ProcQueries.h"
#include "ProcRowBuilder.h"
#include "ProcTreeController.h"
#include "QXOutlineView.h"
#include "RunQuiet.h"
#include "VNTProcTableController.h"
#include "XPCClient.h"
#include "dispatch/Queue.h"

namespace {

using Records = std::vector<std::shared_ptr<QXKProcess>>;

// Processes as a busy machine has them: a tree a few levels deep, names from a few hundred programs,
// paths and command lines of usual lengths, a handful of users.
Records synthetic(int n) {
    static const char* users[] = {"root", "amy", "www-data", "postgres", "messagebus"};
    Records out;
    out.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        auto p = std::make_shared<QXKProcess>();
        const int32_t pid = i + 1;
        p->setPid(pid);
        p->setPpid(i == 0 ? 0 : int32_t((uint32_t(i) * 2654435761u) % uint32_t(std::min(i, 400)) + 1));
        const std::string program = "program-" + std::to_string((i * 37) % 311);
        p->setShowName(program);
        p->setPath("/usr/lib/package-" + std::to_string(i % 53) + "/bin/" + program);
        p->setCmdln("/usr/lib/package-" + std::to_string(i % 53) + "/bin/" + program + " --config /etc/" +
                    program + ".conf --verbose");
        p->setUname(std::string(users[i % 5]));
        p->setGname(std::string(users[i % 5]));
        p->setCurdir(std::string("/"));
        p->setStartTime(1.7e9 + i);
        p->setThreadnum(1 + i % 9);
        p->setMem_resident(uint64_t(i) * 40960);
        p->setMem_virtual(uint64_t(i) * 409600);
        out.push_back(p);
    }
    return out;
}

struct Fixture {
    std::shared_ptr<LocalProcManager> registry = LocalProcManager::make();
    std::vector<LocalProcManager::ProcPtr> copy; // the live table as a rebuild takes it
    explicit Fixture(int n) {
        for (const auto& p : synthetic(n))
            registry->update(p);
        copy = ProcRowBuilder::records(registry->procDic);
    }
};

enum Mode { kList = 0, kTree = 1, kTreeSearch = 2 };

void BM_Rebuild(benchmark::State& state) {
    const int n = int(state.range(0));
    const Mode mode = Mode(state.range(1));
    Fixture f(n);
    SearchModel search;
    if (mode == kTreeSearch) {
        search.column = LocalProcManager::columns()[0];
        search.word = std::string("ram-1"); // about a tenth of the names
    }
    const auto shared = std::make_shared<const SearchModel>(search);
    size_t shown = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ProcRowBuilder::Request r;
        r.procs = f.copy; // taken by the caller under the registry's lock
        state.ResumeTiming();
        r.recordLock = &f.registry->lock;
        r.search = shared;
        r.matches = VNTProcTableController::matcherFor(search);
        r.treeMode = mode != kList;
        r.sortDescriptors = mode == kList ? std::vector<SortDescriptor>{{"showName", true}}
                                          : std::vector<SortDescriptor>{{"ppid", true}, {"showName", true}};
        auto rows = ProcRowBuilder::build(std::move(r));
        shown = rows.byPid.size();
        benchmark::DoNotOptimize(rows);
        state.PauseTiming(); // the rows are freed when the next ones are shown, off the main thread
        rows = {};
        state.ResumeTiming();
    }
    state.counters["rows"] = double(shown);
}
BENCHMARK(BM_Rebuild)
    ->ArgsProduct({{500, 5000, 20000}, {kList, kTree, kTreeSearch}})
    ->Unit(benchmark::kMillisecond);

// The baseline: the same records sorted by name with std::sort, and linked to their parents through a hash
// map from pid to row.
void BM_BareSortAndTree(benchmark::State& state) {
    const int n = int(state.range(0));
    Fixture f(n);
    for (auto _ : state) {
        std::vector<const QXKProcess*> rows;
        rows.reserve(f.copy.size());
        for (const auto& p : f.copy)
            rows.push_back(p.get());
        std::sort(rows.begin(), rows.end(),
                  [](const QXKProcess* a, const QXKProcess* b) { return a->showName() < b->showName(); });
        std::unordered_map<int32_t, uint32_t> index;
        index.reserve(rows.size());
        for (uint32_t i = 0; i < rows.size(); ++i)
            index.emplace(rows[i]->pid(), i);
        std::vector<std::vector<uint32_t>> children(rows.size());
        std::vector<uint32_t> roots;
        for (uint32_t i = 0; i < rows.size(); ++i) {
            auto parent = index.find(rows[i]->ppid());
            if (parent != index.end() && rows[i]->ppid() != 0)
                children[parent->second].push_back(i);
            else
                roots.push_back(i);
        }
        benchmark::DoNotOptimize(children);
        benchmark::DoNotOptimize(roots);
    }
}
BENCHMARK(BM_BareSortAndTree)->Arg(500)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The main thread's part: the rows of a tree rebuild swapped in, the expanded rows expanded again, the
// selected process selected again.
void BM_Apply(benchmark::State& state) {
    const int n = int(state.range(0));
    Fixture f(n);
    VNTProcTableController table;
    table.registry = f.registry;
    table.view()->resize(1200, 800);
    table.view()->show();
    table.headerClicked(ProcTreeController::columnOf("ppid"));
    table.expandPids = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89};
    table.selection = std::make_shared<ProcNode>();
    table.selection->updateFromAnother(*f.copy.at(size_t(n / 2)));
    QApplication::processEvents();
    uint64_t generation = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        ProcRowBuilder::Request r;
        r.generation = ++generation;
        r.procs = f.copy;
        r.treeMode = true;
        r.sortDescriptors = {{"ppid", true}};
        auto rows = ProcRowBuilder::build(std::move(r));
        state.ResumeTiming();
        table.apply(std::move(rows));
    }
    table.view()->hide();
}
BENCHMARK(BM_Apply)->Arg(5000)->Unit(benchmark::kMillisecond);

// The service end that answers getAllProcs as the service does.
struct ProcService : NullService {
    void getAllProcs(std::function<void(ns::Value::Array)> cb) override { cb(ProcQueries::getAllProcs()); }
};

// This machine's list from the service to painted rows: request, decode, merge, rebuild, apply, paint.
void BM_FullRefresh(benchmark::State& state) {
    static BenchLink link("ZK81VW36TQ.group.cn.morvane.group.TarvexEx.bench", std::make_shared<RecordApp>(),
                          std::make_shared<ProcService>());
    auto registry = LocalProcManager::make();
    VNTProcTableController table;
    table.registry = registry;
    table.view()->resize(1200, 800);
    table.view()->show();
    QApplication::processEvents();
    QImage image(table.outlineView->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    size_t processes = 0;
    double appSeconds = 0; // from the reply's arrival to painted rows
    auto refresh = [&] {
        std::promise<std::chrono::steady_clock::time_point> merged;
        QXKXpcPSProxy(link.client->remoteObjectProxy()).getAllProcs([&](ns::Value::Array reply) {
            const auto arrived = std::chrono::steady_clock::now();
            XPCClient::decodeProcs(reply, [&](XPCClient::ProcList list) {
                processes = list.size();
                for (const auto& p : list)
                    registry->update(p);
            });
            merged.set_value(arrived);
        });
        const auto arrived = merged.get_future().get();
        table.needUpdate = true;
        table.tick();
        while (table.appliedGeneration() < table.generation())
            QApplication::processEvents(QEventLoop::AllEvents, 1);
        QPainter painter(&image);
        table.outlineView->viewport()->render(&painter);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count();
    };
    refresh(); // the icons of the programs are looked up once per run
    for (auto _ : state)
        appSeconds += refresh();
    state.counters["processes"] = double(processes);
    state.counters["app_ms"] = 1000 * appSeconds / double(state.iterations());
    table.view()->hide();
}
BENCHMARK(BM_FullRefresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_PsSameColumns(benchmark::State& state) {
    for (auto _ : state)
        runQuiet({"ps", "-e", "-o", "pid,ppid,user,nlwp,rss,vsz,comm,args"});
}
BENCHMARK(BM_PsSameColumns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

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
    const char* modes[] = {"list", "tree", "tree+search"};
    for (int n : {500, 5000, 20000}) {
        const double bare = reporter.real("BM_BareSortAndTree/" + std::to_string(n));
        for (int m = 0; m < 3; ++m) {
            const double ours = reporter.real("BM_Rebuild/" + std::to_string(n) + "/" + std::to_string(m));
            reportFigure("process table rebuild, " + std::string(modes[m]) + ", " + std::to_string(n) +
                             " rows, beside a bare sort and tree",
                         ours, bare, "ms", atMost(3));
        }
    }
    reportValue("process table, main-thread apply of 5,000 rows", reporter.real("BM_Apply/5000"), "ms", atMost(16));
    const double refresh = reporter.real("BM_FullRefresh"), ps = reporter.real("BM_PsSameColumns");
    std::printf("full refresh: the app's part %.1f ms of %.1f ms\n", reporter.counter("BM_FullRefresh", "app_ms"),
                refresh);
    reportFigure("process list, full refresh from the service to painted rows, beside ps -e", refresh, ps, "ms");
    benchmark::Shutdown();
    return 0;
}
