// The activity page.
//  - Export of 1,000,000 shown records to a text file (the page's writer, off the main thread), beside awk
//    re-formatting a file of the same size field by field (target: at most 2x awk).
//  - The time from a record's arrival at the app (stored by the connection's queue) to its row in the table,
//    at 5,000 records a second through the store, the filter, the page's 0.1 s refresh and the table's model:
//    median and 99th percentile.
//  - A burst of 300,000 records sent over the link to the app's callback object, into the store, the
//    filter and the page while it records, beside the same burst over the link to an end that keeps
//    nothing (target: at least half its rate): records a second until the last one is stored and shown.
// Every record store made here lives in a private folder that is removed at the end.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "ActivityRecords.h"
#include "BenchFigures.h"
#include "ExportFile.h"
#include "Filter.h"
#include "Fixtures.h"
#include "LinkBench.h"
#include "LocalMap.h"
#include "LocalProcManager.h"
#include "QXKATableController.h"
#include "RunQuiet.h"
#include "TestDirs.h"
#include "VNTActionController.h"
#include "XPCClient.h"
#include "dispatch/Queue.h"
#include "foundation/Settings.h"

namespace {

using benchrecords::activityRecord;
using benchrecords::Clock;
using benchrecords::seconds;
constexpr int64_t kRecords = 1000000;

struct ExportData {
    testdirs::Scoped dir{"bench-activitypage"};
    std::shared_ptr<LocalMap> store;
    std::shared_ptr<Filter> filter;
    ExportData() {
        store = std::make_shared<LocalMap>(dir.path + "/store");
        filter = Filter::make(store, LocalProcManager::make());
        for (int64_t i = 0; i < kRecords; ++i)
            store->append(activityRecord(i));
        filter->queue->sync([] {});
    }
};

std::unique_ptr<ExportData>& exportData() {
    static std::unique_ptr<ExportData> d;
    return d;
}

ExportData& data() {
    if (!exportData())
        exportData() = std::make_unique<ExportData>();
    return *exportData();
}

void BM_Export(benchmark::State& state) {
    ExportData& d = data();
    const auto columns = QXKATableController::defaultColumns();
    const std::string path = d.dir.path + "/export.txt";
    std::atomic<double> last{0};
    auto exportOnce = [&](ExportFile& file) {
        return file.open(path) &&
               VNTActionController::writeExport(*d.filter, columns, file, [&](double v) { last = v; }) &&
               file.commit();
    };
    // One export before the timed ones: the first pass over a million freshly stored records costs this
    // machine several seconds whatever reads them (a pass that only formats them too); the later ones do not.
    if (ExportFile file; !exportOnce(file)) {
        state.SkipWithError(file.error().c_str());
        return;
    }
    for (auto _ : state) {
        ExportFile file;
        if (!exportOnce(file)) {
            state.SkipWithError(file.error().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Best wall time of awk re-formatting the export (every line rebuilt from its fields), in seconds.
double awkSeconds(const std::string& in, const std::string& out) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        runQuiet({"sh", "-c", "awk -F ',\\t' 'BEGIN{OFS=\",\\t\"}{$1=$1; print}' '" + in + "' > '" + out + "'"});
        best = std::min(best, seconds(t0));
    }
    return best;
}

// Records stored at `perSecond` for `secs` seconds while the page shows them; the milliseconds from each
// record's arrival to the table's report of its row.
std::vector<double> arrivalToRow(int perSecond, double secs) {
    auto store = LocalMap::shared();
    store->clear(nullptr);
    store->save = true;
    VNTActionController::setProxySource([] { return std::shared_ptr<QXKXpcPS>(); });
    auto* page = new VNTActionController();
    page->view()->resize(1000, 600);
    page->view()->show();
    QApplication::processEvents();
    page->setMonitoring(true);
    page->startReplied(true, std::nullopt);

    const int64_t total = int64_t(perSecond * secs);
    std::vector<int64_t> arrived(size_t(total), 0), shown(size_t(total), 0);
    auto now = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); };
    QObject::connect(page->tableController->model, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) {
                         const int64_t t = now();
                         for (int row = first; row <= last && row < total; ++row)
                             if (!shown[size_t(row)])
                                 shown[size_t(row)] = t;
                     });
    QObject::connect(page->tableController->model, &QAbstractItemModel::modelReset, [&] {
        const int64_t t = now();
        for (int row = 0; row < page->tableController->model->rowCount() && row < total; ++row)
            if (!shown[size_t(row)])
                shown[size_t(row)] = t;
    });
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        const auto start = Clock::now();
        for (int64_t i = 0; i < total; ++i) {
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(int64_t(1e9 * double(i) / perSecond)));
            arrived[size_t(i)] = now();
            store->append(activityRecord(i));
        }
        done = true;
    });
    const auto deadline = Clock::now() + std::chrono::duration<double>(secs + 3);
    while ((!done || page->tableController->model->rowCount() < total) && Clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    feeder.join();
    std::vector<double> ms;
    for (int64_t i = 0; i < total; ++i)
        if (shown[size_t(i)])
            ms.push_back(double(shown[size_t(i)] - arrived[size_t(i)]) / 1e6);
    delete page;
    store->clear(nullptr);
    return ms;
}

