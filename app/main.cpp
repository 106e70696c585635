// Tarvex: the windowed app. Takes nothing from its command line.

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "AppDelegate.h"
#include "AppStyle.h"
#include "ReopenChannel.h"
#include "dispatch/Queue.h"
#include "foundation/Paths.h"

#ifdef TARVEX_HAS_PROC
#include "ProcScenes.h"
#endif
#ifdef TARVEX_HAS_ACTIONS
#include "ActionsScenes.h"
#endif
#ifdef TARVEX_HAS_NET
#include "NetScenes.h"
#endif
#ifdef TARVEX_HAS_LAUNCHD
#include "LaunchdScenes.h"
#endif
#ifdef TARVEX_HAS_IOREG
#include "IORegScenes.h"
#endif
#ifdef TARVEX_HAS_KEXT
#include "KextScenes.h"
#endif

namespace {
int gQuitPipe[2] = {-1, -1};

void requestQuit(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gQuitPipe[1], &byte, 1);
}
// The pages of the main window's six tabs.
void registerScreens() {
#ifdef TARVEX_HAS_PROC
    registerProcScenes();
#endif
#ifdef TARVEX_HAS_ACTIONS
    registerActionsScenes();
#endif
#ifdef TARVEX_HAS_NET
    registerNetScenes();
#endif
#ifdef TARVEX_HAS_LAUNCHD
    registerLaunchdScenes();
#endif
#ifdef TARVEX_HAS_IOREG
    registerIORegScenes();
#endif
#ifdef TARVEX_HAS_KEXT
    registerKextScenes();
#endif
}
} // namespace

int main(int argc, char** argv) {
    // Other processes of the same user may neither trace the app nor read its memory:
    // the service trusts the code the app runs.
    prctl(PR_SET_DUMPABLE, 0);
    signal(SIGPIPE, SIG_IGN);
    // The toolkit keeps its runtime files in $XDG_RUNTIME_DIR, which a root app started through sudo or
    // pkexec lacks: it gets a private one before the toolkit looks (else the toolkit makes one of a name that
    // anybody can take first, and says so at every start).
    ns::provideRuntimeDirectory();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvex"));
    // The app speaks Chinese, and so do the toolkit's own dialogs (the save panel) where its translations
    // are installed.
    auto* toolkitText = new QTranslator(&app);
    if (toolkitText->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(toolkitText);
    AppStyle::install();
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
    // One run per user, decided before anything of the app is loaded: started again while it runs, the running
    // app reopens its main window and this start ends.
    if (!ReopenChannel::claimRun(QString::fromLatin1(AppDelegate::kReopenName)))
        return 0;
    AppDelegate::registerScenes();
    registerScreens();
    AppDelegate delegate;
    delegate.connectApplication();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                     [&delegate] { delegate.applicationWillTerminate(); });
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}
