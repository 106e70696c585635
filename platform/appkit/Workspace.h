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
    // The icon of the file at the path; the generic file icon when nothing is there.
    // Thread: the GUI thread (icons are GUI objects).
    static QIcon iconForFile(const QString& path);

    // Replaces the desktop opener (an empty function restores it).
    static void setOpener(Opener opener);
};
