#include "iokit/IOKit.h"

#include "Sysfs.h"
#include "foundation/Settings.h"
#include "kernel/ProcFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace iokit {

namespace {

// One life of a folder: from the moment it is first seen (or its inode changes) until its
// device is removed. An ended life is forgotten once nobody holds its handle.
struct Life {
    std::string path;
    uint64_t inode = 0; // 0 while the folder was never seen
    bool ended = false;
    uint32_t retain = 0; // the references handed out; the table's own sight of the path holds none
    bool device = false; // the folder was seen with a uevent file
};

struct Table {
    std::mutex m;
    std::unordered_map<std::string, io_object_t> current; // path to the handle of its current life
    std::unordered_map<io_object_t, Life> lives;
    io_object_t next = 1; // handles are never given twice; 0 is no entry
};

// The life of a handle, or null when it is unknown or forgotten. Called with the table locked.
Life* lifeOf(Table& t, io_object_t object) {
    auto it = t.lives.find(object);
    return it == t.lives.end() ? nullptr : &it->second;
}

// Ends a life; forgets it when nobody holds it. Called with the table locked.
void endLife(Table& t, io_object_t object) {
    auto it = t.lives.find(object);
    if (it == t.lives.end())
        return;
    it->second.ended = true;
    if (it->second.retain == 0)
        t.lives.erase(it);
}

io_object_t newLife(Table& t, Life life) {
    const io_object_t h = t.next++;
    t.lives.emplace(h, std::move(life));
    return h;
}

// Never destroyed: the announcement listener's thread lives as long as the process and may still be
// looking up a path while the process's statics are destroyed at exit.
Table& table() {
    static Table* t = new Table;
    return *t;
}

// The sysfs root with its links resolved, once per configured root.
std::string sysRoot() {
    static std::mutex m;
    // Never destroyed, as the table above.
    static std::string& configured = *new std::string;
    static std::string& resolved = *new std::string;
    std::string now = ns::Settings::shared().sysRoot();
    std::lock_guard<std::mutex> lock(m);
    if (now != configured) {
        char buf[PATH_MAX];
        configured = now;
        resolved = ::realpath(now.c_str(), buf) ? std::string(buf) : now;
    }
    return resolved;
}

std::string devicesRoot() {
    return sysRoot() + "/devices";
}

// The inode of a folder (not following a link); 0 when there is no folder.
uint64_t folderInode(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    return uint64_t(st.st_ino);
}

bool isDevice(const std::string& p);

// The handle of the current life of a folder; with one reference for the caller when `handOut`.
io_object_t handleFor(const std::string& path, bool handOut = false) {
    const uint64_t inode = folderInode(path);
    const bool device = inode != 0 && isDevice(path);
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.m);
    auto it = t.current.find(path);
    if (it != t.current.end()) {
        Life& life = t.lives.at(it->second);
        if (inode == 0 || life.inode == inode || life.inode == 0) {
            if (life.inode == 0) // first sight of a folder known only by its path
                life.inode = inode;
            life.device = life.device || device;
            life.retain += handOut ? 1 : 0;
            return it->second;
        }
        endLife(t, it->second); // a new folder took the place of the old one
    }
    const io_object_t h = newLife(t, Life{path, inode, false, handOut ? 1u : 0u, device});
    t.current[path] = h;
    return h;
}

bool isDir(const std::string& p, bool followLinks = false) {
    struct stat st;
    int r = followLinks ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    return r == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
    return ::access(p.c_str(), F_OK) == 0;
}

bool isDevice(const std::string& p) {
    return exists(p + "/uevent");
}

std::string baseName(const std::string& p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

std::string linkBase(const std::string& p) {
    auto t = kern::procfs::readLink(p);
    return t ? baseName(*t) : std::string();
}

std::vector<std::string> subdirs(const std::string& dir) {
    std::vector<std::string> r;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return r;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && isDir(dir + "/" + e->d_name)))
            r.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(r.begin(), r.end());
    return r;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> r;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return r;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            r.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(r.begin(), r.end());
    return r;
}

// Attribute groups inside a device folder that hold no devices.
bool isAttributeGroup(const std::string& name) {
    static const char* const groups[] = {"power",    "holders", "slaves",       "queue",
                                         "mq",       "trace",   "integrity",    "statistics",
                                         "msi_irqs", "link",    "physical_node"};
    for (const char* g : groups)
        if (name == g)
            return true;
    return false;
}

