/*
 * Runs the registry, module and notification calls against a small made-up sysfs and procfs tree
 * instead of the machine's own. The fixture writes the tree, points the shared Settings at it and
 * takes the root entry, from which the tests go down by name. Settings belongs to the whole test
 * process, so the old roots are saved first and put back afterwards. Kernel announcements are off
 * meanwhile: the notification test injects its events itself and drains the delivery queue before
 * it looks at the results.
 */
#include "OCUtil.h"
#include "iokit/IOKit.h"
#include "iokit/IONotificationPort.h"

#include <filesystem>
#include <mutex>

#include "FixtureTree.h"
#include "foundation/Settings.h"

#include <gtest/gtest.h>

namespace {

// A PCI sound device with one card below it, the loopback interface, two loaded modules and a
// built-in one. The expectations rest on which folders have a uevent file, a subsystem link or a
// driver link, so an added file can change several tests.
class Registry : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string hda = "sys/devices/pci0000:00/0000:00:1f.3";
        t.file("sys/devices/pci0000:00/uevent", "");
        // Link targets are relative to the folder that holds the link: from sys/devices/pci0000:00
        // two steps up is sys, which gives sys/bus/pci.
        t.link("sys/devices/pci0000:00/subsystem", "../../bus/pci");
        t.file(hda + "/uevent", "DRIVER=snd_hda_intel\nPCI_CLASS=40300\nPCI_ID=8086:A348\n");
        t.file(hda + "/vendor", "0x8086\n");
        // The length is given because the bytes contain a zero, where a plain C string would end.
        t.file(hda + "/config", std::string("\x86\x80\x48\xa3\x00\x01", 6));
        t.link(hda + "/subsystem", "../../../bus/pci");
        t.link(hda + "/driver", "../../../bus/pci/drivers/snd_hda_intel");
        t.file(hda + "/power/runtime_status", "suspending\n");
        // The sound folder between the device and card0 gets no uevent file, so it is a folder and
        // not a device.
        t.file(hda + "/sound/card0/uevent", "MAJOR=116\n");
        t.link(hda + "/sound/card0/subsystem", "../../../../../class/sound");
        t.file("sys/devices/virtual/net/lo/uevent", "INTERFACE=lo\nIFINDEX=1\n");
        t.link("sys/devices/virtual/net/lo/subsystem", "../../../../class/net");
        t.link("sys/bus/pci/drivers/snd_hda_intel/module", "../../../../module/snd_hda_intel");
        t.link("sys/bus/pci/drivers/snd_hda_intel/0000:00:1f.3",
               "../../../../devices/pci0000:00/0000:00:1f.3");
        t.link("sys/bus/pci/devices/0000:00:1f.3", "../../../devices/pci0000:00/0000:00:1f.3");
        t.link("sys/class/sound/card0", "../../devices/pci0000:00/0000:00:1f.3/sound/card0");
        t.link("sys/class/net/lo", "../../devices/virtual/net/lo");
        t.file("sys/module/snd_hda_intel/srcversion", "ABC123\n");
        t.file("sys/module/snd_hda_intel/initstate", "live\n");
        t.file("sys/module/snd_hda_intel/coresize", "57344\n");
        t.file("sys/module/snd_hda_intel/refcnt", "2\n");
        t.dir("sys/module/snd_hda_intel/holders");
        t.link("sys/module/snd_hda_intel/drivers/pci:snd_hda_intel",
               "../../../bus/pci/drivers/snd_hda_intel");
        t.file("sys/module/snd_hda_codec/initstate", "live\n");
        t.file("sys/module/snd_hda_codec/refcnt", "1\n");
        // The holder is the module that uses this one, so the link says that snd_hda_intel depends
        // on snd_hda_codec.
        t.link("sys/module/snd_hda_codec/holders/snd_hda_intel", "../../snd_hda_intel");
        t.dir("sys/module/builtin_thing/parameters");
        // The columns are name, size, reference count, users, state and address. Users are named
        // on the line of the module they use, so dependencies have to be turned round: the second
        // line makes snd_hda_codec a dependency of snd_hda_intel.
        t.file("proc/modules", "snd_hda_intel 57344 2 - Live 0xffffffffc0b6e000\n"
                               "snd_hda_codec 180224 1 snd_hda_intel, Live 0xffffffffc0a00000\n");
        savedSys = ns::Settings::shared().sysRoot();
        savedProc = ns::Settings::shared().procRoot();
        ns::Settings::shared().setSysRoot(t.path("sys"));
        // Only what the test announces: the machine's own devices come and go meanwhile.
        iokit::IONotificationPort::setKernelAnnouncements(false);
        ns::Settings::shared().setProcRoot(t.path("proc"));
        root = iokit::IORegistryGetRootEntry();
        // A fatal failure here keeps the test body from running, but TearDown still restores the
        // roots.
        ASSERT_NE(root, 0u);
    }
    void TearDown() override {
        iokit::IONotificationPort::setKernelAnnouncements(true);
        ns::Settings::shared().setSysRoot(savedSys);
        ns::Settings::shared().setProcRoot(savedProc);
    }
    std::string savedSys, savedProc;

    // Gives 0, which is no entry, when no child has the name. Nested calls do not check for it, so
    // a missing parent shows only in the expectations that follow.
    uint32_t child(uint32_t parent, const std::string& name) {
        for (uint32_t c : OCUtil::children(parent, "IOService"))
            if (OCUtil::IORegistryEntryGetNameInPlane(c, "IOService") == name)
                return c;
        return 0;
    }
    // Keeps the order in which OCUtil::children lists them; the tests compare whole lists, so that
    // order matters.
    std::vector<std::string> childNames(uint32_t parent) {
        std::vector<std::string> r;
        for (uint32_t c : OCUtil::children(parent, "IOService"))
            r.push_back(OCUtil::IORegistryEntryGetNameInPlane(c, "IOService"));
        return r;
    }

    FixtureTree t;
    uint32_t root = 0;
};

} // namespace

