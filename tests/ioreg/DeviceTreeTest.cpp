// The device tree over a fixture sysfs tree: the outline it builds, publications and terminations through
// the injectable feed (a subtree published at once, a device removed and added again, a device renamed,
// parents without a node, unknown services), the rebuild after lost announcements, the selection it posts,
// the page's refresh button, and the relation lines as the outline paints them.

#include <QAbstractItemModelTester>
#include <QImage>
#include <QPainter>

#include "IORNs.h"
#include "IORegTestSupport.h"
#include "IORegViewController.h"
#include "IORelationRowView.h"
#include "StatusButton.h"
#include "iokit/IONotificationPort.h"

using namespace ioregtest;

namespace {

const char* const kGolden = "Root\n"
                            "  pci0000:00\n"
                            "    0000:00:02.0\n"
                            "      virtio0\n"
                            "        eth0\n"
                            "    0000:00:1f.0\n"
                            "  system\n"
                            "    cpu0\n"
                            "  virtual\n"
                            "    lo\n";

struct Tree {
    IORNs iorn; // the page's notification source
    IORegTreeController tree;
    QAbstractItemModelTester tester{tree.treeController, QAbstractItemModelTester::FailureReportingMode::Warning};
    Tree() {
        tree.view()->resize(400, 500);
        tree.view()->show();
    }
    QAbstractItemModel* model() const { return tree.treeController; }
    std::string shape() const { return outline(model()); }
    IONode* node(const std::vector<std::string>& path) const {
        return IORegTreeController::TreeController::nodeOf(find(model(), path));
    }
};

void announce(const char* action, const std::string& devpath, const std::string& devpathOld = std::string()) {
    iokit::IONotificationPort::injectUevent(action, devpath, devpathOld);
    drain();
}

} // namespace

TEST(DeviceTree, BuildsTheOutlineFromTheRegistryRootAndSelectsTheRoot) {
    SysTree sys;
    PostRecorder selections(kSelectNode);
    Tree t;
    EXPECT_EQ(t.shape(), kGolden);
    EXPECT_EQ(t.tree.nodeDic.size(), 10u);
    EXPECT_TRUE(t.node({"Root", "pci0000:00", "0000:00:1f.0"})->leaf);
    EXPECT_FALSE(t.node({"Root", "pci0000:00"})->leaf);
    EXPECT_EQ(t.node({"Root", "pci0000:00", "0000:00:02.0"})->property.at("PCI_ID").string(), "1AF4:1000");
    // The root row is selected a moment after the outline loaded, and the selection is posted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t.tree.treeController->selectedObjects().empty(); }, 30000));
    EXPECT_EQ(t.tree.treeController->selectedObjects().front()->name, "Root");
    ASSERT_FALSE(selections.objects.empty());
    EXPECT_EQ(std::any_cast<QPointer<IORegTreeController::TreeController>>(selections.objects.back()).data(),
              t.tree.treeController);
}

