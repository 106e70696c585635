/*
 * Carries the application from launch to quit. Launching checks where the bundle lies and which
 * kernel runs, and starts the installer only when both pass; the installer's finish callback then
 * creates the service client and queues the main window, whether or not an error came with it.
 * Quitting stops the service calls and the cache worker before it deletes the stored folder and
 * switches the filter off. registerScenes has to run before a window is built, because windows are
 * looked up by storyboard name and identifier.
 */
#include "AppDelegate.h"

#include "AboutViewController.h"
#include "AppCache.h"
#include "CheckUpdateController.h"
#include "CloseableAlert.h"
#include "GFDAController.h"
#include "InstallSEController.h"
#include "LocalMap.h"
#include "MainLayoutWindowController.h"
#include "MainWindow.h"
#include "MainWindowController.h"
#include "MenuDelegate.h"
#include "ReopenChannel.h"
#include "SEInstaller.h"
#include "ServiceAlert.h"
#include "Storyboard.h"
#include "WindowController.h"
#include "XPCClient.h"
#include "dispatch/Queue.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "networkextension/FilterManager.h"
#include "systemextensions/SystemExtensionManager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QToolButton>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Not owning: the constructor sets it and the destructor clears it, so it is null before the first
// delegate exists and after the current one is gone.
AppDelegate* gShared = nullptr;

// Handed out by reference so that setEnvironmentForTesting can write it. While it is empty,
// currentEnvironment asks the real system.
std::optional<AppDelegate::Environment>& testEnvironment() {
    static std::optional<AppDelegate::Environment> env;
    return env;
}

// Removes the entries of the open folder `dirFd`, never following a link. True when all went.
bool clearFolder(int dirFd, std::string* error, const std::string& where) {
    // Ownership of `dirFd` passes to this function: closedir at the end closes it, and the failure
    // branch closes it by hand. Callers must not close it themselves.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        if (error)
            *error = where + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        // An entry that cannot be examined is passed over without counting as a failure, which
        // covers one that vanished after readdir. If it is still there, the folder is not empty
        // and its removal by the caller fails and reports that.
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // Opening relative to the parent's descriptor with O_NOFOLLOW keeps the walk inside
            // this tree: if the folder became a link after fstatat, the open fails instead of
            // leading elsewhere.
            const int child =
                ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || !clearFolder(child, error, where + "/" + name)) {
                // Only a failed open is described here. When the recursive call failed, it has
                // already written a message with the deeper path, which this one would overwrite.
                if (child < 0 && error)
                    *error = where + "/" + name + ": " + std::strerror(errno);
                // The loop goes on with the remaining entries, so one stubborn entry does not save
                // its neighbours. With several failures `error` ends up holding the last one.
                ok = false;
                continue;
            }
            if (::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) {
                if (error)
                    *error = where + "/" + name + ": " + std::strerror(errno);
                ok = false;
            }
        } else if (::unlinkat(::dirfd(dir), name.c_str(), 0) != 0) {
            if (error)
                *error = where + "/" + name + ": " + std::strerror(errno);
            ok = false;
        }
    }
    ::closedir(dir);
    return ok;
}

// Keeps the application menu's button in the top-right corner of the main window's content.
class MenuButtonPinner : public QObject {
  public:
    // Being a child of the content widget, the pinner is deleted with it. The first placement is
    // made here because the content may already have its size and send no further event.
    MenuButtonPinner(QWidget* content, QToolButton* button) : QObject(content), button_(button) {
        content->installEventFilter(this);
        place(content);
    }

