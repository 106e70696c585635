// The inventory tabs over a link to an in-process service that answers with the service's own listings:
//  - the network page's full refresh (request, rows, paint)  vs  ss -tanup   (target: 1 or less), with
//    the same list over the link alone and built in the process, to show where the time goes
//  - the startup-items table's fetch of 2,000 fixture property lists (request, rows, filter pass), beside
//    reading the same files, for scale
//  - a 12-character search typed into the startup-items tab over 3,000 units: from the last key to its rows
//    on screen (target: 100 ms or less)
// Each pair ends as a row of the bench command's table (ours / baseline).

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <fstream>

#include "BenchFigures.h"
#include "Launchd.h"
#include "LinkBench.h"
#include "NetList.h"
#include "LaunchdTableModel.h"
#include "QXKLCTableController.h"
#include "RunQuiet.h"
#include "ServiceProxy.h"
#include "SomeSockets.h"
#include "VNTLaunchdController.h"
#include "VNTNetController.h"

#include "dispatch/Queue.h"
#include "foundation/Paths.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFixtureFiles = 2000;
constexpr int kFixtureUnits = 3000;

// The service's listings, without the peer checks of a real connection.
struct InventoryService : NullService {
    void netList(std::function<void(ns::Value::Array)> cb) override { cb(NetList::netList()); }
    void daemons(std::string home, std::function<void(OptData, OptError)> cb) override {
        reply(Launchd::daemons(home), cb);
    }
    void agents(std::string home, std::function<void(OptData, OptError)> cb) override {
        reply(Launchd::agents(home), cb);
    }
    static void reply(const std::vector<Launchd::Item>& items, const std::function<void(OptData, OptError)>& cb) {
        auto json = Launchd::json(items);
        cb(json ? OptData(ns::Bytes(json->begin(), json->end())) : std::nullopt, std::nullopt);
    }
};

BenchLink& link() {
    static auto* l = new BenchLink("bench.inventory", std::make_shared<RecordApp>(),
                                   std::make_shared<InventoryService>());
    return *l;
}

void useLink() {
    auto proxy = std::make_shared<QXKXpcPSProxy>(link().client->remoteObjectProxy());
    ServiceProxy::setSource([proxy]() -> std::shared_ptr<QXKXpcPS> { return proxy; });
}

