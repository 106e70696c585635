/*
 * Turns a process record into coded values and back, and compares and copies such records, all
 * driven by the property lists of the header. The lists expand into a table with a getter and a
 * setter for each property, and the class info holds that table. The coded set is derived from the
 * class info once and then steers encoding, decoding and updating by key. Comparing all properties
 * expands the same lists directly, without the table. A property added to a list therefore takes
 * part in all of these.
 */
#include "QXKProcess.h"

#include <cstdio>
#include <type_traits>

namespace {

// Widens a field to one of the value's number kinds. The bool case has to come first: bool is not
// a signed type, so it would otherwise end up as an unsigned number instead of a signed 0 or 1.
template <typename T> ns::Value boxNumber(T v) {
    if constexpr (std::is_same_v<T, bool>)
        return ns::Value(int64_t(v ? 1 : 0));
    else if constexpr (std::is_floating_point_v<T>)
        return ns::Value(double(v));
    else if constexpr (std::is_signed_v<T>)
        return ns::Value(int64_t(v));
    else
        return ns::Value(uint64_t(v));
}

// Sets a number field from a number value; anything else leaves it unchanged.
template <typename T> void unboxNumber(const CodedValue& cv, T& field) {
    const ns::Value& v = cv.value;
    // A nested object or a value that is no number, null included, leaves the field as it was.
    if (cv.object || !v.isNumber())
        return;
    if constexpr (std::is_same_v<T, bool>)
        field = v.toBool();
    else if constexpr (std::is_floating_point_v<T>)
        field = T(v.toDouble());
    else if constexpr (std::is_signed_v<T>)
        field = T(v.toInt());
    else
        field = T(v.toUInt());
}

// Sets a text field from a text, or to null from null; anything else leaves it unchanged.
void unboxText(const CodedValue& cv, std::optional<std::string>& field) {
    // Null has a meaning of its own for texts, unlike for numbers: it clears the field. An object
    // or a number changes nothing.
    if (cv.object)
        return;
    if (cv.value.isNull())
        field.reset();
    else if (cv.value.type() == ns::Value::Type::String)
        field = cv.value.string();
}

// Runs during static initialisation, so the class info and its table are built then. The
// function-local static inside staticClassInfo makes this independent of the order in which other
// static objects are set up.
const RTSCClassRegistrar registrar(QXKProcess::staticClassInfo());

} // namespace

