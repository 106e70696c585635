/*
 * Holds one registry entry with its own reference to the handle and reads its details from the
 * registry. The name and properties are read by refresh(), while four slower-changing views of the
 * entry are fetched on first use and kept. The two are renewed separately: refresh() leaves the
 * caches alone, and clearCaches() leaves the name and properties.
 */
#include "IONode.h"

#include "OCUtil.h"
#include "iokit/IOKit.h"

IONode::~IONode() {
    if (entry_ != 0)
        iokit::IOObjectRelease(entry_);
}

// The node takes a reference of its own; the caller still has to release the one it holds.
void IONode::setEntry(uint32_t entry) {
    if (entry_ != 0)
        iokit::IOObjectRelease(entry_);
    entry_ = entry;
    iokit::IOObjectRetain(entry_);
}

// The optional tells "not read yet" from an empty answer, so an empty string is kept too and not
// asked for again.
const std::string& IONode::ioClassName() {
    if (!_ioClassName)
        _ioClassName = OCUtil::IOObjectGetClasses(entry_);
    return *_ioClassName;
}

const std::string& IONode::bundleId() {
    if (!_bundleId)
        _bundleId = OCUtil::BundleIdentifierForEntry(entry_);
    return *_bundleId;
}

uint32_t IONode::kernelRetainCount() {
    if (!_kernelRetainCount)
        _kernelRetainCount = iokit::IOObjectGetKernelRetainCount(entry_);
    return *_kernelRetainCount;
}

uint32_t IONode::busyCount() {
    if (!_busyCount)
        _busyCount = OCUtil::busyState(entry_);
    return *_busyCount;
}

// Ends the life of the strings that ioClassName() and bundleId() returned by reference; callers
// must not hold those references across this call.
void IONode::clearCaches() {
    _ioClassName.reset();
    _busyCount.reset();
    _bundleId.reset();
    _kernelRetainCount.reset();
}

void IONode::refresh() {
    if (entry_ == 0)
        return;
    name = OCUtil::IORegistryEntryGetNameInPlane(entry_, "IOService");
    property = OCUtil::properties(entry_);
}
