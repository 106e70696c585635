#pragma once
// Helpers of the device-tree tests: a fixture sysfs tree that the registry reads, the outline as text, and
// a recorder of posted notifications.

#include <QAbstractItemModel>
#include <QTest>

#include <gtest/gtest.h>

#include <any>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "../core/FixtureTree.h"
#include "IORegTreeController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Settings.h"
#include "iokit/IONotificationPort.h"

namespace ioregtest {

// A small machine: a PCI host with a network device (virtio0 with eth0 below a grouping folder) and a
// device without a driver, the loopback interface and one processor below folders that are no devices.
struct SysTree {
    FixtureTree t;
    std::string savedSys;
    SysTree() {
        const std::string pci = "sys/devices/pci0000:00";
        t.file(pci + "/uevent", "");
        t.file(pci + "/0000:00:02.0/uevent", "DRIVER=virtio-pci\nPCI_CLASS=20000\nPCI_ID=1AF4:1000\n");
        t.file(pci + "/0000:00:02.0/vendor", "0x1af4\n");
        t.file(pci + "/0000:00:02.0/power/runtime_status", "active\n");
        t.link(pci + "/0000:00:02.0/subsystem", "../../../bus/pci");
        t.link(pci + "/0000:00:02.0/driver", "../../../bus/pci/drivers/virtio-pci");
        t.file(pci + "/0000:00:02.0/virtio0/uevent", "DRIVER=virtio_net\nMODALIAS=virtio:d00000001v00001AF4\n");
        t.link(pci + "/0000:00:02.0/virtio0/subsystem", "../../../../bus/virtio");
        t.link(pci + "/0000:00:02.0/virtio0/driver", "../../../../bus/virtio/drivers/virtio_net");
        t.file(pci + "/0000:00:02.0/virtio0/net/eth0/uevent", "INTERFACE=eth0\nIFINDEX=2\n");
        t.link(pci + "/0000:00:02.0/virtio0/net/eth0/subsystem", "../../../../../../class/net");
        t.file(pci + "/0000:00:1f.0/uevent", "PCI_ID=8086:2918\n");
        t.link(pci + "/0000:00:1f.0/subsystem", "../../../bus/pci");
        t.file("sys/devices/virtual/net/lo/uevent", "INTERFACE=lo\nIFINDEX=1\n");
        t.link("sys/devices/virtual/net/lo/subsystem", "../../../../class/net");
        t.file("sys/devices/system/cpu/cpu0/uevent", "");
        t.link("sys/devices/system/cpu/cpu0/subsystem", "../../../../bus/cpu");
        t.dir("sys/bus/cpu/drivers");
        t.link("sys/bus/pci/drivers/virtio-pci/module", "../../../../module/virtio_pci");
        t.link("sys/bus/virtio/drivers/virtio_net/module", "../../../../module/virtio_net");
        t.dir("sys/class/net");
        savedSys = ns::Settings::shared().sysRoot();
        ns::Settings::shared().setSysRoot(t.path("sys"));
        // Only what the test announces: the machine's own devices come and go meanwhile.
        iokit::IONotificationPort::setKernelAnnouncements(false);
    }
    ~SysTree() {
        iokit::IONotificationPort::setKernelAnnouncements(true);
        ns::Settings::shared().setSysRoot(savedSys);
    }
    // A device folder as the kernel would add it (below sys/devices).
    void addDevice(const std::string& rel, const std::string& uevent = "") const {
        t.file("sys/devices/" + rel + "/uevent", uevent);
    }
    void removeDevice(const std::string& rel) const {
        std::string cmd = "rm -rf '" + t.path("sys/devices/" + rel) + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
};

// The outline's rows as indented names, depth first in model order, two blanks per level.
inline std::string outline(const QAbstractItemModel* model, const QModelIndex& parent = QModelIndex(),
                           int depth = 0) {
    std::string out;
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex i = model->index(r, 0, parent);
        out += std::string(size_t(depth) * 2, ' ') + i.data().toString().toStdString() + "\n";
        out += outline(model, i, depth + 1);
    }
    return out;
}

// The index of the row reached by names from the top level down; invalid when there is none.
inline QModelIndex find(const QAbstractItemModel* model, const std::vector<std::string>& names) {
    QModelIndex at;
    for (const std::string& name : names) {
        QModelIndex next;
        for (int r = 0; r < model->rowCount(at) && !next.isValid(); ++r)
            if (model->index(r, 0, at).data().toString().toStdString() == name)
                next = model->index(r, 0, at);
        if (!next.isValid())
            return QModelIndex();
        at = next;
    }
    return at;
}

// Counts the posts of a notification.
struct PostRecorder {
    std::vector<std::any> objects;
    ns::NotificationCenter::Token token;
    explicit PostRecorder(const char* name) {
        token = ns::NotificationCenter::defaultCenter().addObserver(
            name, nullptr, [this](const ns::Notification& n) { objects.push_back(n.object); });
    }
    ~PostRecorder() { ns::NotificationCenter::defaultCenter().removeObserver(token); }
};

// Waits for the tree's first selection (the root, a moment after its view loaded), so that it cannot
// replace a selection that a test makes.
inline bool firstSelectionMade(const IORegTreeController& tree) {
    return QTest::qWaitFor([&tree] { return !tree.treeController->selectedObjects().empty(); }, 30000);
}

// Runs the main queue until the work queued so far has run.
inline void drain() {
    QTest::qWait(20);
    QCoreApplication::processEvents();
}

} // namespace ioregtest
