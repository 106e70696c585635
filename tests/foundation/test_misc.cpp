#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

TEST(Paths, TemporaryDirectoryIsPrivateAndRefusesAForeignOne) {
    char tmpl[] = "/tmp/tarvex-paths-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string root = tmpl;
    ns::Settings::shared().setTmpRoot(root);
    std::string dir = ns::temporaryDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    // The folder for large files is redirected to the same root, under the same checks.
    EXPECT_EQ(ns::diskTemporaryDirectory(), dir);

    // Widened by someone: refused.
    chmod(dir.c_str(), 0777);
    EXPECT_EQ(ns::temporaryDirectory(), "");
    EXPECT_EQ(ns::diskTemporaryDirectory(), "");
    chmod(dir.c_str(), 0700);
    // Replaced by a link: refused.
    std::string linkDir = dir.substr(0, dir.size() - 1);
    rmdir(linkDir.c_str());
    ASSERT_EQ(symlink("/tmp", linkDir.c_str()), 0);
    EXPECT_EQ(ns::temporaryDirectory(), "");
    unlink(linkDir.c_str());
    rmdir(root.c_str());
    ns::Settings::shared().setTmpRoot("");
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