// The getters and setters cast the base reference to QXKProcess without a check, so the table may
// only be used on records of this class or of a subclass.
std::vector<RTSCObject::Property> QXKProcess::propertyTable() {
    std::vector<Property> t;
// The row of pid, for example, becomes the name "pid", the type code "i", the field name "_pid"
// and two functions that box and unbox that field.
#define QXK_NUM_ROW(T, name, Name, code)                                                                     \
    t.push_back(Property{                                                                                    \
        #name, code, std::string("_" #name), false, false,                                                   \
        [](const RTSCObject& o) {                                                                            \
            return CodedValue{boxNumber(static_cast<const QXKProcess&>(o)._##name), nullptr};                \
        },                                                                                                   \
        [](RTSCObject& o, const CodedValue& v) { unboxNumber(v, static_cast<QXKProcess&>(o)._##name); }});
// An unset text is boxed as null and a set but empty one as an empty string, so the two stay
// distinct.
#define QXK_TEXT_ROW(name, Name)                                                                             \
    t.push_back(Property{                                                                                    \
        #name, "@\"NSString\"", std::string("_" #name), false, false,                                        \
        [](const RTSCObject& o) {                                                                            \
            const auto& f = static_cast<const QXKProcess&>(o)._##name;                                       \
            return CodedValue{f ? ns::Value(*f) : ns::Value(), nullptr};                                     \
        },                                                                                                   \
        [](RTSCObject& o, const CodedValue& v) { unboxText(v, static_cast<QXKProcess&>(o)._##name); }});
    QXK_PROCESS_NUMBER_PROPERTIES(QXK_NUM_ROW)
    QXK_PROCESS_TEXT_PROPERTIES_A(QXK_TEXT_ROW)
    QXK_PROCESS_NUMBER_PROPERTIES_B(QXK_NUM_ROW)
    QXK_PROCESS_TEXT_PROPERTIES_B(QXK_TEXT_ROW)
    QXK_PROCESS_NUMBER_PROPERTIES_C(QXK_NUM_ROW)
    QXK_PROCESS_TEXT_PROPERTIES_C(QXK_TEXT_ROW)
#undef QXK_NUM_ROW
#undef QXK_TEXT_ROW
    return t;
}

// The static local is initialised once, even when several threads come first together. The factory
// makes a default record, with numbers at 0 and texts unset, for a decoder to fill.
const RTSCObject::ClassInfo& QXKProcess::staticClassInfo() {
    // Never destroyed, as the class tables: connections decode records up to the end of the process.
    static const ClassInfo& info =
        *new ClassInfo{"QXKProcess", "RTSCObject", propertyTable(),
                       [] { return std::static_pointer_cast<RTSCObject>(std::make_shared<QXKProcess>()); }};
    return info;
}

const RTSCObject::ClassInfo& QXKProcess::classInfo() const {
    return staticClassInfo();
}

// Pairs of property name and expected class, computed at the first call and kept to the end of the
// process. The start base has no row in the table and so is not part of the set.
const RTSCObject::CodedSet& QXKProcess::properties() {
    static const CodedSet& set = *new CodedSet(RTSCObject::codableProperties(staticClassInfo()));
    return set;
}

ns::Value::Array QXKProcess::fields() {
    // Each key is the name of a property in the table, so it has to change along with the
    // property; the second text is the label shown for it.
    static const char* const rows[][2] = {
        {"path", "路径"},      {"showName", "进程名"}, {"bundle", "包"},    {"pid", "进程ID"},
        {"ppid", "父进程ID"},  {"uid", "用户ID"},      {"uname", "用户名"}, {"gid", "组ID"},
        {"gname", "用户组名"}, {"ruid", "ruid"},       {"rgid", "rgid"},    {"svuid", "svuid"},
        {"svgid", "svgid"},    {"cmdln", "命令"},
    };
    ns::Value::Array out;
    for (const auto& r : rows)
        out.push_back(ns::Value(ns::Value::Dict{{"key", ns::Value(r[0])}, {"name", ns::Value(r[1])}}));
    return out;
}

// The pid alone is not enough, because the system reuses pids: pid 500 started at 10.0 and pid 500
// started at 20.0 are two processes. The start times are compared exactly, with no tolerance.
bool QXKProcess::isEqual(const RTSCObject* other) const {
    if (other == this)
        return true;
    // The cast gives null for a null pointer as well as for an object of another class, so both
    // count as unequal.
    const auto* p = dynamic_cast<const QXKProcess*>(other);
    return p && p->_pid == _pid && p->_startTime == _startTime;
}

bool QXKProcess::sameProperties(const QXKProcess& other) const {
// Each row adds one term, such as && _pid == other._pid, to the leading true. An unset text
// differs from an empty one, and the start base is not compared.
#define QXK_SAME_NUMBER(T, name, Name, code) &&_##name == other._##name
#define QXK_SAME_TEXT(name, Name) &&_##name == other._##name
    return true QXK_PROCESS_NUMBER_PROPERTIES(QXK_SAME_NUMBER) QXK_PROCESS_TEXT_PROPERTIES_A(QXK_SAME_TEXT)
        QXK_PROCESS_NUMBER_PROPERTIES_B(QXK_SAME_NUMBER) QXK_PROCESS_TEXT_PROPERTIES_B(QXK_SAME_TEXT)
            QXK_PROCESS_NUMBER_PROPERTIES_C(QXK_SAME_NUMBER) QXK_PROCESS_TEXT_PROPERTIES_C(QXK_SAME_TEXT);
#undef QXK_SAME_NUMBER
#undef QXK_SAME_TEXT
}

void QXKProcess::initWithCoder(KeyedCoder& coder) {
    // The coder's class check decides: a value of the wrong class fails the record.
    for (const auto& [key, cls] : properties()) {
        CodedValue v = coder.decodeObjectOfClass(cls, key);
        // A missing value leaves the field as it is, which in a new record is 0 or unset.
        if (!v.isNull())
            setValueForKey(key, v);
    }
}

// Null values are left out, so an unset text takes no key at all, while numbers are written even
// when they are 0. Decoding relies on this by skipping what is null.
void QXKProcess::encodeWithCoder(KeyedCoder& coder) const {
    for (const auto& [key, cls] : properties()) {
        CodedValue v = valueForKey(key);
        if (!v.isNull())
            coder.encodeObject(v, key);
    }
}

// Nulls are passed on here, unlike in the two coder methods, because a text that is unset in the
// other record has to be cleared in this one too. The start base stays as it is, since it is not
// in the coded set.
void QXKProcess::updateFromAnother(const QXKProcess& other) {
    for (const auto& [key, cls] : properties())
        setValueForKey(key, other.valueForKey(key));
}

std::shared_ptr<QXKProcess> QXKProcess::fromEncoded(const ns::Value& coded) {
    // The type is tested first, as object() is meant for object values only, and the class name is
    // checked before anything is decoded. Subclasses are let through.
    if (coded.type() != ns::Value::Type::Object ||
        !RTSCObject::isSubclassOf(coded.object().className, "QXKProcess"))
        return nullptr;
    // A failed decode gives null, and the cast passes that null on.
    return std::dynamic_pointer_cast<QXKProcess>(KeyedCoder::objectFromValue(coded));
}

// Begins with a default record, so numbers start at 0 and texts unset before the dictionary is
// applied.
std::shared_ptr<QXKProcess> QXKProcess::fromDictionary(const ns::Value::Dict& dict) {
    auto p = std::make_shared<QXKProcess>();
    p->initwithDic(dict);
    return p;
}
