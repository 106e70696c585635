/*
 * Carries the QXKXpcPS requests over an XPC connection in both directions. The proxy turns a typed
 * call into a selector string with a list of Values; on the other end invoke matches that string,
 * unpacks the arguments by position and calls the virtual of the same request. The typed result is
 * packed into Values again, and the proxy unpacks them before it runs the caller's callback.
 * Selector text, argument order and reply order therefore have to agree in three places: the table
 * in interface(), the proxy method and the branch in invoke.
 */
#include "QXKXpcPS.h"

using ns::Value;
using xpc::ArgType;
using K = ArgType::Kind;

namespace {

std::vector<ArgType> one(ArgType t) { return {std::move(t)}; }

// Order and count are kept, and an empty array gives an empty list. The buffers are copied out
// because the reply's Value is const here.
QXKXpcPS::DataList toDataList(const Value& v) {
    QXKXpcPS::DataList out;
    for (auto& e : v.array()) out.push_back(e.bytes());
    return out;
}
// The records become the reply's values as they are: a list of many megabytes is not held twice.
Value fromDataList(QXKXpcPS::DataList&& l) {
    Value::Array a;
    a.reserve(l.size());
    // Each buffer is moved, so the elements of l are hollow after the loop and are dropped before
    // the reply Value is built.
    for (auto& b : l) a.emplace_back(std::move(b));
    l = {};
    return Value(std::move(a));
}
// Null stands for "no data". The test is for null and not for length, so data of zero bytes still
// arrives as a present value. fromOptData is the inverse.
QXKXpcPS::OptData toOptData(const Value& v) {
    if (v.isNull()) return std::nullopt;
    return v.bytes();
}
Value fromOptData(const QXKXpcPS::OptData& d) { return d ? Value(*d) : Value(); }
// fromValue fills e and tells whether it succeeded; when it reports false, whatever the cause, the
// caller sees no error at all.
QXKXpcPS::OptError toOptError(const Value& v) {
    ns::Error e;
    if (ns::Error::fromValue(v, e)) return e;
    return std::nullopt;
}
Value fromOptError(const QXKXpcPS::OptError& e) { return e ? e->toValue() : Value(); }

} // namespace

// The first call builds the table. C++ runs the initialiser of a local static once even when
// threads race for it, so callers share one Interface and receive a copy of the pointer to it.
xpc::InterfacePtr QXKXpcPS::interface() {
    // Kept for the whole process: connections may still use it while it exits.
    static auto* i = new xpc::InterfacePtr([] {
        const ArgType pid = ArgType::of(K::Int32);
        const ArgType str = ArgType::of(K::String);
        const auto dataList = one(ArgType::arrayOf(K::Data));
        const auto dictList = one(ArgType::arrayOf(K::Dict));
        // In the two-value replies the result comes first and the error second; the proxy reads
        // them as a[0] and a[1].
        const auto dataOrError = std::vector<ArgType>{ArgType::optional(K::Data), ArgType{K::Error, true, {}, {}}};
        const auto doneOrError = std::vector<ArgType>{ArgType::of(K::Bool), ArgType{K::Error, true, {}, {}}};
        // Each entry gives the selector, its argument types and its reply types. The reply block
        // has a colon in the selector but no entry among the arguments: "proc_kill:sig:cb:" has
        // three colons, two arguments (pid and signal) and one Bool in the reply.
        std::vector<xpc::Selector> s = {
            {"tryNewEsClient:", {}, one(ArgType::of(K::Int32))},
            {"isFilterRuning:", {}, one(ArgType::of(K::Bool))},
            {"getAllProcs:", {}, dictList},
            {"allPids:", {}, one(ArgType::of(K::Data))},
            {"procInfo:cb:", {pid}, one(ArgType::optional(K::Data))},
            {"procTaskInfo:cb:", {pid}, one(ArgType::of(K::Data))},
            {"threadsForPid:cb:", {pid}, dataList},
            {"cpu_usage:cb:", {pid}, one(ArgType::of(K::Int32))},
            {"cpu_time:cb:", {pid}, one(ArgType::of(K::Double))},
            {"mmblkInfoForPid:cb:", {pid}, dataList},
            {"fdsInfo:cb:", {pid}, dataList},
            {"sockfdInfo:cb:", {pid}, dataList},
            {"netList:", {}, dictList},
            {"proc_terminate:cb:", {pid}, one(ArgType::of(K::Int32))},
            {"proc_kill:sig:cb:", {pid, ArgType::of(K::Int32)}, one(ArgType::of(K::Bool))},
            {"reload:cb:", {pid}, one(ArgType::object("QXKProcess", true))},
            {"memDataForPid:address:size:cb:", {pid, ArgType::of(K::UInt64), ArgType::of(K::UInt32)},
             one(ArgType::optional(K::Data))},
            {"daemons:cb:", {str}, dataOrError},
            {"agents:cb:", {str}, dataOrError},
            {"plist:enable:cb:", {str, ArgType::of(K::Bool)}, doneOrError},
            {"deletePlist:cb:", {str}, doneOrError},
            {"recorder:cb:", {ArgType::of(K::Bool)}, doneOrError},
        };
        return std::make_shared<const xpc::Interface>(kName, std::move(s));
    }());
    return *i;
}