  protected:
    // Returning false lets the content handle the event as usual. The cast holds because the
    // filter is installed on the content widget alone.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
            place(static_cast<QWidget*>(watched));
        return false;
    }

  private:
    void place(QWidget* content) {
        // The QPointer turns null if the button is deleted before the content, and later resizes
        // then do nothing.
        if (!button_)
            return;
        button_->setGeometry(MainWindow::menuButtonRect(content->width()));
        button_->raise();
    }
    QPointer<QToolButton> button_;
};

} // namespace

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {
    gShared = this;
    menu_ = new MenuDelegate(this);
    createClient = [] {
        XPCClient::shared();
        // The user hears of a service that does not come, rather than meeting empty pages without a word.
        ServiceAlert::shared().watch();
    };
    terminate = [] { QCoreApplication::quit(); };
}

void AppDelegate::connectApplication() {
    // Qt's own rule would end the app whenever the last window closes, even when the main window
    // is only closed and may be reopened. With it off, the handler below decides.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    connect(qApp, &QGuiApplication::lastWindowClosed, this, [this] {
        if (applicationShouldTerminateAfterLastWindowClosed() && terminate)
            terminate();
    });
    // A second call keeps the existing channel instead of listening twice under the same name.
    if (!reopen_) {
        reopen_ = new ReopenChannel(this);
        QPointer<AppDelegate> weak(this);
        reopen_->listen(QString::fromLatin1(kReopenName), [weak] {
            if (!weak)
                return;
            bool visible = false;
            for (QWidget* window : QApplication::topLevelWidgets())
                visible = visible || (window->isWindow() && window->isVisible());
            weak->applicationShouldHandleReopen(visible);
        });
    }
}

AppDelegate::~AppDelegate() {
    // With two delegates alive, destroying the older one must not wipe the pointer to the newer.
    if (gShared == this)
        gShared = nullptr;
    delete mainController_.data();
}

AppDelegate* AppDelegate::shared() {
    return gShared;
}

void AppDelegate::registerScenes() {
    Storyboard::registerScene<MainWindowController>(QStringLiteral("Main"),
                                                    QStringLiteral("MainWindowController"));
    Storyboard::registerScene<MainLayoutWindowController>(QStringLiteral("Main"),
                                                          QStringLiteral("MainLayoutWindowController"));
    Storyboard::setInitialScene(QStringLiteral("Main"), QStringLiteral("MainWindowController"));
    Storyboard::registerScene<InstallSEController>(QStringLiteral("Guide"),
                                                   QStringLiteral("InstallSEController"));
    Storyboard::registerScene<GFDAController>(QStringLiteral("Guide"), QStringLiteral("GFDAController"));
    Storyboard::registerScene<AboutViewController>(QStringLiteral("TOOL"),
                                                   QStringLiteral("AboutViewController"));
    Storyboard::registerScene<CheckUpdateController>(QStringLiteral("TOOL"),
                                                     QStringLiteral("CheckUpdateController"));
}

void AppDelegate::applicationDidFinishLaunching() {
    // Stored before the checks, so the language preference is written even when the launch stops
    // at an alert.
    ns::UserDefaults::standard().setObject("AppleLanguages",
                                           ns::Value(ns::Value::Array{ns::Value("zh-Hans-CN")}));
    if (!checkEnvironment())
        return;
    startInstaller();
}

void AppDelegate::applicationWillTerminate() {
    cleanUp();
}

