#include "QXHipsDaemonXpcServer.h"

#include <algorithm>
#include <cstdio>

#include "ActionBudget.h"
#include "TarvexExport.h"
#include "TarvexP.h"
#include "dispatch/Queue.h"
#include "kernel/Task.h"
#include "security/ExecCounter.h"
#include "security/PeerCheck.h"
#include "security/ProgramImage.h"

std::shared_ptr<QXHipsDaemonXpcServer> QXHipsDaemonXpcServer::share() {
    static auto* s = new std::shared_ptr<QXHipsDaemonXpcServer>(new QXHipsDaemonXpcServer);
    return *s;
}

security::PeerInfo QXHipsDaemonXpcServer::peerOf(const xpc::Connection& connection) {
    return security::PeerInfo{connection.processIdentifier(), connection.effectiveUserIdentifier(),
                              connection.effectiveGroupIdentifier(), connection.peerPidfd(),
                              connection.socketInode()};
}

bool QXHipsDaemonXpcServer::shouldAcceptNewConnection(const xpc::ConnectionPtr& connection) {
    std::string why;
    const security::PeerInfo peer = peerOf(*connection);
    // The image is taken before the check: an exec while the check runs leaves the image the
    // check saw, or the one it did not see, behind the one taken.
    std::shared_ptr<const security::ProgramImage> image =
        security::ProgramImage::of(peer.pid, &why, &security::ExecCounter::shared());
    if (!image || !security::PeerCheck::isTrustedPeer(peer, &why) || !image->unchanged(&why)) {
        xpc::log("refused peer " + std::to_string(peer.pid) + ": " + why);
        connection->refuse(why);
        return false;
    }
    // Every request after this one comes from the image admitted, or ends the connection.
    connection->setCallCheck([image](std::string* w) { return image->unchanged(w); });
    auto common = std::make_shared<CommonExport>();
    common->connection = connection;
    connection->setExportedObject(common);
    connection->setRemoteObjectInterface(QXXpcP::interface());
    connection->setExportedInterface(QXXpcCommon::interface());
    std::weak_ptr<xpc::Connection> weakConn = connection;
    connection->setInterruptionHandler([weakConn] {
        if (auto c = weakConn.lock()) c->invalidate();
    });
    std::weak_ptr<QXHipsDaemonXpcServer> weakSelf = shared_from_this();
    const xpc::Connection* raw = connection.get();
    connection->setInvalidationHandler([weakSelf, weakConn, raw] {
        auto self = weakSelf.lock();
        auto c = weakConn.lock();
        if (self && c) self->removeConnection(raw);
    });
    // Listed before it can speak: an app that registers on it at once must be seen by the
    // registration of any other. Should resume() refuse it, its invalidation takes it off again.
    {
        std::lock_guard<std::mutex> lk(lock_);
        connections.push_back(connection);
        images_.push_back({connection, image});
    }
    connection->resume();
    if (resumedForTesting) resumedForTesting(connection);
    return true;
}

void QXHipsDaemonXpcServer::removeConnection(const xpc::Connection* connection) {
    std::lock_guard<std::mutex> lk(lock_);
    auto gone = [&](const std::weak_ptr<xpc::Connection>& w) {
        auto c = w.lock();
        return !c || c.get() == connection;
    };
    std::erase_if(connections, gone);
    std::erase_if(images_, [&](const AdmittedImage& a) { return gone(a.connection); });
}

void QXHipsDaemonXpcServer::checkAdmittedImages() {
    std::vector<AdmittedImage> admitted;
    {
        std::lock_guard<std::mutex> lk(lock_);
        admitted = images_;
    }
    for (auto& a : admitted) {
        auto c = a.connection.lock();
        std::string why;
        if (!c || c->isInvalidated() || a.image->unchanged(&why))
            continue;
        xpc::log("ended the connection of peer " + std::to_string(a.image->pid()) + ": " + why);
        c->queue()->async([c] { c->invalidate(); });
    }
}

void QXHipsDaemonXpcServer::watchAdmittedImages() {
    std::weak_ptr<QXHipsDaemonXpcServer> weak = shared_from_this();
    dispatch::mainQueue()->after(kImageWatchInterval, [weak] {
        if (auto self = weak.lock()) {
            self->checkAdmittedImages();
            self->watchAdmittedImages();
        }
    });
}

