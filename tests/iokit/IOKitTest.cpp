// The device registry and module list over fixture trees: which attributes are read and how, one
// identity per life of a device, a device moved to another path, which announcements are taken, lost
// announcements, service state, and the modules with their dependencies, users, build identifiers and the
// kernel's own modules.

#include "OCUtil.h"
#include "iokit/IOKit.h"
#include "iokit/IONotificationPort.h"

#include "../core/FixtureTree.h"
#include "foundation/Settings.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>

namespace {

class SysFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        savedSys = ns::Settings::shared().sysRoot();
        savedProc = ns::Settings::shared().procRoot();
        ns::Settings::shared().setSysRoot(t.path("sys"));
        ns::Settings::shared().setProcRoot(t.path("proc"));
        // Only what the test announces: the machine's own devices come and go meanwhile.
        iokit::IONotificationPort::setKernelAnnouncements(false);
    }
    void TearDown() override {
        iokit::IONotificationPort::setKernelAnnouncements(true);
        ns::Settings::shared().setSysRoot(savedSys);
        ns::Settings::shared().setProcRoot(savedProc);
    }
    uint32_t entry(const std::string& rel) {
        char buf[PATH_MAX];
        EXPECT_NE(::realpath(t.path("sys/devices").c_str(), buf), nullptr);
        return iokit::handleForPath(std::string(buf) + "/" + rel);
    }
    std::string savedSys, savedProc;
    FixtureTree t;
};

// Every publication and termination of a service that a port of its own delivers, in order: the type and
// the handle of each.
struct Announcements {
    using Seen = std::vector<std::pair<std::string, uint32_t>>;
    std::shared_ptr<iokit::IONotificationPort> port = iokit::IONotificationPort::create();
    dispatch::QueuePtr queue;
    std::mutex m;
    Seen seen;
    explicit Announcements(const char* label) : queue(dispatch::makeSerialQueue(label)) {
        port->setDispatchQueue(queue);
        for (const char* type : {iokit::kIOPublishNotification, iokit::kIOTerminatedNotification})
            port->addMatchingNotification(type, "IOService",
                                          [this, type](const std::vector<iokit::io_object_t>& s) {
                                              std::lock_guard<std::mutex> lock(m);
                                              seen.emplace_back(type, s.at(0));
                                          });
    }
    // What was delivered of what was announced so far; forgotten here.
    Seen take() {
        queue->sync([] {});
        std::lock_guard<std::mutex> lock(m);
        return std::exchange(seen, {});
    }
};

std::string buildIdNote(const std::string& desc, uint32_t descSizeField) {
    std::string n;
    auto word = [&n](uint32_t v) { n.append(reinterpret_cast<const char*>(&v), 4); };
    word(4);
    word(descSizeField);
    word(3);
    n.append("GNU\0", 4);
    n += desc;
    while (n.size() % 4)
        n.push_back('\0');
    return n;
}

} // namespace

TEST_F(SysFixture, PropertiesComeFromTheAllowListWithoutFollowingLinks) {
    const std::string dev = "sys/devices/pci0000:00/0000:00:02.0";
    t.file(dev + "/uevent", "DRIVER=i915\nPCI_ID=8086:3E92\n");
    t.file(dev + "/vendor", "0x8086\n");
    t.file(dev + "/model", std::string(5000, 'x')); // larger than any attribute: left out
    t.file(dev + "/temp1_input", "41000\n");         // a sensor reading: not listed
    t.file(dev + "/status", "connected\n");          // a connector probe: not listed
    t.file(dev + "/config", std::string("\x86\x80\x92\x3e", 4));
    t.file("outside/secret", "do not read\n");
    t.link(dev + "/product", "../../../outside/secret");    // a listed name that is a link
    t.link(dev + "/device", "../../../outside");           // a listed name that is a folder link
    t.file(dev + "/power/runtime_status", "active\n");
    const ns::Value::Dict p = OCUtil::properties(entry("pci0000:00/0000:00:02.0"));
    EXPECT_EQ(p, (ns::Value::Dict{{"DRIVER", ns::Value("i915")},
                                  {"PCI_ID", ns::Value("8086:3E92")},
                                  {"vendor", ns::Value("0x8086")}}));
    // A device folder reached through a link is no entry of the registry.
    t.link("sys/devices/virtual/linked", "../pci0000:00/0000:00:02.0");
    EXPECT_TRUE(OCUtil::properties(entry("virtual/linked")).empty());
}