TEST(DeviceTree, FollowsPublicationsAndTerminations) {
    SysTree sys;
    Tree t;
    t.tree.outlineView->expandAll();

    // A device published with a subtree is appended under its provider whole; the provider is no leaf.
    sys.addDevice("pci0000:00/0000:00:1f.0/usb1", "DEVTYPE=usb_device\n");
    sys.addDevice("pci0000:00/0000:00:1f.0/usb1/1-1", "DEVTYPE=usb_device\n");
    sys.addDevice("virtual/net/veth0", "INTERFACE=veth0\n");
    announce("add", "/devices/pci0000:00/0000:00:1f.0/usb1");
    announce("add", "/devices/virtual/net/veth0");
    EXPECT_FALSE(t.node({"Root", "pci0000:00", "0000:00:1f.0"})->leaf);
    EXPECT_TRUE(find(t.model(), {"Root", "pci0000:00", "0000:00:1f.0", "usb1", "1-1"}).isValid());
    EXPECT_EQ(find(t.model(), {"Root", "virtual", "veth0"}).row(), 1); // after lo

    // A terminated device goes with its subtree, from the outline and from the nodes kept by entry: they are
    // freed with their handles, and a device published below it has no provider and stays out.
    auto kept = [&](const std::vector<std::string>& path) {
        return std::weak_ptr<IONode>(t.tree.nodeDic.at(IORegTreeController::entryID(t.node(path)->entry())));
    };
    const std::weak_ptr<IONode> virtio = kept({"Root", "pci0000:00", "0000:00:02.0", "virtio0"});
    const size_t known = t.tree.nodeDic.size();
    announce("remove", "/devices/pci0000:00/0000:00:02.0");
    EXPECT_FALSE(find(t.model(), {"Root", "pci0000:00", "0000:00:02.0"}).isValid());
    EXPECT_EQ(t.model()->rowCount(find(t.model(), {"Root", "pci0000:00"})), 1);
    EXPECT_EQ(t.tree.nodeDic.size(), known - 3);
    EXPECT_TRUE(virtio.expired());
    sys.addDevice("pci0000:00/0000:00:02.0/virtio0/net/eth1", "INTERFACE=eth1\n");
    announce("add", "/devices/pci0000:00/0000:00:02.0/virtio0/net/eth1");
    EXPECT_EQ(t.tree.nodeDic.size(), known - 3);
    EXPECT_EQ(t.shape().find("eth1"), std::string::npos);

    // A device plugged in and out again and again leaves nothing behind.
    const size_t settled = t.tree.nodeDic.size();
    for (int round = 0; round < 3; ++round) {
        sys.addDevice("pci0000:00/0000:00:1f.0/usb2/2-1", "DEVTYPE=usb_device\n");
        sys.addDevice("pci0000:00/0000:00:1f.0/usb2", "DEVTYPE=usb_device\n");
        announce("add", "/devices/pci0000:00/0000:00:1f.0/usb2");
        ASSERT_EQ(t.tree.nodeDic.size(), settled + 2);
        const std::weak_ptr<IONode> plugged = kept({"Root", "pci0000:00", "0000:00:1f.0", "usb2", "2-1"});
        sys.removeDevice("pci0000:00/0000:00:1f.0/usb2");
        announce("remove", "/devices/pci0000:00/0000:00:1f.0/usb2/2-1");
        announce("remove", "/devices/pci0000:00/0000:00:1f.0/usb2");
        EXPECT_EQ(t.tree.nodeDic.size(), settled);
        EXPECT_TRUE(plugged.expired());
    }

    // A device removed and added again is attached again, as a new entry.
    IONode* before = t.node({"Root", "virtual", "veth0"});
    const uint32_t firstLife = before->entry();
    sys.removeDevice("virtual/net/veth0");
    announce("remove", "/devices/virtual/net/veth0");
    EXPECT_FALSE(find(t.model(), {"Root", "virtual", "veth0"}).isValid());
    sys.addDevice("virtual/net/veth0", "INTERFACE=veth0\n");
    announce("add", "/devices/virtual/net/veth0");
    ASSERT_TRUE(find(t.model(), {"Root", "virtual", "veth0"}).isValid());
    EXPECT_NE(t.node({"Root", "virtual", "veth0"})->entry(), firstLife);

    // A publication of a known service changes no row: its properties are read again and its cached
    // values worked out anew.
    IONode* lo = t.node({"Root", "virtual", "lo"});
    EXPECT_EQ(lo->ioClassName(), "net : IOService : IORegistryEntry : OSObject");
    lo->_ioClassName = "stale";
    sys.addDevice("virtual/net/lo", "INTERFACE=lo\nIFINDEX=1\nMTU=65536\n");
    const std::string shape = t.shape();
    announce("add", "/devices/virtual/net/lo");
    EXPECT_EQ(t.shape(), shape);
    EXPECT_EQ(lo->property.at("MTU").string(), "65536");
    EXPECT_EQ(lo->ioClassName(), "net : IOService : IORegistryEntry : OSObject");
}

TEST(DeviceTree, ServicesWithoutANodeAreReportedAndLeftOut) {
    SysTree sys;
    Tree t;
    const std::string shape = t.shape();
    // A top-level folder made after the build has no node: its device is reported and not added, and so is
    // its removal.
    sys.addDevice("platform/serial8250", "DRIVER=serial8250\n");
    sys.addDevice("platform/serial8251", "DRIVER=serial8250\n");
    testing::internal::CaptureStdout();
    announce("add", "/devices/platform/serial8250");
    announce("add", "/devices/platform/serial8251");
    sys.removeDevice("platform/serial8251");
    announce("remove", "/devices/platform/serial8251");
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("没有找到parent\n"), std::string::npos) << said;
    EXPECT_NE(said.find("没有找到 "), std::string::npos) << said;
    EXPECT_EQ(t.shape(), shape);
    // A rebuild shows it.
    t.tree.reloadTree();
    EXPECT_TRUE(find(t.model(), {"Root", "platform", "serial8250"}).isValid());
}

