/*
 * Runs the GoogleTest cases inside a Qt application that needs no display by default.
 */
#include <QApplication>
#include <QMetaObject>

#include <gtest/gtest.h>

#include "KextScenes.h"
#include "dispatch/Queue.h"

int main(int argc, char** argv) {
    // QApplication picks its platform when constructed, so this comes first.
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    dispatch::setMainDriver([](dispatch::Work work) {
        // Queued work waits until something processes events, as main never calls exec().
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    registerKextScenes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
