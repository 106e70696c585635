// Launch checks, the main window once per run, and the clean-up at quit.

#include <QApplication>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "Alert.h"
#include "AppDelegate.h"
#include "MainWindow.h"
#include "MenuDelegate.h"
#include "ReopenChannel.h"
#include "ShellTestDirs.h"
#include "foundation/Settings.h"
#include "foundation/UserDefaults.h"
#include "networkextension/FilterManager.h"

namespace {

struct CheckCase {
    const char* bundle;
    const char* kernel;
    const char* alert; // nullptr: both checks pass
};

class AlertRecorder {
  public:
    AlertRecorder() {
        Alert::setModalHandler([this](Alert& alert) {
            messages.push_back(alert.messageText());
            buttons.push_back(alert.buttonTitles());
            return Alert::firstButtonReturn;
        });
    }
    ~AlertRecorder() { Alert::setModalHandler({}); }
    std::vector<QString> messages;
    std::vector<QStringList> buttons;
};

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

} // namespace

TEST(StartupChecks, MatrixOfLocationsAndKernelsGivesTheExactTexts) {
    const char* path = AppDelegate::kPathAlert;
    const char* system = AppDelegate::kSystemAlert;
    const CheckCase cases[] = {
        {"/Applications/Tarvex.app", "6.1.0-13-amd64", nullptr},
        {"/Applications/Tools/Tarvex.app", "5.9.0", nullptr},
        {"/Applications/Tarvex.app", "5.10", nullptr},
        {"/Applicationsfoo/Tarvex.app", "6.1.0", path},
        {"/applications/Tarvex.app", "6.1.0", path},
        {"/Applications", "6.1.0", path},
        {"/home/user/Tarvex.app", "6.1.0", path},
        // The path is tested first.
        {"/home/user/Tarvex.app", "4.19.0-20-amd64", path},
        {"/Applications/Tarvex.app", "5.8.18", system},
        {"/Applications/Tarvex.app", "4.19.0-20-amd64", system},
        {"/Applications/Tarvex.app", "garbage", system},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(std::string(c.bundle) + " " + c.kernel);
        const auto problem =
            AppDelegate::environmentProblem({QString::fromUtf8(c.bundle), QString::fromUtf8(c.kernel)});
        if (!c.alert) {
            EXPECT_FALSE(problem.has_value());
            continue;
        }
        ASSERT_TRUE(problem.has_value());
        EXPECT_EQ(*problem, QString::fromUtf8(c.alert));

        // The check shows it in a one-button alert and answers false.
        AlertRecorder recorder;
        AppDelegate::setEnvironmentForTesting(
            AppDelegate::Environment{QString::fromUtf8(c.bundle), QString::fromUtf8(c.kernel)});
        AppDelegate delegate;
        EXPECT_FALSE(delegate.checkEnvironment());
        AppDelegate::setEnvironmentForTesting(std::nullopt);
        ASSERT_EQ(recorder.messages.size(), 1u);
        EXPECT_EQ(recorder.messages[0], QString::fromUtf8(c.alert));
        EXPECT_EQ(recorder.buttons[0], QStringList{QStringLiteral("好")});
    }
}

TEST(StartupChecks, FailedCheckWritesTheLanguageAndStartsNothing) {
    AlertRecorder recorder;
    AppDelegate::setEnvironmentForTesting(AppDelegate::Environment{"/opt/Tarvex.app", "6.1.0"});
    AppDelegate delegate;
    int clients = 0;
    delegate.createClient = [&clients] { ++clients; };
    ns::UserDefaults::standard().setObject("AppleLanguages", ns::Value("other"));
    delegate.applicationDidFinishLaunching();
    AppDelegate::setEnvironmentForTesting(std::nullopt);
    QTest::qWait(50);
    const ns::Value languages = ns::UserDefaults::standard().objectForKey("AppleLanguages");
    ASSERT_TRUE(languages.is(ns::Value::Type::Array));
    ASSERT_EQ(languages.array().size(), 1u);
    EXPECT_EQ(languages.array()[0].string(), "zh-Hans-CN");
    EXPECT_EQ(recorder.messages.size(), 1u);
    EXPECT_EQ(clients, 0);
    EXPECT_TRUE(delegate.mainWindow.isNull());
    EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed());
    EXPECT_FALSE(delegate.applicationShouldHandleReopen(false));
}

TEST(MainWindowOnce, FinishTwiceCreatesOneClientReachAndOneWindow) {
    AppDelegate delegate;
    int clients = 0;
    delegate.createClient = [&clients] { ++clients; };
    auto cell = std::make_shared<AppDelegate::GuideWindowCell>();
    auto* guide = new QWidget();
    guide->setAttribute(Qt::WA_DeleteOnClose);
    guide->show();
    cell->window = guide;
    delegate.installerFinished(std::nullopt, cell);
    ns::Error error{"OSSystemExtensionErrorDomain", 4, {}};
    delegate.installerFinished(error, cell);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !delegate.mainWindow.isNull(); }, 2000));
    QWidget* first = delegate.mainWindow;
    // The guide closes 0.3 s after finish, not at once.
    EXPECT_FALSE(cell->window.isNull());
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell->window.isNull(); }, 2000));
    QTest::qWait(50);
    EXPECT_EQ(delegate.mainWindow.data(), first);
    EXPECT_EQ(clients, 2); // the client is one instance; reaching it twice makes no second
    ASSERT_NE(qobject_cast<MainWindow*>(first), nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(delegate.applicationShouldTerminateAfterLastWindowClosed());
    first->hide();
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(false));
    EXPECT_TRUE(first->isVisible());
    int windows = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<MainWindow*>(w) && w->isVisible())
            ++windows;
    EXPECT_EQ(windows, 1);
}

