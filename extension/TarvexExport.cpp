#include "TarvexExport.h"

#include <cerrno>
#include <cstdio>

#include "ActionBudget.h"
#include "ActionMon.h"
#include "ActionRecorder.h"
#include "IdentityCache.h"
#include "Launchd.h"
#include "NetList.h"
#include "OCUtil.h"
#include "ProcQueries.h"
#include "RecordingSwitch.h"
#include "Server.h"
#include "dispatch/Queue.h"
#include "security/PeerCheck.h"

using ns::Value;

namespace {
// The app's callbacks, for an observer on the library's delivery thread. It holds
// neither the export nor a wait: the export's last reference must never go on
// that thread (its release calls back into the library), and an app that does
// not keep up loses calls instead of holding the thread.
std::optional<TarvexPProxy> appOf(const std::weak_ptr<xpc::Connection>& connection) {
    auto c = connection.lock();
    if (!c)
        return std::nullopt;
    auto p = c->remoteObjectProxy();
    if (!p.conformsTo(TarvexP::kName))
        return std::nullopt;
    return TarvexPProxy(p.withoutWaiting());
}
} // namespace

std::shared_ptr<QXHipsDaemonXpcServer::TarvexExport>
QXHipsDaemonXpcServer::TarvexExport::make(const xpc::ConnectionPtr& conn) {
    std::shared_ptr<TarvexExport> e(new TarvexExport);
    e->connection = conn;
    Server::shared().runAddMon();
    auto& nc = ns::NotificationCenter::defaultCenter();
    std::weak_ptr<xpc::Connection> weak = conn;
    e->notifications.push_back(nc.addObserver("createNotification", nullptr, [weak](const ns::Notification& n) {
        if (auto* v = std::any_cast<Value>(&n.object); v && v->is(Value::Type::Object))
            if (auto app = appOf(weak))
                app->createNewProc(*v);
    }));
    e->notifications.push_back(nc.addObserver("destroyNotification", nullptr, [weak](const ns::Notification& n) {
        if (auto* pid = std::any_cast<int32_t>(&n.object))
            if (auto app = appOf(weak))
                app->destroyPid(*pid);
    }));
    e->notifications.push_back(nc.addObserver("ProcessManager_updated", nullptr, [weak](const ns::Notification&) {
        if (auto app = appOf(weak))
            app->updated();
    }));
    e->startMon();
    return e;
}

QXHipsDaemonXpcServer::TarvexExport::~TarvexExport() {
    auto& nc = ns::NotificationCenter::defaultCenter();
    for (auto t : notifications) nc.removeObserver(t);
    notifications.clear();
    if (monStart)
        Server::shared().pauseMonitor();
    std::printf("TarvexExport deinit\n");
    std::fflush(stdout);
}

void QXHipsDaemonXpcServer::TarvexExport::startMon() {
    if (!monStart) {
        monStart = true;
        Server::shared().startMonitor(true);
    } else {
        Server::shared().startMonitor(false);
    }
}

