#pragma once

#include "foundation/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One registry entry of the device tree: its handle (the node holds one reference to it), its place in the
// outline, its name in the service plane and its properties. The class chain, bundle, retain count and busy
// count are read from the registry on first use and kept until the caches are emptied.
class IONode {
  public:
    using Ptr = std::shared_ptr<IONode>;

    IONode() = default;
    ~IONode();
    IONode(const IONode&) = delete;
    IONode& operator=(const IONode&) = delete;

    uint32_t entry() const { return entry_; }
    // Releases the previous handle (when not 0) and takes one reference to the new one.
    void setEntry(uint32_t entry);

    std::weak_ptr<IONode> parent;
    // In outline order; changed through the tree controller while the node is shown.
    std::vector<Ptr> children;
    bool leaf = false;
    ns::Value::Dict property;
    std::string name;

    std::optional<std::string> _ioClassName;
    std::optional<std::string> _bundleId;
    std::optional<uint32_t> _kernelRetainCount;
    std::optional<uint32_t> _busyCount;

    size_t count() const { return children.size(); }

    const std::string& ioClassName();
    const std::string& bundleId();
    uint32_t kernelRetainCount();
    uint32_t busyCount();
    // Empties the four caches: the next reads ask the registry again.
    void clearCaches();

    // Reads the name and the properties again (nothing while the entry is 0).
    void refresh();

  private:
    uint32_t entry_ = 0;
};
