#pragma once
// An interface: a named table of selectors with the types of their arguments
// and of their reply. Messages are checked against it in both directions.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Value.h"

namespace xpc {

struct ArgType {
    enum Kind { Bool, Int32, Int64, UInt32, UInt64, Double, String, Data, Array, Dict, Object, Error };
    Kind kind = Data;
    bool nullable = false;
    std::string className;          // for Object: the one class allowed
    std::optional<Kind> element;    // for Array: the kind of every element, when fixed

    static ArgType of(Kind k) { return ArgType{k, false, {}, {}}; }
    static ArgType optional(Kind k) { return ArgType{k, true, {}, {}}; }
    static ArgType object(std::string cls, bool nullable = false) { return ArgType{Object, nullable, std::move(cls), {}}; }
    static ArgType arrayOf(Kind element) { return ArgType{Array, false, {}, element}; }

    bool accepts(const ns::Value& v) const;
    std::string describe() const;
};

struct Selector {
    std::string name;
    std::vector<ArgType> arguments;
    std::optional<std::vector<ArgType>> reply; // present when the selector takes a reply block
};

class Interface;
using InterfacePtr = std::shared_ptr<const Interface>;

class Interface {
public:
    Interface(std::string protocolName, std::vector<Selector> selectors, InterfacePtr parent = nullptr);

    const std::string& name() const { return name_; }
    const Selector* find(const std::string& selector) const;
    // True when this interface is `protocolName` or inherits it.
    bool conformsTo(const std::string& protocolName) const;
    // Every selector, inherited ones included.
    std::vector<std::string> selectorNames() const;
    // The classes that an argument or reply of this interface may carry.
    void collectClasses(std::vector<std::string>& out) const;

private:
    std::string name_;
    std::vector<Selector> selectors_;
    InterfacePtr parent_;
};

bool checkArguments(const std::vector<ArgType>& types, const std::vector<ns::Value>& values, std::string* why);

} // namespace xpc