void QXHipsDaemonXpcServer::TarvexExport::tryNewEsClient(std::function<void(int32_t)> cb) {
    cb(OCUtil::tryNewEsClient());
}
void QXHipsDaemonXpcServer::TarvexExport::isFilterRuning(std::function<void(bool)> cb) {
    cb(QXHipsDaemonXpcServer::share()->providerRuning.load());
}
void QXHipsDaemonXpcServer::TarvexExport::getAllProcs(std::function<void(ns::Value::Array)> cb) {
    cb(ProcQueries::getAllProcs());
}
void QXHipsDaemonXpcServer::TarvexExport::allPids(std::function<void(ns::Bytes)> cb) {
    cb(ProcQueries::allPids());
}
void QXHipsDaemonXpcServer::TarvexExport::procInfo(int32_t pid, std::function<void(OptData)> cb) {
    cb(ProcQueries::procInfo(pid));
}
void QXHipsDaemonXpcServer::TarvexExport::procTaskInfo(int32_t pid, std::function<void(ns::Bytes)> cb) {
    cb(ProcQueries::procTaskInfo(pid));
}
void QXHipsDaemonXpcServer::TarvexExport::threadsForPid(int32_t pid, std::function<void(DataList)> cb) {
    cb(ProcQueries::threadsForPid(pid));
}
void QXHipsDaemonXpcServer::TarvexExport::cpu_usage(int32_t pid, std::function<void(int32_t)> cb) {
    cb(ProcQueries::cpu_usage(pid));
}
void QXHipsDaemonXpcServer::TarvexExport::cpu_time(int32_t pid, std::function<void(double)> cb) {
    cb(ProcQueries::cpu_time(pid));
}
void QXHipsDaemonXpcServer::TarvexExport::mmblkInfoForPid(int32_t pid, std::function<void(DataList)> cb) {
    cb(ProcQueries::mmblkInfoForPid(pid));
}
void QXHipsDaemonXpcServer::TarvexExport::fdsInfo(int32_t pid, std::function<void(DataList)> cb) {
    cb(ProcQueries::fdsInfo(pid));
}
void QXHipsDaemonXpcServer::TarvexExport::sockfdInfo(int32_t pid, std::function<void(DataList)> cb) {
    cb(ProcQueries::sockfdInfo(pid));
}
void QXHipsDaemonXpcServer::TarvexExport::netList(std::function<void(ns::Value::Array)> cb) {
    cb(NetList::netList());
}
void QXHipsDaemonXpcServer::TarvexExport::proc_terminate(int32_t pid, std::function<void(int32_t)> cb) {
    if (!peerStillTrusted("proc_terminate:cb:"))
        return cb(EPERM);
    cb(ProcQueries::proc_terminate(pid));
}
void QXHipsDaemonXpcServer::TarvexExport::proc_kill(int32_t pid, int32_t sig, std::function<void(bool)> cb) {
    if (!peerStillTrusted("proc_kill:sig:cb:"))
        return cb(false);
    cb(ProcQueries::proc_kill(pid, sig));
}
void QXHipsDaemonXpcServer::TarvexExport::reload(int32_t pid, std::function<void(ns::Value)> cb) {
    cb(ProcQueries::reload(pid));
}
void QXHipsDaemonXpcServer::TarvexExport::memDataForPid(int32_t pid, uint64_t address, uint32_t size,
                                                        std::function<void(OptData)> cb) {
    if (!peerStillTrusted("memDataForPid:address:size:cb:"))
        return cb(std::nullopt);
    cb(ProcQueries::memDataForPid(pid, address, size));
}

bool QXHipsDaemonXpcServer::TarvexExport::peerStillTrusted(const char* request) {
    auto c = connection.lock();
    if (!c)
        return false;
    std::string why;
    auto peer = QXHipsDaemonXpcServer::peerOf(*c);
    // Who else holds the connection was looked at when it was admitted. Since then the
    // connection takes packets from the admitted pid alone (each packet carries its
    // sender's credentials), so a process it was handed to later cannot speak on it:
    // looking through every process's descriptors again on each request finds nothing new.
    peer.socketInode = 0;
    if (security::PeerCheck::isTrustedPeer(peer, &why))
        return true;
    xpc::log(std::string("refused ") + request + " of peer " + std::to_string(peer.pid) + ": " + why);
    // What answers the refusal goes first; then the connection ends.
    dispatch::QueuePtr q = c->queue();
    q->async([c] { c->invalidate(); });
    return false;
}

