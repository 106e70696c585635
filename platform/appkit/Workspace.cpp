#include "Workspace.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStyle>

#include <mutex>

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
