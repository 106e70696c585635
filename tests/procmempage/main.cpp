// Runs the memory page's tests offscreen, with the main queue on the Qt event loop and every folder they
// could touch (the service socket's, the preferences, the private temporary folder) redirected to folders of
// this run.

#include <QApplication>
#include <QMetaObject>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dispatch/Queue.h"
#include "foundation/Settings.h"

int main(int argc, char** argv) {
    char pattern[] = "/tmp/procmempage-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string run = pattern;
    auto& settings = ns::Settings::shared();
    settings.setSocketDir(run + "/sock");
    settings.setXdgConfigHome(run + "/config");
    settings.setPrefsDir(run + "/prefs");
    ::mkdir((run + "/tmp").c_str(), 0700);
    settings.setTmpRoot(run + "/tmp");
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    dispatch::setMainDriver([](dispatch::Work work) {
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const std::string cmd = "rm -rf '" + run + "'";
    (void)!std::system(cmd.c_str());
    // The app's client may live on with its threads; end without running static destructors under them.
    std::fflush(nullptr);
    _exit(result);
}
