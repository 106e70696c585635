#include "AppCache.h"
#include "IconCell.h"
#include "IconCellDelegate.h"
#include "Local.h"
#include "QXTableView.h"
#include "SipStatus.h"
#include "SizingTextField.h"
#include "TextCell.h"
#include "TextCellDelegate.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileIconProvider>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const QColor kHit(255, 169, 36);

// Columns of the image that hold the highlight colour.
std::vector<int> hitColumns(const QImage& image) {
    std::vector<int> columns;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (image.pixelColor(x, y).rgb() == kHit.rgb()) {
                columns.push_back(x);
                break;
            }
    return columns;
}

TEST(TextCellTest, FreshCellHasItsFieldAndEmptyFields) {
    TextCell cell;
    ASSERT_NE(cell.textField(), nullptr);
    EXPECT_EQ(cell.edge, NSEdgeInsets{});
    EXPECT_TRUE(cell.text.isEmpty());
    EXPECT_TRUE(cell.searchString.isEmpty());
    EXPECT_FALSE(cell.textField()->isEditable());
    EXPECT_FALSE(cell.textField()->isSelectable());
    EXPECT_FALSE(cell.textField()->isBordered());
    EXPECT_EQ(cell.textField()->lineBreakMode(), LineBreakMode::byTruncatingTail);
}

TEST(TextCellTest, FieldsChangeNothingUntilUpdateHighlight) {
    TextCell cell;
    cell.text = QStringLiteral("launchd");
    EXPECT_TRUE(cell.textField()->stringValue().isEmpty());
    cell.updateHighlight();
    EXPECT_EQ(cell.textField()->stringValue(), QStringLiteral("launchd"));
}

TEST(TextCellTest, EmptyWordOrTextShowsPlainTextWithoutAttributes) {
    struct Case {
        QString text, word;
    };
    for (const Case& c : {Case{"kernel", ""}, Case{"", "k"}}) {
        TextCell cell;
        cell.text = c.text;
        cell.searchString = c.word;
        cell.updateHighlight();
        EXPECT_EQ(cell.textField()->stringValue(), c.text);
        EXPECT_FALSE(cell.textField()->attributedStringValue().hasAttributes());
    }
}

TEST(TextCellTest, HitsGetTheHighlightColourAndTheFieldsLineBreakMode) {
    TextCell cell;
    cell.text = QStringLiteral("AB-ab");
    cell.searchString = QStringLiteral("ab");
    cell.updateHighlight();
    const AttributedString shown = cell.textField()->attributedStringValue();
    EXPECT_EQ(shown.string(), QStringLiteral("AB-ab"));
    ASSERT_EQ(shown.backgrounds().size(), 2u);
    EXPECT_EQ(shown.backgrounds()[0].location, 0);
    EXPECT_EQ(shown.backgrounds()[1].location, 3);
    EXPECT_EQ(shown.backgrounds()[1].color.rgb(), kHit.rgb());
    EXPECT_EQ(shown.lineBreakMode(), LineBreakMode::byTruncatingTail);
}

TEST(TextCellTest, InvalidPatternStillShowsTheTextWithoutHits) {
    TextCell cell;
    cell.text = QStringLiteral("f(x)");
    cell.searchString = QStringLiteral("(");
    testing::internal::CaptureStdout();
    cell.updateHighlight();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cell.textField()->stringValue(), QStringLiteral("f(x)"));
    EXPECT_TRUE(cell.textField()->attributedStringValue().backgrounds().empty());
}