// The devices below `dir`, looking through folders that are not devices.
void collectChildren(const std::string& dir, int depth, std::vector<std::string>& out) {
    for (const std::string& name : subdirs(dir)) {
        std::string p = dir + "/" + name;
        if (isDevice(p)) {
            out.push_back(p);
        } else if (depth < 4 && !isAttributeGroup(name)) {
            collectChildren(p, depth + 1, out);
        }
    }
}

std::string classOfPath(const std::string& p) {
    if (p == devicesRoot() || !isDevice(p))
        return "IORegistryEntry";
    std::string subsystem = linkBase(p + "/subsystem");
    std::string driver = linkBase(p + "/driver");
    if (!driver.empty() && driver != subsystem)
        return driver;
    if (!subsystem.empty())
        return subsystem;
    return "IOService";
}

// The bus whose drivers folder holds a driver of this name (not a bus of the same name).
std::string busOfDriver(const std::string& name) {
    std::string bus = sysRoot() + "/bus";
    for (const std::string& b : subdirs(bus))
        if (b != name && exists(bus + "/" + b + "/drivers/" + name))
            return b;
    return std::string();
}

bool isSubsystem(const std::string& name) {
    std::string r = sysRoot();
    return isDir(r + "/bus/" + name, true) || isDir(r + "/class/" + name, true);
}

// The folder of a handle that is the current life of an existing folder; empty otherwise.
std::string livePath(io_object_t object) {
    std::string path;
    uint64_t inode = 0;
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.m);
        const Life* life = lifeOf(t, object);
        if (!life || life->ended)
            return std::string();
        path = life->path;
        inode = life->inode;
    }
    uint64_t now = folderInode(path);
    if (now == 0 || (inode != 0 && now != inode))
        return std::string();
    return path;
}

// Attributes that only report what the kernel keeps about a device (identifiers, names,
// addresses, sizes, counts): reading them does not reach the device or its driver's
// hardware paths, so it neither wakes a sleeping device nor waits on one. Readings that
// ask the hardware or take a device's lock (link speeds, carrier, sensors, connector
// status, power-supply state, serial-port settings) are not listed.
const char* const kAttributes[] = {
    // any device
    "dev", "modalias", "removable", "numa_node", "name", "type", "online",
    // PCI
    "vendor", "device", "subsystem_vendor", "subsystem_device", "class", "revision", "irq", "local_cpulist",
    "enable",
    // USB devices and interfaces
    "idVendor", "idProduct", "bcdDevice", "manufacturer", "product", "serial", "speed", "busnum", "devnum",
    "version", "bDeviceClass", "bDeviceSubClass", "bDeviceProtocol", "bNumConfigurations", "bNumInterfaces",
    "maxchild", "bInterfaceClass", "bInterfaceSubClass", "bInterfaceProtocol", "bInterfaceNumber",
    "bAlternateSetting", "bNumEndpoints", "interface",
    // network interfaces
    "address", "addr_len", "mtu", "ifindex", "iflink", "operstate", "tx_queue_len",
    // block and SCSI devices
    "size", "ro", "range", "ext_range", "capability", "model", "rev",
    // input devices
    "phys", "uniq", "properties"};

constexpr size_t kAttributeCap = 4096;
constexpr size_t kUeventCap = 8192;

} // namespace

io_object_t handleForPath(const std::string& path, bool retained) {
    return handleFor(path, retained);
}

io_object_t takeLifeAtPath(const std::string& path) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.m);
    auto it = t.current.find(path);
    if (it != t.current.end()) {
        const io_object_t h = it->second;
        Life& life = t.lives.at(h);
        life.ended = true;
        ++life.retain;
        t.current.erase(it);
        return h;
    }
    return newLife(t, Life{path, 0, true, 1});
}

bool seenAsDevice(io_object_t object) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.m);
    const Life* life = lifeOf(t, object);
    return life && life->device;
}

bool isCurrentLife(io_object_t object) {
    return !livePath(object).empty();
}

std::string entryPath(io_object_t object) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.m);
    const Life* life = lifeOf(t, object);
    return life ? life->path : std::string();
}

io_registry_entry_t IORegistryGetRootEntry() {
    std::string root = devicesRoot();
    return isDir(root, true) ? handleFor(root, true) : 0;
}

