/*
 * Moves objects between live properties, dictionaries and keyed-coder fields, driven by a property
 * table per class. codableProperties() derives from the tables which names are coded and with
 * which value class; the dictionary, decoding and encoding methods walk that set and reach the
 * fields through valueForKey and setValueForKey. A process-wide registry under one mutex maps
 * names to tables and caches the derived sets. Superclasses must be registered before the full set
 * of a subclass is first asked for, because that set is computed once and then kept.
 */
#include "RTSCObject.h"

#include <cstdio>
#include <mutex>

namespace {

struct Registry {
    std::mutex m;
    // The pointers are borrowed: a registered table has to stay alive for as long as look-ups can
    // happen.
    std::map<std::string, const RTSCObject::ClassInfo*> classes;
    // codableProperties() hands out references into this map. They stay valid because a std::map
    // does not move its nodes on insertion and no entry is erased or overwritten.
    std::map<std::string, RTSCObject::CodedSet> fullSets;
};

// The class tables are read by the reader threads of every connection, up to the end of the process: they are
// made once and never destroyed, so that no exit handler frees them under a thread that still decodes.
Registry& registry() {
    static Registry& r = *new Registry;
    return r;
}

const std::set<std::string>& foundationClasses() {
    static const std::set<std::string>& names = *new std::set<std::string>{"NSObject",
                                                                           "NSNumber",
                                                                           "NSString",
                                                                           "NSMutableString",
                                                                           "NSData",
                                                                           "NSMutableData",
                                                                           "NSDate",
                                                                           "NSArray",
                                                                           "NSMutableArray",
                                                                           "NSDictionary",
                                                                           "NSMutableDictionary",
                                                                           "NSValue",
                                                                           "NSNull",
                                                                           "NSSet",
                                                                           "NSError"};
    return names;
}

// Goes up one step: NSMutableString gives NSString, then NSObject, then an empty string, which
// ends the walk in isSubclassOf.
std::string foundationSuperclass(const std::string& name) {
    if (name == "NSMutableString")
        return "NSString";
    if (name == "NSMutableData")
        return "NSData";
    if (name == "NSMutableArray")
        return "NSArray";
    if (name == "NSMutableDictionary")
        return "NSDictionary";
    if (name == "NSNumber")
        return "NSValue";
    return name == "NSObject" ? std::string() : std::string("NSObject");
}

} // namespace

const RTSCObject::ClassInfo& RTSCObject::staticClassInfo() {
    // The order of the two statics matters: the table must exist before the registrar stores its
    // address.
    static const ClassInfo& info =
        *new ClassInfo{"RTSCObject", "NSObject", {}, [] { return std::make_shared<RTSCObject>(); }};
    static const RTSCClassRegistrar reg(info);
    return info;
}

const RTSCObject::ClassInfo& RTSCObject::classInfo() const {
    return staticClassInfo();
}

void RTSCObject::registerClass(const ClassInfo& info) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    // A second table of the same name replaces the first, but a full set already cached under that
    // name stays as it was.
    r.classes[info.name] = &info;
}

const RTSCObject::ClassInfo* RTSCObject::classNamed(const std::string& name) {
    // Makes sure the root class is registered. This has to come before the lock, since the first
    // call registers through the same non-recursive mutex and would deadlock under it.
    staticClassInfo();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.classes.find(name);
    return it == r.classes.end() ? nullptr : it->second;
}

bool RTSCObject::isKnownClass(const std::string& name) {
    return !name.empty() && (foundationClasses().count(name) || classNamed(name));
}

// Climbs by name, preferring a registered table to the foundation list. Equality is tested before
// the look-up, so a name counts as its own subclass even when no such class is known. The limit of
// 64 steps ends the walk with false if superclass names form a loop.
bool RTSCObject::isSubclassOf(const std::string& cls, const std::string& base) {
    std::string c = cls;
    for (int depth = 0; !c.empty() && depth < 64; ++depth) {
        if (c == base)
            return true;
        if (const ClassInfo* info = classNamed(c))
            c = info->superclass;
        else if (foundationClasses().count(c))
            c = foundationSuperclass(c);
        else
            return false;
    }
    return false;
}

// Examples: "i" gives NSNumber, "{CGRect=dddd}" gives NSValue and @"NSString" gives NSString. An
// object type with an unknown class, or with protocols alone, falls back to NSObject. Codes such
// as "@?" or a bare "@" are too short for the object branch and yield none, which keeps the
// property out of the coded set.
std::optional<std::string> RTSCObject::valueClassForTypeCode(const std::string& t) {
    static const std::string numberCodes = "BcCsSiIlLqQfd";
    if (t.size() == 1 && numberCodes.find(t[0]) != std::string::npos)
        return std::string("NSNumber");
    if (!t.empty() && t[0] == '{')
        return std::string("NSValue");
    if (t.size() >= 3 && t[0] == '@') {
        // @"Name<Protocol,...>": the class name is the part before the first "<".
        std::string inner = t.substr(1);
        if (!inner.empty() && inner.front() == '"')
            inner.erase(0, 1);
        if (!inner.empty() && inner.back() == '"')
            inner.pop_back();
        std::string name = inner.substr(0, inner.find('<'));
        return isKnownClass(name) ? name : std::string("NSObject");
    }
    return std::nullopt;
}

RTSCObject::CodedSet RTSCObject::codableProperties(const ClassInfo& cls) {
    CodedSet set;
    for (const Property& p : cls.properties) {
        auto valueClass = valueClassForTypeCode(p.typeCode);
        if (!valueClass)
            continue;
        // With a backing field, its name must be the property's name, with or without a leading
        // underscore: "pid" is coded when stored in "pid" or "_pid", but not in "m_pid". Without
        // one, the property must be dynamic and writable. The read-only flag does not exclude a
        // property that has a matching field.
        bool backed = p.ivar ? (*p.ivar == p.name || *p.ivar == "_" + p.name) : (p.dynamic && !p.readOnly);
        if (backed)
            set[p.name] = *valueClass;
    }
    return set;
}