TEST(TextCellTest, GrabShowsTheHighlightUnderTheHitOnly) {
    TextCell cell;
    cell.resize(240, 24);
    cell.text = QStringLiteral("kernel_task");
    cell.searchString = QStringLiteral("task");
    cell.updateHighlight();
    cell.show();
    QApplication::processEvents();
    const QImage image = cell.grab().toImage();
    const auto columns = hitColumns(image);
    ASSERT_FALSE(columns.empty());
    const QFontMetrics metrics(cell.textField()->font());
    const int fieldX = cell.textField()->geometry().x();
    const int start = metrics.horizontalAdvance(QStringLiteral("kernel_"));
    const int end = metrics.horizontalAdvance(QStringLiteral("kernel_task"));
    EXPECT_GE(columns.front(), fieldX + start - 1);
    EXPECT_LE(columns.back(), fieldX + end + 4);
    EXPECT_GT(columns.back() - columns.front(), (end - start) / 2);
    image.save(QDir::temp().filePath(QStringLiteral("uikit_textcell_hit.png")));
}

TEST(TextCellTest, TruncatedTextStaysTruncatedAndAHiddenHitIsNotDrawn) {
    TextCell cell;
    cell.resize(80, 24);
    cell.text = QStringLiteral("abcdefghijklmnopqrstuvwxyz_zz");
    cell.searchString = QStringLiteral("zz");
    cell.updateHighlight();
    cell.show();
    QApplication::processEvents();
    EXPECT_TRUE(hitColumns(cell.grab().toImage()).empty());
    cell.searchString = QStringLiteral("ab");
    cell.updateHighlight();
    EXPECT_FALSE(hitColumns(cell.grab().toImage()).empty());
    EXPECT_EQ(cell.textField()->attributedStringValue().lineBreakMode(), LineBreakMode::byTruncatingTail);
}

TEST(AttributedStringTest, RunsStayOnTheirCharactersWhateverThePartCut) {
    const QString text = QStringLiteral("zz_abcdefghijklmnopqrstuvwxyz_0123456789_zz");
    AttributedString shown(text);
    shown.addBackground(0, 2, kHit);               // head
    shown.addBackground(text.size() - 2, 2, kHit); // tail
    shown.addBackground(-5, 3, kHit);              // outside: dropped
    shown.addBackground(text.size(), 4, kHit);     // outside: dropped
    EXPECT_EQ(shown.backgrounds().size(), 2u);
    QFont font;
    const QFontMetricsF metrics(font);
    const double width = metrics.horizontalAdvance(text) / 3;
    struct Case {
        LineBreakMode mode;
        bool left, right; // highlight at the left end, at the right end
    };
    for (const Case c : {Case{LineBreakMode::byTruncatingTail, true, false},
                         Case{LineBreakMode::byTruncatingHead, false, true},
                         Case{LineBreakMode::byTruncatingMiddle, true, true},
                         Case{LineBreakMode::byClipping, true, false}}) {
        QImage image(static_cast<int>(width) + 20, 30, QImage::Format_ARGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            shown.draw(&painter, QRectF(0, 0, width, 30), font, Qt::black, c.mode);
        }
        const auto columns = hitColumns(image);
        const bool left = !columns.empty() && columns.front() < width / 4;
        const bool right = !columns.empty() && columns.back() > width * 3 / 4;
        EXPECT_EQ(left, c.left) << static_cast<int>(c.mode);
        EXPECT_EQ(right, c.right) << static_cast<int>(c.mode);
        for (int x : columns)
            EXPECT_LE(x, width + 1); // nothing beyond the rectangle
    }
}

TEST(TextCellTest, EdgeMovesTheTextField) {
    TextCell cell;
    cell.resize(200, 24);
    cell.edge.left = 7;
    cell.edge.right = 12;
    cell.makeTextFieldConstraints();
    cell.show();
    QApplication::processEvents();
    EXPECT_EQ(cell.textField()->geometry().left(), 7);
    EXPECT_EQ(cell.textField()->geometry().right(), 200 - 12 - 1);
}

TEST(TextCellTest, EditsAreReportedThroughTheClosures) {
    TextCell cell;
    int changes = 0, ends = 0;
    cell.didChang = [&](TextCell* c) {
        EXPECT_EQ(c, &cell);
        ++changes;
    };
    cell.endEdit = [&](TextCell*) { ++ends; };
    cell.textField()->setEditable(true);
    cell.resize(200, 24);
    cell.show();
    QApplication::processEvents();
    QTest::keyClicks(cell.textField(), QStringLiteral("ab"));
    EXPECT_EQ(changes, 2);
    QTest::keyClick(cell.textField(), Qt::Key_Return);
    EXPECT_EQ(ends, 1);
}

