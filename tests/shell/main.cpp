/*
 * Runs the GoogleTest cases inside one QApplication, with the shared settings pointed at a
 * temporary folder tree and main-queue work delivered through Qt's event loop.
 */
#include <QApplication>
#include <QDir>
#include <QMetaObject>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "AppDelegate.h"
#include "ShellTestDirs.h"
#include "dispatch/Queue.h"
#include "foundation/Settings.h"

int main(int argc, char** argv) {
    // Must precede the QApplication, which reads it when constructed; a non-empty value from the
    // environment is kept.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    // Every folder the shell touches is a private one of this run.
    const std::string root = shelltest::makeTempDir("shell-root");
    auto& settings = ns::Settings::shared();
    settings.setXdgConfigHome(root + "/config");
    settings.setTmpRoot(root + "/tmp");
    settings.setPrefsDir(root + "/prefs");
    settings.setSocketDir(root + "/socket");
    QDir().mkpath(QString::fromStdString(root + "/tmp"));
    QApplication app(argc, argv);
    // Queued even from the main thread, so work runs only when a test lets events be processed,
    // not inside the posting call.
    dispatch::setMainDriver([](dispatch::Work work) {
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    AppDelegate::registerScenes();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // Reached whether tests passed or failed, since the result is held in rc.
    shelltest::removeAll(root);
    return rc;
}