namespace {

std::string withoutTrailingSlashes(std::string s) {
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// The home folder of the connection's peer; empty when the peer or its user is unknown.
std::string peerHome(const std::weak_ptr<xpc::Connection>& connection) {
    auto c = connection.lock();
    if (!c)
        return {};
    auto home = IdentityCache::homeFolder(uint32_t(c->effectiveUserIdentifier()));
    return home ? withoutTrailingSlashes(*home) : std::string();
}

ns::Error notYourHome(const std::string& home) {
    ns::Error e;
    e.domain = ns::kCocoaErrorDomain;
    e.code = 257; // no permission to read
    e.userInfo["NSFilePath"] = home;
    e.userInfo["NSLocalizedDescription"] = "The home folder is not the caller's own.";
    return e;
}

void launchdReply(const std::weak_ptr<xpc::Connection>& connection, const std::string& home, bool daemons,
                  const std::function<void(QXKXpcPS::OptData, QXKXpcPS::OptError)>& cb) {
    const std::string own = peerHome(connection);
    if (own.empty() || withoutTrailingSlashes(home) != own) {
        cb(std::nullopt, notYourHome(home));
        return;
    }
    auto items = daemons ? Launchd::daemons(home) : Launchd::agents(home);
    auto json = Launchd::json(items);
    if (!json) {
        ns::Error e;
        e.domain = ns::kCocoaErrorDomain;
        e.code = 3851; // cannot be written as JSON
        cb(std::nullopt, e);
        return;
    }
    cb(ns::Bytes(json->begin(), json->end()), std::nullopt);
}

} // namespace

void QXHipsDaemonXpcServer::TarvexExport::daemons(std::string home,
                                                  std::function<void(OptData, OptError)> cb) {
    launchdReply(connection, home, true, cb);
}
void QXHipsDaemonXpcServer::TarvexExport::agents(std::string home,
                                                 std::function<void(OptData, OptError)> cb) {
    launchdReply(connection, home, false, cb);
}
void QXHipsDaemonXpcServer::TarvexExport::plist(std::string path, bool enable,
                                                std::function<void(bool, OptError)> cb) {
    if (!peerStillTrusted("plist:enable:cb:"))
        return cb(false, std::nullopt);
    StartupRefusal why;
    const bool ok = Launchd::setEnabled(path, enable, peerHome(connection), &why);
    if (!ok)
        xpc::log("plist:enable:cb: on " + path + " failed: " + why.message);
    cb(ok, ok ? OptError() : OptError(why.error()));
}
void QXHipsDaemonXpcServer::TarvexExport::deletePlist(std::string path,
                                                      std::function<void(bool, OptError)> cb) {
    if (!peerStillTrusted("deletePlist:cb:"))
        return cb(false, std::nullopt);
    StartupRefusal why;
    const bool ok = Launchd::deleteItem(path, peerHome(connection), &why);
    if (!ok)
        xpc::log("deletePlist:cb: on " + path + " failed: " + why.message);
    cb(ok, ok ? OptError() : OptError(why.error()));
}
void QXHipsDaemonXpcServer::TarvexExport::recorder(bool on, std::function<void(bool, OptError)> cb) {
    // Starts and stops take their turns off the connection's queue: a stop is answered once the records of
    // its recording have gone to the app, and a start that follows waits for that.
    std::weak_ptr<TarvexExport> weak = weak_from_this();
    RecordingSwitch::shared().run([weak, on, cb = std::move(cb)] {
        auto self = weak.lock();
        if (!self)
            return; // the app went: nobody waits for the answer
        OptError refused = on ? self->startRecording() : std::nullopt;
        // Answered once the request let go of the export: an app that went meanwhile took it along.
        self.reset();
        if (on)
            return cb(!refused, refused);
        RecordingSwitch::shared().stop([cb] { cb(true, std::nullopt); });
    });
}

QXHipsDaemonXpcServer::TarvexExport::OptError QXHipsDaemonXpcServer::TarvexExport::startRecording() {
    auto& recorder = *ActionRecorder::shared();
    auto& ocMon = *ActionMon::shared().ocMon;
    if (ocMon.error()) {
        startMon();
        if (auto e = ocMon.error())
            return e;
    }
    // Records lost count from here; the app hears 0 first. The recording is its user's: should its
    // connection end, what did not reach it is told to the user's next app.
    RecordingSwitch::shared().starting();
    auto c = connection.lock();
    ActionBudget::shared().start(c ? c->effectiveUserIdentifier() : 0, c ? c->unsentCalls() : nullptr);
    recorder.save.store(true);
    return std::nullopt;
}
