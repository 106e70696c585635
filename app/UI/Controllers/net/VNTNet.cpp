/*
 * Wraps one connection row received as a dictionary and offers it in two forms. The constructor
 * copies known entries into typed fields, which isEqual() and valueForKey() use for matching and
 * sorting; textForKey() reads the kept dictionary directly, so it also shows entries without a
 * field. The names differ in one place: the protocol is "protocol" in the dictionary and
 * "NetProtocol" as a field key.
 */
#include "VNTNet.h"

#include <limits>

namespace {
void takeText(const ns::Value::Dict& dic, const char* key, QString& field) {
    auto found = dic.find(key);
    // A missing entry or one of another type leaves the field as it was.
    if (found != dic.end() && found->second.is(ns::Value::Type::String))
        field = QString::fromStdString(found->second.string());
}
} // namespace

VNTNet::VNTNet(ns::Value row) : dic(std::move(row)) {
    const ns::Value::Dict& values = dic.dict();
    takeText(values, "showName", showName);
    takeText(values, "uname", uname);
    takeText(values, "path", path);
    takeText(values, "fd", fd);
    takeText(values, "protocol", NetProtocol);
    takeText(values, "local", local);
    takeText(values, "remote", remote);
    takeText(values, "stat", stat);
    auto found = values.find("pid");
    if (found != values.end()) {
        // Values outside 32 bits are ignored rather than cut off: 4294967295 would otherwise turn
        // into -1.
        constexpr int64_t lowest = std::numeric_limits<int32_t>::min();
        constexpr int64_t highest = std::numeric_limits<int32_t>::max();
        const ns::Value& v = found->second;
        if (v.is(ns::Value::Type::Int) && v.toInt() >= lowest && v.toInt() <= highest)
            pid = static_cast<int32_t>(v.toInt());
        else if (v.is(ns::Value::Type::UInt) && v.toUInt() <= uint64_t(highest))
            pid = static_cast<int32_t>(v.toUInt());
    }
}

bool VNTNet::isEqual(const VNTNet& other) const {
    // stat is left out, so a connection whose state changes still equals its earlier row.
    return pid == other.pid && local == other.local && remote == other.remote && fd == other.fd;
}

QVariant VNTNet::valueForKey(const QString& key) const {
    // Returned as a number, so 9 can sort before 10; as text it would come after.
    if (key == QLatin1String("pid"))
        return QVariant(pid);
    // Fields and names pair by position, so both lists must change together.
    const QString* fields[] = {&showName, &uname, &path, &fd, &NetProtocol, &local, &remote, &stat};
    static const char* const names[] = {"showName", "uname", "path",   "fd",
                                        "NetProtocol", "local", "remote", "stat"};
    for (size_t i = 0; i < std::size(names); ++i)
        if (key == QLatin1String(names[i]))
            return QVariant(*fields[i]);
    return QVariant();
}

QString VNTNet::textForKey(const QString& identifier) const {
    const ns::Value::Dict& values = dic.dict();
    auto found = values.find(identifier.toStdString());
    if (found == values.end())
        return QString();
    const ns::Value& v = found->second;
    switch (v.type()) {
    case ns::Value::Type::String:
        return QString::fromStdString(v.string());
    case ns::Value::Type::Int:
        return QString::number(v.toInt());
    case ns::Value::Type::UInt:
        return QString::number(v.toUInt());
    case ns::Value::Type::Real:
        return QString::number(v.toDouble());
    case ns::Value::Type::Bool:
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    default:
        return QString::fromStdString(v.debugDescription());
    }
}
