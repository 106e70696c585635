#pragma once

#include "Workspace.h"

#include <QIcon>
#include <QObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

// Path -> icon and display name of the application (or file) at that path, looked up once per path.
// Safe from any thread, and no call waits for the file system: an entry is made at once from the path's
// text, and one worker thread looks at the file (is it there, is it a folder, its type) and completes the
// entry. The icon is made on the GUI thread from what the worker found; then appsCompleted() is emitted
// there and the visible windows are repainted, so that tables show the completed entries. A file system
// that stops answering holds up only the entries behind it, never a caller.
class AppCache : public QObject {
    Q_OBJECT

  public:
    class App {
      public:
        explicit App(const QString& path);

        // The last path component of the target (a bundle's ends in ".app"). Until the entry is complete it
        // is read from the path's text: the bundle when the path has the layout of one's executable.
        QString name() const;
        // The enclosing application bundle, or the path itself (see name()).
        QString target() const;
        // The workspace icon of the target (the generic icon when nothing is there, and until the entry is
        // complete). On the GUI thread it is made on first use; elsewhere it is the icon made so far (null
        // before).
        QIcon icon() const;
        // Whether the worker has looked at the file; waits at most the given time for it.
        bool complete() const;
        bool waitComplete(std::chrono::milliseconds most) const;

      private:
        friend class AppCache;
        void finish(const QString& target, const Workspace::FileLook& look); // the worker
        void makeIcon() const; // GUI thread

        const QString path_;
        mutable std::mutex lock_;
        mutable std::condition_variable completed_;
        QString name_;
        QString target_;
        std::optional<Workspace::FileLook> look_;
        mutable std::optional<QIcon> icon_;
    };

    static AppCache& shared();
    // For tests: a cache of their own, never destroyed (like the shared one).
    static AppCache& makeForTesting();

    // Ends the work for good, as the app quits (call on the GUI thread, before the application object goes):
    // the worker looks at no further file and posts nothing to the GUI thread once this returns, and
    // appsCompleted() is not emitted again. Entries asked for later are made from the path's text and never
    // completed. A look-up under way is waited for up to kLookWaitAtStop: a worker held longer by a file
    // system that stopped answering stays where it is.
    void stop();
    static constexpr std::chrono::milliseconds kLookWaitAtStop{2000};

    // The entry of the path, made on first use and kept under the path exactly as given.
    std::shared_ptr<App> app(const QString& path);

    // The enclosing application bundle of a path: the path itself when it ends in ".app", or the folder
    // before "Contents" of ".../Contents/MacOS/<file>"; nothing for a missing path or a folder.
    // Asks the file system.
    static std::optional<QString> appBundlePath(const QString& path);
    // The same from the text alone, as if the path named a file.
    static std::optional<QString> appBundlePathOfText(const QString& path);

  signals:
    // Entries were completed (GUI thread).
    void appsCompleted();

  private:
    AppCache();
    void work();
    void tell();

    std::mutex lock_;
    std::condition_variable pendingAdded_;
    std::condition_variable lookEnded_; // a look-up ended after stop()
    std::unordered_map<QString, std::shared_ptr<App>> cacheDic_;
    std::deque<std::shared_ptr<App>> pending_;
    std::vector<std::shared_ptr<App>> completedUntold_;
    bool workerStarted_ = false;
    bool tellPosted_ = false;
    bool stopped_ = false;
    bool looking_ = false; // the worker looks at a file, outside the lock
};