TEST_F(SysFixture, ARemovedDeviceAddedAgainIsAnotherService) {
    t.file("sys/devices/virtual/net/veth0/uevent", "INTERFACE=veth0\n");
    t.link("sys/devices/virtual/net/veth0/subsystem", "../../../../class/net");
    t.dir("sys/class/net");
    Announcements announced("iokit-life");

    const uint32_t first = entry("virtual/net/veth0");
    uint64_t firstId = 0, secondId = 0;
    ASSERT_EQ(iokit::IORegistryEntryGetRegistryEntryID(first, &firstId), iokit::kIOReturnSuccess);
    EXPECT_EQ(OCUtil::IOObjectGetClasses(first), "net : IOService : IORegistryEntry : OSObject");
    iokit::IONotificationPort::injectUevent("remove", "/devices/virtual/net/veth0");
    iokit::IONotificationPort::injectUevent("add", "/devices/virtual/net/veth0");
    Announcements::Seen seen = announced.take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(std::string(iokit::kIOTerminatedNotification), first));
    const uint32_t second = seen[1].second;
    EXPECT_NE(second, first);
    ASSERT_EQ(iokit::IORegistryEntryGetRegistryEntryID(second, &secondId), iokit::kIOReturnSuccess);
    EXPECT_NE(secondId, firstId);
    EXPECT_EQ(entry("virtual/net/veth0"), second);
    // The ended life keeps its name and identity but reads nothing more.
    EXPECT_EQ(OCUtil::IORegistryEntryGetNameInPlane(first, "IOService"), "veth0");
    EXPECT_FALSE(iokit::isCurrentLife(first));
    EXPECT_EQ(OCUtil::IOObjectGetClasses(first), "");
    EXPECT_TRUE(OCUtil::properties(first).empty());
    EXPECT_EQ(OCUtil::properties(second).at("INTERFACE").string(), "veth0");

    // Removed and added again before the removal is handled: the removal still ends the life that was
    // known (the one the receivers hold), and the addition announces the new folder once.
    ASSERT_EQ(::rename(t.path("sys/devices/virtual/net/veth0").c_str(), t.path("aside-veth0").c_str()), 0);
    t.file("sys/devices/virtual/net/veth0/uevent", "INTERFACE=veth0\n");
    iokit::IONotificationPort::injectUevent("remove", "/devices/virtual/net/veth0");
    iokit::IONotificationPort::injectUevent("add", "/devices/virtual/net/veth0");
    seen = announced.take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(std::string(iokit::kIOTerminatedNotification), second));
    EXPECT_EQ(seen[1].first, iokit::kIOPublishNotification);
    EXPECT_NE(seen[1].second, second);
    EXPECT_FALSE(iokit::isCurrentLife(second));
    EXPECT_EQ(entry("virtual/net/veth0"), seen[1].second);
}

// A move ends the device under its old path and publishes it under its new one; a move whose old path is
// refused only publishes.
TEST_F(SysFixture, AMovedDeviceEndsUnderItsOldPathAndIsPublishedUnderItsNew) {
    t.file("sys/devices/virtual/net/t0/uevent", "INTERFACE=t0\n");
    t.dir("sys/class/net");
    Announcements announced("iokit-move");
    const uint32_t before = entry("virtual/net/t0");
    ASSERT_EQ(
        ::rename(t.path("sys/devices/virtual/net/t0").c_str(), t.path("sys/devices/virtual/net/t1").c_str()),
        0);
    iokit::IONotificationPort::injectUevent("move", "/devices/virtual/net/t1", "/devices/virtual/net/t0");
    Announcements::Seen seen = announced.take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(std::string(iokit::kIOTerminatedNotification), before));
    EXPECT_EQ(seen[1].first, iokit::kIOPublishNotification);
    EXPECT_EQ(seen[1].second, entry("virtual/net/t1"));
    EXPECT_NE(seen[1].second, before);
    EXPECT_FALSE(iokit::isCurrentLife(before));
    EXPECT_EQ(OCUtil::properties(entry("virtual/net/t1")).at("INTERFACE").string(), "t0");

    ASSERT_EQ(
        ::rename(t.path("sys/devices/virtual/net/t1").c_str(), t.path("sys/devices/virtual/net/t2").c_str()),
        0);
    iokit::IONotificationPort::injectUevent("move", "/devices/virtual/net/t2", "/devices/../../etc");
    seen = announced.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(std::string(iokit::kIOPublishNotification), entry("virtual/net/t2")));
}

