/*
 * Carries the service's one-way calls to the app across the connection, with both ends kept in one
 * place. The proxy turns a typed call into a selector string and a list of values, and the
 * exported object turns an incoming selector and its arguments back into the matching virtual
 * call. Both rely on the selector table of interface(), so a new or changed call needs the same
 * selector text, argument order and types in the table, the proxy and invoke().
 */
#include "TarvexP.h"

using ns::Value;
using xpc::ArgType;
using K = ArgType::Kind;

// The argument kinds decide how invoke() may read a[0] and a[1]: a UInt64 entry goes with
// toUInt(), an Int64 or Int32 entry with toInt().
xpc::InterfacePtr TarvexP::interface() {
    // Kept for the whole process: connections may still use it while it exits.
    static auto* i = new xpc::InterfacePtr(std::make_shared<const xpc::Interface>(
        kName, std::vector<xpc::Selector>{
                   {"sendMessage:", {ArgType::of(K::String)}, std::nullopt},
                   {"onFilterStateChanged:reason:", {ArgType::of(K::UInt64), ArgType::of(K::Int64)}, std::nullopt},
                   {"loadFinish", {}, std::nullopt},
                   {"updated", {}, std::nullopt},
                   {"createNewProc:", {ArgType::object("QXKProcess")}, std::nullopt},
                   {"destroyProc:", {ArgType::object("QXKProcess")}, std::nullopt},
                   {"destroyPid:", {ArgType::of(K::Int32)}, std::nullopt},
                   {"monAction:", {ArgType::of(K::Data)}, std::nullopt},
                   {"lostActions:", {ArgType::of(K::UInt64)}, std::nullopt},
                   {"droppedActions:", {ArgType::of(K::UInt64)}, std::nullopt},
               }));
    return *i;
}

void TarvexPProxy::sendMessage(const std::string& text) { p_.send("sendMessage:", {Value(text)}); }
void TarvexPProxy::onFilterStateChanged(QXKFilterState state, int64_t reason) {
    p_.send("onFilterStateChanged:reason:", {Value(uint64_t(state)), Value(reason)});
}
void TarvexPProxy::loadFinish() { p_.send("loadFinish", {}); }
void TarvexPProxy::updated() { p_.send("updated", {}); }
void TarvexPProxy::createNewProc(const ns::Value& process) { p_.send("createNewProc:", {process}); }
void TarvexPProxy::destroyProc(const ns::Value& process) { p_.send("destroyProc:", {process}); }
void TarvexPProxy::destroyPid(int32_t pid) { p_.send("destroyPid:", {Value(pid)}); }
void TarvexPProxy::monAction(const ns::Bytes& data) { p_.send("monAction:", {Value(data)}); }
// Not virtual, so a call through a TarvexP reference takes the copying overload above. The
// caller's buffer is moved from even when false comes back.
bool TarvexPProxy::monAction(ns::Bytes&& data) { return p_.send("monAction:", {Value(std::move(data))}); }
void TarvexPProxy::lostActions(uint64_t total) { p_.send("lostActions:", {Value(total)}); }
void TarvexPProxy::droppedActions(uint64_t total) { p_.send("droppedActions:", {Value(total)}); }

// Compares the selector as text and indexes the arguments without checking their count, so it
// counts on calls shaped as in the table. A selector that matches no branch is ignored, and the
// reply block stays unused.
void TarvexPExported::invoke(const std::string& s, const xpc::Arguments& a, xpc::ReplyBlock) {
    if (s == "sendMessage:") sendMessage(a[0].string());
    else if (s == "onFilterStateChanged:reason:") onFilterStateChanged(QXKFilterState(a[0].toUInt()), a[1].toInt());
    else if (s == "loadFinish") loadFinish();
    else if (s == "updated") updated();
    else if (s == "createNewProc:") createNewProc(a[0]);
    else if (s == "destroyProc:") destroyProc(a[0]);
    else if (s == "destroyPid:") destroyPid(int32_t(a[0].toInt()));
    else if (s == "monAction:") monAction(a[0].bytes());
    else if (s == "lostActions:") lostActions(a[0].toUInt());
    else if (s == "droppedActions:") droppedActions(a[0].toUInt());
}
