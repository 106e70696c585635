#include "Workspace.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QStyle>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace {
std::mutex gOpenerLock;
Workspace::Opener gOpener;
} // namespace

bool Workspace::openURL(const QUrl& url) {
    if (!url.isValid())
        return false;
    Opener opener;
    {
        std::lock_guard<std::mutex> hold(gOpenerLock);
        opener = gOpener;
    }
    if (opener)
        return opener(url);
    return QDesktopServices::openUrl(url);
}

bool Workspace::openFile(const QString& path) {
    if (path.isEmpty())
        return false;
    return openURL(QUrl::fromLocalFile(path));
}

void Workspace::openFile(const QString& path, std::function<void()> failed) {
    auto fail = [failed] {
        if (QCoreApplication* app = QCoreApplication::instance(); app && failed)
            QMetaObject::invokeMethod(app, failed, Qt::QueuedConnection);
    };
    if (path.isEmpty()) {
        fail();
        return;
    }
    const QUrl url = QUrl::fromLocalFile(path);
    bool replaced = false;
    {
        std::lock_guard<std::mutex> hold(gOpenerLock);
        replaced = static_cast<bool>(gOpener);
    }
    // The desktop's opener tells by its exit status whether a program took the file; the desktop services
    // only whether the opener started. Without it, they are all there is.
    const QString opener = replaced ? QString() : QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        if (!openURL(url))
            fail();
        return;
    }
    const QByteArray program = QFile::encodeName(opener), file = QFile::encodeName(path);
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(file.constData()), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.constData(), nullptr, nullptr, argv, environ) != 0) {
        fail();
        return;
    }
    // Waited for aside: the opener may stay as long as the program it started.
    std::thread([pid, fail] {
        int status = 0;
        pid_t ended;
        while ((ended = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (ended != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail();
    }).detach();
}

Workspace::FileLook Workspace::lookOfFile(const QString& path) {
    FileLook look;
    if (path.isEmpty())
        return look;
    const QFileInfo info(path);
    look.exists = info.exists();
    if (!look.exists)
        return look;
    look.dir = info.isDir();
    look.symLink = info.isSymLink();
    // The content type only of a regular file: reading a pipe or a device could wait for ever.
    if (info.isFile()) {
        const QMimeType type = QMimeDatabase().mimeTypeForFile(info);
        look.iconName = type.iconName();
        look.genericIconName = type.genericIconName();
    }
    return look;
}

QIcon Workspace::iconForLook(const FileLook& look) {
    QFileIconProvider provider;
    if (!look.exists)
        return provider.icon(QAbstractFileIconProvider::File);
    QIcon icon;
    if (!look.dir) {
        if (!look.iconName.isEmpty())
            icon = QIcon::fromTheme(look.iconName);
        if (icon.isNull() && !look.genericIconName.isEmpty())
            icon = QIcon::fromTheme(look.genericIconName);
    }
    if (icon.isNull() && look.symLink && qobject_cast<QApplication*>(QCoreApplication::instance()))
        icon = QApplication::style()->standardIcon(look.dir ? QStyle::SP_DirLinkIcon : QStyle::SP_FileLinkIcon);
    if (icon.isNull())
        icon = provider.icon(look.dir ? QAbstractFileIconProvider::Folder : QAbstractFileIconProvider::File);
    return icon;
}

QIcon Workspace::iconForFile(const QString& path) {
    return iconForLook(lookOfFile(path));
}

void Workspace::setOpener(Opener opener) {
    std::lock_guard<std::mutex> hold(gOpenerLock);
    gOpener = std::move(opener);
}
