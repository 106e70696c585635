// The cache of programs' names and icons: bundles, one entry per path from many threads, and a file system
// that stops answering, which no caller waits for, and which a stopped cache no longer looks at.

#include "AppCache.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileIconProvider>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(AppCacheTest, ExecutableInsideABundleGivesTheBundlesIconAndName) {
    QTemporaryDir dir;
    const QString bundle = dir.filePath(QStringLiteral("Xcode Helper.app"));
    ASSERT_TRUE(QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS")));
    const QString exe = bundle + QStringLiteral("/Contents/MacOS/helper");
    QFile file(exe);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    auto entry = AppCache::shared().app(exe);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name(), QStringLiteral("Xcode Helper.app"));
    EXPECT_EQ(entry->target(), bundle);
    EXPECT_FALSE(entry->icon().isNull());
    EXPECT_EQ(AppCache::shared().app(exe), entry); // the same entry object
    auto bundleEntry = AppCache::shared().app(bundle);
    EXPECT_NE(bundleEntry, entry); // a second entry for the bundle path itself
    EXPECT_EQ(bundleEntry->name(), QStringLiteral("Xcode Helper.app"));

    auto missing = AppCache::shared().app(dir.filePath(QStringLiteral("gone/tool")));
    EXPECT_EQ(missing->name(), QStringLiteral("tool"));
    EXPECT_FALSE(missing->icon().isNull()); // the generic icon
}

TEST(AppCacheTest, AppBundlePathTable) {
    QTemporaryDir dir;
    const QString root = dir.path();
    QDir().mkpath(root + QStringLiteral("/A.app/Contents/MacOS"));
    QDir().mkpath(root + QStringLiteral("/B/Contents/MacOS"));
    QDir().mkpath(root + QStringLiteral("/C.app/Contents/Resources"));
    for (const char* f :
         {"/A.app/Contents/MacOS/A", "/B/Contents/MacOS/b", "/C.app/Contents/Resources/r", "/plain"})
        QFile(root + QString::fromLatin1(f)).open(QIODevice::WriteOnly);
    struct Case {
        QString path;
        std::optional<QString> result;
    };
    const Case cases[] = {
        {root + "/A.app/Contents/MacOS/A", root + "/A.app"},
        {root + "/B/Contents/MacOS/b", root + "/B"}, // need not end in .app
        {root + "/C.app/Contents/Resources/r", std::nullopt},
        {root + "/plain", std::nullopt},
        {root + "/A.app", std::nullopt}, // a folder
        {root + "/missing", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppCache::appBundlePath(c.path), c.result) << c.path.toStdString();
}

TEST(AppCacheTest, SafeFromManyThreadsWithOneEntryPerPath) {
    constexpr int kThreads = 8;
    constexpr int kPaths = 300;
    std::vector<std::vector<std::shared_ptr<AppCache::App>>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < kPaths; ++i) {
                auto entry = AppCache::shared().app(QStringLiteral("/nonexistent/threads/tool%1").arg(i));
                seen[static_cast<size_t>(t)].push_back(entry);
                (void)entry->icon(); // off the GUI thread: what was made so far, never a GUI call
            }
        });
    // The GUI thread asks for the same paths meanwhile.
    for (int i = 0; i < kPaths; ++i)
        AppCache::shared().app(QStringLiteral("/nonexistent/threads/tool%1").arg(i));
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < kPaths; ++i) {
        auto expected = AppCache::shared().app(QStringLiteral("/nonexistent/threads/tool%1").arg(i));
        EXPECT_EQ(expected->name(), QStringLiteral("tool%1").arg(i));
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(seen[static_cast<size_t>(t)][static_cast<size_t>(i)], expected);
    }
    QApplication::processEvents(); // icons asked for off the GUI thread are made here
    EXPECT_FALSE(seen[0][0]->icon().isNull());
}

