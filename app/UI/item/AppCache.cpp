#include "AppCache.h"

#include "Workspace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>

namespace {
bool onGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
} // namespace

QIcon AppCache::App::icon() const {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (icon_)
            return *icon_;
    }
    if (!onGuiThread())
        return QIcon();
    makeIcon();
    std::lock_guard<std::mutex> hold(lock_);
    return icon_ ? *icon_ : QIcon();
}

void AppCache::App::makeIcon() const {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (icon_)
            return;
    }
    QIcon made = Workspace::iconForFile(target); // outside the lock: may take a while
    std::lock_guard<std::mutex> hold(lock_);
    if (!icon_)
        icon_ = made;
}

AppCache& AppCache::shared() {
    static AppCache instance;
    return instance;
}

std::optional<QString> AppCache::appBundlePath(const QString& path) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || info.isDir())
        return std::nullopt;
    if (path.endsWith(QStringLiteral(".app")))
        return path;
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const qsizetype n = parts.size();
    if (n > 3 && parts.at(n - 2) == QStringLiteral("MacOS") && parts.at(n - 3) == QStringLiteral("Contents"))
        return QStringLiteral("/") + parts.mid(0, n - 3).join(QLatin1Char('/'));
    return std::nullopt;
}

std::shared_ptr<AppCache::App> AppCache::app(const QString& path) {
    std::shared_ptr<App> entry;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = cacheDic_.find(path);
        if (found != cacheDic_.end())
            return found->second;
        const QString target = appBundlePath(path).value_or(path);
        const QString cleaned = QDir::cleanPath(target);
        QString name = QFileInfo(cleaned).fileName();
        if (name.isEmpty())
            name = cleaned;
        entry = std::make_shared<App>(name, target);
        cacheDic_.emplace(path, entry);
    }
    if (onGuiThread()) {
        entry->makeIcon();
    } else if (QCoreApplication* app = QCoreApplication::instance()) {
        std::weak_ptr<App> weak = entry;
        QMetaObject::invokeMethod(
            app,
            [weak] {
                if (auto made = weak.lock())
                    made->makeIcon();
            },
            Qt::QueuedConnection);
    }
    return entry;
}
