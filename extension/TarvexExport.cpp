#include "TarvexExport.h"

#include <cstdio>

#include "Server.h"

using ns::Value;

std::shared_ptr<QXHipsDaemonXpcServer::TarvexExport>
QXHipsDaemonXpcServer::TarvexExport::make(const xpc::ConnectionPtr& conn) {
    std::shared_ptr<TarvexExport> e(new TarvexExport);
    e->connection = conn;
    Server::shared().runAddMon();
    auto& nc = ns::NotificationCenter::defaultCenter();
    std::weak_ptr<TarvexExport> weak = e;
    e->notifications.push_back(nc.addObserver("createNotification", nullptr, [weak](const ns::Notification& n) {
        auto self = weak.lock();
        if (!self) return;
        if (auto* v = std::any_cast<Value>(&n.object); v && v->is(Value::Type::Object))
            if (auto p = self->proxy()) p->createNewProc(*v);
    }));
    e->notifications.push_back(nc.addObserver("destroyNotification", nullptr, [weak](const ns::Notification& n) {
        auto self = weak.lock();
        if (!self) return;
        if (auto* pid = std::any_cast<int32_t>(&n.object))
            if (auto p = self->proxy()) p->destroyPid(*pid);
    }));
    e->notifications.push_back(nc.addObserver("ProcessManager_updated", nullptr, [weak](const ns::Notification&) {
        auto self = weak.lock();
        if (!self) return;
        if (auto p = self->proxy()) p->updated();
    }));
    e->startMon();
    return e;
}

QXHipsDaemonXpcServer::TarvexExport::~TarvexExport() {
    auto& nc = ns::NotificationCenter::defaultCenter();
    for (auto t : notifications) nc.removeObserver(t);
    notifications.clear();
    Server::shared().pauseMonitor();
    std::printf("TarvexExport deinit\n");
    std::fflush(stdout);
}

std::shared_ptr<TarvexP> QXHipsDaemonXpcServer::TarvexExport::proxy() {
    std::call_once(proxyOnce_, [this] {
        if (auto c = connection.lock()) {
            auto p = c->remoteObjectProxy();
            if (p.conformsTo(TarvexP::kName)) proxy_ = std::make_shared<TarvexPProxy>(p);
        }
    });
    return proxy_;
}

void QXHipsDaemonXpcServer::TarvexExport::startMon() {
    if (!monStart) {
        monStart = true;
        Server::shared().startMonitor(true);
    } else {
        Server::shared().startMonitor(false);
    }
}

// Requests whose bodies are not part of this service yet answer their empty form.
void QXHipsDaemonXpcServer::TarvexExport::tryNewEsClient(std::function<void(int32_t)> cb) { cb(-1); }
void QXHipsDaemonXpcServer::TarvexExport::isFilterRuning(std::function<void(bool)> cb) {
    cb(QXHipsDaemonXpcServer::share()->providerRuning.load());
}
void QXHipsDaemonXpcServer::TarvexExport::getAllProcs(std::function<void(ns::Value::Array)> cb) { cb({}); }
void QXHipsDaemonXpcServer::TarvexExport::allPids(std::function<void(ns::Bytes)> cb) { cb({}); }
void QXHipsDaemonXpcServer::TarvexExport::procInfo(int32_t, std::function<void(OptData)> cb) { cb(std::nullopt); }
void QXHipsDaemonXpcServer::TarvexExport::procTaskInfo(int32_t, std::function<void(ns::Bytes)> cb) {
    cb(ns::Bytes(96, 0));
}
void QXHipsDaemonXpcServer::TarvexExport::threadsForPid(int32_t, std::function<void(DataList)> cb) { cb({}); }
void QXHipsDaemonXpcServer::TarvexExport::cpu_usage(int32_t, std::function<void(int32_t)> cb) { cb(0); }
void QXHipsDaemonXpcServer::TarvexExport::cpu_time(int32_t, std::function<void(double)> cb) { cb(-1); }
void QXHipsDaemonXpcServer::TarvexExport::mmblkInfoForPid(int32_t, std::function<void(DataList)> cb) { cb({}); }
void QXHipsDaemonXpcServer::TarvexExport::fdsInfo(int32_t, std::function<void(DataList)> cb) { cb({}); }
void QXHipsDaemonXpcServer::TarvexExport::sockfdInfo(int32_t, std::function<void(DataList)> cb) { cb({}); }
void QXHipsDaemonXpcServer::TarvexExport::netList(std::function<void(ns::Value::Array)> cb) { cb({}); }
void QXHipsDaemonXpcServer::TarvexExport::proc_terminate(int32_t, std::function<void(int32_t)> cb) { cb(-1); }
void QXHipsDaemonXpcServer::TarvexExport::proc_kill(int32_t, int32_t, std::function<void(bool)> cb) { cb(false); }
void QXHipsDaemonXpcServer::TarvexExport::reload(int32_t, std::function<void(ns::Value)> cb) { cb(Value()); }
void QXHipsDaemonXpcServer::TarvexExport::memDataForPid(int32_t, uint64_t, uint32_t, std::function<void(OptData)> cb) {
    cb(std::nullopt);
}
void QXHipsDaemonXpcServer::TarvexExport::daemons(std::string, std::function<void(OptData, OptError)> cb) {
    cb(std::nullopt, std::nullopt);
}
void QXHipsDaemonXpcServer::TarvexExport::agents(std::string, std::function<void(OptData, OptError)> cb) {
    cb(std::nullopt, std::nullopt);
}
void QXHipsDaemonXpcServer::TarvexExport::plist(std::string, bool, std::function<void(bool)> cb) { cb(false); }
void QXHipsDaemonXpcServer::TarvexExport::deletePlist(std::string, std::function<void(bool)> cb) { cb(false); }
void QXHipsDaemonXpcServer::TarvexExport::recorder(bool, std::function<void(bool, OptError)> cb) {
    cb(false, std::nullopt);
}
