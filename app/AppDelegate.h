#pragma once
// The application's delegate: the launch checks, the installer's callbacks, the main window (once per run)
// and the clean-up at quit.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Error.h"

#include "WindowController.h"

class MenuDelegate;
class ReopenChannel;

class AppDelegate : public QObject {
    Q_OBJECT
  public:
    // Holds the approval guide's window while it is shown (weakly).
    struct GuideWindowCell {
        QPointer<QWidget> window;
    };

    // What the launch checks look at; tests replace it.
    struct Environment {
        QString bundlePath;    // the main bundle's path
        QString kernelRelease; // as uname reports it
    };

    static constexpr const char* kPathAlert = "请将程序拷贝到“/Applications/”";
    static constexpr const char* kSystemAlert = "该应用要要求macOS 10.15或更高版本。";
    // The oldest kernel whose facilities the platform layers need.
    static constexpr int kMinKernelMajor = 5;
    static constexpr int kMinKernelMinor = 9;

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // The application's delegate (the last one made).
    static AppDelegate* shared();
    // Registers the scenes of the storyboards "Main", "Guide" and "TOOL".
    static void registerScenes();

    QPointer<QWidget> mainWindow;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    bool applicationShouldTerminateAfterLastWindowClosed() const;

    // What the system does around the delegate, done here by the app itself: once its last window has closed
    // it asks applicationShouldTerminateAfterLastWindowClosed and ends when told so (`terminate`); a later
    // start of the app by the same user (the launcher's click on its icon) asks the running app through its
    // reopen channel, which calls applicationShouldHandleReopen. So a closed main window comes back.
    void connectApplication();
    static constexpr const char* kReopenName = "cn.morvane.Tarvex";
    // How the app ends when the last-window rule says so (QCoreApplication::quit unless a test replaces it).
    std::function<void()> terminate;

    bool checkEnvironment();
    // The alert text of the checks for that environment, or nothing when both pass.
    static std::optional<QString> environmentProblem(const Environment& env);
    static Environment currentEnvironment();
    static void setEnvironmentForTesting(std::optional<Environment> env);

    void startInstaller();
    QWidget* showInstallGuide();
    void installerFinished(std::optional<ns::Error> error, const std::shared_ptr<GuideWindowCell>& cell);
    void startMain();
    void showMainWindow();
    void cleanUp();

    // Opens the controller in a new window of its own (titled, closable, resizable), centred.
    static QWidget* showInWindow(ViewController* controller);

    // What startMain() reaches to make the service client and watch that the service comes (the app's client
    // unless a test replaces it).
    std::function<void()> createClient;

    MenuDelegate* menuDelegate() const { return menu_; }
    WindowController* mainWindowController() const { return mainController_.data(); }

    // The activity store's folder (LocalMap::folder()); empty without one.
    static std::string storeFolder();
    // Removes what is at `path` and everything under it without following any link (a link itself is
    // removed, never what it points to). True when nothing is left there.
    static bool removeTree(const std::string& path, std::string* error);

  private:
    MenuDelegate* menu_ = nullptr;
    ReopenChannel* reopen_ = nullptr;
    QPointer<WindowController> mainController_;
};
