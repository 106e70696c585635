#include "Workspace.h"

#include <QDesktopServices>
#include <QFileIconProvider>
#include <QFileInfo>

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

QIcon Workspace::iconForFile(const QString& path) {
    QFileIconProvider provider;
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists())
        return provider.icon(QAbstractFileIconProvider::File);
    QIcon icon = provider.icon(info);
    if (icon.isNull())
        icon =
            provider.icon(info.isDir() ? QAbstractFileIconProvider::Folder : QAbstractFileIconProvider::File);
    return icon;
}

void Workspace::setOpener(Opener opener) {
    std::lock_guard<std::mutex> hold(gOpenerLock);
    gOpener = std::move(opener);
}