// The last-window rule and reopen as the app wires them. Before the main window exists, closing the last
// window ends the app. Once it was shown, closing every window (the main window first, the about window after
// it) leaves the app running, and starting the app again brings the same main window back.
TEST(MainWindowOnce, LastWindowEndsTheAppOnlyBeforeTheMainWindowAndAStartAgainReopensIt) {
    for (QWidget* w : QApplication::topLevelWidgets()) // what earlier tests left open
        w->hide();
    AppDelegate delegate;
    int terminations = 0;
    delegate.terminate = [&terminations] { ++terminations; };
    delegate.createClient = [] {};
    delegate.connectApplication();
    // The application reports its last window from its running event loop, as in the app.
    QTimer::singleShot(0, [&] {
        auto* guide = new QWidget();
        guide->setAttribute(Qt::WA_DeleteOnClose);
        guide->show();
        QTest::qWait(20);
        guide->close();
        EXPECT_TRUE(QTest::qWaitFor([&] { return terminations == 1; }, 2000));

        delegate.showMainWindow();
        QPointer<QWidget> main = delegate.mainWindow;
        QPointer<QWidget> about = delegate.menuDelegate()->about();
        QTest::qWait(20);
        if (main)
            main->close();
        about->close();
        QTest::qWait(100);
        EXPECT_EQ(terminations, 1);
        if (!main) {
            ADD_FAILURE() << "no main window";
        } else {
            EXPECT_FALSE(main->isVisible());
            // A second start asks the running app (from another thread here: it waits for the answer, which
            // this thread's event loop gives).
            auto asked = std::async(std::launch::async, [] {
                return ReopenChannel::askRunningApp(QString::fromLatin1(AppDelegate::kReopenName));
            });
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
            EXPECT_TRUE(asked.get());
            EXPECT_TRUE(main->isVisible());
            EXPECT_EQ(delegate.mainWindow.data(), main.data());
        }
        QCoreApplication::exit(0);
    });
    QApplication::exec();
    QGuiApplication::setQuitOnLastWindowClosed(true);
}

TEST(MainWindowOnce, ShowInWindowGivesIndependentCentredWindows) {
    auto* a = new ViewController();
    auto* b = new ViewController();
    QWidget* wa = AppDelegate::showInWindow(a);
    QWidget* wb = AppDelegate::showInWindow(b);
    ASSERT_NE(wa, nullptr);
    ASSERT_NE(wb, nullptr);
    EXPECT_NE(wa, wb);
    EXPECT_TRUE(wa->isVisible());
    EXPECT_TRUE(wb->isVisible());
    EXPECT_EQ(a->view()->window(), wa);
    EXPECT_EQ(b->view()->window(), wb);
    wa->close();
    wb->close();
}

class QuitCleanUp : public ::testing::Test {
  protected:
    void SetUp() override {
        manager = ne::FilterManager::sharedManager();
        manager->reset();
        ::unlink(ne::FilterManager::preferencesPath().c_str());
        outside = shelltest::makeTempDir("outside");
    }
    void TearDown() override {
        manager->reset();
        ::unlink(ne::FilterManager::preferencesPath().c_str());
        shelltest::removeAll(outside);
    }
    std::shared_ptr<ne::FilterManager> manager;
    std::string outside;
};

TEST_F(QuitCleanUp, RemovesTheStoreFolderWithoutFollowingLinks) {
    const std::string folder = AppDelegate::storeFolder();
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(folder.substr(folder.size() - 18), "/cn.morvane.Tarvex");
    ::mkdir(folder.c_str(), 0700);
    ::mkdir((folder + "/sub").c_str(), 0700);
    writeFile(folder + "/0", "page");
    writeFile(folder + "/sub/1", "page");
    writeFile(outside + "/keep", "precious");
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/sub/link").c_str()), 0);
    AppDelegate delegate;
    delegate.cleanUp();
    struct stat st {};
    EXPECT_NE(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(QFile::exists(QString::fromStdString(outside + "/keep")));
}

TEST_F(QuitCleanUp, StoreFolderThatIsALinkIsRemovedAsALink) {
    const std::string folder = AppDelegate::storeFolder();
    writeFile(outside + "/keep", "precious");
    ASSERT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);
    AppDelegate delegate;
    delegate.cleanUp();
    struct stat st {};
    EXPECT_NE(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(QFile::exists(QString::fromStdString(outside + "/keep")));
}

TEST_F(QuitCleanUp, DisablesTheFilterOnlyWhenKnownEnabled) {
    // Never loaded in this run: the stored filter stays as it is.
    ne::FilterPreferences stored;
    stored.enabled = true;
    stored.localizedDescription = "Tarvex";
    ASSERT_FALSE(
        ne::FilterManager::writePreferences(ne::FilterManager::preferencesPath(), stored).has_value());
    {
        AppDelegate delegate;
        delegate.cleanUp();
    }
    auto after = ne::FilterManager::readPreferences(ne::FilterManager::preferencesPath());
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->enabled);

    // Loaded enabled: disabled and saved before the app ends.
    bool loaded = false;
    manager->loadFromPreferences([&loaded](std::optional<ns::Error> error) {
        EXPECT_FALSE(error.has_value());
        loaded = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded; }, 2000));
    ASSERT_TRUE(manager->enabled());
    {
        AppDelegate delegate;
        delegate.cleanUp();
    }
    after = ne::FilterManager::readPreferences(ne::FilterManager::preferencesPath());
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->enabled);
    EXPECT_EQ(after->localizedDescription, "Tarvex");
}
