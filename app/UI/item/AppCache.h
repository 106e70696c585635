#pragma once

#include <QIcon>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

// Path -> icon and display name of the application (or file) at that path, looked up once per path.
// Safe from any thread: the name is made at once; the icon is made on the GUI thread (a call from
// another thread asks the GUI thread to make it and finds it there later).
class AppCache {
  public:
    class App {
      public:
        App(QString name, QString target) : name(std::move(name)), target(std::move(target)) {}
        const QString name;   // last path component of the target (a bundle's ends in ".app")
        const QString target; // the enclosing application bundle, or the path itself
        // The workspace icon of the target (the generic icon when nothing is there). On the GUI thread
        // it is made on first use; elsewhere it is the icon made so far (null before).
        QIcon icon() const;
        void makeIcon() const; // GUI thread

      private:
        mutable std::mutex lock_;
        mutable std::optional<QIcon> icon_;
    };

    static AppCache& shared();

    // The entry of the path, made on first use and kept under the path exactly as given.
    std::shared_ptr<App> app(const QString& path);

    // The enclosing application bundle of a path: the path itself when it ends in ".app", or the folder
    // before "Contents" of ".../Contents/MacOS/<file>"; nothing for a missing path or a folder.
    static std::optional<QString> appBundlePath(const QString& path);

  private:
    AppCache() = default;
    std::mutex lock_;
    std::unordered_map<QString, std::shared_ptr<App>> cacheDic_;
};