// Devices that leave as the kernel tells it leave no line: a network interface whose queues (objects that are
// no devices) go first, a device whose child is told after it, and a device added and gone before its
// addition was handled.
TEST(DeviceTree, DevicesThatLeaveAsToldLeaveNoLine) {
    SysTree sys;
    Tree t;
    const size_t known = t.tree.nodeDic.size();
    struct Case {
        const char* name;
        std::vector<std::string> made;   // device folders, parents first
        std::vector<std::string> queues; // folders that are no devices
        std::vector<std::string> gone;   // the folders removed
        std::vector<std::string> told;   // the removals announced, in order
    };
    const Case cases[] = {
        {"veth pair with queues",
         {"virtual/net/veth0", "virtual/net/veth1"},
         {"virtual/net/veth0/queues/rx-0", "virtual/net/veth0/queues/tx-0", "virtual/net/veth1/queues/rx-0",
          "virtual/net/veth1/queues/tx-0"},
         {"virtual/net/veth0", "virtual/net/veth1"},
         {"virtual/net/veth0/queues/rx-0", "virtual/net/veth0/queues/tx-0", "virtual/net/veth0",
          "virtual/net/veth1/queues/rx-0", "virtual/net/veth1/queues/tx-0", "virtual/net/veth1"}},
        {"child told after its parent",
         {"pci0000:00/0000:00:1f.0/usb1", "pci0000:00/0000:00:1f.0/usb1/1-1",
          "pci0000:00/0000:00:1f.0/usb1/1-1/1-1:1.0"},
         {},
         {"pci0000:00/0000:00:1f.0/usb1"},
         {"pci0000:00/0000:00:1f.0/usb1", "pci0000:00/0000:00:1f.0/usb1/1-1/1-1:1.0",
          "pci0000:00/0000:00:1f.0/usb1/1-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& rel : c.made)
            sys.addDevice(rel, "");
        for (const std::string& rel : c.queues)
            sys.t.dir("sys/devices/" + rel);
        // Announced as the kernel does: each device, then its queues.
        for (const std::string& rel : c.made)
            announce("add", "/devices/" + rel);
        for (const std::string& rel : c.queues)
            announce("add", "/devices/" + rel);
        ASSERT_GT(t.tree.nodeDic.size(), known) << t.shape();
        testing::internal::CaptureStdout();
        for (const std::string& rel : c.gone)
            sys.removeDevice(rel);
        for (const std::string& rel : c.told)
            announce("remove", "/devices/" + rel);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(said.find("没有找到"), std::string::npos) << said;
        EXPECT_EQ(t.shape(), kGolden);
        EXPECT_EQ(t.tree.nodeDic.size(), known);
    }

    // Added and gone before its addition was handled: neither announcement reaches the tree.
    testing::internal::CaptureStdout();
    sys.addDevice("virtual/net/brief0");
    sys.removeDevice("virtual/net/brief0");
    announce("add", "/devices/virtual/net/brief0");
    announce("remove", "/devices/virtual/net/brief0");
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said.find("没有找到"), std::string::npos) << said;
    EXPECT_EQ(t.shape(), kGolden);
}

TEST(DeviceTree, LostAnnouncementsRebuildTheTreeKeepingExpansionAndSelection) {
    SysTree sys;
    Tree t;
    ASSERT_TRUE(firstSelectionMade(t.tree));
    const QModelIndex eth0 = find(t.model(), {"Root", "pci0000:00", "0000:00:02.0", "virtio0", "eth0"});
    t.tree.outlineView->expand(find(t.model(), {"Root"}));
    t.tree.outlineView->expand(find(t.model(), {"Root", "pci0000:00"}));
    t.tree.outlineView->expand(find(t.model(), {"Root", "pci0000:00", "0000:00:02.0"}));
    t.tree.outlineView->expand(find(t.model(), {"Root", "pci0000:00", "0000:00:02.0", "virtio0"}));
    t.tree.outlineView->selectionModel()->setCurrentIndex(eth0, QItemSelectionModel::ClearAndSelect);
    // Devices that came and went while the announcements were lost.
    sys.addDevice("virtual/net/tun0", "INTERFACE=tun0\n");
    sys.removeDevice("system");
    PostRecorder selections(kSelectNode);
    testing::internal::CaptureStdout();
    iokit::IONotificationPort::injectLostUevents();
    iokit::IONotificationPort::injectLostUevents();
    drain();
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(find(t.model(), {"Root", "virtual", "tun0"}).isValid());
    EXPECT_FALSE(find(t.model(), {"Root", "system"}).isValid());
    const QModelIndex again = find(t.model(), {"Root", "pci0000:00", "0000:00:02.0", "virtio0", "eth0"});
    EXPECT_TRUE(t.tree.outlineView->isExpanded(again.parent()));
    ASSERT_EQ(t.tree.treeController->selectedObjects().size(), 1u);
    EXPECT_EQ(t.tree.treeController->selectedObjects().front()->name, "eth0");
    // The rebuild's selection changes were posted; the last one carries the selection.
    ASSERT_FALSE(selections.objects.empty());
}

TEST(DeviceTree, TheRefreshButtonEndsThePressAndRebuilds) {
    SysTree sys;
    IORegViewController page;
    page.view()->resize(1000, 600);
    page.view()->show();
    ASSERT_TRUE(page.tree);
    EXPECT_EQ(outline(page.tree->treeController), kGolden);
    sys.addDevice("virtual/net/tun0", "INTERFACE=tun0\n");
    bool rebuilt = false;
    QObject::connect(page.tree, &IORegTreeController::treeReloaded, [&] { rebuilt = true; });
    page.freshBtn->status = msDown;
    page.freshBtn->click();
    EXPECT_TRUE(rebuilt);
    EXPECT_EQ(page.freshBtn->status, msIn);
    EXPECT_TRUE(find(page.tree->treeController, {"Root", "virtual", "tun0"}).isValid());
}

TEST(DeviceTree, TheOutlinePaintsTheRelationLinesOfTheSelection) {
    SysTree sys;
    Tree t;
    t.tree.outlineView->expandAll();
    const QModelIndex eth0 = find(t.model(), {"Root", "pci0000:00", "0000:00:02.0", "virtio0", "eth0"});
    t.tree.outlineView->selectionModel()->setCurrentIndex(eth0, QItemSelectionModel::ClearAndSelect);
    QImage image(t.tree.outlineView->viewport()->size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    t.tree.outlineView->viewport()->render(&painter);
    painter.end();
    IORelationRowView probe;
    probe.outlineView = t.tree.outlineView;
    const QRect on = t.tree.outlineView->visualRect(find(t.model(), {"Root", "pci0000:00", "0000:00:02.0"}));
    const QRect off = t.tree.outlineView->visualRect(find(t.model(), {"Root", "pci0000:00", "0000:00:1f.0"}));
    const int x = int(2 * t.tree.outlineView->indentation() + probe.base(0)); // level 2, rows start at 0
    const QRgb highlight = IORelationRowView::lineColor().rgb(), gray = IORelationRowView::grayLineColor().rgb();
    // The provider's first child leads to the selection: the upper half of its connector is highlighted, the
    // rest of its line grey; the next child's connector is grey.
    EXPECT_EQ(image.pixel(x, on.top() + 3), highlight);
    EXPECT_EQ(image.pixel(x, on.bottom() - 2), gray);
    EXPECT_EQ(image.pixel(x, off.top() + 3), gray);
}

TEST(DeviceTree, ARenamedDeviceGoesUnderItsOldNameAndComesUnderItsNew) {
    SysTree sys;
    Tree t;
    sys.addDevice("virtual/net/t0", "INTERFACE=t0\nIFINDEX=7\n");
    sys.addDevice("virtual/net/t0/brif", "");
    announce("add", "/devices/virtual/net/t0");
    ASSERT_TRUE(find(t.model(), {"Root", "virtual", "t0", "brif"}).isValid());
    const uint32_t before = t.node({"Root", "virtual", "t0"})->entry();

    // The kernel renames the folder and announces the move with the old path.
    ASSERT_EQ(::rename(sys.t.path("sys/devices/virtual/net/t0").c_str(),
                       sys.t.path("sys/devices/virtual/net/t1").c_str()),
              0);
    sys.t.file("sys/devices/virtual/net/t1/uevent", "INTERFACE=t1\nIFINDEX=7\n");
    announce("move", "/devices/virtual/net/t1", "/devices/virtual/net/t0");
    EXPECT_FALSE(find(t.model(), {"Root", "virtual", "t0"}).isValid()) << t.shape();
    ASSERT_TRUE(find(t.model(), {"Root", "virtual", "t1", "brif"}).isValid()) << t.shape();
    IONode* renamed = t.node({"Root", "virtual", "t1"});
    EXPECT_NE(renamed->entry(), before);
    EXPECT_EQ(renamed->property.at("INTERFACE").string(), "t1");

    // Removed under its new name, it goes.
    sys.removeDevice("virtual/net/t1");
    announce("remove", "/devices/virtual/net/t1");
    EXPECT_FALSE(find(t.model(), {"Root", "virtual", "t1"}).isValid()) << t.shape();
    EXPECT_EQ(t.shape(), kGolden);
}
