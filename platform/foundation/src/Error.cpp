/*
 * Renders an error as text for people or for logs, and carries it as a coded object of class
 * "NSError".
 */
#include "foundation/Error.h"

namespace ns {

std::string Error::localizedDescription() const {
    // A description of another kind than text counts as absent, and the sentence built from domain
    // and code is used.
    auto it = userInfo.find("NSLocalizedDescription");
    if (it != userInfo.end() && it->second.is(Value::Type::String)) return it->second.string();
    return "The operation couldn’t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::description() const {
    std::string s = "Error Domain=" + domain + " Code=" + std::to_string(code);
    if (!userInfo.empty()) s += " UserInfo=" + Value(userInfo).debugDescription();
    return s;
}

Value Error::toValue() const {
    return Value::object("NSError", {{"domain", domain}, {"code", code}, {"userInfo", userInfo}});
}

// Checks everything before the first assignment, so `out` is unchanged on false. A null userInfo
// is accepted and becomes an empty dictionary.
bool Error::fromValue(const Value& v, Error& out) {
    if (!v.is(Value::Type::Object) || v.object().className != "NSError") return false;
    const Value& d = v["domain"];
    const Value& c = v["code"];
    const Value& u = v["userInfo"];
    if (!d.is(Value::Type::String) || !c.isNumber() || !(u.is(Value::Type::Dict) || u.isNull())) return false;
    out.domain = d.string();
    out.code = c.toInt();
    out.userInfo = u.dict();
    return true;
}

} // namespace ns