TEST(IconCellTest, SettersRedrawAndANoneNameKeepsTheText) {
    IconCell cell;
    ASSERT_NE(cell.textField(), nullptr);
    ASSERT_NE(cell.imageView(), nullptr);
    EXPECT_FALSE(cell.displayName());
    cell.setDisplayName(QStringLiteral("Finder.app"));
    EXPECT_EQ(cell.textField()->stringValue(), QStringLiteral("Finder.app"));
    cell.setSearchString(QStringLiteral("find"));
    ASSERT_EQ(cell.textField()->attributedStringValue().backgrounds().size(), 1u);
    cell.setDisplayName(std::nullopt);
    EXPECT_EQ(cell.textField()->stringValue(), QStringLiteral("Finder.app"));
    cell.setSearchString(QString());
    EXPECT_EQ(cell.textField()->stringValue(), QStringLiteral("Finder.app")); // no name: nothing changes
}

TEST(IconCellTest, IconComesFirstAndEdgeMovesIt) {
    IconCell cell;
    cell.resize(200, 24);
    QPixmap red(16, 16);
    red.fill(Qt::red);
    cell.setImage(QIcon(red));
    cell.setDisplayName(QStringLiteral("a very long process name that cannot fit in the cell at all"));
    cell.edge.left = 4;
    cell.edge.right = 6;
    cell.updateLayout();
    cell.show();
    QApplication::processEvents();
    EXPECT_EQ(cell.imageView()->geometry(), QRect(4, 4, 16, 16));
    EXPECT_EQ(cell.textField()->geometry().left(), 20);
    EXPECT_LE(cell.textField()->geometry().right(), 200 - 6 - 1);
    EXPECT_EQ(cell.grab().toImage().pixelColor(10, 12), QColor(Qt::red));
}

TEST(IconCellTest, ContextMenuIsTheCellsOwn) {
    IconCell cell;
    QMenu menu;
    EXPECT_EQ(cell.menuForEvent(nullptr), nullptr);
    cell.setMenu(&menu);
    EXPECT_EQ(cell.menuForEvent(nullptr), &menu);
}

TEST(CellDelegatesTest, TablePaintsHitsOnlyInMatchingRows) {
    QStandardItemModel model(0, 1);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    for (const char* name : {"launchd", "kernel_task", "syslogd", "WindowServer"})
        model.appendRow(new QStandardItem(QString::fromLatin1(name)));
    QXTableView table;
    auto* delegate = new TextCellDelegate(&table);
    delegate->edge.left = 7;
    delegate->searchString = QStringLiteral("KERNEL"); // case-insensitive by default
    table.setItemDelegate(delegate);
    table.setModel(&model);
    table.resize(300, 140);
    table.show();
    QApplication::processEvents();
    const QImage image = table.viewport()->grab().toImage();
    for (int row = 0; row < model.rowCount(); ++row) {
        const QRect r = table.visualRect(model.index(row, 0));
        const bool hit = !hitColumns(image.copy(r)).empty();
        EXPECT_EQ(hit, row == 1) << row;
    }
    EXPECT_EQ(delegate->attributedTextOf(model.index(1, 0)).backgrounds().size(), 1u);
    image.save(QDir::temp().filePath(QStringLiteral("uikit_delegate_table.png")));
}

