#pragma once
// The service's connection server: listens on the service socket, admits
// checked peers, lets exactly one app register at a time, and broadcasts
// activity records to the registered app.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "QXClientType.h"
#include "QXXpcP.h"
#include "TarvexP.h"
#include "xpc/Connection.h"
#include "security/PeerCheck.h"
#include "security/ProgramImage.h"
#include "xpc/Listener.h"

class QXHipsDaemonXpcServer : public std::enable_shared_from_this<QXHipsDaemonXpcServer> {
public:
    class CommonExport;
    class TarvexExport;

    static constexpr const char* kMachServiceName = "ZK81VW36TQ.group.cn.morvane.group.TarvexEx";

    static std::shared_ptr<QXHipsDaemonXpcServer> share();

    std::atomic<bool> providerRuning{false};
    std::shared_ptr<xpc::Listener> listener;

    // The listener's delegate.
    bool shouldAcceptNewConnection(const xpc::ConnectionPtr& connection);
    // Tests: runs on the listener's thread after an admitted connection is resumed, before
    // its acceptance ends. Set it before the listener runs.
    std::function<void(const xpc::ConnectionPtr&)> resumedForTesting;
    // Sends one activity record to the registered app: it waits for the app in the service's
    // budget (ActionBudget) and never holds up the caller.
    void sendAction(ns::Bytes data);
    // The registered app's connection; null when no app is registered.
    xpc::ConnectionPtr registeredConnection() const;
    // The records waiting for the registered app filled their budget: when the app reads nothing (for
    // Connection::kStalledFor, or its process is stopped), its connection ends.
    void endStalledApp();
    // Whether the peer of a connection reads nothing: its process is stopped, or it has taken nothing
    // of what waits for it for `stalledFor`.
    static bool peerStalled(const xpc::Connection& connection, std::chrono::milliseconds stalledFor);

    // Registration of a connection (the body of registWithType:cb:).
    void registerConnection(int64_t type, const std::weak_ptr<xpc::Connection>& weakConn,
                            std::function<void(bool)> cb);

    // What the peer check needs to know of a connection's peer.
    static security::PeerInfo peerOf(const xpc::Connection& connection);

    // A snapshot of the connections that still exist, in order of acceptance.
    std::vector<xpc::ConnectionPtr> liveConnections() const;

    // Each admitted connection is checked before each of its requests; it is also looked at this
    // often without one, so that a program that ran an exec and asks nothing (while activity
    // records are sent to it) loses its connection all the same.
    static constexpr double kImageWatchInterval = 0.5;
    // Starts the look on the main queue, for the life of the server.
    void watchAdmittedImages();
    // One look: ends every connection whose peer no longer runs the image admitted.
    void checkAdmittedImages();

private:
    QXHipsDaemonXpcServer() = default;
    void removeConnection(const xpc::Connection* connection);

    mutable std::mutex lock_;
    std::vector<std::weak_ptr<xpc::Connection>> connections;
    // The program image each connection was admitted for.
    struct AdmittedImage {
        std::weak_ptr<xpc::Connection> connection;
        std::shared_ptr<const security::ProgramImage> image;
    };
    std::vector<AdmittedImage> images_;
    // The app whose registration was answered yes last (under lock_).
    std::weak_ptr<xpc::Connection> answeredApp_;
    // Held across a registration's check and switch, so that two apps
    // registering at the same moment cannot both be admitted.
    std::mutex registration_;
};

class QXHipsDaemonXpcServer::CommonExport : public QXXpcCommonExported {
public:
    std::weak_ptr<xpc::Connection> connection;
    void isConnected(std::function<void(bool)> cb) override { cb(true); }
    void registWithType(int64_t type, std::function<void(bool)> cb) override;
};