TEST_F(SysFixture, AFolderMadeAnewWithoutAnnouncementIsAnotherService) {
    t.file("sys/devices/virtual/misc/a/uevent", "");
    t.file("sys/devices/virtual/misc/b/uevent", "");
    const uint32_t a = entry("virtual/misc/a");
    // Replace the folder by another one (a new inode: the old folder is kept aside until then).
    ASSERT_EQ(::rename(t.path("sys/devices/virtual/misc/a").c_str(), t.path("aside").c_str()), 0);
    ASSERT_EQ(::rename(t.path("sys/devices/virtual/misc/b").c_str(), t.path("sys/devices/virtual/misc/a").c_str()), 0);
    const uint32_t again = entry("virtual/misc/a");
    EXPECT_NE(again, a);
    EXPECT_FALSE(iokit::isCurrentLife(a));
    EXPECT_TRUE(iokit::isCurrentLife(again));
}

// Device churn does not grow the registry: a life that ended is forgotten once nobody holds its handle (at
// its removal when nobody took it), while each way of handing out a handle keeps the ended life's name until
// that handle is released. Handles are never given twice.
TEST_F(SysFixture, EndedLivesNobodyHoldsAreForgotten) {
    const std::string rel = "virtual/net/veth0", devpath = "/devices/" + rel;
    t.file("sys/devices/" + rel + "/uevent", "INTERFACE=veth0\n");
    t.link("sys/devices/" + rel + "/subsystem", "../../../../class/net");
    t.file("sys/devices/" + rel + "/sub0/uevent", "");
    t.link("sys/class/net/veth0", "../../devices/" + rel);
    const uint32_t first = entry(rel);
    const std::string path = iokit::entryPath(first);
    ASSERT_FALSE(path.empty());

    for (int i = 0; i < 1000; ++i) {
        iokit::IONotificationPort::injectUevent("remove", devpath);
        iokit::IONotificationPort::injectUevent("add", devpath);
    }
    const uint32_t last = entry(rel);
    ASSERT_GT(last, first);
    size_t named = 0;
    for (uint32_t h = first; h < last; ++h)
        named += iokit::entryPath(h) == path ? 1 : 0;
    EXPECT_EQ(named, 0u);
    EXPECT_EQ(iokit::entryPath(last), path);

    // Takes the handle of the device out of a list and releases the rest.
    auto pick = [&path](const std::vector<uint32_t>& handles) {
        uint32_t found = 0;
        for (uint32_t h : handles) {
            if (found == 0 && iokit::entryPath(h) == path)
                found = h;
            else
                iokit::IOObjectRelease(h);
        }
        return found;
    };
    struct Case {
        const char* name;
        std::function<uint32_t()> take;
    };
    const Case cases[] = {
        {"retained", [&] {
             const uint32_t h = entry(rel);
             iokit::IOObjectRetain(h);
             return h;
         }},
        {"child", [&] { return pick(iokit::IORegistryEntryGetChildren(entry("virtual"), "IOService").value()); }},
        {"parent", [&] {
             uint32_t h = 0;
             iokit::IORegistryEntryGetParentEntry(entry(rel + "/sub0"), "IOService", &h);
             return h;
         }},
        {"matching service", [&] { return pick(iokit::IOServiceGetMatchingServices("net").value()); }},
    };
    uint32_t newest = last;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t h = c.take();
        ASSERT_EQ(iokit::entryPath(h), path);
        EXPECT_GE(h, newest);
        newest = h;
        iokit::IONotificationPort::injectUevent("remove", devpath);
        EXPECT_FALSE(iokit::isCurrentLife(h));
        EXPECT_EQ(iokit::entryPath(h), path);
        EXPECT_EQ(iokit::IOObjectGetKernelRetainCount(h), 1u);
        iokit::IOObjectRelease(h);
        EXPECT_EQ(iokit::entryPath(h), "");
        iokit::IONotificationPort::injectUevent("add", devpath);
        EXPECT_GT(entry(rel), h);
    }

    // A receiver of the removal holds the ended life until it lets go.
    auto port = iokit::IONotificationPort::create();
    auto queue = dispatch::makeSerialQueue("iokit-forget");
    port->setDispatchQueue(queue);
    std::mutex m;
    std::vector<uint32_t> terminated;
    port->addMatchingNotification(iokit::kIOTerminatedNotification, "IOService",
                                  [&](const std::vector<iokit::io_object_t>& s) {
                                      std::lock_guard<std::mutex> lock(m);
                                      terminated.insert(terminated.end(), s.begin(), s.end());
                                  });
    const uint32_t current = entry(rel);
    iokit::IONotificationPort::injectUevent("remove", devpath);
    queue->sync([] {});
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(terminated, std::vector<uint32_t>{current});
    EXPECT_EQ(iokit::entryPath(current), path);
    iokit::IOObjectRelease(current);
    EXPECT_EQ(iokit::entryPath(current), "");
}

