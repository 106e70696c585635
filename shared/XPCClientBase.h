#pragma once
// Client side of the service connection: connects, registers with its client
// type, switches to the interfaces its subclass chose once registered, and
// keeps the link alive (re-registers after an interruption, connects again
// 1.0 s after an invalidation). Posts "ConnectionChanged" whenever `connected`
// changes.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "QXClientType.h"
#include "QXXpcP.h"
#include "xpc/Connection.h"

class XPCClientBase : public std::enable_shared_from_this<XPCClientBase> {
public:
    enum class ClientStatus { ini, regiterWaiting, connected, invalidate, registerFailed };

    // Exported while the connection is at its first stage.
    class CommonExport : public QXXpcPExported {
    public:
        void isConnected(std::function<void(bool)> cb) override { cb(true); }
    };

    static const std::string& ConnectionChanged();

    XPCClientBase();
    // A client that goes away takes its connection with it: a connection left
    // running without its client would stay registered with nobody to answer.
    virtual ~XPCClientBase();

    // Set by the subclass before connect().
    void setServerName(std::string name);
    void setType(QXClientType t);
    void setExportedObject(xpc::ExportedObjectPtr o);
    void setRemoteObjectInterface(xpc::InterfacePtr i);
    void setExportedInterface(xpc::InterfacePtr i);

    std::string serverName() const;
    QXClientType type() const;
    xpc::ConnectionPtr connection() const;
    bool connected() const;
    ClientStatus status() const;

    void connect();
    // Ends the link for good (the app is quitting): the connection is invalidated, nothing connects
    // again, and a call of the service already running on the connection's queue has ended when this
    // returns, so that none runs while the process is being torn down. Not to be called on that queue.
    void shutDown();
    bool isShutDown() const;
    // `register` is a reserved word in C++.
    void register_(std::function<void(bool)> completion);
    void setRegistered(bool ok);
    void handleInterruption(const xpc::ConnectionPtr& captured);
    void handleInvalidation(const xpc::ConnectionPtr& invalidated);

    // The delay before connecting again after an invalidation (1.0 s).
    static constexpr double kReconnectDelay = 1.0;

private:
    // Sets `connected`; posts "ConnectionChanged" when it changed.
    void setConnectedFlag(bool value);

    mutable std::recursive_mutex m_;
    std::string serverName_;
    QXClientType type_ = QXClientType(0);
    xpc::ConnectionPtr connection_;
    bool connected_ = false;
    ClientStatus status_ = ClientStatus::ini;
    bool shutDown_ = false;
    xpc::ExportedObjectPtr exportedObject_;
    xpc::InterfacePtr remoteObjectInterface_;
    xpc::InterfacePtr exportedInterface_;
};