// Runs the event loop until `counter` moves past `from`.
void waitPast(const int& counter, int from) {
    while (counter == from)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void BM_NetPageFullRefresh(benchmark::State& state) {
    static SomeSockets sockets;
    useLink();
    VNTNetController page;
    page.view()->resize(1280, 800);
    page.view()->show();
    int lists = 0;
    QObject::connect(page.arrayController, &QAbstractItemModel::modelReset, [&lists] { ++lists; });
    waitPast(lists, 0); // the first appearance's fetch
    for (auto _ : state) {
        const int before = lists;
        page.refresh(nullptr);
        waitPast(lists, before);
        // The page paints once, as the window does after a reset: every dirty part, now.
        page.view()->repaint();
    }
    state.counters["rows"] = double(page.datas().size());
}
BENCHMARK(BM_NetPageFullRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NetListOverLink(benchmark::State& state) {
    static SomeSockets sockets;
    auto proxy = std::make_shared<QXKXpcPSProxy>(link().client->remoteObjectProxy());
    for (auto _ : state) {
        std::promise<size_t> done;
        proxy->netList([&](ns::Value::Array rows) { done.set_value(rows.size()); });
        done.get_future().wait();
    }
}
BENCHMARK(BM_NetListOverLink)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NetListInProcess(benchmark::State& state) {
    static SomeSockets sockets;
    for (auto _ : state)
        benchmark::DoNotOptimize(NetList::netList());
}
BENCHMARK(BM_NetListInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SsTanup(benchmark::State& state) {
    static SomeSockets sockets;
    for (auto _ : state)
        runQuiet({"ss", "-tanup"});
}
BENCHMARK(BM_SsTanup)->Unit(benchmark::kMillisecond)->UseRealTime();

// 2,000 property lists in the four shared folders, a quarter each.
struct Fixture {
    std::string root;
    std::vector<std::string> files;
    Fixture() {
        char tmpl[] = "/tmp/tarvex-bench-launchd-XXXXXX";
        root = mkdtemp(tmpl);
        const char* folders[] = {"/Library/LaunchDaemons", "/System/Library/LaunchDaemons", "/Library/LaunchAgents",
                                 "/System/Library/LaunchAgents"};
        for (int i = 0; i < kFixtureFiles; ++i) {
            const std::string dir = root + folders[i % 4];
            fs::create_directories(dir);
            const std::string path = dir + "/com.example.item" + std::to_string(i) + ".plist";
            std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                   "<key>Label</key><string>com.example.item"
                                << i << "</string><key>ProgramArguments</key><array><string>/usr/bin/item" << i
                                << "</string><string>--daemon</string></array></dict></plist>\n";
            files.push_back(path);
        }
        ns::Settings::shared().setLaunchdRoot(root);
    }
    ~Fixture() { fs::remove_all(root); }
    void use() const { ns::Settings::shared().setLaunchdRoot(root); }
};

Fixture* gFixture = nullptr;

Fixture& fixture() {
    static Fixture f;
    gFixture = &f;
    f.use();
    return f;
}

// 3,000 units of the packages that can be enabled, of several kinds, each with its program.
struct UnitFixture {
    std::string root;
    UnitFixture() {
        char tmpl[] = "/tmp/tarvex-bench-units-XXXXXX";
        root = mkdtemp(tmpl);
        const std::string dir = root + "/usr/lib/systemd/system";
        fs::create_directories(dir);
        const char* kinds[] = {".service", ".socket", ".timer"};
        for (int i = 0; i < kFixtureUnits; ++i) {
            char stem[64];
            std::snprintf(stem, sizeof stem, "example-%04d-worker", i);
            const std::string kind = kinds[i % 3];
            std::ofstream(dir + "/" + stem + kind)
                << "[Unit]\nDescription=fixture\n\n"
                << (kind == ".service"
                        ? "[Service]\nExecStart=/usr/bin/worker --id " + std::to_string(i) + "\n"
                    : kind == ".socket" ? "[Socket]\nListenStream=/run/" + std::string(stem) + "\n"
                                        : "[Timer]\nOnCalendar=daily\n")
                << "\n[Install]\nWantedBy=" << (kind == ".service" ? "multi-user" : kind.substr(1) + "s")
                << ".target\n";
            if (kind != ".service")
                std::ofstream(dir + "/" + stem + ".service")
                    << "[Service]\nExecStart=/usr/bin/worker --id " << i << "\n";
        }
    }
    ~UnitFixture() { fs::remove_all(root); }
};

UnitFixture* gUnits = nullptr;

UnitFixture& units() {
    static UnitFixture f;
    gUnits = &f;
    ns::Settings::shared().setLaunchdRoot(f.root);
    return f;
}

void BM_StartupItemsListing(benchmark::State& state) {
    fixture();
    useLink();
    QXKLCTableController table;
    table.view()->resize(1100, 600);
    table.view()->show();
    int shown = 0;
    QObject::connect(table.model, &QAbstractItemModel::modelReset, [&shown] { ++shown; });
    waitPast(shown, 1); // the columns' reset, then the first fetch
    for (auto _ : state) {
        const int before = shown;
        table.reload();
        waitPast(shown, before);
    }
    state.counters["items"] = double(table.tableDatas.size());
}
BENCHMARK(BM_StartupItemsListing)->Unit(benchmark::kMillisecond)->UseRealTime();

// Types a 12-character word into the tab's search field, one key after another as fast as they come: the
// time from the last key until the table shows the word's rows.
void BM_StartupSearch12Keys(benchmark::State& state) {
    units();
    useLink();
    VNTLaunchdController page;
    page.view()->resize(1100, 600);
    page.view()->show();
    QXKLCTableController* table = page.tableController;
    int shown = 0;
    QObject::connect(table->model, &QAbstractItemModel::modelReset, [&shown] { ++shown; });
    while (table->tableDatas.size() < size_t(kFixtureUnits))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const QString word = QStringLiteral("-1234-worker"); // 12 characters: the one unit of number 1234
    for (auto _ : state) {
        page.searchF->clear();
        while (table->tableDatas.size() < size_t(kFixtureUnits))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        for (int i = 1; i < word.size(); ++i)
            page.searchF->setText(word.left(i));
        const auto start = std::chrono::steady_clock::now();
        page.searchF->setText(word);
        while (table->tableDatas.size() != 1 || table->searchWord != word)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        table->view()->repaint();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["units"] = double(kFixtureUnits);
}
BENCHMARK(BM_StartupSearch12Keys)->Unit(benchmark::kMillisecond)->UseManualTime();

// What a key cost when every key fetched the list again: a fetch of the 3,000 units and its filter pass.
void BM_StartupRefetch3000Units(benchmark::State& state) {
    units();
    useLink();
    QXKLCTableController table;
    table.view()->resize(1100, 600);
    table.view()->show();
    int shown = 0;
    QObject::connect(table.model, &QAbstractItemModel::modelReset, [&shown] { ++shown; });
    waitPast(shown, 1); // the columns' reset, then the first fetch
    for (auto _ : state) {
        const int before = shown;
        table.reload();
        waitPast(shown, before);
    }
    state.counters["units"] = double(table.tableDatas.size());
}
BENCHMARK(BM_StartupRefetch3000Units)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFixtureFiles(benchmark::State& state) {
    const auto& files = fixture().files;
    for (auto _ : state) {
        size_t bytes = 0;
        for (const auto& path : files) {
            std::ifstream in(path, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            bytes += text.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadFixtureFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    dispatch::setMainDriver([](dispatch::Work work) {
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reportFigure("network page full refresh beside ss -tanup", reporter.real("BM_NetPageFullRefresh/real_time"),
                 reporter.real("BM_SsTanup/real_time"), "ms", atMost(1.0));
    reportFigure("network list over the link alone beside ss -tanup", reporter.real("BM_NetListOverLink/real_time"),
                 reporter.real("BM_SsTanup/real_time"), "ms");
    reportFigure("startup items of 2,000 files beside reading them", reporter.real("BM_StartupItemsListing/real_time"),
                 reporter.real("BM_ReadFixtureFiles/real_time"), "ms");
    reportValue("12-character search over 3,000 units, last key to rows",
                reporter.real("BM_StartupSearch12Keys"), "ms", atMost(100));
    reportFigure("that search's last key beside fetching the 3,000 units again",
                 reporter.real("BM_StartupSearch12Keys"), reporter.real("BM_StartupRefetch3000Units"), "ms");
    benchmark::Shutdown();
    // The program ends without running destructors: the fixture's files go here.
    if (gFixture)
        fs::remove_all(gFixture->root);
    if (gUnits)
        fs::remove_all(gUnits->root);
    std::fflush(nullptr);
    _exit(0);
}
