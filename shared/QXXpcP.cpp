/*
 * Carries the two handshake calls, the probe and the registration, between a proxy and an exported
 * object. A call travels as a selector with Values, invoke matches the text and runs the virtual,
 * and the bool returns through boolReply to the caller's callback.
 */
#include "QXXpcP.h"

using xpc::ArgType;
using ns::Value;

xpc::InterfacePtr QXXpcP::interface() {
    // Kept for the whole process: connections may still use it while it exits.
    static auto* i = new xpc::InterfacePtr(std::make_shared<const xpc::Interface>(
        kName, std::vector<xpc::Selector>{{"isConnected:", {}, std::vector<ArgType>{ArgType::of(ArgType::Bool)}}}));
    return *i;
}

// The probe's interface is passed along as the last argument instead of listing "isConnected:" a
// second time.
xpc::InterfacePtr QXXpcCommon::interface() {
    // Kept for the whole process: connections may still use it while it exits.
    static auto* i = new xpc::InterfacePtr(std::make_shared<const xpc::Interface>(
        kName,
        std::vector<xpc::Selector>{{"registWithType:cb:", {ArgType::of(ArgType::Int64)},
                                    std::vector<ArgType>{ArgType::of(ArgType::Bool)}}},
        QXXpcP::interface()));
    return *i;
}

void QXXpcCommonProxy::isConnected(std::function<void(bool)> cb) {
    p_.send("isConnected:", {}, [cb](const xpc::Arguments& a) {
        if (cb) cb(a[0].toBool());
    });
}

void QXXpcCommonProxy::registWithType(int64_t type, std::function<void(bool)> cb) {
    p_.send("registWithType:cb:", {Value(type)}, [cb](const xpc::Arguments& a) {
        if (cb) cb(a[0].toBool());
    });
}

namespace {
// Holds its own copy of the reply block, so the answer may be given after invoke has returned.
std::function<void(bool)> boolReply(xpc::ReplyBlock reply) {
    return [reply](bool b) { reply({Value(b)}); };
}
} // namespace

void QXXpcPExported::invoke(const std::string& selector, const xpc::Arguments&, xpc::ReplyBlock reply) {
    if (selector == "isConnected:") isConnected(boolReply(reply));
}

// args[0] is read in the registration branch alone, because the probe carries no arguments.
void QXXpcCommonExported::invoke(const std::string& selector, const xpc::Arguments& args, xpc::ReplyBlock reply) {
    if (selector == "isConnected:")
        isConnected(boolReply(reply));
    else if (selector == "registWithType:cb:")
        registWithType(args[0].toInt(), boolReply(reply));
}