// ---- proxy

#define REPLY(...) [cb](const xpc::Arguments& a) { if (cb) cb(__VA_ARGS__); }

// REPLY evaluates its expressions when the reply arrives, inside a lambda whose parameter is a, so
// a[0] in these methods is the first reply value and not a request argument. The callback is
// captured by copy, as it runs after this method's own parameter is gone. With an empty callback
// the reply is dropped without being unpacked.
void QXKXpcPSProxy::tryNewEsClient(std::function<void(int32_t)> cb) {
    p_.send("tryNewEsClient:", {}, REPLY(int32_t(a[0].toInt())));
}
void QXKXpcPSProxy::isFilterRuning(std::function<void(bool)> cb) {
    p_.send("isFilterRuning:", {}, REPLY(a[0].toBool()));
}
void QXKXpcPSProxy::getAllProcs(std::function<void(ns::Value::Array)> cb) {
    p_.send("getAllProcs:", {}, REPLY(a[0].array()));
}
void QXKXpcPSProxy::allPids(std::function<void(ns::Bytes)> cb) { p_.send("allPids:", {}, REPLY(a[0].bytes())); }
void QXKXpcPSProxy::procInfo(int32_t pid, std::function<void(OptData)> cb) {
    p_.send("procInfo:cb:", {Value(pid)}, REPLY(toOptData(a[0])));
}
void QXKXpcPSProxy::procTaskInfo(int32_t pid, std::function<void(ns::Bytes)> cb) {
    p_.send("procTaskInfo:cb:", {Value(pid)}, REPLY(a[0].bytes()));
}
void QXKXpcPSProxy::threadsForPid(int32_t pid, std::function<void(DataList)> cb) {
    p_.send("threadsForPid:cb:", {Value(pid)}, REPLY(toDataList(a[0])));
}
void QXKXpcPSProxy::cpu_usage(int32_t pid, std::function<void(int32_t)> cb) {
    p_.send("cpu_usage:cb:", {Value(pid)}, REPLY(int32_t(a[0].toInt())));
}
void QXKXpcPSProxy::cpu_time(int32_t pid, std::function<void(double)> cb) {
    p_.send("cpu_time:cb:", {Value(pid)}, REPLY(a[0].toDouble()));
}
void QXKXpcPSProxy::mmblkInfoForPid(int32_t pid, std::function<void(DataList)> cb) {
    p_.send("mmblkInfoForPid:cb:", {Value(pid)}, REPLY(toDataList(a[0])));
}
void QXKXpcPSProxy::fdsInfo(int32_t pid, std::function<void(DataList)> cb) {
    p_.send("fdsInfo:cb:", {Value(pid)}, REPLY(toDataList(a[0])));
}
void QXKXpcPSProxy::sockfdInfo(int32_t pid, std::function<void(DataList)> cb) {
    p_.send("sockfdInfo:cb:", {Value(pid)}, REPLY(toDataList(a[0])));
}
void QXKXpcPSProxy::netList(std::function<void(ns::Value::Array)> cb) {
    p_.send("netList:", {}, REPLY(a[0].array()));
}
void QXKXpcPSProxy::proc_terminate(int32_t pid, std::function<void(int32_t)> cb) {
    p_.send("proc_terminate:cb:", {Value(pid)}, REPLY(int32_t(a[0].toInt())));
}
void QXKXpcPSProxy::proc_kill(int32_t pid, int32_t sig, std::function<void(bool)> cb) {
    p_.send("proc_kill:sig:cb:", {Value(pid), Value(sig)}, REPLY(a[0].toBool()));
}
// The Value is handed on undecoded; turning it into a record is left to the caller.
void QXKXpcPSProxy::reload(int32_t pid, std::function<void(ns::Value)> cb) {
    p_.send("reload:cb:", {Value(pid)}, REPLY(a[0]));
}
// The arguments are read by position on the other side: a[0] is the pid, a[1] the 64-bit address
// and a[2] the size, which is narrowed to 32 bits there.
void QXKXpcPSProxy::memDataForPid(int32_t pid, uint64_t address, uint32_t size, std::function<void(OptData)> cb) {
    p_.send("memDataForPid:address:size:cb:", {Value(pid), Value(address), Value(size)}, REPLY(toOptData(a[0])));
}
// Data and error are unpacked independently of each other; nothing here enforces that just one of
// them is present.
void QXKXpcPSProxy::daemons(std::string home, std::function<void(OptData, OptError)> cb) {
    p_.send("daemons:cb:", {Value(std::move(home))}, REPLY(toOptData(a[0]), toOptError(a[1])));
}
void QXKXpcPSProxy::agents(std::string home, std::function<void(OptData, OptError)> cb) {
    p_.send("agents:cb:", {Value(std::move(home))}, REPLY(toOptData(a[0]), toOptError(a[1])));
}
void QXKXpcPSProxy::plist(std::string path, bool enable, std::function<void(bool, OptError)> cb) {
    p_.send("plist:enable:cb:", {Value(std::move(path)), Value(enable)}, REPLY(a[0].toBool(), toOptError(a[1])));
}
void QXKXpcPSProxy::deletePlist(std::string path, std::function<void(bool, OptError)> cb) {
    p_.send("deletePlist:cb:", {Value(std::move(path))}, REPLY(a[0].toBool(), toOptError(a[1])));
}
void QXKXpcPSProxy::recorder(bool on, std::function<void(bool, OptError)> cb) {
    p_.send("recorder:cb:", {Value(on)}, REPLY(a[0].toBool(), toOptError(a[1])));
}

