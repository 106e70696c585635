/*
 * Gives access to a process record's properties by name, as text and for ordering. keyTable
 * expands the property lists into a map from property name to two functions; textOf and compareOf
 * look a key up there, and value joins dataKey and textOf to give a column's text. textOf and
 * compareOf do not translate column names, so their callers pass a key that has gone through
 * dataKey.
 */
#include "ProcNode.h"

#include <charconv>
#include <cmath>
#include <type_traits>
#include <unordered_map>

namespace {

template <typename T> std::string numberText(T v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "1" : "0";
    } else if constexpr (std::is_floating_point_v<T>) {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, double(v));
        return ec == std::errc() ? std::string(buf, end) : std::string();
    } else {
        return std::to_string(v);
    }
}

// Without the NaN branch a NaN would compare equal to both 1 and 2, which is no consistent order
// for sorting. The last line compares instead of subtracting because 2 - 5 would wrap around for
// unsigned types.
template <typename T> int compareNumbers(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        // NaN sorts before every number and equal to another NaN.
        const bool na = std::isnan(a), nb = std::isnan(b);
        if (na || nb)
            return na == nb ? 0 : (na ? -1 : 1);
    }
    return a < b ? -1 : (b < a ? 1 : 0);
}

// A missing text sorts before a present one, even an empty one. Present texts compare bytewise, so
// "Zebra" comes before "apple".
int compareTexts(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b)
        return a.has_value() == b.has_value() ? 0 : (a ? 1 : -1);
    const int c = a->compare(*b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct KeyFunctions {
    ProcNode::TextOf text;
    ProcNode::Compare compare;
};

const std::unordered_map<std::string_view, KeyFunctions>& keyTable() {
    // Built once, on the first call. The string_view keys stay valid because #name makes string
    // literals, which last as long as the program.
    static const std::unordered_map<std::string_view, KeyFunctions> table = [] {
        std::unordered_map<std::string_view, KeyFunctions> t;
#define PROC_NUM_KEY(T, name, Name, code)                                                                    \
    t[#name] = {                                                                                             \
        [](const QXKProcess& p) { return numberText(p.name()); },                                            \
        [](const QXKProcess& a, const QXKProcess& b) { return compareNumbers(a.name(), b.name()); }};
#define PROC_TEXT_KEY(name, Name)                                                                            \
    t[#name] = {[](const QXKProcess& p) { return p.name() ? *p.name() : std::string(); },                    \
                [](const QXKProcess& a, const QXKProcess& b) { return compareTexts(a.name(), b.name()); }};
        QXK_PROCESS_NUMBER_PROPERTIES(PROC_NUM_KEY)
        QXK_PROCESS_TEXT_PROPERTIES_A(PROC_TEXT_KEY)
        QXK_PROCESS_NUMBER_PROPERTIES_B(PROC_NUM_KEY)
        QXK_PROCESS_TEXT_PROPERTIES_B(PROC_TEXT_KEY)
        QXK_PROCESS_NUMBER_PROPERTIES_C(PROC_NUM_KEY)
        QXK_PROCESS_TEXT_PROPERTIES_C(PROC_TEXT_KEY)
#undef PROC_NUM_KEY
#undef PROC_TEXT_KEY
        return t;
    }();
    return table;
}

} // namespace

void ProcNode::updateFromAnother(const QXKProcess& other) {
    // Every property of the record, and nothing of the node's own fields.
    QXKProcess::operator=(other);
}

// The "name" column shows the property showName; other column names serve as their own keys.
std::string_view ProcNode::dataKey(std::string_view column) {
    return column == "name" ? std::string_view("showName") : column;
}

// Null for an unknown key, so the result has to be tested before it is called, as value does.
ProcNode::TextOf ProcNode::textOf(std::string_view key) {
    auto found = keyTable().find(key);
    return found == keyTable().end() ? nullptr : found->second.text;
}

ProcNode::Compare ProcNode::compareOf(std::string_view key) {
    auto found = keyTable().find(key);
    return found == keyTable().end() ? nullptr : found->second.compare;
}

std::string ProcNode::value(std::string_view column) const {
    TextOf text = textOf(dataKey(column));
    return text ? text(*this) : std::string();
}
