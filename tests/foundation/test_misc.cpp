#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "foundation/LogFile.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "foundation/Settings.h"
#include "foundation/Task.h"
#include "foundation/UserDefaults.h"

using namespace std::chrono_literals;

TEST(NotificationCenter, DeliversOnTheNamedQueueAndStopsAfterRemoval) {
    auto& nc = ns::NotificationCenter::defaultCenter();
    auto q = dispatch::makeSerialQueue("observer");
    std::atomic<int> onQueue{0}, inline_{0};
    std::atomic<bool> wrongThread{false};
    auto t1 = nc.addObserver("T.note", q, [&](const ns::Notification& n) {
        if (!q->isCurrent()) wrongThread = true;
        EXPECT_EQ(std::any_cast<int>(n.object), 7);
        ++onQueue;
    });
    auto t2 = nc.addObserver("T.note", nullptr, [&](const ns::Notification&) { ++inline_; });
    nc.post("T.note", 7);
    EXPECT_EQ(inline_.load(), 1); // synchronous on the posting thread
    q->sync([] {});
    EXPECT_EQ(onQueue.load(), 1);
    EXPECT_FALSE(wrongThread);
    nc.removeObserver(t1);
    nc.removeObserver(t2);
    nc.post("T.note", 7);
    q->sync([] {});
    EXPECT_EQ(onQueue.load(), 1);
    EXPECT_EQ(inline_.load(), 1);
    EXPECT_EQ(nc.observerCount("T.note"), 0u);
}