kern_return_t IORegistryEntryGetNameInPlane(io_registry_entry_t entry, const char* plane, char name[128]) {
    if (!plane || std::strcmp(plane, kIOServicePlane) != 0 || !name)
        return kIOReturnBadArgument;
    std::string p = entryPath(entry);
    if (p.empty())
        return kIOReturnNotFound;
    std::string n = p == devicesRoot() ? std::string("Root") : baseName(p);
    size_t len = std::min(n.size(), size_t(127));
    std::memcpy(name, n.data(), len);
    name[len] = '\0';
    return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* id) {
    if (!id || entryPath(entry).empty())
        return kIOReturnBadArgument;
    *id = 0x100000000ull + entry;
    return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane,
                                            io_registry_entry_t* parent) {
    if (!plane || std::strcmp(plane, kIOServicePlane) != 0 || !parent)
        return kIOReturnBadArgument;
    std::string p = entryPath(entry), root = devicesRoot();
    if (p.empty() || p == root || p.compare(0, root.size() + 1, root + "/") != 0)
        return kIOReturnNotFound;
    std::string q = p;
    while (true) {
        size_t s = q.rfind('/');
        if (s == std::string::npos || s < root.size())
            return kIOReturnNotFound;
        q.resize(s);
        // A top-level folder is a child of the root, device or not.
        if (q == root || isDevice(q) || q.rfind('/') == root.size()) {
            *parent = handleFor(q, true);
            return kIOReturnSuccess;
        }
    }
}

std::optional<std::vector<io_registry_entry_t>> IORegistryEntryGetChildren(io_registry_entry_t entry,
                                                                           const char* plane) {
    if (!plane || std::strcmp(plane, kIOServicePlane) != 0)
        return std::nullopt;
    std::string p = livePath(entry);
    if (p.empty())
        return std::nullopt;
    std::vector<std::string> paths;
    if (p == devicesRoot()) {
        for (const std::string& name : subdirs(p))
            paths.push_back(p + "/" + name);
    } else {
        collectChildren(p, 0, paths);
    }
    std::vector<io_registry_entry_t> r;
    for (const auto& c : paths)
        r.push_back(handleFor(c, true));
    return r;
}

std::optional<ns::Value::Dict> IORegistryEntryCreateCFProperties(io_registry_entry_t entry) {
    std::string p = livePath(entry);
    if (p.empty())
        return std::nullopt;
    int dir = sysfs::openFolderBeneath(sysRoot(), p);
    if (dir < 0)
        return std::nullopt;
    ns::Value::Dict props;
    if (auto text = sysfs::readFile(dir, "uevent", kUeventCap)) {
        size_t pos = 0;
        while (pos < text->size()) {
            size_t nl = text->find('\n', pos);
            std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            size_t eq = line.find('=');
            if (eq != std::string::npos && eq > 0)
                props[line.substr(0, eq)] = ns::Value(line.substr(eq + 1));
            if (nl == std::string::npos)
                break;
            pos = nl + 1;
        }
    }
    // Only the listed attributes that the folder has are opened.
    static const auto& listed = *new std::unordered_set<std::string>(std::begin(kAttributes), std::end(kAttributes));
    for (const std::string& name : sysfs::names(dir)) {
        if (!listed.count(name))
            continue;
        auto text = sysfs::readFile(dir, name.c_str(), kAttributeCap);
        if (!text)
            continue;
        while (!text->empty() && (text->back() == '\n' || text->back() == '\0'))
            text->pop_back();
        bool printable = std::all_of(text->begin(), text->end(), [](char c) {
            return c == '\n' || c == '\t' || static_cast<unsigned char>(c) >= 0x20;
        });
        if (printable)
            props.emplace(name, ns::Value(std::move(*text)));
    }
    ::close(dir);
    return props;
}

std::optional<std::string> IOObjectCopyClass(io_object_t object) {
    std::string p = livePath(object);
    if (p.empty())
        return std::nullopt;
    return classOfPath(p);
}

std::optional<std::string> IOObjectCopySuperclassForClass(const std::string& className) {
    if (className.empty() || className == "OSObject")
        return std::nullopt;
    if (className == "IORegistryEntry")
        return std::string("OSObject");
    if (className == "IOService")
        return std::string("IORegistryEntry");
    std::string bus = busOfDriver(className);
    if (!bus.empty())
        return bus;
    if (isSubsystem(className))
        return std::string("IOService");
    return std::nullopt;
}

