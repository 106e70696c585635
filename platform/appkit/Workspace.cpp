/*
 * Opens URLs and files through a replaceable handler and picks icons for files. A plain open goes
 * to gOpener, or to the desktop services when that is empty; the form with a failure callback can
 * start xdg-open itself and learn the outcome on a waiting thread. Icons take two steps:
 * lookOfFile() gathers what the file system tells into a FileLook, and iconForLook() turns that
 * into an icon through a chain of fallbacks.
 */
#include "Workspace.h"

#include "Bundle.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>
#include <QStandardPaths>
#include <QStyle>
#include <QSvgRenderer>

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
        // Copied so that the call below runs without the lock: an opener that calls setOpener()
        // would otherwise block on a mutex its own thread holds.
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
    // Queued to the application's thread, so the callback does not run inside openFile() itself,
    // even for an empty path. Without an application object or a callback, nothing happens.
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
    // No shell is involved, so spaces and quotes in the path reach the opener unchanged, as one
    // argument. The entries point into the byte arrays above, which must outlive the spawn call.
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
        // The status means something only when waitpid() returned this pid. Exit status 0 is
        // silent; status 3, death by a signal or a failed wait all count as failure.
        if (ended != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail();
    }).detach();
}

Workspace::FileLook Workspace::lookOfFile(const QString& path) {
    FileLook look;
    if (path.isEmpty())
        return look;
    const QFileInfo info(path);
    // Follows symbolic links: a link whose target is gone counts as absent and leaves the other
    // fields at their defaults, while a link to a folder sets both dir and symLink.
    look.exists = info.exists();
    if (!look.exists)
        return look;
    look.dir = info.isDir();
    look.symLink = info.isSymLink();
    if (look.dir && QFileInfo(path + QStringLiteral("/Contents/Info.plist")).isFile()) {
        look.bundle = true;
        look.bundleIcon = bundleIconFile(path);
    }
    // The content type only of a regular file: reading a pipe or a device could wait for ever.
    if (info.isFile()) {
        const QMimeType type = QMimeDatabase().mimeTypeForFile(info);
        look.iconName = type.iconName();
        look.genericIconName = type.genericIconName();
    }
    return look;
}

QString Workspace::bundleIconFile(const QString& bundlePath) {
    const QString name = Bundle::infoStrings(bundlePath).value(QStringLiteral("CFBundleIconFile"));
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..") ||
        name == QLatin1String("."))
        return QString();
    const QString resources = bundlePath + QStringLiteral("/Contents/Resources/");
    // The name as written wins: "App" tries App, App.svg and App.png in that order.
    for (const QString& candidate : {name, name + QStringLiteral(".svg"), name + QStringLiteral(".png")})
        if (QFileInfo(resources + candidate).isFile())
            return resources + candidate;
    return QString();
}

namespace {
// An icon from an image file; an SVG file drawn at the sizes that lists and windows ask for.
QIcon iconFromFile(const QString& file) {
    if (!file.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive))
        return QIcon(file);
    QSvgRenderer renderer(file);
    if (!renderer.isValid())
        return QIcon();
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128}) {
        QPixmap pixmap(size, size);
        // A new pixmap starts with undefined contents, which would show wherever the drawing
        // leaves gaps.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
} // namespace

QIcon Workspace::iconForLook(const FileLook& look) {
    QFileIconProvider provider;
    if (!look.exists)
        return provider.icon(QAbstractFileIconProvider::File);
    QIcon icon;
    if (look.bundle) {
        if (!look.bundleIcon.isEmpty())
            icon = iconFromFile(look.bundleIcon);
        if (icon.isNull())
            icon = QIcon::fromTheme(QStringLiteral("application-x-executable"));
        if (icon.isNull())
            icon = provider.icon(QAbstractFileIconProvider::File);
        return icon;
    }
    if (!look.dir) {
        if (!look.iconName.isEmpty())
            icon = QIcon::fromTheme(look.iconName);
        if (icon.isNull() && !look.genericIconName.isEmpty())
            icon = QIcon::fromTheme(look.genericIconName);
    }
    // A link to a plain folder gets here without an icon, a link to a text file only when the
    // theme has none for its type. The style needs a widget application, hence the cast.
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