TEST_F(Registry, TreeNamesAndChildren) {
    EXPECT_EQ(OCUtil::IORegistryEntryGetNameInPlane(root, "IOService"), "Root");
    EXPECT_EQ(OCUtil::IORegistryEntryGetNameInPlane(root, "IODeviceTree"), "");
    EXPECT_EQ(OCUtil::IORegistryEntryGetNameInPlane(999999, "IOService"), "");
    EXPECT_EQ(childNames(root), (std::vector<std::string>{"pci0000:00", "virtual"}));
    uint32_t pci = child(root, "pci0000:00");
    EXPECT_EQ(childNames(pci), (std::vector<std::string>{"0000:00:1f.3"}));
    uint32_t hda = child(pci, "0000:00:1f.3");
    // Devices behind a folder that is not a device; attribute groups are not children.
    EXPECT_EQ(childNames(hda), (std::vector<std::string>{"card0"}));
    // The virtual folder has no uevent file and is still listed, because a device lies below it.
    EXPECT_EQ(childNames(child(root, "virtual")), (std::vector<std::string>{"lo"}));
    EXPECT_TRUE(OCUtil::children(hda, "IODeviceTree").empty());
    uint32_t card = child(hda, "card0");
    uint32_t parent = 0;
    ASSERT_EQ(iokit::IORegistryEntryGetParentEntry(card, "IOService", &parent), iokit::kIOReturnSuccess);
    // The way up skips the sound folder just as the way down does, so both directions agree.
    EXPECT_EQ(parent, hda);
    EXPECT_NE(iokit::IORegistryEntryGetParentEntry(root, "IOService", &parent), iokit::kIOReturnSuccess);
}

TEST_F(Registry, ClassesInheritanceAndBundles) {
    uint32_t hda = child(child(root, "pci0000:00"), "0000:00:1f.3");
    uint32_t lo = child(child(root, "virtual"), "lo");
    uint32_t virt = child(root, "virtual");
    // The chain runs from the driver through the subsystem to three fixed base classes. The
    // loopback interface has no driver link, so its chain starts at net.
    EXPECT_EQ(OCUtil::IOObjectGetClasses(hda),
              "snd_hda_intel : pci : IOService : IORegistryEntry : OSObject");
    EXPECT_EQ(OCUtil::IOObjectGetClasses(lo), "net : IOService : IORegistryEntry : OSObject");
    EXPECT_EQ(OCUtil::IOObjectGetClasses(root), "IORegistryEntry : OSObject");
    EXPECT_EQ(OCUtil::IOObjectGetClasses(0), "");
    EXPECT_EQ(OCUtil::IOObjectClassInherit("OSObject"), (std::vector<std::string>{"OSObject"}));
    // A name that is no known class comes back alone, without the base classes.
    EXPECT_EQ(OCUtil::IOObjectClassInherit("nothing"), (std::vector<std::string>{"nothing"}));
    EXPECT_EQ(OCUtil::IOObjectClassInherit("pci"),
              (std::vector<std::string>{"pci", "IOService", "IORegistryEntry", "OSObject"}));
    EXPECT_TRUE(OCUtil::isInherit(hda, "pci"));
    EXPECT_TRUE(OCUtil::isInherit(hda, "snd_hda_intel"));
    EXPECT_FALSE(OCUtil::isInherit(hda, "net"));
    EXPECT_FALSE(OCUtil::isInherit(0, "OSObject"));
    // A plain folder appears in the tree but does not count as a service.
    EXPECT_FALSE(OCUtil::isInherit(virt, "IOService"));
    EXPECT_EQ(OCUtil::BundleIdentifierForEntry(hda), "snd_hda_intel");
    EXPECT_EQ(OCUtil::BundleIdentifierForEntry(lo), "");
}