TEST(Task, RunsWithoutAShellAndCollectsOutput) {
    auto r = ns::Task::run("/bin/echo", {"a b", "$HOME", ";", "|"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "a b $HOME ; |\n");
    EXPECT_EQ(ns::Task::run("/bin/false", {}).status, 1);
    EXPECT_EQ(ns::Task::run("/nonexistent/program", {}).status, -1);
    auto slow = ns::Task::run("/bin/sleep", {"5"}, 0.2);
    EXPECT_EQ(slow.status, -1);
}

namespace {

// A temporary root of the test's own, standing for /tmp and /var/tmp.
struct TmpRoot {
    TmpRoot() {
        char tmpl[] = "/tmp/tarvex-paths-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
        ns::Settings::shared().setTmpRoot(path);
    }
    ~TmpRoot() {
        ns::Settings::shared().setTmpRoot("");
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// Whether `dir` (ending in "/") is a private folder of this user's, as it stands.
bool privateToUser(const std::string& dir) {
    struct stat st {};
    return !dir.empty() && dir.back() == '/' && lstat(dir.substr(0, dir.size() - 1).c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0700;
}

constexpr uid_t kOtherUser = 4242; // a user that is not this one (and owns nothing else)

} // namespace

TEST(Paths, TemporaryDirectoryIsPrivate) {
    TmpRoot root;
    ASSERT_FALSE(root.path.empty());
    const std::string dir = ns::temporaryDirectory();
    EXPECT_EQ(dir, root.path + "/tarvex-" + std::to_string(geteuid()) + "/");
    EXPECT_TRUE(privateToUser(dir));
    // The folder for large files is redirected to the same root, under the same checks.
    EXPECT_EQ(ns::diskTemporaryDirectory(), dir);
}

// Anybody can make the predictable name first, or a process can find it opened to others or replaced by a
// link: a private folder of the user's in the same root is used instead, the same one for the whole run and
// for both kinds of temporary files; a folder of that shape that another user made is passed over, and one
// that the user made on an earlier run is taken again. What stands at the predictable name is left alone.
TEST(Paths, ATakenFolderIsReplacedByAPrivateFolderOfTheUsers) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: folders of another user are made here";
    const std::string uid = std::to_string(geteuid());
    struct Case {
        const char* name;
        std::function<void(const std::string& taken)> take;
        bool earlierRun; // a private folder of the user's from an earlier run lies there
    };
    const Case cases[] = {
        {"made by another user",
         [](const std::string& p) { mkdir(p.c_str(), 0700), chown(p.c_str(), kOtherUser, 0); }, false},
        {"made by another user, open to all",
         [](const std::string& p) {
             mkdir(p.c_str(), 0777), chmod(p.c_str(), 0777), chown(p.c_str(), kOtherUser, 0);
         },
         false},
        {"the user's, opened to others",
         [](const std::string& p) { mkdir(p.c_str(), 0700), chmod(p.c_str(), 0755); }, false},
        {"a link to another folder", [](const std::string& p) { (void)!symlink("/tmp", p.c_str()); }, false},
        {"made by another user, after an earlier run",
         [](const std::string& p) { mkdir(p.c_str(), 0700), chown(p.c_str(), kOtherUser, 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TmpRoot root;
        ASSERT_FALSE(root.path.empty());
        const std::string taken = root.path + "/tarvex-" + uid;
        c.take(taken);
        struct stat before {};
        ASSERT_EQ(lstat(taken.c_str(), &before), 0);
        // A folder of the replacement's shape that another user made first.
        const std::string decoy = root.path + "/tarvex-" + uid + "-000000";
        ASSERT_EQ(mkdir(decoy.c_str(), 0700), 0);
        ASSERT_EQ(chown(decoy.c_str(), kOtherUser, 0), 0);
        const std::string earlier = root.path + "/tarvex-" + uid + "-zzzzzz";
        if (c.earlierRun) {
            ASSERT_EQ(mkdir(earlier.c_str(), 0700), 0);
        }

        const std::string dir = ns::temporaryDirectory();
        EXPECT_TRUE(privateToUser(dir)) << dir;
        EXPECT_EQ(dir.rfind(root.path + "/tarvex-" + uid + "-", 0), 0u) << dir;
        EXPECT_NE(dir, decoy + "/");
        if (c.earlierRun) {
            EXPECT_EQ(dir, earlier + "/");
        }
        EXPECT_EQ(ns::temporaryDirectory(), dir);
        EXPECT_EQ(ns::diskTemporaryDirectory(), dir);
        const std::string file = dir + "records";
        EXPECT_TRUE(std::ofstream(file) << "kept") << file;

        struct stat after {};
        ASSERT_EQ(lstat(taken.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
}

// A process without a usable runtime folder (the variable unset, or naming a folder the process may not
// keep to itself) gets a private one in the variable; a usable one stays.
TEST(Paths, TheRuntimeFolderIsAPrivateFolderOfTheUsers) {
    TmpRoot root;
    ASSERT_FALSE(root.path.empty());
    const char* was = std::getenv("XDG_RUNTIME_DIR");
    const std::string kept = was ? was : "";
    const std::string open = root.path + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    for (const char* given : {static_cast<const char*>(nullptr), open.c_str()}) {
        SCOPED_TRACE(given ? given : "unset");
        if (given)
            setenv("XDG_RUNTIME_DIR", given, 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        const std::string dir = ns::provideRuntimeDirectory();
        const char* now = std::getenv("XDG_RUNTIME_DIR");
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(dir, now);
        EXPECT_TRUE(privateToUser(dir + "/")) << dir;
    }
    const std::string mine = root.path + "/mine";
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", mine.c_str(), 1);
    EXPECT_EQ(ns::provideRuntimeDirectory(), mine);
    EXPECT_STREQ(std::getenv("XDG_RUNTIME_DIR"), mine.c_str());
    if (was)
        setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST(UserDefaults, WritesThroughToItsFile) {
    char tmpl[] = "/tmp/tarvex-defaults-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    ns::Settings::shared().setXdgConfigHome(tmpl);
    auto& d = ns::UserDefaults::standard();
    d.setObject("AppleLanguages", ns::Value::Array{"zh-Hans-CN"});
    EXPECT_EQ(d.objectForKey("AppleLanguages"), ns::Value(ns::Value::Array{"zh-Hans-CN"}));
    struct stat st {};
    ASSERT_EQ(stat(d.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(d.objectForKey("missing").isNull());
}

TEST(LogFile, RotatesOnceTooLargeAndKeepsBothWritersOnTheNewFile) {
    char tmpl[] = "/tmp/tarvex-log-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl, log = dir + "/service.log";
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int err = dup(out);
    const int elsewhere = open((dir + "/other").c_str(), O_WRONLY | O_CREAT, 0600);
    auto text = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    ASSERT_EQ(write(out, "0123456789", 10), 10);
    EXPECT_FALSE(ns::rotateLogIfLarger(out, 10, {err})); // not above the size yet
    ASSERT_EQ(write(err, "x", 1), 1);
    EXPECT_TRUE(ns::rotateLogIfLarger(out, 10, {err, elsewhere}));
    EXPECT_EQ(text(log + ".1"), "0123456789x");
    ASSERT_EQ(write(out, "a", 1), 1);
    ASSERT_EQ(write(err, "b", 1), 1);
    ASSERT_EQ(write(elsewhere, "c", 1), 1);
    EXPECT_EQ(text(log), "ab");
    EXPECT_EQ(text(dir + "/other"), "c");
    // A second rotation replaces the kept file.
    ASSERT_EQ(write(out, "0123456789", 10), 10);
    EXPECT_TRUE(ns::rotateLogIfLarger(out, 10, {err}));
    EXPECT_EQ(text(log + ".1"), "ab0123456789");
    EXPECT_EQ(text(log), "");
    // A pipe is no log file.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "0123456789x", 11), 11);
    EXPECT_FALSE(ns::rotateLogIfLarger(p[1], 1));
    for (int fd : {out, err, elsewhere, p[0], p[1]})
        close(fd);
    std::filesystem::remove_all(dir);
}