const RTSCObject::CodedSet& RTSCObject::codableProperties() const {
    const ClassInfo& mine = classInfo();
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.m);
        auto it = r.fullSets.find(mine.name);
        if (it != r.fullSets.end())
            return it->second;
    }
    // The set is built with the mutex released, because classNamed takes the same mutex.
    CodedSet full;
    for (const ClassInfo* c = &mine; c && c->name != "NSObject"; c = classNamed(c->superclass)) {
        for (auto& [name, cls] : codableProperties(*c))
            full[name] = cls; // a superclass's entry replaces one of the same name
        if (c->superclass.empty())
            break;
    }
    std::lock_guard<std::mutex> lock(r.m);
    // Two threads may both have built the set; emplace keeps the first one stored, so both return
    // the same reference.
    return r.fullSets.emplace(mine.name, std::move(full)).first->second;
}

// Searches from the object's own class upwards, so a subclass's property hides an inherited one of
// the same name.
const RTSCObject::Property* RTSCObject::findProperty(const std::string& name) const {
    for (const ClassInfo* c = &classInfo(); c;
         c = c->superclass.empty() ? nullptr : classNamed(c->superclass))
        for (const Property& p : c->properties)
            if (p.name == name)
                return &p;
    return nullptr;
}

// An unknown name and a property without a getter both give an empty value, which callers cannot
// tell from a null property.
CodedValue RTSCObject::valueForKey(const std::string& name) const {
    const Property* p = findProperty(name);
    return p && p->get ? p->get(*this) : CodedValue{};
}

bool RTSCObject::setValueForKey(const std::string& name, const CodedValue& value) {
    const Property* p = findProperty(name);
    // A property that exists but has no setter also gives false.
    if (!p || !p->set)
        return false;
    p->set(*this, value);
    return true;
}

// Nested records become nested dictionaries. Null properties are left out, so an absent key stands
// for null.
ns::Value::Dict RTSCObject::dictionaryRepresentation() const {
    ns::Value::Dict d;
    for (const auto& [name, cls] : codableProperties()) {
        CodedValue v = valueForKey(name);
        if (v.object)
            d[name] = ns::Value(v.object->dictionaryRepresentation());
        else if (!v.value.isNull())
            d[name] = v.value;
    }
    return d;
}

// The setter is called for the whole coded set, not just for keys found in dict: a plain property
// whose key is missing is given a null value. setWithCoder differs, as it leaves such a property
// untouched.
RTSCObject& RTSCObject::initwithDic(const ns::Value::Dict& dict) {
    for (const auto& [name, cls] : codableProperties()) {
        auto it = dict.find(name);
        ns::Value v = it == dict.end() ? ns::Value() : it->second;
        CodedValue cv;
        // A nested record arrives as a dictionary, so an object of the declared class is created
        // through its table and filled by the same method. If the table has no create function,
        // the setter receives an empty value.
        if (isSubclassOf(cls, "RTSCObject")) {
            const ClassInfo* info = classNamed(cls);
            if (info && info->create) {
                cv.object = info->create();
                cv.object->initwithDic(v.dict());
            }
        } else {
            cv.value = v;
        }
        setValueForKey(name, cv);
    }
    return *this;
}

void RTSCObject::setWithCoder(KeyedCoder& coder) {
    bool secureDecoding = coder.isSecure();
    bool secureCoding = supportsSecureCoding();
    for (const auto& [name, cls] : codableProperties()) {
        CodedValue r;
        if (secureDecoding) {
            try {
                // A mutable array gets a list that admits NSNumber as well, so that an array of
                // numbers is accepted.
                if (cls == "NSMutableArray")
                    r = coder.decodeObjectOfClasses({"NSNumber", "NSMutableArray"}, name);
                else
                    r = coder.decodeObjectOfClass(cls, name);
            } catch (const CoderException&) {
                continue; // the coder refused this key: skip it
            }
        } else {
            r = coder.decodeObjectForKey(name);
        }
        // Null, and the null marker, leave the property as it is.
        if (r.isNull())
            continue;
        std::string actual = KeyedCoder::classNameOf(r);
        // This check also covers the branch above that decodes without naming an expected class.
        // It stands outside the try block, so a mismatch leaves the method instead of skipping one
        // key; properties set earlier in the loop keep their new values.
        if (secureCoding && !KeyedCoder::isKindOf(actual, cls)) {
            char reason[512];
            std::snprintf(reason, sizeof reason, "Expected '%s' to be a %s, but was actually a %s",
                          name.c_str(), cls.c_str(), actual.c_str());
            throw CoderException("SerialixException", reason);
        }
        setValueForKey(name, r);
    }
}

void RTSCObject::initWithCoder(KeyedCoder& coder) {
    setWithCoder(coder);
}

// Null properties are not written, which matches setWithCoder: a key that decodes to null leaves
// the property as it is.
void RTSCObject::encodeWithCoder(KeyedCoder& coder) const {
    for (const auto& [name, cls] : codableProperties()) {
        CodedValue v = valueForKey(name);
        if (!v.isNull())
            coder.encodeObject(v, name);
    }
}

// className() is resolved through the virtual classInfo(), so the object is labelled with its
// actual class even when called through the base.
ns::Value RTSCObject::encodedObject() const {
    KeyedCoder encoder;
    encodeWithCoder(encoder);
    return ns::Value::object(className(), encoder.encodedFields());
}
