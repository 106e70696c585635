/*
 * Keeps a client linked to its service through a two-stage handshake. connect() opens the
 * connection with the common interfaces and registers; a successful reply swaps in the interfaces
 * stored by the setters and then marks the client connected. An interruption puts the first stage
 * back and registers again on the same connection, while an invalidation drops the connection and
 * schedules a new connect(). The mutex guards the shared state, and callbacks hold the client
 * weakly, so it must be owned by a shared_ptr before connect() is called.
 */
#include "XPCClientBase.h"

#include <cstdio>

#include "dispatch/Queue.h"
#include "foundation/NotificationCenter.h"

namespace {
void printLine(const std::string& s) {
    std::printf("%s\n", s.c_str());
    // Flushed at once, as standard output to a pipe or file is otherwise held back in a buffer.
    std::fflush(stdout);
}
} // namespace

const std::string& XPCClientBase::ConnectionChanged() {
    static const std::string name = "ConnectionChanged";
    return name;
}

XPCClientBase::XPCClientBase() = default;

XPCClientBase::~XPCClientBase() {
    if (connection_) connection_->invalidate();
}

void XPCClientBase::setServerName(std::string name) {
    std::lock_guard lk(m_);
    serverName_ = std::move(name);
}
void XPCClientBase::setType(QXClientType t) {
    std::lock_guard lk(m_);
    type_ = t;
}
// This object and the two interfaces below are merely stored. They reach the connection when a
// registration succeeds, so a change made while registered waits for the next one.
void XPCClientBase::setExportedObject(xpc::ExportedObjectPtr o) {
    std::lock_guard lk(m_);
    exportedObject_ = std::move(o);
}
void XPCClientBase::setRemoteObjectInterface(xpc::InterfacePtr i) {
    std::lock_guard lk(m_);
    remoteObjectInterface_ = std::move(i);
}
void XPCClientBase::setExportedInterface(xpc::InterfacePtr i) {
    std::lock_guard lk(m_);
    exportedInterface_ = std::move(i);
}
std::string XPCClientBase::serverName() const {
    std::lock_guard lk(m_);
    return serverName_;
}
QXClientType XPCClientBase::type() const {
    std::lock_guard lk(m_);
    return type_;
}
xpc::ConnectionPtr XPCClientBase::connection() const {
    std::lock_guard lk(m_);
    return connection_;
}
bool XPCClientBase::connected() const {
    std::lock_guard lk(m_);
    return connected_;
}
XPCClientBase::ClientStatus XPCClientBase::status() const {
    std::lock_guard lk(m_);
    return status_;
}

// The notification is posted after the lock is released, so that observers do not run with the
// client's state locked.
void XPCClientBase::setConnectedFlag(bool value) {
    bool changed;
    {
        std::lock_guard lk(m_);
        changed = connected_ != value;
        connected_ = value;
    }
    if (changed) ns::NotificationCenter::defaultCenter().post(ConnectionChanged());
}

// Does nothing while a connection exists or after shutDown(), so repeated calls and a late
// reconnect timer are harmless.
void XPCClientBase::connect() {
    xpc::ConnectionPtr conn;
    {
        std::lock_guard lk(m_);
        if (connection_ || shutDown_) return;
        conn = xpc::Connection::machService(serverName_, 0);
        conn->setRemoteObjectInterface(QXXpcCommon::interface());
        conn->setExportedInterface(QXXpcP::interface());
        conn->setExportedObject(std::make_shared<CommonExport>());
        std::weak_ptr<XPCClientBase> weak = weak_from_this();
        // Held weakly because the connection stores these handlers: a strong pointer would make it
        // keep itself alive.
        std::weak_ptr<xpc::Connection> weakConn = conn;
        conn->setInterruptionHandler([weak, weakConn] {
            if (auto self = weak.lock()) self->handleInterruption(weakConn.lock());
        });
        conn->setInvalidationHandler([weak, weakConn] {
            if (auto self = weak.lock())
                self->handleInvalidation(weakConn.lock());
            else
                printLine("invalidation");
        });
        connection_ = conn;
        status_ = ClientStatus::regiterWaiting;
    }
    // Resumed once its handlers are in place; a refused connection reports through them.
    conn->resume();
    std::weak_ptr<XPCClientBase> weak = weak_from_this();
    register_([weak](bool ok) {
        if (auto self = weak.lock()) self->setRegistered(ok);
    });
}

