// The device-tree and kernel-modules tabs on this machine:
//  - building the device tree (every entry's name and properties, the outline's rows) beside
//    `udevadm info --export-db`, which reads the same devices' uevent variables and prints them;
//  - reloading the kernel-module list (the rows with their sort texts, the table's rows and selection) beside
//    reading /proc/modules and the files of /sys/module that the list takes, bare.
// The end reports one figure per pair (ours beside its baseline).

#include <QApplication>
#include <QMetaObject>

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "BenchFigures.h"
#include "IORegTreeController.h"
#include "KextListController.h"
#include "RunQuiet.h"
#include "dispatch/Queue.h"

namespace {

void BM_BuildDeviceTree(benchmark::State& state) {
    IORegTreeController tree;
    tree.view();
    size_t entries = 0;
    for (auto _ : state) {
        tree.reloadTree();
        entries = tree.nodeDic.size();
    }
    state.counters["entries"] = double(entries);
}
BENCHMARK(BM_BuildDeviceTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UdevadmExportDb(benchmark::State& state) {
    for (auto _ : state)
        runQuiet({"udevadm", "info", "--export-db"});
}
BENCHMARK(BM_UdevadmExportDb)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReloadModuleList(benchmark::State& state) {
    KextListController list;
    list.view();
    size_t rows = 0;
    for (auto _ : state) {
        list.reloadData();
        rows = list.datas().size();
    }
    state.counters["modules"] = double(rows);
}
BENCHMARK(BM_ReloadModuleList)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The bare reading: /proc/modules, and per folder of /sys/module the files the list takes.
void BM_ReadModulesBare(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = slurp("/proc/modules").size();
        DIR* d = ::opendir("/sys/module");
        if (!d)
            continue;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string m = std::string("/sys/module/") + e->d_name + "/";
            for (const char* f : {"initstate", "version", "srcversion", "refcnt", "coresize"})
                bytes += slurp(m + f).size();
        }
        ::closedir(d);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadModulesBare)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    const double tree = reporter.real("BM_BuildDeviceTree/real_time");
    const double udev = reporter.real("BM_UdevadmExportDb/real_time");
    const double kext = reporter.real("BM_ReloadModuleList/real_time");
    const double bare = reporter.real("BM_ReadModulesBare/real_time");
    reportFigure("device tree, a full build of this machine's registry, beside udevadm info --export-db", tree,
                 udev, "ms");
    reportFigure("kernel modules, a reload of the list, beside a bare read of /proc/modules and /sys/module", kext,
                 bare, "ms");
    benchmark::Shutdown();
    return 0;
}