TEST(UeventMessages, OnlyTheKernelsAnnouncementsOfDevicePathsAreTaken) {
    const std::string kernel("add@/devices/virtual/net/veth0\0ACTION=add\0DEVPATH=/devices/virtual/net/veth0\0"
                             "SUBSYSTEM=net\0SEQNUM=7\0",
                             88);
    sockaddr_nl fromKernel{};
    fromKernel.nl_family = AF_NETLINK;
    sockaddr_nl fromProgram = fromKernel;
    fromProgram.nl_pid = 4242;
    const ucred root{0, 0, 0}, user{0, 1000, 1000}, rootProgram{4242, 0, 0};
    auto parse = [](const std::string& msg, const sockaddr_nl& from, const ucred* cred) {
        return iokit::IONotificationPort::parseKernelMessage(msg.data(), msg.size(), from, cred);
    };
    auto u = parse(kernel, fromKernel, &root);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->action, "add");
    EXPECT_EQ(u->devpath, "/devices/virtual/net/veth0");
    EXPECT_FALSE(parse(kernel, fromProgram, &root));
    EXPECT_FALSE(parse(kernel, fromKernel, &user));
    EXPECT_FALSE(parse(kernel, fromKernel, &rootProgram));
    EXPECT_FALSE(parse(kernel, fromKernel, nullptr));
    EXPECT_EQ(u->devpathOld, "");
    // A move names the path the device had.
    const std::string move("move@/devices/virtual/net/t1\0ACTION=move\0DEVPATH=/devices/virtual/net/t1\0"
                           "DEVPATH_OLD=/devices/virtual/net/t0\0SUBSYSTEM=net\0INTERFACE=t1\0",
                           136);
    u = parse(move, fromKernel, &root);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->action, "move");
    EXPECT_EQ(u->devpath, "/devices/virtual/net/t1");
    EXPECT_EQ(u->devpathOld, "/devices/virtual/net/t0");
    // A message without a terminating NUL is read within its size.
    const std::string cut("ACTION=remove\0DEVPATH=/devices/x", 32);
    ASSERT_TRUE(parse(cut, fromKernel, &root));
    EXPECT_EQ(parse(cut, fromKernel, &root)->devpath, "/devices/x");

    const std::pair<const char*, bool> paths[] = {
        {"/devices/virtual/net/lo", true},  {"/devices/pci0000:00/0000:00:1f.3", true},
        {"/devices/../../etc", false},      {"/devices/virtual/../../../etc", false},
        {"/devices/virtual/net/..", false}, {"/devices/./virtual", false},
        {"/devices//virtual", false},       {"/devices/", false},
        {"/devices", false},                {"/etc/passwd", false},
        {"devices/virtual", false},         {"/devices/virtual/net/lo/", false},
        {"/devices/..hidden", true},
    };
    for (const auto& [path, ok] : paths)
        EXPECT_EQ(iokit::IONotificationPort::isDevicePath(path), ok) << path;
}

TEST_F(SysFixture, LostAnnouncementsAreToldOncePerBurst) {
    auto port = iokit::IONotificationPort::create();
    auto queue = dispatch::makeSerialQueue("iokit-lost");
    port->setDispatchQueue(queue);
    std::atomic<int> told{0};
    port->setLostNotificationsHandler([&told] { ++told; });
    std::promise<void> hold;
    std::shared_future<void> held = hold.get_future().share();
    queue->async([held] { held.wait(); });
    iokit::IONotificationPort::injectLostUevents();
    iokit::IONotificationPort::injectLostUevents();
    hold.set_value();
    queue->sync([] {});
    EXPECT_EQ(told.load(), 1);
    iokit::IONotificationPort::injectLostUevents();
    queue->sync([] {});
    EXPECT_EQ(told.load(), 2);
}

