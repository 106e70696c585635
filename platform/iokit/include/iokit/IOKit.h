#pragma once
// The device registry over /sys/devices and the loaded kernel modules over /proc/modules
// (with /sys/module as fallback).
//
// Entries are folders of /sys/devices: the root, the grouping folders without a uevent
// file, and the devices (folders with a uevent file). A device's class is the driver
// bound to it, else its subsystem; the chain runs driver : bus : "IOService" :
// "IORegistryEntry" : "OSObject". A class's bundle is the kernel module that provides
// the driver. Handles are small numbers, one per life of a folder: a device that is
// removed and added again (a new folder at the same path) gets a new handle and so a new
// registry entry ID; the handle of an ended life keeps its name and ID but reads nothing
// more, until its last reference is released: then it is forgotten (and never given again).
// Every handle a function hands out carries one reference for the caller to release (only
// handleForPath's carry none). The sysfs root follows ns::Settings::sysRoot(), /proc/modules
// follows procRoot().
//
// Properties are the uevent variables and a fixed list of attributes that only report
// what the kernel keeps (identifiers, names, sizes), each read without following a link,
// without blocking and up to 4 KiB, so that listing the tree never wakes or waits on a
// device.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Value.h"

namespace iokit {

using io_object_t = uint32_t;
using io_registry_entry_t = uint32_t;
using kern_return_t = int;

constexpr kern_return_t kIOReturnSuccess = 0;
constexpr kern_return_t kIOReturnError = int(0xe00002bc);
constexpr kern_return_t kIOReturnBadArgument = int(0xe00002c2);
constexpr kern_return_t kIOReturnNotFound = int(0xe00002f0);
constexpr kern_return_t kIOReturnUnsupported = int(0xe00002c7);

constexpr const char* kIOServicePlane = "IOService";

io_registry_entry_t IORegistryGetRootEntry();
kern_return_t IORegistryEntryGetNameInPlane(io_registry_entry_t entry, const char* plane, char name[128]);
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* id);
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane,
                                            io_registry_entry_t* parent);
// The children in the plane, in name order; none when the entry or plane is unknown.
// Each handle carries one reference.
std::optional<std::vector<io_registry_entry_t>> IORegistryEntryGetChildren(io_registry_entry_t entry,
                                                                           const char* plane);
// The uevent variables and the small text attributes of the entry.
std::optional<ns::Value::Dict> IORegistryEntryCreateCFProperties(io_registry_entry_t entry);

std::optional<std::string> IOObjectCopyClass(io_object_t object);
std::optional<std::string> IOObjectCopySuperclassForClass(const std::string& className);
std::optional<std::string> IOObjectCopyBundleIdentifierForClass(const std::string& className);
bool IOObjectConformsTo(io_object_t object, const std::string& className);
kern_return_t IOObjectRetain(io_object_t object);
kern_return_t IOObjectRelease(io_object_t object);
uint32_t IOObjectGetKernelRetainCount(io_object_t object);

// 1 while the device is resuming or suspending, else 0.
kern_return_t IOServiceGetBusyState(io_registry_entry_t service, uint32_t* busyState);
// The state bits of a device: registered (it is in the registry) and matched (a driver is
// bound, or it is a class device that no driver serves).
constexpr uint64_t kIOServiceRegisteredState = 0x2;
constexpr uint64_t kIOServiceMatchedState = 0x4;
kern_return_t IOServiceGetState(io_registry_entry_t service, uint64_t* state);
// The services whose class is, or inherits from, the class name.
std::optional<std::vector<io_object_t>> IOServiceGetMatchingServices(const std::string& className);

// The folder of a handle; empty when unknown.
std::string entryPath(io_object_t object);
// The handle of the current life of a folder below the sysfs root; for a folder that is
// gone, the handle of its last life (a new one when none was known). With `retained` it carries one
// reference for the caller, taken together with the look-up; without, none.
io_object_t handleForPath(const std::string& path, bool retained = false);
// Ends the current life of the folder, whatever folder is there now (a device removed and added again
// before its removal is handled), and answers its handle with one reference for the caller; an ended
// handle of its own when none was known. The next handleForPath gives a new handle.
io_object_t takeLifeAtPath(const std::string& path);
// Whether the handle is the current life of a folder that exists.
bool isCurrentLife(io_object_t object);
// Whether the handle's folder was seen as a device (with a uevent file) in its life, ended or not: what a
// removed entry was, which its folder can no longer tell.
bool seenAsDevice(io_object_t object);

// The loaded modules: one information dictionary per module, keyed by its name.
std::optional<ns::Value::Dict> KextManagerCopyLoadedKextInfo();

} // namespace iokit
