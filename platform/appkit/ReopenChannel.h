#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;

// The system's reopen request, which the desktop here does not send: the app runs once per user, and starting
// it again (as a click on its icon in the launcher does) asks the running app to reopen instead of starting a
// second one. The channel is a local socket in the user's private temporary folder; the file whose lock the
// one run holds lies beside the record store (the folder for large temporary files), which it guards.
class ReopenChannel : public QObject {
    Q_OBJECT
  public:
    explicit ReopenChannel(QObject* parent = nullptr) : QObject(parent) {}

    // The socket of the app `name` of this user; empty without a private temporary folder.
    static QString socketPath(const QString& name);

    // Decides a start of the app `name`: true when this start is the app's one run for this user and goes on
    // (it holds the claim from here until the process ends); false when another run holds it, which was asked
    // to reopen its window: the start then ends, whether that run answered in time or not (a run that is busy
    // answers late, and two runs would share and empty one record store). Without a claim to take (no private
    // folder for large temporary files) a start runs unless a running app answers.
    static bool claimRun(const QString& name, int timeoutMs = 2000);

    // When the app runs already for this user, asks it to reopen and answers true (the caller then ends).
    static bool askRunningApp(const QString& name, int timeoutMs = 2000);

    // Takes the requests of later starts: `reopen` runs on this thread for each of them. False when the
    // channel cannot be opened (the app then runs without it), also when another process listens on it.
    bool listen(const QString& name, std::function<void()> reopen);

  private:
    QLocalServer* server_ = nullptr;
};
