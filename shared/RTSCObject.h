#pragma once
// Base of the records that travel as dictionaries and as securely coded objects. Each
// class declares its properties in a table (name, type code, backing field, dynamic and
// read-only flags, accessors); the coded set of a class follows from that table.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeyedCoder.h"
#include "foundation/Value.h"

class RTSCObject : public std::enable_shared_from_this<RTSCObject> {
  public:
    // Property name to value class name.
    using CodedSet = std::map<std::string, std::string>;

    struct Property {
        std::string name;
        std::string typeCode;            // "i", "Q", "c", "d", "@\"NSString\"", "{CGRect=dddd}", ...
        std::optional<std::string> ivar; // name of the backing field, none for computed or dynamic
        bool dynamic = false;
        bool readOnly = false;
        std::function<CodedValue(const RTSCObject&)> get;
        std::function<void(RTSCObject&, const CodedValue&)> set;
    };

    struct ClassInfo {
        std::string name;
        std::string superclass; // "NSObject" for the root of our classes
        std::vector<Property> properties;
        std::function<std::shared_ptr<RTSCObject>()> create;
    };

    RTSCObject() = default;
    RTSCObject(const RTSCObject&) = default;
    RTSCObject& operator=(const RTSCObject&) = default;
    virtual ~RTSCObject() = default;

    // The class of this object; subclasses return their own table.
    virtual const ClassInfo& classInfo() const;
    const std::string& className() const { return classInfo().name; }
    static const ClassInfo& staticClassInfo();

    // Class registry: classes register once (name -> table); look-ups by name.
    static void registerClass(const ClassInfo& info);
    static const ClassInfo* classNamed(const std::string& name);
    // True when `cls` is `base` or inherits from it (known foundation classes inherit from
    // "NSObject" only).
    static bool isSubclassOf(const std::string& cls, const std::string& base);
    static bool isKnownClass(const std::string& name);

    static bool supportsSecureCoding() { return true; }

    // Value class of a type code; none when a property of that code is not coded.
    static std::optional<std::string> valueClassForTypeCode(const std::string& typeCode);
    // The own coded set of a class (its declared properties only), as a new map.
    static CodedSet codableProperties(const ClassInfo& cls);
    // The full coded set of this object's class (own and inherited), computed once per class.
    const CodedSet& codableProperties() const;

    CodedValue valueForKey(const std::string& name) const;
    // False when no property of that name exists in the class chain.
    bool setValueForKey(const std::string& name, const CodedValue& value);

    ns::Value::Dict dictionaryRepresentation() const;
    RTSCObject& initwithDic(const ns::Value::Dict& dict);

    // Decodes every property of the full set; a wrong class raises CoderException named
    // "SerialixException" and ends the decoding.
    void setWithCoder(KeyedCoder& coder);
    virtual void initWithCoder(KeyedCoder& coder);
    virtual void encodeWithCoder(KeyedCoder& coder) const;

    // The securely coded form: an object value of this class with the encoded fields.
    ns::Value encodedObject() const;

  private:
    const Property* findProperty(const std::string& name) const;
};

// Registers a class table at start-up.
struct RTSCClassRegistrar {
    explicit RTSCClassRegistrar(const RTSCObject::ClassInfo& info) { RTSCObject::registerClass(info); }
};
