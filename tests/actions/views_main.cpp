/*
 * Runs the view tests under gtest with a QApplication, offscreen unless QT_QPA_PLATFORM names
 * another platform, after pointing the settings at private folders.
 */
#include <QApplication>
#include <QMetaObject>

#include <gtest/gtest.h>

#include "TestDirs.h"
#include "ViewFixtures.h"
#include "dispatch/Queue.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    // Every folder the views touch is a private one of this run.
    testdirs::Scoped root("views");
    views::redirectRoots(root.path);
    QApplication app(argc, argv);
    // Posted work runs only while a test processes events, as settle and waitFor do.
    dispatch::setMainDriver([](dispatch::Work work) {
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
