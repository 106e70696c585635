// Launch checks, the main window once per run, and the clean-up at quit.

#include <QApplication>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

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

struct TempFolder {
    explicit TempFolder(const char* tag) : path(shelltest::makeTempDir(tag)) {}
    ~TempFolder() { shelltest::removeAll(path); }
    const std::string path;
};

// A start of the app in a child process (shell_start_run) with the temporary folder `root` (and the runtime
// folder `runtime` when one is given): it waits until the read end `release` of a pipe ends, then decides and
// reports.
class StartChild {
  public:
    StartChild(int release, const std::string& root, int loadMs, int busyMs,
               const std::string& runtime = {}) {
        int reports[2];
        if (::pipe2(reports, O_CLOEXEC) != 0)
            return;
        const std::string load = std::to_string(loadMs), busy = std::to_string(busyMs);
        const char* argv[] = {TARVEX_START_RUN, root.c_str(), "tarvex-start-test", load.c_str(), busy.c_str(),
                              nullptr};
        // The environment is made before the fork: the child of a process with threads only execs.
        const std::string runtimeSetting = "XDG_RUNTIME_DIR=" + runtime;
        std::vector<const char*> env;
        for (char** e = environ; *e; ++e)
            if (runtime.empty() || std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0)
                env.push_back(*e);
        if (!runtime.empty())
            env.push_back(runtimeSetting.c_str());
        env.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(release, STDIN_FILENO);
            ::dup2(reports[1], STDOUT_FILENO);
            ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(env.data()));
            ::_exit(127);
        }
        ::close(reports[1]);
        reports_ = reports[0];
    }
    ~StartChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reports_ >= 0)
            ::close(reports_);
    }
    StartChild(const StartChild&) = delete;
    StartChild& operator=(const StartChild&) = delete;

    bool started() const { return pid_ > 0 && reports_ >= 0; }

    // The next line it reports; empty when none came within `timeoutMs`.
    std::string nextLine(int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (const size_t end = buffered_.find('\n'); end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{reports_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[256];
            const ssize_t n = ::read(reports_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffered_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Its exit status once it ended by itself; -1 when it did not end within `timeoutMs`.
    int exitStatus(int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(20000);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int reports_ = -1;
    std::string buffered_;
};

} // namespace

// One app runs per user: a start while another run is busy (it answers the reopen request later than the start
// waits) or starting at the same moment ends instead of running beside it, which would share and empty the
// running app's record store and take its reopen channel.
TEST(Startup, AStartWhileTheAppRunsOrStartsDoesNotRunASecondOne) {
    struct Row {
        const char* what;
        int loadMs;      // from its decision until the run listens for reopen requests
        int busyMs;      // then its main thread handles nothing for this long
        bool together;   // both starts are released at once; else the second once the first runs
        bool ownRuntime; // each start has a runtime folder of its own, no temporary root, one /var/tmp
    };
    const Row rows[] = {
        {"a start while the running app is busy", 0, 4000, false, false},
        {"two starts at once", 500, 0, true, false},
        {"a start from another session's environment", 0, 0, false, true},
    };
    for (const Row& row : rows) {
        const TempFolder root("start");
        ASSERT_FALSE(root.path.empty());
        std::string runtime[2];
        for (int i = 0; i < 2 && row.ownRuntime; ++i) {
            runtime[i] = root.path + "/runtime" + std::to_string(i);
            ASSERT_EQ(::mkdir(runtime[i].c_str(), 0700), 0);
        }
        auto run = [&] {
            SCOPED_TRACE(row.what);
            const std::string tmpRoot = row.ownRuntime ? std::string() : root.path;
            std::string said[2];
            int release[2];
            ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
            StartChild first(release[0], tmpRoot, row.loadMs, row.busyMs, runtime[0]);
            if (!row.together) {
                ::close(release[0]);
                ::close(release[1]);
                said[0] = first.nextLine(10000);
                ASSERT_EQ(said[0], "run");
                ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
            }
            StartChild second(release[0], tmpRoot, row.loadMs, row.busyMs, runtime[1]);
            ::close(release[0]);
            ::close(release[1]); // lets the waiting starts go
            ASSERT_TRUE(first.started());
            ASSERT_TRUE(second.started());

            if (row.together)
                said[0] = first.nextLine(10000);
            said[1] = second.nextLine(10000);
            EXPECT_EQ(std::count(std::begin(said), std::end(said), "run"), 1) << said[0] << " " << said[1];
            EXPECT_EQ(std::count(std::begin(said), std::end(said), "end"), 1) << said[0] << " " << said[1];
            StartChild& ended = said[0] == "end" ? first : second;
            EXPECT_EQ(ended.exitStatus(10000), 0);
            if (!row.together && !row.ownRuntime) {
                // The running app kept its channel: once it handles events again, it takes the request.
                EXPECT_EQ(first.nextLine(15000), "reopened");
            }
        };
        if (!row.ownRuntime) {
            run();
            continue;
        }
        // The starts run in a mount namespace of a thread's own with a /var/tmp of its own, so that the
        // machine's is never written.
        std::string skip;
        std::thread([&] {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tarvex-test", "/var/tmp", "tmpfs", 0, "size=4m,mode=1777") != 0) {
                skip = std::string("no /var/tmp of our own: ") + std::strerror(errno);
                return;
            }
            run();
        }).join();
        if (!skip.empty())
            GTEST_SKIP() << skip;
    }
}

// The machine's clean-up of old temporary files (systemd-tmpfiles, run here on the test's own folder alone)
// leaves the files of a running app however old they are: its claim, its record store. Once the app has ended,
// the same clean-up takes them.
TEST(Startup, TheCleanUpOfOldTemporaryFilesLeavesARunningAppsFiles) {
    const char* tmpfiles = "/usr/bin/systemd-tmpfiles";
    if (::access(tmpfiles, X_OK) != 0)
        GTEST_SKIP() << tmpfiles << " is not installed";
    const TempFolder root("aging");
    ASSERT_FALSE(root.path.empty());
    const std::string config = root.path + ".conf";
    writeFile(config, "e " + root.path + " - - - 1s\n");
    const std::string folder = root.path + "/tarvex-" + std::to_string(::geteuid());
    const std::string page = folder + "/cn.morvane.Tarvex/0", claim = folder + "/tarvex-start-test.lock";
    auto cleanUp = [&] {
        const std::string command = std::string(tmpfiles) + " --clean " + config + " >/dev/null 2>&1";
        return std::system(command.c_str());
    };
    {
        int release[2];
        ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
        StartChild app(release[0], root.path, 0, 0);
        ::close(release[0]);
        ::close(release[1]);
        ASSERT_EQ(app.nextLine(10000), "run");
        ASSERT_EQ(::mkdir((folder + "/cn.morvane.Tarvex").c_str(), 0700), 0);
        writeFile(page, "records");
        // Older than the clean-up's age in every time it looks at.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        ASSERT_EQ(cleanUp(), 0);
        EXPECT_EQ(::access(page.c_str(), F_OK), 0);
        EXPECT_EQ(::access(claim.c_str(), F_OK), 0);
    }
    ASSERT_EQ(cleanUp(), 0);
    EXPECT_NE(::access(page.c_str(), F_OK), 0);
    EXPECT_NE(::access(claim.c_str(), F_OK), 0);
    ::unlink(config.c_str());
}

// The reopen channel takes over a socket that an app left when it ended, never one another app listens on.
TEST(Startup, TheReopenChannelTakesOverOnlyASocketNobodyListensOn) {
    const QString name = QStringLiteral("tarvex-listen-test");
    const std::string path = ReopenChannel::socketPath(name).toStdString();
    ASSERT_FALSE(path.empty());
    for (const bool live : {true, false}) {
        SCOPED_TRACE(live ? "live" : "left");
        int reopened = 0;
        ReopenChannel owner;
        if (live) {
            ASSERT_TRUE(owner.listen(name, [&reopened] { ++reopened; }));
        } else {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
            ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
            ::close(fd);
        }
        int taken = 0;
        ReopenChannel other;
        EXPECT_EQ(other.listen(name, [&taken] { ++taken; }), !live);
        auto asked = std::async(std::launch::async, [name] { return ReopenChannel::askRunningApp(name); });
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000));
        EXPECT_TRUE(asked.get());
        EXPECT_EQ(reopened, live ? 1 : 0);
        EXPECT_EQ(taken, live ? 0 : 1);
    }
}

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
    EXPECT_TRUE(QTest::qWaitFor([&] { return !delegate.mainWindow.isNull(); }, 30000));
    QWidget* first = delegate.mainWindow;
    // The guide closes 0.3 s after finish, not at once.
    EXPECT_FALSE(cell->window.isNull());
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell->window.isNull(); }, 30000));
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
        EXPECT_TRUE(QTest::qWaitFor([&] { return terminations == 1; }, 30000));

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
                [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000));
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded; }, 30000));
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
