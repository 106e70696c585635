// Runs the process tab's tests with every folder they could touch redirected to folders of this run. The
// end-to-end tests re-run this program from a root-owned bundle (see E2EService); "--fixture-child" makes it
// the process that they watch appear and go.

#include <QApplication>
#include <QMetaObject>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "../xpc/E2EService.h"
#include "ProcScenes.h"
#include "ProcTestSupport.h"
#include "dispatch/Queue.h"
#include "foundation/Settings.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--fixture-child")
        return proctest::fixtureChild();
    if (argc > 2 && std::string(argv[1]) == "--detail-child")
        return proctest::detailChild(argv[2]);
    int rc = e2e::prepare(argc, argv);
    if (rc >= 0)
        return rc;
    const std::string run = e2e::makeTempDir("proc-run");
    auto& settings = ns::Settings::shared();
    settings.setSocketDir(run + "/sock");
    settings.setXdgConfigHome(run + "/config");
    settings.setPrefsDir(run + "/prefs");
    mkdir((run + "/tmp").c_str(), 0700);
    settings.setTmpRoot(run + "/tmp");
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    dispatch::setMainDriver([](dispatch::Work work) {
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    registerProcScenes();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::string cmd = "rm -rf '" + run + "'";
    (void)!system(cmd.c_str());
    // The app's client lives for the whole run and keeps reconnecting; like the app, the tests end without
    // running static destructors under its feet.
    std::fflush(nullptr);
    _exit(result);
}
