#include <QApplication>
#include <QDir>
#include <QMetaObject>

#include <gtest/gtest.h>

#include <string>

#include "TestDirs.h"
#include "dispatch/Queue.h"
#include "foundation/Settings.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    // Every folder the views touch is a private one of this run.
    testdirs::Scoped root("views");
    auto& settings = ns::Settings::shared();
    settings.setTmpRoot(root.path + "/tmp");
    settings.setXdgConfigHome(root.path + "/config");
    settings.setPrefsDir(root.path + "/prefs");
    settings.setSocketDir(root.path + "/socket");
    settings.setDpkgRoot(root.path + "/dpkg");
    QDir().mkpath(QString::fromStdString(root.path + "/tmp"));
    QApplication app(argc, argv);
    dispatch::setMainDriver([](dispatch::Work work) {
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