// A user-space filesystem that never answers: mounted by a forked child in a mount namespace of its own,
// and reached from here through that child's root. Nobody reads the filesystem's requests, so every look-up
// in it waits until the child ends (which ends the filesystem and lets the waiting look-ups fail).
class SilentFilesystem {
  public:
    ~SilentFilesystem() { stop(); }
    // False when this system has no user-space filesystems or does not let the test mount one.
    bool start() {
        int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0)
            return false;
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            ::close(fuse);
            return false;
        }
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            ::close(fuse);
            ::close(ready[0]);
            ::close(ready[1]);
            return false;
        }
        // Made before the fork: the child only makes system calls.
        const std::string point = mountPoint_.path().toStdString();
        const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            ::close(hold[1]);
            const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                                 ::mount("tarvex-test", point.c_str(), "fuse", MS_NOSUID | MS_NODEV,
                                         options.c_str()) == 0;
            const char told = mounted ? '1' : '0';
            if (::write(ready[1], &told, 1) != 1)
                ::_exit(1);
            char end;
            while (::read(hold[0], &end, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(fuse); // the child's is the only one: the filesystem ends with it
        ::close(ready[1]);
        ::close(hold[0]);
        holdFd_ = hold[1];
        char told = '0';
        ssize_t n;
        while ((n = ::read(ready[0], &told, 1)) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        return pid_ > 0 && n == 1 && told == '1';
    }
    // The path of a name inside the filesystem, as seen from here.
    QString path(const QString& name) const {
        return QStringLiteral("/proc/%1/root%2/%3").arg(pid_).arg(mountPoint_.path(), name);
    }
    // Ends the child (any thread).
    void release() const {
        if (pid_ > 0)
            ::kill(pid_, SIGKILL);
    }
    void stop() {
        release();
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (holdFd_ >= 0)
            ::close(holdFd_);
        holdFd_ = -1;
    }

  private:
    QTemporaryDir mountPoint_;
    pid_t pid_ = -1;
    int holdFd_ = -1;
};

QImage imageOf(const QIcon& icon) {
    return icon.pixmap(16, 16).toImage();
}

class PaintCounter : public QWidget {
  public:
    int paints = 0;

  protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

// No caller waits for a file system: a program on one that stopped answering gets its name from the path and
// the generic icon at once, on the GUI thread and on others, and it holds up only the entries behind it. When
// the file system goes, those are completed, and the windows are repainted to show them.
TEST(AppCacheTest, APathOnAFilesystemThatStopsAnsweringDoesNotBlock) {
    SilentFilesystem fs;
    if (!fs.start())
        GTEST_SKIP() << "no user-space filesystem can be mounted here";
    // Guard against a hang: ending the filesystem lets a waiting look-up return.
    std::mutex lock;
    std::condition_variable doneChanged;
    bool done = false;
    std::atomic<bool> hung{false};
    std::thread guard([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!doneChanged.wait_for(hold, std::chrono::seconds(10), [&] { return done; })) {
            hung = true;
            fs.release();
        }
    });
    auto finishGuard = [&] {
        {
            std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        doneChanged.notify_all();
        guard.join();
    };

    QTemporaryDir folder;
    const QString tools = folder.filePath(QStringLiteral("tools"));
    ASSERT_TRUE(QDir().mkpath(tools));
    const QImage generic = imageOf(QFileIconProvider().icon(QAbstractFileIconProvider::File));
    const QImage folderIcon = imageOf(QFileIconProvider().icon(QAbstractFileIconProvider::Folder));
    ASSERT_NE(generic, folderIcon);

    auto stuck = AppCache::shared().app(fs.path(QStringLiteral("bin/daemon")));
    const QString stuckName = stuck->name();
    const QImage stuckIcon = imageOf(stuck->icon());
    // Another thread meanwhile: a plain program and one more on the silent filesystem.
    auto other = std::async(std::launch::async, [&] {
        return std::make_pair(AppCache::shared().app(QStringLiteral("/usr/bin/true"))->name(),
                              AppCache::shared().app(fs.path(QStringLiteral("Tool.app/Contents/MacOS/tool")))->name());
    }).get();
    auto behind = AppCache::shared().app(tools);
    const bool stuckCompleteBefore = stuck->complete();
    finishGuard();
    ASSERT_FALSE(hung.load()) << "a look-up waited for the file system that does not answer";

    EXPECT_EQ(stuckName, QStringLiteral("daemon"));
    EXPECT_EQ(stuckIcon, generic);
    EXPECT_FALSE(stuckCompleteBefore);
    EXPECT_EQ(other.first, QStringLiteral("true"));
    EXPECT_EQ(other.second, QStringLiteral("Tool.app"));
    EXPECT_EQ(behind->name(), QStringLiteral("tools"));

    // The filesystem goes: the entries behind it are completed, and the windows are told.
    PaintCounter window;
    window.resize(40, 40);
    window.show();
    QSignalSpy told(&AppCache::shared(), &AppCache::appsCompleted);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::processEvents();
    const int paintsBefore = window.paints;
    fs.stop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return behind->complete() && !told.isEmpty(); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.paints > paintsBefore; }, 10000));
    EXPECT_EQ(behind->name(), QStringLiteral("tools"));
    EXPECT_EQ(imageOf(behind->icon()), folderIcon);
    EXPECT_EQ(stuck->name(), QStringLiteral("daemon"));
    EXPECT_EQ(imageOf(stuck->icon()), generic); // it is gone
}

