// The activity page against the real service: this program re-runs itself from a root-owned bundle (see
// E2EService) so that the service admits it, with the socket, preferences and temporary folders of this run.

#include <QApplication>
#include <QMetaObject>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "../xpc/E2EService.h"
#include "TestDirs.h"
#include "dispatch/Queue.h"
#include "foundation/Settings.h"

int main(int argc, char** argv) {
    int rc = e2e::prepare(argc, argv);
    if (rc >= 0)
        return rc;
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    const std::string run = testdirs::make("page");
    auto& settings = ns::Settings::shared();
    settings.setSocketDir(run + "/sock");
    settings.setPrefsDir(run + "/prefs");
    settings.setXdgConfigHome(run + "/config");
    mkdir((run + "/tmp").c_str(), 0700);
    settings.setTmpRoot(run + "/tmp");
    QApplication app(argc, argv);
    dispatch::setMainDriver([](dispatch::Work work) {
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    testdirs::remove(run);
    // The app's client lives for the whole run and keeps reconnecting; like the app, the run ends without
    // running static destructors under its feet.
    std::fflush(nullptr);
    _exit(result);
}
