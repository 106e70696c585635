// Tarvex: the windowed app. Takes nothing from its command line.

#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "AppDelegate.h"
#include "dispatch/Queue.h"

namespace {
int gQuitPipe[2] = {-1, -1};

void requestQuit(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gQuitPipe[1], &byte, 1);
}
} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvex"));
    // The main queue runs on the Qt event loop.
    dispatch::setMainDriver([](dispatch::Work work) {
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    // Ending the session (SIGTERM) or an interrupt quits like the menu does, so the clean-up runs.
    if (::pipe2(gQuitPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(gQuitPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
        struct sigaction action {};
        action.sa_handler = requestQuit;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }
    AppDelegate::registerScenes();
    AppDelegate delegate;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                     [&delegate] { delegate.applicationWillTerminate(); });
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}
