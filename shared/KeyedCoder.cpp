/*
 * Keeps values by key and hands them back, rebuilding objects of registered classes on the way.
 * Encoding flattens an object with encodedObject(); decoding goes through materialize(), which has
 * objectFromValue() create an instance and let it read its own fields from a nested decoder. The
 * class-checked calls compare names before any object is created.
 */
#include "KeyedCoder.h"

#include "RTSCObject.h"

KeyedCoder::KeyedCoder() = default;

KeyedCoder::KeyedCoder(ns::Value::Dict fields, bool secure) : fields_(std::move(fields)), secure_(secure) {}

// An object takes precedence over the plain value and is stored in coded form. A key used twice
// keeps the last value.
void KeyedCoder::encodeObject(const CodedValue& value, const std::string& key) {
    if (value.object) {
        fields_[key] = value.object->encodedObject();
        return;
    }
    fields_[key] = value.value;
}

std::string KeyedCoder::classNameOf(const CodedValue& v) {
    if (v.object)
        return v.object->className();
    switch (v.value.type()) {
    case ns::Value::Type::Null:
        return "NSNull";
    case ns::Value::Type::Bool:
    // The four number types share one name, so a class check for NSNumber does not tell a Bool
    // from an Int.
    case ns::Value::Type::Int:
    case ns::Value::Type::UInt:
    case ns::Value::Type::Real:
        return "NSNumber";
    case ns::Value::Type::String:
        return "NSString";
    case ns::Value::Type::Data:
        return "NSData";
    case ns::Value::Type::Date:
        return "NSDate";
    case ns::Value::Type::Array:
        return "NSArray";
    case ns::Value::Type::Dict:
        return "NSDictionary";
    case ns::Value::Type::Object:
        return v.value.object().className;
    }
    return "NSObject";
}

// The exception for mutable classes works one way: an NSArray may stand for an NSMutableArray.
// Other pairs depend on the class registry.
bool KeyedCoder::isKindOf(const std::string& actual, const std::string& expected) {
    if (actual == expected || expected == "NSObject")
        return true;
    // Arrays travel without a mutability mark.
    if ((actual == "NSArray" && expected == "NSMutableArray") ||
        (actual == "NSDictionary" && expected == "NSMutableDictionary"))
        return true;
    return RTSCObject::isSubclassOf(actual, expected);
}

CodedValue KeyedCoder::materialize(const ns::Value& v) {
    CodedValue out;
    if (v.type() == ns::Value::Type::Object) {
        if (v.object().className == "NSNull")
            return out; // the null marker
        if (auto obj = objectFromValue(v)) {
            out.object = obj;
            return out;
        }
    }
    // Also reached by a coded object whose class is unknown or whose decoding failed: it comes
    // back as a plain value, so callers must look at object before using it.
    out.value = v;
    return out;
}

CodedValue KeyedCoder::decodeObjectOfClass(const std::string& className, const std::string& key) {
    return decodeObjectOfClasses({className}, key);
}

CodedValue KeyedCoder::decodeObjectOfClasses(const std::set<std::string>& classNames,
                                             const std::string& key) {
    auto it = fields_.find(key);
    if (it == fields_.end())
        return CodedValue{};
    const ns::Value& v = it->second;
    std::string actual =
        v.type() == ns::Value::Type::Object ? v.object().className : classNameOf(CodedValue{v, {}});
    // A null is answered like an absent key, before the class check, so it never raises.
    if (actual == "NSNull")
        return CodedValue{};
    bool allowed = false;
    // One matching class is enough; an empty set refuses every value that is not null.
    for (const auto& c : classNames)
        if (isKindOf(actual, c))
            allowed = true;
    if (!allowed)
        throw CoderException("NSInvalidUnarchiveOperationException",
                             "value for key '" + key + "' was of unexpected class '" + actual + "'");
    return materialize(v);
}

CodedValue KeyedCoder::decodeObjectForKey(const std::string& key) {
    auto it = fields_.find(key);
    if (it == fields_.end())
        return CodedValue{};
    return materialize(it->second);
}

std::shared_ptr<RTSCObject> KeyedCoder::objectFromValue(const ns::Value& coded) {
    if (coded.type() != ns::Value::Type::Object)
        return nullptr;
    const RTSCObject::ClassInfo* info = RTSCObject::classNamed(coded.object().className);
    if (!info || !info->create)
        return nullptr;
    std::shared_ptr<RTSCObject> obj = info->create();
    KeyedCoder decoder(coded.object().fields, true);
    try {
        obj->initWithCoder(decoder);
    } catch (const CoderException&) {
        return nullptr;
    }
    return obj;
}
