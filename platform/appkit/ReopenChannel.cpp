#include "ReopenChannel.h"

#include "foundation/Paths.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace {
constexpr char kRequest = 'r';
constexpr char kAnswer = 'o';
} // namespace

QString ReopenChannel::socketPath(const QString& name) {
    const std::string folder = ns::temporaryDirectory();
    if (folder.empty())
        return {};
    return QString::fromStdString(folder) + name + QStringLiteral(".reopen");
}

bool ReopenChannel::askRunningApp(const QString& name, int timeoutMs) {
    const QString path = socketPath(name);
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(&kRequest, 1);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running app answers once it took the request.
    return socket.waitForReadyRead(timeoutMs) && socket.read(1) == QByteArray(1, kAnswer);
}

bool ReopenChannel::listen(const QString& name, std::function<void()> reopen) {
    const QString path = socketPath(name);
    if (path.isEmpty())
        return false;
    delete server_;
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left by an app that ended without closing it: nobody answers on it any more.
    if (!server_->listen(path)) {
        QLocalServer::removeServer(path);
        if (!server_->listen(path))
            return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this, reopen] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [socket, reopen] {
                if (socket->read(1) != QByteArray(1, kRequest))
                    return;
                if (reopen)
                    reopen();
                socket->write(&kAnswer, 1);
                socket->flush();
            });
        }
    });
    return true;
}