#undef REPLY

// ---- exported side

void QXKXpcPSExported::invoke(const std::string& s, const xpc::Arguments& a, xpc::ReplyBlock r) {
    // Reads a[0] only when called, because selectors such as "allPids:" carry no arguments. It may
    // capture by reference since it runs before invoke returns. The reply lambdas below copy r
    // instead, so an implementation may keep one and answer later.
    auto pid = [&] { return int32_t(a[0].toInt()); };
    auto replyInt = [r](int32_t v) { r({Value(v)}); };
    auto replyBool = [r](bool v) { r({Value(v)}); };
    auto replyList = [r](DataList l) { r({fromDataList(std::move(l))}); };
    auto replyOpt = [r](OptData d) { r({fromOptData(d)}); };
    // Both entries are sent even when empty, as null Values, because the proxy reads a[1] without
    // checking the count.
    auto replyDataErr = [r](OptData d, OptError e) { r({fromOptData(d), fromOptError(e)}); };
    auto replyDoneErr = [r](bool ok, OptError e) { r({Value(ok), fromOptError(e)}); };
    // The strings must equal the table's selectors exactly. A selector that matches no branch runs
    // nothing and sends no reply, so a request added to the table needs a branch here too. For
    // example, "proc_kill:sig:cb:" with the arguments 42 and 9 calls proc_kill(42, 9, replyBool),
    // and a result of true goes back as a list of one Value.
    if (s == "tryNewEsClient:") tryNewEsClient(replyInt);
    else if (s == "isFilterRuning:") isFilterRuning(replyBool);
    else if (s == "getAllProcs:") getAllProcs([r](Value::Array l) { r({Value(std::move(l))}); });
    else if (s == "allPids:") allPids([r](ns::Bytes b) { r({Value(std::move(b))}); });
    else if (s == "procInfo:cb:") procInfo(pid(), replyOpt);
    else if (s == "procTaskInfo:cb:") procTaskInfo(pid(), [r](ns::Bytes b) { r({Value(std::move(b))}); });
    else if (s == "threadsForPid:cb:") threadsForPid(pid(), replyList);
    else if (s == "cpu_usage:cb:") cpu_usage(pid(), replyInt);
    else if (s == "cpu_time:cb:") cpu_time(pid(), [r](double d) { r({Value(d)}); });
    else if (s == "mmblkInfoForPid:cb:") mmblkInfoForPid(pid(), replyList);
    else if (s == "fdsInfo:cb:") fdsInfo(pid(), replyList);
    else if (s == "sockfdInfo:cb:") sockfdInfo(pid(), replyList);
    else if (s == "netList:") netList([r](Value::Array l) { r({Value(std::move(l))}); });
    else if (s == "proc_terminate:cb:") proc_terminate(pid(), replyInt);
    else if (s == "proc_kill:sig:cb:") proc_kill(pid(), int32_t(a[1].toInt()), replyBool);
    else if (s == "reload:cb:") reload(pid(), [r](Value p) { r({std::move(p)}); });
    else if (s == "memDataForPid:address:size:cb:")
        memDataForPid(pid(), a[1].toUInt(), uint32_t(a[2].toUInt()), replyOpt);
    else if (s == "daemons:cb:") daemons(a[0].string(), replyDataErr);
    else if (s == "agents:cb:") agents(a[0].string(), replyDataErr);
    else if (s == "plist:enable:cb:") plist(a[0].string(), a[1].toBool(), replyDoneErr);
    else if (s == "deletePlist:cb:") deletePlist(a[0].string(), replyDoneErr);
    else if (s == "recorder:cb:") recorder(a[0].toBool(), replyDoneErr);
}
