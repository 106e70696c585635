/*
 * Decides whether the values of a call fit the argument types declared for its selector, and looks
 * selectors up along a chain of parent interfaces. checkArguments() compares the counts, then asks
 * ArgType::accepts() about one value after another; when one is refused, describe() supplies the
 * wording for the reason. An Interface holds its own selectors and defers to its parent for the
 * rest, so lookups and listings recurse until an interface has no parent.
 */
#include "xpc/Interface.h"

#include <limits>

namespace xpc {

using ns::Value;

namespace {
// Integers are judged by value, not by how they are stored: a UInt of 2147483647 passes as Int32,
// 2147483648 does not, and an Int of -1 fails for both unsigned kinds. `cls` matters for Object
// alone.
bool kindAccepts(ArgType::Kind k, const Value& v, const std::string& cls) {
    switch (k) {
    case ArgType::Bool: return v.is(Value::Type::Bool);
    case ArgType::Int32:
        if (v.is(Value::Type::Int))
            return v.toInt() >= std::numeric_limits<int32_t>::min() && v.toInt() <= std::numeric_limits<int32_t>::max();
        return v.is(Value::Type::UInt) && v.toUInt() <= uint64_t(std::numeric_limits<int32_t>::max());
    case ArgType::Int64:
        return v.is(Value::Type::Int) || (v.is(Value::Type::UInt) && v.toUInt() <= uint64_t(INT64_MAX));
    case ArgType::UInt32:
        if (v.is(Value::Type::UInt)) return v.toUInt() <= std::numeric_limits<uint32_t>::max();
        return v.is(Value::Type::Int) && v.toInt() >= 0 && v.toInt() <= int64_t(std::numeric_limits<uint32_t>::max());
    case ArgType::UInt64: return v.is(Value::Type::UInt) || (v.is(Value::Type::Int) && v.toInt() >= 0);
    case ArgType::Double: return v.is(Value::Type::Real) || v.is(Value::Type::Int) || v.is(Value::Type::UInt);
    case ArgType::String: return v.is(Value::Type::String);
    case ArgType::Data: return v.is(Value::Type::Data);
    case ArgType::Array: return v.is(Value::Type::Array);
    case ArgType::Dict: return v.is(Value::Type::Dict);
    case ArgType::Object: return v.is(Value::Type::Object) && v.object().className == cls;
    case ArgType::Error: return v.is(Value::Type::Object) && v.object().className == "NSError";
    }
    return false;
}

const char* kindName(ArgType::Kind k) {
    // Indexed by the enumerator's value, so the order here must follow that of ArgType::Kind.
    static const char* names[] = {"BOOL",    "int32", "int64",   "uint32", "uint64", "double",
                                  "NSString", "NSData", "NSArray", "NSDictionary", "object", "NSError"};
    return names[k];
}
} // namespace

bool ArgType::accepts(const Value& v) const {
    // Null is settled before the kind is looked at, so `nullable` covers the argument itself and
    // not the elements of an array.
    if (v.isNull()) return nullable;
    if (!kindAccepts(kind, v, className)) return false;
    if (kind == Array && element) {
        // Elements are checked one level deep, against the same className as the array's own type.
        for (auto& e : v.array())
            if (!kindAccepts(*element, e, className)) return false;
    }
    return true;
}

std::string ArgType::describe() const {
    std::string s = kind == Object ? className : kindName(kind);
    if (kind == Array && element) s += std::string(" of ") + kindName(*element);
    if (nullable) s += " or nil";
    return s;
}

bool checkArguments(const std::vector<ArgType>& types, const std::vector<Value>& values, std::string* why) {
    // Must come first: the loop below indexes `values` by the positions of `types`.
    if (types.size() != values.size()) {
        if (why) *why = "expected " + std::to_string(types.size()) + " arguments, got " + std::to_string(values.size());
        return false;
    }
    for (size_t i = 0; i < types.size(); ++i) {
        if (!types[i].accepts(values[i])) {
            // `why` may be null; otherwise it names the first mismatch, counting arguments from 0.
            if (why)
                *why = "argument " + std::to_string(i) + " is " + ns::typeName(values[i].type()) + ", expected " +
                       types[i].describe();
            return false;
        }
    }
    return true;
}

Interface::Interface(std::string protocolName, std::vector<Selector> selectors, InterfacePtr parent)
    : name_(std::move(protocolName)), selectors_(std::move(selectors)), parent_(std::move(parent)) {}

const Selector* Interface::find(const std::string& selector) const {
    // Own selectors are searched first, so one here hides a parent's of the same name. The pointer
    // leads into the interface's own vector and must not outlive it.
    for (auto& s : selectors_)
        if (s.name == selector) return &s;
    return parent_ ? parent_->find(selector) : nullptr;
}

bool Interface::conformsTo(const std::string& protocolName) const {
    if (name_ == protocolName) return true;
    return parent_ && parent_->conformsTo(protocolName);
}

std::vector<std::string> Interface::selectorNames() const {
    // The parent's names come first; a name declared at both levels appears twice.
    std::vector<std::string> out = parent_ ? parent_->selectorNames() : std::vector<std::string>{};
    for (auto& s : selectors_) out.push_back(s.name);
    return out;
}

// Appends to `out` without clearing it or removing duplicates.
void Interface::collectClasses(std::vector<std::string>& out) const {
    auto add = [&](const std::vector<ArgType>& ts) {
        for (auto& t : ts) {
            if (t.kind == ArgType::Object) out.push_back(t.className);
            if (t.kind == ArgType::Error) out.push_back("NSError");
        }
    };
    for (auto& s : selectors_) {
        add(s.arguments);
        if (s.reply) add(*s.reply);
    }
    if (parent_) parent_->collectClasses(out);
}

} // namespace xpc
