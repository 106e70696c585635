#include "ReopenChannel.h"

#include "foundation/Paths.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
constexpr char kRequest = 'r';
constexpr char kAnswer = 'o';

// The claim of this process's run; open (and locked) until the process ends, so the kernel releases it however
// the run ends.
int gClaim = -1;
// The claim's folder, locked while the run lasts (see holdFolder).
int gFolder = -1;

enum class Claim { Taken, HeldByAnother, Unavailable };

// The folder of the claim and the record store keeps files that grow old while the app runs (the claim itself,
// a full page of the store): the machine's clean-up of old temporary files passes over a folder that somebody
// holds a lock on, and over everything in it. Its own lock is short: a start that meets it tries again a while.
void holdFolder(const std::string& folder) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    for (int tries = 0; tries < 50; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            gFolder = fd;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        ::usleep(20000);
    }
    ::close(fd);
}

// The lock lies beside the record store, whatever the start's environment says of the runtime folder: two
// runs that would share the store always meet here.
Claim takeClaim(const QString& name) {
    const std::string folder = ns::diskTemporaryDirectory();
    if (folder.empty())
        return Claim::Unavailable;
    const std::string path = folder + QFile::encodeName(name).toStdString() + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Claim::Unavailable;
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        gClaim = fd;
        holdFolder(folder);
        return Claim::Taken;
    }
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? Claim::HeldByAnother : Claim::Unavailable;
}

// Whether a process listens on the local socket `path`: a connection that is refused (or finds nothing) has
// none; one that is taken or waits in the queue has one. Answers true also when it cannot tell.
bool someoneListens(const QString& path) {
    const QByteArray file = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (file.size() >= static_cast<qsizetype>(sizeof(address.sun_path)))
        return true;
    std::memcpy(address.sun_path, file.constData(), static_cast<size_t>(file.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return true;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int error = errno;
    ::close(fd);
    return rc == 0 || (error != ECONNREFUSED && error != ENOENT);
}
} // namespace

QString ReopenChannel::socketPath(const QString& name) {
    const std::string folder = ns::temporaryDirectory();
    if (folder.empty())
        return {};
    return QString::fromStdString(folder) + name + QStringLiteral(".reopen");
}

bool ReopenChannel::claimRun(const QString& name, int timeoutMs) {
    switch (takeClaim(name)) {
    case Claim::Taken:
        return true;
    case Claim::HeldByAnother:
        askRunningApp(name, timeoutMs);
        return false;
    case Claim::Unavailable:
        break;
    }
    return !askRunningApp(name, timeoutMs);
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
    // Listening replaces whatever lies at the path. A socket left by an app that ended without closing it goes
    // (nobody answers on it any more); one that a live app listens on stays its own.
    if (someoneListens(path))
        return false;
    QLocalServer::removeServer(path);
    if (!server_->listen(path))
        return false;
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
