// Runs the device tree's tests offscreen. With "--netns-child" (run by the live test inside a network
// namespace of its own, whose /sys shows that namespace's interfaces) it makes a veth pair, watches it appear
// in the device tree through the kernel's announcements, deletes it and watches it go.

#include <QApplication>
#include <QMetaObject>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "IORegScenes.h"
#include "IORegTestSupport.h"
#include "IORegViewController.h"
#include "dispatch/Queue.h"

namespace {

int netnsChild() {
    IORegViewController page;
    page.view()->show();
    if (!page.tree) {
        std::fprintf(stderr, "no tree on the page\n");
        return 2;
    }
    auto shown = [&page](const char* name) {
        return ioregtest::find(page.tree->treeController, {"Root", "virtual", name}).isValid();
    };
    if (std::system("ip link add tvx0 type veth peer name tvx1") != 0)
        return 3;
    const bool appeared = QTest::qWaitFor([&] { return shown("tvx0") && shown("tvx1"); }, 10000);
    std::system("ip link del tvx0");
    if (!appeared) {
        std::fprintf(stderr, "the veth pair did not appear:\n%s", ioregtest::outline(page.tree->treeController).c_str());
        return 4;
    }
    if (!QTest::qWaitFor([&] { return !shown("tvx0") && !shown("tvx1"); }, 10000)) {
        std::fprintf(stderr, "the veth pair did not go\n");
        return 5;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    dispatch::setMainDriver([](dispatch::Work work) {
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    if (argc > 1 && std::string(argv[1]) == "--netns-child")
        return netnsChild();
    registerIORegScenes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