TEST_F(Registry, PropertiesBusyAndMatched) {
    uint32_t hda = child(child(root, "pci0000:00"), "0000:00:1f.3");
    uint32_t lo = child(child(root, "virtual"), "lo");
    uint32_t virt = child(root, "virtual");
    ns::Value::Dict p = OCUtil::properties(hda);
    EXPECT_EQ(p["DRIVER"].string(), "snd_hda_intel");
    EXPECT_EQ(p["PCI_ID"].string(), "8086:A348");
    // An attribute file becomes a property under its own name, without the newline at its end,
    // while DRIVER and PCI_ID come from the lines inside uevent.
    EXPECT_EQ(p["vendor"].string(), "0x8086");
    EXPECT_EQ(p.count("config"), 0u); // binary
    EXPECT_EQ(p.count("uevent"), 0u);
    EXPECT_TRUE(OCUtil::properties(0).empty());
    // The device's runtime_status is "suspending", a change still under way; the loopback
    // interface has no such file.
    EXPECT_EQ(OCUtil::busyState(hda), 1u);
    EXPECT_EQ(OCUtil::busyState(lo), 0u);
    EXPECT_EQ(OCUtil::busyState(virt), 0u);
    EXPECT_TRUE(OCUtil::matched(hda));
    // Matched does not mean that a driver is bound: the loopback interface has none.
    EXPECT_TRUE(OCUtil::matched(lo));
    EXPECT_FALSE(OCUtil::matched(virt));
    EXPECT_FALSE(OCUtil::matched(0));
}

TEST_F(Registry, LoadedModules) {
    ns::Value::Array kexts = OCUtil::kextInfoArray();
    ASSERT_EQ(kexts.size(), 3u); // two loaded modules and one built into the kernel
    const ns::Value* intel = nullptr;
    for (const auto& k : kexts)
        if (k["CFBundleIdentifier"].string() == "snd_hda_intel")
            intel = &k;
    ASSERT_NE(intel, nullptr);
    EXPECT_EQ((*intel)["CFBundleVersion"].string(), "ABC123");
    EXPECT_EQ((*intel)["OSBundleLoadSize"].toUInt(), 57344u);
    EXPECT_EQ((*intel)["OSBundleLoadAddress"].toUInt(), 0xffffffffc0b6e000ull);
    EXPECT_EQ((*intel)["OSBundleRetainCount"].toInt(), 2);
    // Load tags are the numbers by which dependencies refer to modules: this module has 3 and its
    // one dependency is given as 2, not by name.
    EXPECT_EQ((*intel)["OSBundleLoadTag"].toInt(), 3);
    EXPECT_TRUE((*intel)["OSBundleStarted"].toBool());
    ASSERT_EQ((*intel)["OSBundleDependencies"].array().size(), 1u);
    EXPECT_EQ((*intel)["OSBundleDependencies"].array()[0].toInt(), 2); // snd_hda_codec
    // The module's link pci:snd_hda_intel supplies both names: the part after the colon is the
    // class, the part before it the superclass.
    const auto& classes = (*intel)["OSBundleClasses"].array();
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_EQ(classes[0]["OSMetaClassName"].string(), "snd_hda_intel");
    EXPECT_EQ(classes[0]["OSMetaClassSuperclassName"].string(), "pci");
    // The driver's folder holds two links, one to its module and one to the device; only the
    // device counts.
    EXPECT_EQ(classes[0]["OSMetaClassTrackingCount"].toInt(), 1);
}

TEST_F(Registry, ModulesFromSysWhenProcModulesIsMissing) {
    // Without proc/modules the size has to come from coresize and the dependencies from the
    // holders folders, and the results must match those of the usual way.
    ns::Settings::shared().setProcRoot(t.path("noproc"));
    ns::Value::Array kexts = OCUtil::kextInfoArray();
    ASSERT_EQ(kexts.size(), 3u); // the built-in module (no initstate) as a kernel resource
    for (const auto& k : kexts) {
        EXPECT_EQ(k["OSKernelResource"].toBool(), k["CFBundleIdentifier"].string() == "builtin_thing");
        if (k["CFBundleIdentifier"].string() == "snd_hda_intel") {
            ASSERT_EQ(k["OSBundleDependencies"].array().size(), 1u);
            EXPECT_EQ(k["OSBundleLoadSize"].toUInt(), 57344u);
        }
    }
    // With both roots missing the list is empty and nothing fails.
    ns::Settings::shared().setSysRoot(t.path("nosys"));
    EXPECT_TRUE(OCUtil::kextInfoArray().empty());
}