TEST(CellDelegatesTest, IconDelegatePaintsIconThenText) {
    QStandardItemModel model(1, 1);
    QPixmap blue(16, 16);
    blue.fill(Qt::blue);
    model.setData(model.index(0, 0), QIcon(blue), Qt::DecorationRole);
    model.setData(model.index(0, 0), QStringLiteral("Terminal.app"), Qt::DisplayRole);
    QXTableView table;
    auto* delegate = new IconCellDelegate(&table);
    delegate->edge.left = 3;
    delegate->searchString = QStringLiteral("term");
    table.setItemDelegate(delegate);
    table.setModel(&model);
    table.resize(300, 60);
    table.show();
    QApplication::processEvents();
    const QImage image = table.viewport()->grab().toImage();
    const QRect r = table.visualRect(model.index(0, 0));
    EXPECT_EQ(image.pixelColor(r.x() + 3 + 8, r.center().y()), QColor(Qt::blue));
    const auto columns = hitColumns(image.copy(r));
    ASSERT_FALSE(columns.empty());
    EXPECT_GE(columns.front(), 3 + 16 - 1);
}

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

TEST(SizingTextFieldTest, OneFieldMeasuresTitles) {
    QXTextField& field = sizingTextField();
    EXPECT_EQ(&field, &sizingTextField());
    field.setStringValue(QStringLiteral("PID"));
    field.sizeToFit();
    const int narrow = field.width();
    field.setStringValue(QStringLiteral("进程名称和路径"));
    field.sizeToFit();
    EXPECT_GT(field.width(), narrow);
    EXPECT_GE(field.width(), field.fontMetrics().horizontalAdvance(QStringLiteral("进程名称和路径")));
}

QString writeScript(const QTemporaryDir& dir, const QString& name, const QString& body) {
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(("#!/bin/sh\n" + body + "\n").toUtf8());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

TEST(SipFlagTest, StatusProgramOutputAndExitStatusDecide) {
    QTemporaryDir dir;
    struct Case {
        const char* body;
        bool disabled;
    };
    const Case cases[] = {
        {"echo 'System Integrity Protection status: disabled.'", true},
        {"echo 'System Integrity Protection status: disabled.'; exit 1", false},
        {"echo 'System Integrity Protection status: enabled.'", false},
        {"echo 'nothing to say'", false},
        {"echo 'System Integrity Protection status: disabled.' >&2", false}, // only standard output counts
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString script = writeScript(dir, QStringLiteral("s%1").arg(n++), QString::fromLatin1(c.body));
        EXPECT_EQ(Local::checkSipDisabled(script), c.disabled) << c.body;
    }
    EXPECT_FALSE(Local::checkSipDisabled(dir.filePath(QStringLiteral("missing"))));
}

TEST(SipFlagTest, BundledStatusProgramFollowsYama) {
    const QByteArray program = qgetenv("TARVEX_CSRUTIL");
    if (program.isEmpty())
        GTEST_SKIP() << "TARVEX_CSRUTIL not set";
    EXPECT_EQ(Local::checkSipDisabled(QString::fromLocal8Bit(program)), SipStatus::disabled());
}

TEST(SipFlagTest, YamaScopeTable) {
    QTemporaryDir dir;
    struct Case {
        const char* content; // nullptr: no file (no Yama)
        bool disabled;
    };
    const Case cases[] = {{nullptr, true}, {"0\n", true},  {"1\n", false},
                          {"2\n", false},  {"3\n", false}, {"x", false}};
    int n = 0;
    for (const Case& c : cases) {
        const QString path = dir.filePath(QStringLiteral("scope%1").arg(n++));
        if (c.content) {
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(c.content);
        }
        EXPECT_EQ(SipStatus::disabled(path), c.disabled) << (c.content ? c.content : "(none)");
    }
    EXPECT_EQ(SipStatus::statusLine(true), QStringLiteral("System Integrity Protection status: disabled."));
    EXPECT_EQ(SipStatus::statusLine(false), QStringLiteral("System Integrity Protection status: enabled."));
}

TEST(SipFlagTest, FlagIsWorkedOutOnceAcrossThreads) {
    std::atomic<int> trues{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { trues += Local::sipDisabled() ? 1 : 0; });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(trues == 0 || trues == 4);
    EXPECT_EQ(Local::sipDisabled(), trues == 4);
}

} // namespace