// Stopped as the app quits, a cache looks at no further path and tells nobody: a path asked for later keeps
// the name and the generic icon from its text for good.
TEST(AppCacheTest, AfterStopNoPathIsLookedAtAndNobodyIsTold) {
    AppCache& cache = AppCache::makeForTesting();
    QSignalSpy told(&cache, &AppCache::appsCompleted);
    QTemporaryDir folder;
    const QString before = folder.filePath(QStringLiteral("before"));
    const QString tools = folder.filePath(QStringLiteral("tools"));
    ASSERT_TRUE(QDir().mkpath(before));
    ASSERT_TRUE(QDir().mkpath(tools));
    auto first = cache.app(before);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->complete() && !told.isEmpty(); }, 10000)); // it works

    cache.stop();
    told.clear();
    auto later = cache.app(tools);
    EXPECT_EQ(later->name(), QStringLiteral("tools"));
    EXPECT_EQ(cache.app(tools), later); // still one entry per path
    EXPECT_FALSE(later->waitComplete(std::chrono::milliseconds(300)));
    QApplication::processEvents();
    EXPECT_TRUE(told.isEmpty());
    EXPECT_EQ(imageOf(later->icon()), imageOf(QFileIconProvider().icon(QAbstractFileIconProvider::File)));
}

// The state letter of a thread of this process (R running, S sleeping, D waiting in the kernel, ...); 0 when unknown.
char stateOfThread(pid_t tid) {
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && line.size() > close + 2 ? line.at(close + 2) : 0;
}

// Whether a thread of this process waits in the kernel without taking signals (as a look-up in a user-space
// filesystem that does not answer does); looks for at most the given time.
bool aThreadWaitsInTheKernel(std::chrono::milliseconds most) {
    const auto end = std::chrono::steady_clock::now() + most;
    do {
        for (const QString& task :
             QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (stateOfThread(pid_t(task.toInt())) == 'D')
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// A worker stopped while it looks at a file posts nothing when the look-up ends, and takes no further entry.
// The stop waits for that look-up (it uses Qt's file and type databases, which go as the program ends): released
// while the stop waits, it has ended when the stop returns.
TEST(AppCacheTest, AWorkerStoppedDuringALookUpPostsNothingAndTakesNoMore) {
    SilentFilesystem fs;
    if (!fs.start())
        GTEST_SKIP() << "no user-space filesystem can be mounted here";
    AppCache& cache = AppCache::makeForTesting();
    QSignalSpy told(&cache, &AppCache::appsCompleted);
    QTemporaryDir folder;
    const QString tools = folder.filePath(QStringLiteral("tools"));
    ASSERT_TRUE(QDir().mkpath(tools));
    auto held = cache.app(fs.path(QStringLiteral("bin/daemon")));
    auto behind = cache.app(tools);
    ASSERT_TRUE(aThreadWaitsInTheKernel(std::chrono::seconds(10)))
        << "the worker did not reach the filesystem";

    // Released once this thread has begun the stop and sleeps (in the stop's wait, or, had the stop not waited,
    // in the join below).
    const pid_t self = ::gettid();
    std::atomic<bool> stopping{false};
    std::thread releaser([&] {
        const auto most = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(stopping.load() && stateOfThread(self) == 'S') && std::chrono::steady_clock::now() < most)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fs.stop(); // the look-up fails now
    });
    stopping = true;
    cache.stop();
    const bool heldCompleteAtStop = held->complete();
    releaser.join();
    EXPECT_TRUE(heldCompleteAtStop) << "the stop returned while a look-up was under way";
    ASSERT_TRUE(held->waitComplete(std::chrono::seconds(10)));
    EXPECT_FALSE(behind->waitComplete(std::chrono::milliseconds(300)));
    QApplication::processEvents();
    EXPECT_TRUE(told.isEmpty());
}

} // namespace
