// OCUtil's queries of the device registry (entries, their classes and properties, matching) and of the
// loaded kernel modules.

#include "OCUtil.h"

#include "iokit/IOKit.h"

// Forwards registry and module queries to the iokit layer and turns a failure into an empty string
// or container, 0 or false, so a caller cannot tell it from a genuinely empty answer. Class
// questions share one path: the object's class name is fetched, IOObjectClassInherit extends it
// upward, and the result is joined or searched. Handles passed in stay the caller's; matched
// releases the ones it obtains itself, while children hands its own on.
std::string OCUtil::IORegistryEntryGetNameInPlane(uint32_t entry, const char* plane) {
    char name[128] = {0};
    if (iokit::IORegistryEntryGetNameInPlane(entry, plane, name) != iokit::kIOReturnSuccess)
        return std::string();
    return String(name).value_or(std::string());
}

std::vector<std::string> OCUtil::IOObjectClassInherit(const std::string& className) {
    std::vector<std::string> chain{className};
    std::optional<std::string> c = iokit::IOObjectCopySuperclassForClass(className);
    // The starting class counts towards the limit, so at most 63 superclasses follow; the cap also
    // ends a walk whose superclass links form a loop.
    while (c && chain.size() < 64) {
        chain.push_back(*c);
        c = iokit::IOObjectCopySuperclassForClass(*c);
    }
    return chain;
}

std::string OCUtil::IOObjectGetClasses(uint32_t object) {
    auto cls = iokit::IOObjectCopyClass(object);
    if (!cls)
        return std::string();
    std::string out;
    // Most derived class first: a chain of A, then its parent B, gives "A : B".
    for (const std::string& c : IOObjectClassInherit(*cls)) {
        if (!out.empty())
            out += " : ";
        out += c;
    }
    return out;
}

bool OCUtil::isInherit(uint32_t object, const std::string& className) {
    auto cls = iokit::IOObjectCopyClass(object);
    if (!cls)
        return false;
    for (const std::string& c : IOObjectClassInherit(*cls))
        if (c == className)
            return true;
    return false;
}

std::string OCUtil::BundleIdentifierForEntry(uint32_t entry) {
    auto cls = iokit::IOObjectCopyClass(entry);
    if (!cls)
        return std::string();
    return iokit::IOObjectCopyBundleIdentifierForClass(*cls).value_or(std::string());
}

ns::Value::Dict OCUtil::properties(uint32_t entry) {
    return iokit::IORegistryEntryCreateCFProperties(entry).value_or(ns::Value::Dict());
}

uint32_t OCUtil::busyState(uint32_t entry) {
    if (!iokit::IOObjectConformsTo(entry, "IOService"))
        return 0;
    uint32_t state = 0;
    if (iokit::IOServiceGetBusyState(entry, &state) != iokit::kIOReturnSuccess)
        return 0;
    return state;
}

// Looks the entry up among the services matching its own class, comparing registry IDs because
// handle numbers may differ for the same entry.
bool OCUtil::matched(uint32_t entry) {
    uint64_t id = 0;
    if (iokit::IORegistryEntryGetRegistryEntryID(entry, &id) != iokit::kIOReturnSuccess)
        return false;
    auto cls = iokit::IOObjectCopyClass(entry);
    if (!cls)
        return false;
    auto services = iokit::IOServiceGetMatchingServices(*cls);
    if (!services)
        return false;
    bool found = false;
    // No early exit on a hit: the remaining handles must still be released.
    for (uint32_t s : *services) {
        uint64_t sid = 0;
        if (iokit::IORegistryEntryGetRegistryEntryID(s, &sid) == iokit::kIOReturnSuccess && sid == id)
            found = true;
        iokit::IOObjectRelease(s);
    }
    return found;
}

std::vector<uint32_t> OCUtil::children(uint32_t entry, const char* plane) {
    return iokit::IORegistryEntryGetChildren(entry, plane).value_or(std::vector<uint32_t>());
}

ns::Value::Array OCUtil::kextInfoArray() {
    ns::Value::Array out;
    auto info = iokit::KextManagerCopyLoadedKextInfo();
    if (!info)
        return out;
    // The map's key is dropped, so only what the dictionary itself holds reaches the caller.
    for (const auto& [id, v] : *info)
        if (v.type() == ns::Value::Type::Dict)
            out.push_back(v);
    return out;
}
