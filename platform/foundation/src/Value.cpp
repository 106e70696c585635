/*
 * Reads a tagged variant without ever demanding the right type: the conversions and accessors look
 * at type() first and fall back to zero, false or a shared empty object when the tag does not fit.
 * Lookup, equality and the printed form are built on those same accessors, so a change to a
 * fallback or a numeric conversion also changes how values compare and print.
 */
#include "foundation/Value.h"

#include <cstring>
#include <sstream>

namespace ns {

namespace {
// The accessors return references, so a mismatch needs an object that outlives the call; these
// constants serve every such caller.
const std::string kEmptyString;
const Bytes kEmptyBytes;
const Value::Array kEmptyArray;
const Value::Dict kEmptyDict;
const Value::Object kEmptyObject;
const Value kNull;
} // namespace

Value Value::data(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    // A null pointer gives empty data whatever n says, because the range then ends where it
    // starts.
    return Value(Bytes(b, b + (p ? n : 0)));
}

bool Value::isNumber() const {
    auto t = type();
    return t == Type::Bool || t == Type::Int || t == Type::UInt || t == Type::Real;
}

bool Value::toBool() const {
    switch (type()) {
    case Type::Bool: return std::get<bool>(v_);
    case Type::Int: return std::get<int64_t>(v_) != 0;
    case Type::UInt: return std::get<uint64_t>(v_) != 0;
    case Type::Real: return std::get<double>(v_) != 0.0;
    // Strings, data, dates and containers are false even when they hold something.
    default: return false;
    }
}

int64_t Value::toInt() const {
    switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Type::Int: return std::get<int64_t>(v_);
    case Type::UInt: return int64_t(std::get<uint64_t>(v_));
    case Type::Real: {
        double d = std::get<double>(v_);
        // Only NaN differs from itself. It would pass both range checks below and reach the cast,
        // which is undefined for it.
        if (d != d) return 0;
        // The bound is 2^63, one above INT64_MAX, which a double cannot hold exactly; hence >=, so
        // that 2^63 itself is clamped instead of cast.
        if (d >= 9.2233720368547758e18) return INT64_MAX;
        if (d <= -9.2233720368547758e18) return INT64_MIN;
        return int64_t(d);
    }
    default: return 0;
    }
}

uint64_t Value::toUInt() const {
    switch (type()) {
    case Type::UInt: return std::get<uint64_t>(v_);
    case Type::Real: {
        double d = std::get<double>(v_);
        // The negated test also catches NaN, which ends as 0. Negatives go through int64_t and
        // wrap: -5.0 becomes 2^64 - 5, while -1e19 is too low for that cast and gives 0.
        if (!(d > 0)) return uint64_t(int64_t(d > -9.2e18 ? d : 0));
        if (d >= 1.8446744073709552e19) return UINT64_MAX;
        return uint64_t(d);
    }
    // A negative Int wraps as well: -1 becomes UINT64_MAX.
    default: return uint64_t(toInt());
    }
}

double Value::toDouble() const {
    switch (type()) {
    case Type::Real: return std::get<double>(v_);
    case Type::UInt: return double(std::get<uint64_t>(v_));
    case Type::Date: return std::get<DateValue>(v_).seconds;
    default: return double(toInt());
    }
}

const std::string& Value::string() const {
    return type() == Type::String ? std::get<std::string>(v_) : kEmptyString;
}
const Bytes& Value::bytes() const {
    return type() == Type::Data ? *std::get<std::shared_ptr<const Bytes>>(v_) : kEmptyBytes;
}
const Value::Array& Value::array() const {
    return type() == Type::Array ? *std::get<std::shared_ptr<const Array>>(v_) : kEmptyArray;
}
const Value::Dict& Value::dict() const {
    return type() == Type::Dict ? *std::get<std::shared_ptr<const Dict>>(v_) : kEmptyDict;
}
const Value::Object& Value::object() const {
    return type() == Type::Object ? *std::get<std::shared_ptr<const Object>>(v_) : kEmptyObject;
}
double Value::dateSeconds() const { return type() == Type::Date ? std::get<DateValue>(v_).seconds : 0.0; }

const Value& Value::operator[](const std::string& key) const {
    const Dict* d = nullptr;
    if (type() == Type::Dict)
        d = &dict();
    else if (type() == Type::Object)
        d = &object().fields;
    // Lookups can be chained, since a missing key or a value without fields yields kNull, which
    // can be indexed again.
    if (!d) return kNull;
    auto it = d->find(key);
    return it == d->end() ? kNull : it->second;
}

bool Value::operator==(const Value& o) const {
    if (isNumber() && o.isNumber()) {
        // One Real operand is enough to compare both as doubles, so Int 3 equals Real 3.0.
        if (type() == Type::Real || o.type() == Type::Real) return toDouble() == o.toDouble();
        if (type() == Type::UInt || o.type() == Type::UInt) {
            // A negative signed value never equals an unsigned one.
            if ((type() == Type::Int && toInt() < 0) || (o.type() == Type::Int && o.toInt() < 0))
                return type() == o.type() && toInt() == o.toInt();
            // Neither side is negative here, so no wrapped value can produce a false match.
            return toUInt() == o.toUInt();
        }
        return toInt() == o.toInt();
    }
    if (type() != o.type()) return false;
    switch (type()) {
    case Type::Null: return true;
    case Type::String: return string() == o.string();
    case Type::Data: return bytes() == o.bytes();
    case Type::Date: return dateSeconds() == o.dateSeconds();
    // The accessor dereferences the shared pointer, so contents are compared, not addresses.
    case Type::Array: return array() == o.array();
    case Type::Dict: return dict() == o.dict();
    case Type::Object: return object() == o.object();
    default: return false;
    }
}

const char* typeName(Value::Type t) {
    switch (t) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "bool";
    case Value::Type::Int: return "int";
    case Value::Type::UInt: return "uint";
    case Value::Type::Real: return "real";
    case Value::Type::String: return "string";
    case Value::Type::Data: return "data";
    case Value::Type::Date: return "date";
    case Value::Type::Array: return "array";
    case Value::Type::Dict: return "dictionary";
    case Value::Type::Object: return "object";
    }
    // Reached only by a value outside the listed enumerators.
    return "?";
}

std::string Value::debugDescription() const {
    std::ostringstream os;
    switch (type()) {
    case Type::Null: os << "null"; break;
    case Type::Bool: os << (toBool() ? "YES" : "NO"); break;
    case Type::Int: os << toInt(); break;
    case Type::UInt: os << toUInt(); break;
    case Type::Real: os << toDouble(); break;
    case Type::String: os << '"' << string() << '"'; break;
    case Type::Data: os << "<" << bytes().size() << " bytes>"; break;
    case Type::Date: os << "date(" << dateSeconds() << ")"; break;
    case Type::Array: {
        os << "(";
        bool first = true;
        for (auto& v : array()) {
            // Elements print themselves recursively: an array of Int 1 and String a gives (1,
            // "a").
            os << (first ? "" : ", ") << v.debugDescription();
            first = false;
        }
        os << ")";
        break;
    }
    case Type::Dict:
    case Type::Object: {
        if (type() == Type::Object) os << object().className;
        os << "{";
        bool first = true;
        for (auto& [k, v] : (type() == Type::Dict ? dict() : object().fields)) {
            os << (first ? "" : ", ") << k << " = " << v.debugDescription();
            first = false;
        }
        os << "}";
        break;
    }
    }
    return os.str();
}

} // namespace ns