std::optional<std::string> IOObjectCopyBundleIdentifierForClass(const std::string& className) {
    std::string bus = busOfDriver(className);
    if (bus.empty())
        return std::nullopt;
    std::string module = linkBase(sysRoot() + "/bus/" + bus + "/drivers/" + className + "/module");
    if (module.empty())
        return std::nullopt;
    return module;
}

bool IOObjectConformsTo(io_object_t object, const std::string& className) {
    auto c = IOObjectCopyClass(object);
    for (int depth = 0; c && depth < 16; ++depth) {
        if (*c == className)
            return true;
        c = IOObjectCopySuperclassForClass(*c);
    }
    return false;
}

kern_return_t IOObjectRetain(io_object_t object) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.m);
    Life* life = lifeOf(t, object);
    if (!life)
        return kIOReturnBadArgument;
    ++life->retain;
    return kIOReturnSuccess;
}

kern_return_t IOObjectRelease(io_object_t object) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.m);
    Life* life = lifeOf(t, object);
    if (!life)
        return kIOReturnBadArgument;
    if (life->retain > 0)
        --life->retain;
    if (life->ended && life->retain == 0)
        t.lives.erase(object);
    return kIOReturnSuccess;
}

uint32_t IOObjectGetKernelRetainCount(io_object_t object) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.m);
    const Life* life = lifeOf(t, object);
    return life ? life->retain : 0;
}

kern_return_t IOServiceGetBusyState(io_registry_entry_t service, uint32_t* busyState) {
    if (!busyState)
        return kIOReturnBadArgument;
    std::string p = livePath(service);
    if (p.empty() || !isDevice(p))
        return kIOReturnNotFound;
    std::string status;
    int dir = sysfs::openFolderBeneath(sysRoot(), p + "/power");
    if (dir >= 0) {
        status = sysfs::readFile(dir, "runtime_status", 64).value_or(std::string());
        ::close(dir);
    }
    *busyState = (status.rfind("resuming", 0) == 0 || status.rfind("suspending", 0) == 0) ? 1 : 0;
    return kIOReturnSuccess;
}

kern_return_t IOServiceGetState(io_registry_entry_t service, uint64_t* state) {
    if (!state)
        return kIOReturnBadArgument;
    std::string p = livePath(service);
    if (p.empty() || !isDevice(p))
        return kIOReturnNotFound;
    uint64_t s = kIOServiceRegisteredState;
    // A bus device is matched once a driver is bound; a class device has no driver to find.
    auto subsystem = kern::procfs::readLink(p + "/subsystem");
    bool onBus = subsystem && subsystem->find("/bus/") != std::string::npos;
    if (!onBus || exists(p + "/driver"))
        s |= kIOServiceMatchedState;
    *state = s;
    return kIOReturnSuccess;
}

std::optional<std::vector<io_object_t>> IOServiceGetMatchingServices(const std::string& className) {
    if (className.empty())
        return std::nullopt;
    std::string root = sysRoot();
    std::vector<std::string> folders;
    auto addLinks = [&](const std::string& dir) {
        for (const std::string& name : entries(dir)) {
            char buf[PATH_MAX];
            if (!::realpath((dir + "/" + name).c_str(), buf))
                continue;
            std::string rp = buf;
            if (rp.compare(0, root.size() + 9, root + "/devices/") == 0 && isDevice(rp))
                folders.push_back(rp);
        }
    };
    std::string bus = busOfDriver(className);
    if (!bus.empty()) {
        addLinks(root + "/bus/" + bus + "/drivers/" + className);
    } else if (isSubsystem(className)) {
        addLinks(root + "/bus/" + className + "/devices");
        addLinks(root + "/class/" + className);
    } else if (className == "IOService") {
        std::vector<std::string> stack{devicesRoot()};
        while (!stack.empty() && folders.size() < 100000) {
            std::string d = stack.back();
            stack.pop_back();
            std::vector<std::string> kids;
            if (d == devicesRoot()) {
                for (const auto& n : subdirs(d))
                    kids.push_back(d + "/" + n);
            } else {
                collectChildren(d, 0, kids);
            }
            for (const auto& k : kids) {
                if (isDevice(k))
                    folders.push_back(k);
                stack.push_back(k);
            }
        }
    } else {
        return std::nullopt;
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::vector<io_object_t> r;
    for (const auto& f : folders)
        r.push_back(handleFor(f, true));
    return r;
}

} // namespace iokit
