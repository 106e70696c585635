#pragma once

#include <QIcon>
#include <QString>
#include <QUrl>

#include <functional>

// The desktop's workspace calls: open a URL or a file with the handler the desktop chose, and the icon
// of a file. Tests replace the opener so that nothing is launched.
class Workspace {
  public:
    using Opener = std::function<bool(const QUrl&)>;

    static bool openURL(const QUrl& url);
    // Opens a local file (or folder) by path; false when the path is empty or opening failed.
    static bool openFile(const QString& path);
    // Opens a local file with the program the desktop chose for its type, and runs `failed` on the GUI thread
    // when that cannot be done: soon when no opener can be started, or later, when the desktop's opener
    // ends with a failure (no program for the file's type). An opener that stays on, showing the file, tells
    // nothing; neither does a success.
    static void openFile(const QString& path, std::function<void()> failed);
    // What the icon of a file depends on, as the file system tells it.
    struct FileLook {
        bool exists = false;
        bool dir = false;
        bool symLink = false;
        QString iconName;        // of the file's content type (regular files only)
        QString genericIconName; // of the broader kind of that type
        bool bundle = false;     // a folder that is an application bundle (it has "Contents/Info.plist")
        QString bundleIcon;      // the bundle's own icon file, as its information list names it
    };
    // Asks the file system about the path: any thread, and it takes as long as that file system does to
    // answer (for ever on one that stopped answering), so never on the GUI thread where that matters.
    static FileLook lookOfFile(const QString& path);
    // The icon for what was found: an application bundle's own icon, else the icon of an application (never
    // a folder's); reads no file but the bundle's icon. Thread: the GUI thread (icons are GUI objects).
    static QIcon iconForLook(const FileLook& look);
    // The icon file that a bundle's information list names ("CFBundleIconFile", a file of
    // "Contents/Resources", with or without its ".svg" or ".png" ending); empty when it names none there.
    static QString bundleIconFile(const QString& bundlePath);
    // The icon of the file at the path (both steps above); the generic file icon when nothing is there.
    // Thread: the GUI thread.
    static QIcon iconForFile(const QString& path);

    // Replaces the desktop opener (an empty function restores it).
    static void setOpener(Opener opener);
};
