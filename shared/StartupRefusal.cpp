/*
 * Packs a startup refusal into an ns::Error and reads it back, with the reason as the code and two
 * strings in userInfo.
 */
#include "StartupRefusal.h"

ns::Error StartupRefusal::error() const {
    ns::Error e;
    e.domain = kDomain;
    e.code = reason;
    e.userInfo["subject"] = ns::Value(subject);
    e.userInfo["message"] = ns::Value(message);
    return e;
}

std::optional<StartupRefusal> StartupRefusal::of(const ns::Error& error) {
    // Both bounds are inclusive, so a reason added outside them would not be recognised.
    if (error.domain != kDomain || error.code < failed || error.code > templateInUse)
        return std::nullopt;
    StartupRefusal r;
    r.reason = Reason(error.code);
    // A missing or non-string entry gives an empty text; the refusal is still returned.
    auto text = [&error](const char* key) {
        auto found = error.userInfo.find(key);
        return found != error.userInfo.end() && found->second.is(ns::Value::Type::String)
                   ? found->second.string()
                   : std::string();
    };
    r.subject = text("subject");
    r.message = text("message");
    return r;
}