// The argument is ignored: a visible window is brought forward just like a closed one. False means
// that there is no main window yet, for instance while the approval guide is up.
bool AppDelegate::applicationShouldHandleReopen(bool) {
    if (!mainWindow)
        return false;
    mainWindow->show();
    mainWindow->raise();
    mainWindow->activateWindow();
    return true;
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() const {
    // Before the main window exists, closing the last window ends the app. Afterwards the pointer
    // stays set as long as the window object lives, so closing it leaves the app running.
    return mainWindow.isNull();
}

AppDelegate::Environment AppDelegate::currentEnvironment() {
    if (testEnvironment())
        return *testEnvironment();
    Environment env;
    const std::string bundle = sysext::SystemExtensionManager::ownBundlePath();
    // Outside a bundle the folder of the executable stands in, so the path check still has
    // something to judge.
    env.bundlePath = bundle.empty() ? QCoreApplication::applicationDirPath() : QString::fromStdString(bundle);
    struct utsname name {};
    // If uname fails, the release stays empty, and environmentProblem then treats the system as
    // too old.
    if (::uname(&name) == 0)
        env.kernelRelease = QString::fromLatin1(name.release);
    return env;
}

void AppDelegate::setEnvironmentForTesting(std::optional<Environment> env) {
    testEnvironment() = std::move(env);
}

std::optional<QString> AppDelegate::environmentProblem(const Environment& env) {
    // The trailing slash matters: "/ApplicationsOld/X.app" is refused, while a subfolder of
    // "/Applications/" passes. This check comes first, so its text wins when both checks would
    // fail.
    if (!env.bundlePath.startsWith(QStringLiteral("/Applications/"), Qt::CaseSensitive))
        return QString::fromUtf8(kPathAlert);
    // "major.minor[.patch][-extra]"
    const QStringList parts = env.kernelRelease.section(QLatin1Char('-'), 0, 0).split(QLatin1Char('.'));
    bool okMajor = false;
    bool okMinor = false;
    // value() yields an empty string for a missing part, which toInt rejects. A release of just
    // "6" therefore fails for want of a minor number.
    const int major = parts.value(0).toInt(&okMajor);
    const int minor = parts.value(1).toInt(&okMinor);
    // "5.15.0-91-generic" is cut to "5.15.0" and gives 5 and 15, which passes since 15 is at least
    // 9. "5.8.0" fails, and "6.1.0" passes on its major number alone.
    const bool recent = okMajor && okMinor &&
                        (major > kMinKernelMajor || (major == kMinKernelMajor && minor >= kMinKernelMinor));
    if (!recent)
        return QString::fromUtf8(kSystemAlert);
    return std::nullopt;
}

bool AppDelegate::checkEnvironment() {
    const auto problem = environmentProblem(currentEnvironment());
    if (!problem)
        return true;
    CloseableAlert alert;
    alert.setMessageText(*problem);
    alert.addButtonWithTitle(QStringLiteral("好"));
    alert.runModal();
    return false;
}

void AppDelegate::startInstaller() {
    // A process without root stores the filter's preferences through the privileged step.
    ne::FilterManager::setPrivilegedWriter([](const std::string&, const std::string& text) {
        // The environment is read anew at every write, not captured when the writer is installed.
        const auto env = sysext::SystemExtensionManager::sharedManager().environment();
        return sysext::SystemExtensionManager::runPrivilegedHelper(env, {"filter-prefs", text});
    });
    // Shared by both callbacks: needsUserApproval puts the guide window in, finish takes it out to
    // close it. If approval was never asked for, it stays empty and nothing is closed.
    auto cell = std::make_shared<GuideWindowCell>();
    auto installer = SEInstaller::shared();
    // The installer is never destroyed and keeps these callbacks, so they must not hold a plain
    // pointer to the delegate.
    QPointer<AppDelegate> weak(this);
    installer->needsUserApproval = [weak, cell] {
        if (weak)
            cell->window = weak->showInstallGuide();
    };
    installer->finish = [weak, cell](std::optional<ns::Error> error) {
        if (weak)
            weak->installerFinished(std::move(error), cell);
    };
    // Comes last because activate() can call finish before it returns, when the service is already
    // running.
    installer->activate();
}

QWidget* AppDelegate::showInstallGuide() {
    ViewController* controller = nullptr;
    if (auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Guide")))
        controller = storyboard->instantiate<InstallSEController>(QStringLiteral("InstallSEController"));
    QWidget* window = WindowController::windowWithContent(controller, WindowController::styleTitled |
                                                                          WindowController::styleClosable);
    WindowController::showCentered(window);
    return window;
}

void AppDelegate::installerFinished(std::optional<ns::Error>, const std::shared_ptr<GuideWindowCell>& cell) {
    // The delay gives the main window, queued by startMain without one, time to appear first.
    // Closing the guide at once would leave no window while mainWindow is still null, which is the
    // case where the last-window rule ends the app.
    dispatch::mainQueue()->after(0.3, [cell] {
        if (cell->window)
            cell->window->close();
    });
    startMain();
}

void AppDelegate::startMain() {
    // The client is made before the main window is queued, so it is already there when the pages
    // are built.
    if (createClient)
        createClient();
    QPointer<AppDelegate> weak(this);
    dispatch::mainQueue()->async([weak] {
        if (weak)
            weak->showMainWindow();
    });
}

void AppDelegate::showMainWindow() {
    // finish can run more than once in a start, and each run queues this method. The check keeps a
    // second main window from being built.
    if (mainWindow)
        return;
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Main"));
    auto* controller = storyboard
                           ? storyboard->instantiate<WindowController>(QStringLiteral("MainWindowController"))
                           : nullptr;
    if (!controller)
        return;
    mainController_ = controller;
    controller->showWindow();
    mainWindow = controller->window();
    // A window of another type, or one without a content view, is shown without the menu button.
    if (auto* main = qobject_cast<MainWindow*>(mainWindow.data()); main && main->contentView()) {
        auto* button = new QToolButton(main->contentView());
        button->setObjectName(QStringLiteral("applicationMenuButton"));
        button->setText(QStringLiteral("☰"));
        button->setToolTip(QStringLiteral("Tarvex"));
        button->setAutoRaise(true);
        button->setPopupMode(QToolButton::InstantPopup);
        button->setMenu(menu_->makeApplicationMenu(button));
        button->setFixedSize(MainWindow::menuButtonWidth, MainWindow::menuButtonHeight);
        button->addActions(button->menu()->actions());
        // Adding the actions to the window too lets their shortcuts work while the popup menu is
        // closed.
        main->addActions(button->menu()->actions());
        new MenuButtonPinner(main->contentView(), button);
        button->show();
    }
}

std::string AppDelegate::storeFolder() {
    return LocalMap::folder();
}

bool AppDelegate::removeTree(const std::string& path, std::string* error) {
    struct stat st {};
    // Nothing at `path` counts as success. Other lstat failures return false and leave `error`
    // untouched.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) == 0)
            return true;
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    // clearFolder closes `fd` whatever happens and has written the message for what it could not
    // remove, so the folder itself is left alone.
    if (!clearFolder(fd, error, path))
        return false;
    if (::rmdir(path.c_str()) != 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void AppDelegate::cleanUp() {
    // The service's calls stop first: the client outlives main(), and a call still arriving while the
    // process's statics are destroyed would run on freed objects. The connection ends here: that is no news
    // for the user.
    ServiceAlert::shared().stop();
    XPCClient::shared()->shutDown();
    // So does the app cache's worker: it would use Qt's objects while they are destroyed.
    AppCache::shared().stop();
    const std::string folder = storeFolder();
    struct stat st {};
    // Failures below are printed and do not hold up the quit; a folder that was never created
    // prints nothing.
    if (!folder.empty() && ::lstat(folder.c_str(), &st) == 0) {
        std::string error;
        if (!removeTree(folder, &error))
            std::printf("%s\n", error.c_str());
    }
    // The app is about to end: the save is waited for, or the process would end before it is written.
    auto manager = ne::FilterManager::sharedManager();
    // Once saved as disabled, the filter is found off at the next start, where
    // SEInstaller::configureFilter enables it again.
    if (manager->enabled()) {
        manager->setEnabled(false);
        if (auto error = manager->saveToPreferencesNow())
            std::printf("%s\n", error->localizedDescription().c_str());
    }
    std::fflush(stdout);
}

QWidget* AppDelegate::showInWindow(ViewController* controller) {
    QWidget* window = WindowController::windowWithContent(controller, WindowController::styleTitled |
                                                                          WindowController::styleClosable |
                                                                          WindowController::styleResizable);
    WindowController::showCentered(window);
    return window;
}
