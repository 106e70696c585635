#pragma once
// A keyed coder over the fields of one coded object (ns::Value::Object). Encoding fills
// the fields; decoding reads them, and a secure decoder checks the class of every value
// it hands out. Coded objects of our own classes (RTSCObject and its subclasses) are made
// through the class registry of RTSCObject.

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "foundation/Value.h"

class RTSCObject;

// What a decoder hands out: a plain value or one of our coded objects.
struct CodedValue {
    ns::Value value;
    std::shared_ptr<RTSCObject> object;

    bool isNull() const { return !object && value.isNull(); }
};

// Raised by a decoder (wrong class under secure decoding) and by RTSCObject's checks.
class CoderException : public std::runtime_error {
  public:
    CoderException(std::string name, const std::string& reason)
        : std::runtime_error(reason), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

class KeyedCoder {
  public:
    // An encoder.
    KeyedCoder();
    // A decoder over the fields of a coded object; `secure` makes it answer the
    // class-checked calls.
    KeyedCoder(ns::Value::Dict fields, bool secure);

    void encodeObject(const CodedValue& value, const std::string& key);
    const ns::Value::Dict& encodedFields() const { return fields_; }

    bool allowsKeyedCoding() const { return true; }
    bool isSecure() const { return secure_; }

    // The value under the key when it is of the class (or a subclass); a null value when
    // the key is absent. A value of another class raises CoderException.
    CodedValue decodeObjectOfClass(const std::string& className, const std::string& key);
    CodedValue decodeObjectOfClasses(const std::set<std::string>& classNames, const std::string& key);
    // Any value, unchecked (non-secure decoding).
    CodedValue decodeObjectForKey(const std::string& key);

    // The class name under which a value travels: "NSNumber", "NSString", "NSData",
    // "NSDate", "NSArray", "NSDictionary", "NSNull" for the null marker, or the object's class.
    static std::string classNameOf(const CodedValue& v);
    // Whether a value of class `actual` may stand where `expected` is asked for.
    static bool isKindOf(const std::string& actual, const std::string& expected);

    // A coded object (from an archive) back into an object of ours; null when the class
    // is unknown or its decoding fails.
    static std::shared_ptr<RTSCObject> objectFromValue(const ns::Value& coded);

  private:
    CodedValue materialize(const ns::Value& v);

    ns::Value::Dict fields_;
    bool secure_ = true;
};
