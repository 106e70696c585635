// Runs the device tree's tests offscreen. With "--netns-child" (run by the live test inside a network
// namespace of its own, whose /sys shows that namespace's interfaces) it makes a veth pair, watches it appear
// in the device tree through the kernel's announcements, deletes it and watches it go without a line about an
// entry not found.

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

// The device-tree page on screen, and the entries of its virtual devices by name.
struct ShownPage {
    IORegViewController page;
    ShownPage() {
        page.view()->show();
        if (!page.tree)
            std::fprintf(stderr, "no tree on the page\n");
    }
    IONode* node(const char* name) const {
        return IORegTreeController::TreeController::nodeOf(
            ioregtest::find(page.tree->treeController, {"Root", "virtual", name}));
    }
    std::string outline() const { return ioregtest::outline(page.tree->treeController); }
};

// Whether the tree's output while devices were deleted reports an entry it did not find: devices that leave
// as the kernel tells it (their queues first) leave no such line.
bool reportedAsUnknown(const char* what, const std::string& said) {
    if (said.find("没有找到") == std::string::npos)
        return false;
    std::fprintf(stderr, "the removal of %s was reported as unknown:\n%s", what, said.c_str());
    return true;
}

int netnsChild() {
    ShownPage p;
    if (!p.page.tree)
        return 2;
    auto shown = [&p](const char* name) { return p.node(name) != nullptr; };
    if (std::system("ip link add tvx0 type veth peer name tvx1") != 0)
        return 3;
    const bool appeared = QTest::qWaitFor([&] { return shown("tvx0") && shown("tvx1"); }, 10000);
    testing::internal::CaptureStdout();
    std::system("ip link del tvx0");
    const bool gone = appeared && QTest::qWaitFor([&] { return !shown("tvx0") && !shown("tvx1"); }, 10000);
    const std::string said = testing::internal::GetCapturedStdout();
    if (!appeared) {
        std::fprintf(stderr, "the veth pair did not appear:\n%s", p.outline().c_str());
        return 4;
    }
    if (!gone) {
        std::fprintf(stderr, "the veth pair did not go\n");
        return 5;
    }
    return reportedAsUnknown("the veth pair", said) ? 6 : 0;
}

// A bridge made, renamed and deleted: it appears under its first name, moves to its new name with its
// properties, and goes.
int netnsRenameChild() {
    ShownPage p;
    if (!p.page.tree)
        return 2;
    auto node = [&p](const char* name) { return p.node(name); };
    if (std::system("ip link add tvb0 type bridge") != 0)
        return 3;
    if (!QTest::qWaitFor([&] { return node("tvb0") != nullptr; }, 10000)) {
        std::system("ip link del tvb0");
        std::fprintf(stderr, "the bridge did not appear:\n%s", p.outline().c_str());
        return 4;
    }
    if (std::system("ip link set tvb0 name tvb1") != 0) {
        std::system("ip link del tvb0");
        return 5;
    }
    const bool renamed =
        QTest::qWaitFor([&] { return node("tvb1") != nullptr && node("tvb0") == nullptr; }, 10000);
    std::string interface;
    if (IONode* n = node("tvb1"))
        if (auto found = n->property.find("INTERFACE"); found != n->property.end())
            interface = found->second.string();
    testing::internal::CaptureStdout();
    std::system("ip link del tvb1");
    const bool gone = QTest::qWaitFor([&] { return node("tvb1") == nullptr; }, 10000);
    const std::string said = testing::internal::GetCapturedStdout();
    if (!renamed) {
        std::fprintf(stderr, "the bridge was not renamed:\n%s", p.outline().c_str());
        return 6;
    }
    if (interface != "tvb1") {
        std::fprintf(stderr, "the renamed bridge shows the interface \"%s\"\n", interface.c_str());
        return 7;
    }
    if (!gone) {
        std::fprintf(stderr, "the bridge did not go:\n%s", p.outline().c_str());
        return 8;
    }
    return reportedAsUnknown("the bridge", said) ? 9 : 0;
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
    if (argc > 1 && std::string(argv[1]) == "--netns-rename-child")
        return netnsRenameChild();
    registerIORegScenes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