TEST_F(SysFixture, ServiceStateRegisteredAndMatched) {
    t.file("sys/devices/pci0000:00/uevent", "");
    t.file("sys/devices/pci0000:00/0000:00:01.0/uevent", "");
    t.link("sys/devices/pci0000:00/0000:00:01.0/subsystem", "../../../bus/pci");
    t.link("sys/devices/pci0000:00/0000:00:01.0/driver", "../../../bus/pci/drivers/virtio-pci");
    t.file("sys/devices/pci0000:00/0000:00:02.0/uevent", "");
    t.link("sys/devices/pci0000:00/0000:00:02.0/subsystem", "../../../bus/pci");
    t.file("sys/devices/virtual/net/lo/uevent", "");
    t.link("sys/devices/virtual/net/lo/subsystem", "../../../../class/net");
    t.dir("sys/bus/pci/drivers/virtio-pci");
    t.dir("sys/class/net");
    const uint64_t registered = iokit::kIOServiceRegisteredState, matched = iokit::kIOServiceMatchedState;
    const std::pair<const char*, uint64_t> cases[] = {
        {"pci0000:00/0000:00:01.0", registered | matched}, // a bus device with its driver
        {"pci0000:00/0000:00:02.0", registered},           // a bus device without one
        {"virtual/net/lo", registered | matched},          // a class device
    };
    for (const auto& [rel, want] : cases) {
        uint64_t state = 0;
        EXPECT_EQ(iokit::IOServiceGetState(entry(rel), &state), iokit::kIOReturnSuccess) << rel;
        EXPECT_EQ(state, want) << rel;
    }
    uint64_t state = 0;
    EXPECT_NE(iokit::IOServiceGetState(entry("virtual"), &state), iokit::kIOReturnSuccess);
    EXPECT_NE(iokit::IOServiceGetState(0, &state), iokit::kIOReturnSuccess);
}

TEST_F(SysFixture, ModulesWithDependenciesUsersBuildIdsAndTheKernelsOwn) {
    // bridge uses stp and llc; stp uses llc. /proc/modules lists the newest first.
    t.file("proc/modules", "bridge 290816 0 - Live 0xffffffffc0a00000\n"
                           "stp 16384 1 bridge, Live 0xffffffffc0900000\n"
                           "llc 16384 2 bridge,stp, Live 0xffffffffc0800000\n"
                           "odd 4096 0 - Loading 0x0000000000000000\n");
    const std::string id20("\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76\x98\xba\xdc\xfe\x00\x11\x22\x33", 20);
    const std::string id16 = id20.substr(0, 16);
    t.file("sys/module/bridge/notes/.note.gnu.build-id", buildIdNote(id20, 20));
    t.file("sys/module/stp/notes/.note.gnu.build-id", buildIdNote(id16, 16));
    t.file("sys/module/llc/notes/.note.gnu.build-id", buildIdNote(id16, 64)); // claims more than it holds
    t.file("sys/module/bridge/version", "2.3\n");
    t.file("sys/module/llc/refcnt", "2\n");
    t.dir("sys/module/kernel/parameters");
    t.file("sys/module/ext4/version", "1.0\n");

    std::map<std::string, ns::Value> rows;
    for (const ns::Value& k : OCUtil::kextInfoArray())
        rows[k["CFBundleIdentifier"].string()] = k;
    ASSERT_EQ(rows.size(), 6u);
    auto tag = [&rows](const char* name) { return rows[name]["OSBundleLoadTag"].toInt(); };
    auto deps = [&rows](const char* name) {
        std::vector<int64_t> r;
        for (const auto& v : rows[name]["OSBundleDependencies"].array())
            r.push_back(v.toInt());
        return r;
    };
    // The kernel's own modules come first in name order, then the loaded ones in load order.
    EXPECT_EQ(tag("ext4"), 1);
    EXPECT_EQ(tag("kernel"), 2);
    EXPECT_EQ(tag("odd"), 3);
    EXPECT_EQ(tag("llc"), 4);
    EXPECT_EQ(tag("stp"), 5);
    EXPECT_EQ(tag("bridge"), 6);
    EXPECT_EQ(deps("bridge"), (std::vector<int64_t>{4, 5}));
    EXPECT_EQ(deps("stp"), (std::vector<int64_t>{4}));
    EXPECT_TRUE(deps("llc").empty());
    EXPECT_TRUE(deps("ext4").empty());
    EXPECT_EQ(rows["llc"]["OSBundleRetainCount"].toInt(), 2);
    EXPECT_EQ(rows["bridge"]["CFBundleVersion"].string(), "2.3");
    EXPECT_EQ(rows["ext4"]["CFBundleVersion"].string(), "1.0");
    EXPECT_TRUE(rows["ext4"]["OSKernelResource"].toBool());
    EXPECT_TRUE(rows["ext4"]["OSBundleStarted"].toBool());
    EXPECT_FALSE(rows["bridge"]["OSKernelResource"].toBool());
    EXPECT_FALSE(rows["odd"]["OSBundleStarted"].toBool());
    // Build identifiers of their own length; a note that claims more than it holds gives none.
    EXPECT_EQ(rows["bridge"]["OSBundleUUID"].bytes(), ns::Bytes(id20.begin(), id20.end()));
    EXPECT_EQ(rows["stp"]["OSBundleUUID"].bytes(), ns::Bytes(id16.begin(), id16.end()));
    EXPECT_TRUE(rows["llc"]["OSBundleUUID"].isNull());
    EXPECT_TRUE(rows["kernel"]["OSBundleUUID"].isNull());
}