void XPCClientBase::shutDown() {
    xpc::ConnectionPtr conn;
    {
        std::lock_guard lk(m_);
        // Set under the same lock that takes the connection away. A concurrent connect() has
        // either stored its connection already, which is then ended here, or sees the flag and
        // returns.
        shutDown_ = true;
        conn = std::move(connection_);
        status_ = ClientStatus::invalidate;
    }
    setConnectedFlag(false);
    if (!conn) return;
    // Once invalidated, nothing more that the service sends reaches a handler; what is already
    // running or queued on the connection's queue runs before this empty work does.
    conn->invalidate();
    // Waiting on the queue from work that runs on that queue would deadlock, so there the wait is
    // skipped.
    if (!conn->queue()->isCurrent())
        conn->queue()->sync([] {});
}

bool XPCClientBase::isShutDown() const {
    std::lock_guard lk(m_);
    return shutDown_;
}

// The completion is not called when there is no connection, when the proxy has the wrong
// interface, or when the client has gone. A refusal by the service reports false and leaves the
// connection open, with no retry from here.
void XPCClientBase::register_(std::function<void(bool)> completion) {
    xpc::ConnectionPtr conn = connection();
    if (!conn) return;
    std::weak_ptr<XPCClientBase> weak = weak_from_this();
    // A failed call invalidates the connection, which leads through handleInvalidation() to
    // another attempt after the delay.
    auto proxy = conn->remoteObjectProxyWithErrorHandler([weak, completion](const ns::Error& err) {
        auto self = weak.lock();
        if (!self) return;
        if (auto c = self->connection()) c->invalidate();
        printLine(err.description());
        if (completion) completion(false);
    });
    if (!proxy.conformsTo(QXXpcCommon::kName)) return;
    QXXpcCommonProxy(proxy).registWithType(int64_t(type()), [weak, completion, conn](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        auto current = self->connection();
        // The flag is lowered first because an interruption leaves it raised: without this,
        // registering again would go from true to true and post nothing. The interfaces are
        // swapped before completion(true), so that whoever learns of the connection can already
        // use them.
        if (current && ok) {
            // Registered: the normal course of a start, said nowhere.
            self->setConnectedFlag(false);
            xpc::InterfacePtr remote, exported;
            xpc::ExportedObjectPtr object;
            {
                std::lock_guard lk(self->m_);
                remote = self->remoteObjectInterface_;
                exported = self->exportedInterface_;
                object = self->exportedObject_;
            }
            current->setRemoteObjectInterface(remote);
            current->setExportedInterface(exported);
            current->setExportedObject(object);
            if (completion) completion(true);
        } else {
            if (completion) completion(false);
        }
    });
}

// The flag and the status change in two separate steps, so an observer of the flag may still read
// the earlier status.
void XPCClientBase::setRegistered(bool ok) {
    setConnectedFlag(ok);
    std::lock_guard lk(m_);
    status_ = ok ? ClientStatus::connected : ClientStatus::registerFailed;
}

void XPCClientBase::handleInterruption(const xpc::ConnectionPtr& captured) {
    printLine("interruption");
    {
        std::lock_guard lk(m_);
        status_ = ClientStatus::regiterWaiting;
    }
    // Back to the first stage before registering: register_() gives up silently when the proxy
    // does not conform to QXXpcCommon, as could be the case with the interfaces of the subclass.
    if (captured) {
        captured->setRemoteObjectInterface(QXXpcCommon::interface());
        captured->setExportedInterface(QXXpcP::interface());
        captured->setExportedObject(std::make_shared<CommonExport>());
    }
    std::weak_ptr<XPCClientBase> weak = weak_from_this();
    register_([weak](bool ok) {
        if (auto self = weak.lock()) self->setRegistered(ok);
    });
}

void XPCClientBase::handleInvalidation(const xpc::ConnectionPtr& invalidated) {
    bool hadConnection;
    bool wasRegistered;
    {
        std::lock_guard lk(m_);
        // A late invalidation of a connection that is not the current one any
        // more leaves the current one alone and schedules no second reconnect.
        if (invalidated && connection_ != invalidated) return;
        hadConnection = bool(connection_);
        // Read before the flag is cleared below, as it decides whether the loss is printed.
        wasRegistered = connected_;
    }
    // Only the loss of a registered connection is said: attempts while the
    // service is not up yet (the first start) are retried without a word.
    if (wasRegistered)
        printLine("invalidation");
    // The stored connection must be dropped before the timer fires, since connect() returns at
    // once while one is set.
    if (hadConnection) {
        setConnectedFlag(false);
        std::lock_guard lk(m_);
        connection_.reset();
    }
    {
        std::lock_guard lk(m_);
        status_ = ClientStatus::invalidate;
        // Checked again here because shutDown() may have run since the first lock was released.
        if (shutDown_) return;
    }
    std::weak_ptr<XPCClientBase> weak = weak_from_this();
    dispatch::globalQueue()->after(kReconnectDelay, [weak] {
        if (auto self = weak.lock()) self->connect();
    });
}
