#pragma once
// One value type for everything that crosses a connection or a coder:
// numbers, texts, bytes, dates, arrays, dictionaries, null and coded objects.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ns {

using Bytes = std::vector<uint8_t>;

class Value {
public:
    enum class Type { Null, Bool, Int, UInt, Real, String, Data, Date, Array, Dict, Object };
    using Array = std::vector<Value>;
    using Dict = std::map<std::string, Value>;
    struct Object; // a coded object: class name and fields (defined below)
    struct DateValue {
        double seconds = 0; // since 1970-01-01 00:00:00 UTC
        bool operator==(const DateValue&) const = default;
    };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int v) : v_(int64_t(v)) {}
    Value(long v) : v_(int64_t(v)) {}
    Value(long long v) : v_(int64_t(v)) {}
    Value(unsigned v) : v_(uint64_t(v)) {}
    Value(unsigned long v) : v_(uint64_t(v)) {}
    Value(unsigned long long v) : v_(uint64_t(v)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s ? s : "")) {}
    Value(Bytes b) : v_(std::make_shared<const Bytes>(std::move(b))) {}
    Value(Array a) : v_(std::make_shared<const Array>(std::move(a))) {}
    Value(Dict d) : v_(std::make_shared<const Dict>(std::move(d))) {}
    Value(Object o);
    Value(DateValue d) : v_(d) {}

    static Value data(const void* p, size_t n);
    static Value date(double secondsSince1970) { return Value(DateValue{secondsSince1970}); }
    static Value object(std::string className, Dict fields);

    Type type() const { return Type(v_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isNumber() const;
    bool is(Type t) const { return type() == t; }

    // Numbers convert among themselves; other kinds give 0 / false.
    bool toBool() const;
    int64_t toInt() const;
    uint64_t toUInt() const;
    double toDouble() const;

    // Accessors give an empty value of the kind when the value is another kind.
    const std::string& string() const;
    const Bytes& bytes() const;
    const Array& array() const;
    const Dict& dict() const;
    const Object& object() const;
    double dateSeconds() const;

    // Dictionary look-up; a null Value when absent or not a dictionary.
    const Value& operator[](const std::string& key) const;

    bool operator==(const Value& o) const;
    bool operator!=(const Value& o) const { return !(*this == o); }

    std::string debugDescription() const;

private:
    std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::shared_ptr<const Bytes>,
                 DateValue, std::shared_ptr<const Array>, std::shared_ptr<const Dict>,
                 std::shared_ptr<const Object>>
        v_;
};

struct Value::Object {
    std::string className;
    Dict fields;
    bool operator==(const Object&) const = default;
};

inline Value::Value(Object o) : v_(std::make_shared<const Object>(std::move(o))) {}
inline Value Value::object(std::string className, Dict fields) {
    return Value(Object{std::move(className), std::move(fields)});
}

const char* typeName(Value::Type t);

} // namespace ns