// What the kernel does not tell is left out, never given as zero: the figures of a module built into the
// kernel, an address hidden from a reader without root (shown as zero), the use count of a kernel that
// cannot unload modules ("-").
TEST_F(SysFixture, UnknownModuleFiguresAreLeftOut) {
    t.file("proc/modules", "shown 8192 1 - Live 0xffffffffc0a00000\n"
                           "hidden 8192 1 - Live 0x0000000000000000\n"
                           "nounload 4096 - - Live 0xffffffffc0900000\n");
    t.dir("sys/module/builtin/parameters");
    std::map<std::string, ns::Value> rows;
    for (const ns::Value& k : OCUtil::kextInfoArray())
        rows[k["CFBundleIdentifier"].string()] = k;
    ASSERT_EQ(rows.size(), 4u);
    struct Case {
        const char* module;
        bool address, sizes, retainCount;
    };
    const Case cases[] = {
        {"shown", true, true, true},
        {"hidden", false, true, true},
        {"nounload", true, true, false},
        {"builtin", false, false, false},
    };
    for (const Case& c : cases) {
        const ns::Value& row = rows[c.module];
        EXPECT_EQ(!row["OSBundleLoadAddress"].isNull(), c.address) << c.module;
        EXPECT_EQ(!row["OSBundleLoadSize"].isNull(), c.sizes) << c.module;
        EXPECT_EQ(!row["OSBundleWiredSize"].isNull(), c.sizes) << c.module;
        EXPECT_EQ(!row["OSBundleRetainCount"].isNull(), c.retainCount) << c.module;
    }
    EXPECT_EQ(rows["shown"]["OSBundleLoadAddress"].toUInt(), 0xffffffffc0a00000ull);
    EXPECT_EQ(rows["shown"]["OSBundleLoadSize"].toUInt(), 8192u);
    EXPECT_EQ(rows["shown"]["OSBundleRetainCount"].toInt(), 1);
}

// This machine's modules, read as root and, when the test runs as root, as a user without it (the kernel
// shows that user zero addresses): no row gives an address of zero, and no module built into the kernel
// gives a size or a use count.
TEST(LiveModules, NoRowShowsAnUnknownAsZero) {
    if (OCUtil::kextInfoArray().empty())
        GTEST_SKIP() << "no modules to read (neither /proc/modules nor /sys/module)";
    auto zeros = [] {
        int found = 0;
        for (const ns::Value& k : OCUtil::kextInfoArray()) {
            if (!k["OSBundleLoadAddress"].isNull() && k["OSBundleLoadAddress"].toUInt() == 0)
                ++found;
            if (k["OSKernelResource"].toBool() &&
                (!k["OSBundleLoadSize"].isNull() || !k["OSBundleRetainCount"].isNull()))
                ++found;
        }
        return found;
    };
    EXPECT_EQ(zeros(), 0);
    if (::geteuid() != 0)
        return;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        ::_exit(std::min(zeros(), 99));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "could not become another user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "rows with an unknown shown as zero, read without root";
}