TEST_F(Registry, PublishAndTerminateNotifications) {
    auto port = iokit::IONotificationPort::create();
    auto queue = dispatch::makeSerialQueue("registry-test");
    port->setDispatchQueue(queue);
    std::vector<uint32_t> published, nets, terminated, existing, none;
    std::mutex m;
    // Appends, so a vector keeps the order of delivery over several events. The callbacks run on
    // the queue, hence the lock around each vector.
    auto into = [&m](std::vector<uint32_t>& v) {
        return [&m, &v](const std::vector<iokit::io_object_t>& s) {
            std::lock_guard<std::mutex> lock(m);
            v.insert(v.end(), s.begin(), s.end());
        };
    };
    // Entries that are already there go to existing and not through the callback; published must
    // hold nothing but the injected events at the end.
    ASSERT_EQ(
        port->addMatchingNotification(iokit::kIOPublishNotification, "IOService", into(published), &existing),
        iokit::kIOReturnSuccess);
    ASSERT_EQ(port->addMatchingNotification(iokit::kIOPublishNotification, "net", into(nets)),
              iokit::kIOReturnSuccess);
    ASSERT_EQ(
        port->addMatchingNotification(iokit::kIOTerminatedNotification, "IOService", into(terminated), &none),
        iokit::kIOReturnSuccess);
    // A notification name it does not know is refused at once, so this second use of published
    // adds nothing to it.
    EXPECT_NE(port->addMatchingNotification("IOServiceMatched", "IOService", into(published)),
              iokit::kIOReturnSuccess);
    // The virtual folder is left out, as it is no service.
    EXPECT_EQ(existing.size(), 4u); // pci0000:00, the sound device, card0, lo
    EXPECT_TRUE(none.empty());

    // A device seen before it leaves; a queue of the loopback interface, which is no device (no uevent file).
    t.file("sys/devices/virtual/net/gone0/uevent", "INTERFACE=gone0\n");
    t.dir("sys/devices/virtual/net/lo/queues/rx-0");
    uint32_t lo = child(child(root, "virtual"), "lo");
    uint32_t hda = child(child(root, "pci0000:00"), "0000:00:1f.3");
    // The lookup itself matters: it gives gone0 its entry number while the folder exists, and the
    // termination must later deliver that same number.
    uint32_t gone = child(child(root, "virtual"), "gone0");
    ASSERT_NE(gone, 0u);
    // Event paths start below the sys root. The interface was there before, and an add event still
    // publishes it.
    iokit::IONotificationPort::injectUevent("add", "/devices/virtual/net/lo");
    iokit::IONotificationPort::injectUevent("add", "/devices/virtual/net/lo/queues/rx-0");
    iokit::IONotificationPort::injectUevent("add", "/devices/pci0000:00/0000:00:1f.3");
    // The folders go before the events are sent, so the handler cannot look at the tree to learn
    // what was removed.
    std::filesystem::remove_all(t.path("sys/devices/virtual/net/gone0"));
    std::filesystem::remove_all(t.path("sys/devices/virtual/net/lo/queues"));
    // The kernel tells the removal of the queue as well as of the device; only the device was a service.
    // Nobody saw never0: it was no service anybody knew.
    iokit::IONotificationPort::injectUevent("remove", "/devices/virtual/net/lo/queues/rx-0");
    iokit::IONotificationPort::injectUevent("remove", "/devices/virtual/net/gone0");
    iokit::IONotificationPort::injectUevent("remove", "/devices/virtual/net/never0");
    // A change is neither an arrival nor a departure and must reach none of the lists.
    iokit::IONotificationPort::injectUevent("change", "/devices/virtual/net/lo");
    // This path climbs out of devices, and the next one never was inside; neither may be
    // published.
    iokit::IONotificationPort::injectUevent("add", "/devices/../../etc");
    iokit::IONotificationPort::injectUevent("add", "/etc");
    // The queue is serial, so this empty block runs after every callback queued before it; without
    // it the lists could still be incomplete.
    queue->sync([] {});
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(published, (std::vector<uint32_t>{lo, hda}));
    // The sound device was announced too, but its class chain has no net in it.
    EXPECT_EQ(nets, (std::vector<uint32_t>{lo}));
    ASSERT_EQ(terminated, (std::vector<uint32_t>{gone}));
    // The name outlives the device because it is remembered with the entry, while the classes have
    // to be read from the tree.
    EXPECT_EQ(OCUtil::IORegistryEntryGetNameInPlane(terminated[0], "IOService"), "gone0");
    EXPECT_EQ(OCUtil::IOObjectGetClasses(terminated[0]), ""); // it is gone
}