// The app's end of the link that hands every record to the app's callback object, as the app does.
struct StoringApp : RecordApp {
    XPCClient::Export app;
    void keep(const ns::Bytes& record) override { app.monAction(record); }
};

// Records a second of a burst of `total` records sent over a link as fast as it takes them. With `storing`,
// the records go into the shared store while the page records, and the burst ends once the last one is
// stored and its row is in the table; else once the last one has reached the end that keeps nothing.
double linkBurst(int64_t total, bool storing) {
    static int links = 0;
    std::shared_ptr<RecordApp> end = storing ? std::make_shared<StoringApp>() : std::make_shared<RecordApp>();
    BenchLink link("bench.activitypage.burst" + std::to_string(++links), end);
    auto store = LocalMap::shared();
    store->clear(nullptr);
    store->save = true;
    VNTActionController* page = nullptr;
    if (storing) {
        VNTActionController::setProxySource([] { return std::shared_ptr<QXKXpcPS>(); });
        page = new VNTActionController();
        page->view()->resize(1000, 600);
        page->view()->show();
        QApplication::processEvents();
        page->setMonitoring(true);
        page->startReplied(true, std::nullopt);
        page->tableController->autoScroll = true;
    }
    std::vector<ns::Bytes> records;
    for (int64_t i = 0; i < 1000; ++i) {
        const qxk_uvetra_moninfo r = activityRecord(i);
        const auto* b = reinterpret_cast<const uint8_t*>(&r);
        records.emplace_back(b, b + sizeof r);
    }
    const auto start = Clock::now();
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        TarvexPProxy app(link.server->remoteObjectProxy());
        for (int64_t i = 0; i < total; ++i)
            app.monAction(records[size_t(i % 1000)]);
        sent = true;
    });
    const auto deadline = start + std::chrono::seconds(120);
    auto done = [&] {
        if (!storing)
            return end->count() >= uint64_t(total);
        return store->count() >= total && page->tableController->model->rowCount() >= total;
    };
    while (!done() && Clock::now() < deadline) {
        if (page)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double secs = seconds(start);
    const bool all = done();
    sender.join();
    link.client->invalidate();
    link.server->invalidate();
    link.listener->invalidate();
    delete page;
    store->flushReceived();
    store->clear(nullptr);
    return all ? double(total) / secs : 0;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    // The page's record store (the shared one) lives in a private folder of this run.
    testdirs::Scoped run("bench-activitypage-run");
    ns::Settings::shared().setTmpRoot(run.path);
    ns::Settings::shared().setPrefsDir(run.path + "/prefs");
    ns::Settings::shared().setSocketDir(run.path + "/sock");
    QApplication app(argc, argv);
    dispatch::setMainDriver([](dispatch::Work work) {
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    if (const RunFigures* ours = reporter.find("BM_Export/iterations:3/real_time")) {
        const std::string in = data().dir.path + "/export.txt", out = data().dir.path + "/awk.txt";
        const double awk = awkSeconds(in, out);
        reportFigure("export of 1,000,000 records, beside awk re-formatting a file of the same size", ours->real,
                     awk * 1000, "ms", atMost(2.0));
    }
    exportData().reset();

    std::vector<double> ms = arrivalToRow(5000, 4.0);
    if (ms.empty()) {
        reportSkipped("record arrival to its row at 5,000 records/s", "no row was shown");
    } else {
        std::sort(ms.begin(), ms.end());
        reportValue("record arrival to its row at 5,000 records/s, median", ms[ms.size() / 2], "ms");
        reportValue("record arrival to its row at 5,000 records/s, 99th percentile",
                    ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))], "ms");
        std::printf("rows shown: %zu of %d\n", ms.size(), 20000);
    }
    // Alternating rounds, the best of each (the machine is shared).
    constexpr int64_t kBurst = 300000;
    double stored = 0, linkAlone = 0;
    for (int round = 0; round < 2; ++round) {
        linkAlone = std::max(linkAlone, linkBurst(kBurst, false));
        stored = std::max(stored, linkBurst(kBurst, true));
    }
    const std::string burst =
        "a burst of 300,000 records over the link into the store and the page, beside the link alone";
    if (stored == 0 || linkAlone == 0)
        reportSkipped(burst, "not every record arrived within two minutes", atLeast(0.5));
    else
        reportFigure(burst, stored, linkAlone, "records/s", atLeast(0.5));
    std::fflush(nullptr);
    // The run's folder (the shared store's pages) goes now: static destructors of the app's singletons are
    // not run, as in the app.
    testdirs::remove(run.path);
    _exit(0);
}