std::vector<xpc::ConnectionPtr> QXHipsDaemonXpcServer::liveConnections() const {
    std::vector<xpc::ConnectionPtr> out;
    std::lock_guard<std::mutex> lk(lock_);
    for (auto& w : connections)
        if (auto c = w.lock()) out.push_back(c);
    return out;
}

void QXHipsDaemonXpcServer::CommonExport::registWithType(int64_t type, std::function<void(bool)> cb) {
    QXHipsDaemonXpcServer::share()->registerConnection(type, connection, std::move(cb));
}

void QXHipsDaemonXpcServer::registerConnection(int64_t type, const std::weak_ptr<xpc::Connection>& weakConn,
                                               std::function<void(bool)> cb) {
    std::printf("%lld\n", static_cast<long long>(type));
    std::fflush(stdout);
    if (type != int64_t(QXClientType::mainApp)) return cb(false);
    auto conn = weakConn.lock();
    if (!conn) return cb(false);

    std::lock_guard<std::mutex> reg(registration_);
    for (auto& other : liveConnections()) {
        if (other == conn || other->isInvalidated()) continue;
        // An app that has ended (killed, say) holds the place no longer, although its connection
        // may not have been taken down yet (its queue still at its last requests).
        if (other->peerHasGone()) {
            other->queue()->async([other] { other->invalidate(); });
            continue;
        }
        if (other->remoteObjectProxy().conformsTo(TarvexP::kName) && peerStalled(*other, xpc::Connection::kStalledFor)) {
            // A stopped app (a debugger, a suspended terminal) keeps the place only until another asks.
            xpc::log("ended the connection of app " + std::to_string(other->processIdentifier()) +
                     ", which reads nothing: another app registers");
            other->invalidate();
            continue;
        }
        if (other->remoteObjectProxy().conformsTo(TarvexP::kName)) {
            // Another app is registered: this one is dropped without an answer.
            std::weak_ptr<xpc::Connection> w = conn;
            dispatch::globalQueue()->async([w] {
                if (auto c = w.lock()) c->invalidate();
            });
            return;
        }
    }
    conn->setRemoteObjectInterface(TarvexP::interface());
    conn->setExportedInterface(QXKXpcPS::interface());
    auto exported = TarvexExport::make(conn);
    conn->setExportedObject(exported);
    cb(true);
    // The yes is on its way before anything else that is sent to the app as registered.
    {
        std::lock_guard<std::mutex> lk(lock_);
        answeredApp_ = conn;
    }
    exported->answered->store(true, std::memory_order_release);
}

void QXHipsDaemonXpcServer::sendAction(ns::Bytes data) {
    // On the library's delivery thread: the record waits for the app in the budget.
    ActionBudget::shared().put(std::move(data));
}

xpc::ConnectionPtr QXHipsDaemonXpcServer::registeredConnection() const {
    xpc::ConnectionPtr answered;
    {
        std::lock_guard<std::mutex> lk(lock_);
        answered = answeredApp_.lock();
    }
    if (answered && !answered->isInvalidated() && answered->remoteObjectProxy().conformsTo(TarvexP::kName))
        return answered;
    return nullptr;
}

bool QXHipsDaemonXpcServer::peerStalled(const xpc::Connection& connection, std::chrono::milliseconds stalledFor) {
    if (connection.peerStalledFor() >= stalledFor) return true;
    if (connection.peerHasGone()) return false;
    kern::task_basic_info_64 bi{};
    uint32_t count = kern::wordCount<kern::task_basic_info_64>();
    return kern::task_info(kern::task_t(connection.processIdentifier()), kern::TASK_BASIC_INFO_64, &bi, &count) ==
               kern::KERN_SUCCESS &&
           bi.suspend_count > 0;
}

void QXHipsDaemonXpcServer::endStalledApp() {
    auto c = registeredConnection();
    if (!c || !peerStalled(*c, xpc::Connection::kStalledFor)) return;
    xpc::log("ended the connection of app " + std::to_string(c->processIdentifier()) +
             ": it reads nothing, and the records waiting for it fill their budget");
    c->invalidate();
}
