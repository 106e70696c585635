#include "AppCache.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QWidget>

#include <thread>

namespace {
bool onGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool withWidgets() {
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

// The last component of the cleaned path, by its text alone.
QString lastComponent(const QString& path) {
    const QString cleaned = QDir::cleanPath(path);
    const QString name = cleaned.mid(cleaned.lastIndexOf(QLatin1Char('/')) + 1);
    return name.isEmpty() ? cleaned : name;
}
} // namespace

AppCache::App::App(const QString& path)
    : path_(path), target_(appBundlePathOfText(path).value_or(path)) {
    name_ = lastComponent(target_);
}

QString AppCache::App::name() const {
    std::lock_guard<std::mutex> hold(lock_);
    return name_;
}

QString AppCache::App::target() const {
    std::lock_guard<std::mutex> hold(lock_);
    return target_;
}

bool AppCache::App::complete() const {
    std::lock_guard<std::mutex> hold(lock_);
    return look_.has_value();
}

bool AppCache::App::waitComplete(std::chrono::milliseconds most) const {
    std::unique_lock<std::mutex> hold(lock_);
    return completed_.wait_for(hold, most, [this] { return look_.has_value(); });
}

void AppCache::App::finish(const QString& target, const Workspace::FileLook& look) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        target_ = target;
        name_ = lastComponent(target);
        look_ = look;
    }
    completed_.notify_all();
}

QIcon AppCache::App::icon() const {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (icon_)
            return *icon_;
    }
    if (!onGuiThread())
        return QIcon();
    makeIcon();
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (icon_)
            return *icon_;
    }
    return Workspace::iconForLook({}); // the generic icon until the file was looked at
}

void AppCache::App::makeIcon() const {
    std::optional<Workspace::FileLook> look;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (icon_ || !look_)
            return;
        look = look_;
    }
    QIcon made = Workspace::iconForLook(*look);
    std::lock_guard<std::mutex> hold(lock_);
    if (!icon_)
        icon_ = made;
}

AppCache::AppCache() = default;

AppCache& AppCache::shared() {
    // Never destroyed: the worker may still be waiting on a file system when the program ends.
    static AppCache* instance = new AppCache;
    return *instance;
}

AppCache& AppCache::makeForTesting() {
    return *new AppCache;
}

void AppCache::stop() {
    std::unique_lock<std::mutex> hold(lock_);
    stopped_ = true;
    pending_.clear();
    completedUntold_.clear();
    pendingAdded_.notify_all(); // a worker waiting for entries ends
    // A look-up under way uses Qt's file and type databases, which go with the program's end: it is waited
    // for, but not for long, since a file system that stopped answering may hold it for good.
    lookEnded_.wait_for(hold, kLookWaitAtStop, [this] { return !looking_; });
}

std::optional<QString> AppCache::appBundlePathOfText(const QString& path) {
    if (path.isEmpty())
        return std::nullopt;
    if (path.endsWith(QStringLiteral(".app")))
        return path;
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const qsizetype n = parts.size();
    if (n > 3 && parts.at(n - 2) == QStringLiteral("MacOS") && parts.at(n - 3) == QStringLiteral("Contents"))
        return QStringLiteral("/") + parts.mid(0, n - 3).join(QLatin1Char('/'));
    return std::nullopt;
}

std::optional<QString> AppCache::appBundlePath(const QString& path) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || info.isDir())
        return std::nullopt;
    return appBundlePathOfText(path);
}

std::shared_ptr<AppCache::App> AppCache::app(const QString& path) {
    std::shared_ptr<App> entry;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = cacheDic_.find(path);
        if (found != cacheDic_.end())
            return found->second;
        entry = std::make_shared<App>(path);
        cacheDic_.emplace(path, entry);
        if (stopped_)
            return entry; // the app quits: the text is all it gets
        pending_.push_back(entry);
        if (!workerStarted_) {
            std::thread([this] { work(); }).detach();
            workerStarted_ = true;
        }
    }
    pendingAdded_.notify_one();
    return entry;
}

void AppCache::work() {
    for (;;) {
        std::shared_ptr<App> entry;
        {
            std::unique_lock<std::mutex> hold(lock_);
            pendingAdded_.wait(hold, [this] { return stopped_ || !pending_.empty(); });
            if (stopped_)
                return;
            entry = std::move(pending_.front());
            pending_.pop_front();
            looking_ = true;
        }
        // Outside every lock: this is where a file system that stopped answering holds the worker.
        const QString target = appBundlePath(entry->path_).value_or(entry->path_);
        entry->finish(target, Workspace::lookOfFile(target));

        // Posted under the lock, so that once stop() has returned no post is under way: the application
        // object may be going then.
        std::lock_guard<std::mutex> hold(lock_);
        looking_ = false;
        if (stopped_) {
            lookEnded_.notify_all();
            return;
        }
        completedUntold_.push_back(std::move(entry));
        if (tellPosted_)
            continue;
        if (QCoreApplication* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(app, [this] { tell(); }, Qt::QueuedConnection);
            tellPosted_ = true;
        } else {
            completedUntold_.clear(); // nobody to tell; icons are made when asked for
        }
    }
}

void AppCache::tell() {
    std::vector<std::shared_ptr<App>> completed;
    {
        std::lock_guard<std::mutex> hold(lock_);
        completed.swap(completedUntold_);
        tellPosted_ = false;
        if (stopped_)
            return;
    }
    if (!withWidgets())
        return;
    // The icons are made here, so that callers on other threads find them too.
    for (const auto& entry : completed)
        entry->makeIcon();
    emit appsCompleted();
    // The tables ask for names and icons as they paint.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible())
            window->update();
}
