#pragma once
// For the benchmark programs that run the real service (from a trusted bundle, as the end-to-end tests
// do): the app that registers with it, and the run of the benchmarks with standard output quiet.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "BenchFigures.h"
#include "LinkBench.h"
#include "QXKXpcPS.h"
#include "TarvexP.h"
#include "XPCClientBase.h"

// The app: connects at once and registers; keeps nothing of what the service sends it.
struct ServiceApp : XPCClientBase {
    static std::shared_ptr<ServiceApp> make() {
        auto c = std::make_shared<ServiceApp>();
        c->setServerName("ZK81VW36TQ.group.cn.morvane.group.TarvexEx");
        c->setType(QXClientType::mainApp);
        c->setRemoteObjectInterface(QXKXpcPS::interface());
        c->setExportedInterface(TarvexP::interface());
        c->setExportedObject(std::make_shared<RecordApp>());
        c->connect();
        return c;
    }
};

// Runs the benchmarks that the command line names. The link prints a line for every registration: the
// table goes to standard error, and standard output is quiet while the benchmarks run.
inline void runBenchmarksQuietly(FigureReporter& rep) {
    rep.SetOutputStream(&std::cerr);
    rep.SetErrorStream(&std::cerr);
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
}
