// The activity pipeline end to end: the recording switch, and the records of processes and files that reach
// the app, from fed events and from this machine's live event sources.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>

#include <fstream>
#include <tuple>

#include "ActivityE2E.h"

extern char** environ;

using namespace activity_e2e;

TEST_F(Activity, RecordingForwardsExecAndExitWithTheirPathAndStopsWhenOff) {
    startService();
    auto c = client();
    ASSERT_TRUE(c->waitConnected());
    auto [ok, err] = c->recorder(true);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(err);

    ASSERT_EQ(feed.send("exec " + std::to_string(kPid) + " 1 /opt/fed/bin/alpha --one"), 1);
    ASSERT_TRUE(e2e::waitUntil([&] { return c->app->wasCreated(kPid); }, 30));
    ASSERT_TRUE(e2e::waitUntil([&] { return !c->app->records(kPid).empty(); }, 30));
    std::vector<size_t> sizes;
    auto recs = c->app->records(kPid, &sizes);
    for (auto s : sizes)
        EXPECT_EQ(s, 3152u);
    bool sawCreate = false;
    for (auto& r : recs)
        if (r.info.header.mon_type == MT_execmon && r.info.header.act == EXEC_create) {
            sawCreate = true;
            EXPECT_EQ(path(r), "/opt/fed/bin/alpha");
            EXPECT_STREQ(r.info.execmon.create.path, "/opt/fed/bin/alpha");
        }
    EXPECT_TRUE(sawCreate);

    // A stop signal names its target.
    ASSERT_EQ(feed.send("signal " + std::to_string(kPid) + " 1 17"), 1);
    ASSERT_TRUE(e2e::waitUntil([&] { return c->app->updates.load() >= 1; }, 30));

    ASSERT_EQ(feed.send("exit " + std::to_string(kPid) + " 0"), 1);
    ASSERT_TRUE(e2e::waitUntil([&] { return c->app->wasDestroyed(kPid); }, 30));
    auto has = [&](int32_t pid, uint32_t act) {
        for (auto& r : c->app->records(pid))
            if (r.info.header.mon_type == MT_execmon && r.info.header.act == act)
                return true;
        return false;
    };
    ASSERT_TRUE(e2e::waitUntil([&] { return has(kPid, EXEC_destroy); }, 30));
    for (auto& r : c->app->records(kPid))
        if (r.info.header.act == EXEC_destroy && r.info.header.mon_type == MT_execmon) {
            EXPECT_EQ(path(r), "/opt/fed/bin/alpha");
        }

    // Off: process calls go on, records stop.
    auto off = c->recorder(false);
    EXPECT_TRUE(off.first);
    ASSERT_EQ(feed.send("exec " + std::to_string(kPid + 1) + " 1 /opt/fed/bin/beta"), 1);
    ASSERT_TRUE(e2e::waitUntil([&] { return c->app->wasCreated(kPid + 1); }, 30));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(c->app->records(kPid + 1).empty());
}

TEST_F(Activity, DisconnectSilencesTheMonitorAndANewAppRestartsItOnTheLibrarysState) {
    startService();
    auto a = client();
    ASSERT_TRUE(a->waitConnected());
    ASSERT_TRUE(a->recorder(true).first);
    ASSERT_EQ(feed.send("exec " + std::to_string(kPid + 10) + " 1 /opt/fed/bin/kept"), 1);
    ASSERT_TRUE(e2e::waitUntil([&] { return a->app->wasCreated(kPid + 10); }, 30));

    a->shutdown();
    ASSERT_TRUE(
        e2e::waitUntil([&] { return service->log().find("TarvexExport deinit") != std::string::npos; }, 30));
    // Let anything already queued drain, then nothing more reaches the service's monitor.
    std::this_thread::sleep_for(200ms);
    const long before = feed.send("count");
    ASSERT_EQ(feed.send("exec " + std::to_string(kPid + 11) + " 1 /opt/fed/bin/unseen"), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(feed.send("count"), before);

    auto b = client();
    ASSERT_TRUE(b->waitConnected());
    ASSERT_TRUE(b->recorder(true).first);
    ASSERT_EQ(feed.send("exec " + std::to_string(kPid + 12) + " 1 /opt/fed/bin/after"), 1);
    ASSERT_TRUE(e2e::waitUntil([&] { return b->app->wasCreated(kPid + 12); }, 30));
    EXPECT_FALSE(b->app->wasCreated(kPid + 11));
    // The library kept its process table across the pause: the exit of a process started before
    // it is still known.
    ASSERT_EQ(feed.send("exit " + std::to_string(kPid + 10) + " 0"), 1);
    EXPECT_TRUE(e2e::waitUntil([&] { return b->app->wasDestroyed(kPid + 10); }, 30));
}

TEST_F(Activity, FailingLibraryInitReachesTheAppAsItsErrorAndARetryRecovers) {
    startService();
    ASSERT_EQ(feed.send("newclient 5"), 0);
    auto c = client();
    ASSERT_TRUE(c->waitConnected());
    auto [ok, err] = c->recorder(true);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain, "uvetra");
    EXPECT_LT(err->code, 0);
    EXPECT_EQ(err->userInfo["message"].string(), "uvetra initialization failure");
    EXPECT_EQ(err->userInfo["function"].string(), "uvetra_init");

    ASSERT_EQ(feed.send("newclient 0"), 0);
    auto again = c->recorder(true);
    EXPECT_TRUE(again.first);
    EXPECT_FALSE(again.second);
    ASSERT_GE(feed.send("exec " + std::to_string(kPid + 20) + " 1 /opt/fed/bin/late"), 1);
    EXPECT_TRUE(e2e::waitUntil([&] { return !c->app->records(kPid + 20).empty(); }, 30));
}

// The installed service's live backend: a program that this test starts reaches the app.
TEST_F(Activity, LiveProgramStartReachesTheAppAsARecord) {
    if (OCUtil::tryNewEsClient() != 0)
        GTEST_SKIP() << "the process event source is not available here";
    startService(false);
    auto c = client();
    ASSERT_TRUE(c->waitConnected());
    auto [ok, err] = c->recorder(true);
    ASSERT_TRUE(ok) << (err ? err->description() : "");
    pid_t child = -1;
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ), 0);
    ASSERT_GT(child, 0);
    int st = 0;
    waitpid(child, &st, 0);
    auto seen = [&] {
        for (auto& r : c->app->records(child))
            if (r.info.header.mon_type == MT_execmon && r.info.header.act == EXEC_create)
                return true;
        return false;
    };
    EXPECT_TRUE(e2e::waitUntil(seen, 30));
}

// One process keeps one identity: a child listed between its fork and its exec reaches the app
// at its exec as the same process (same pid and start time) that the listings show.
TEST_F(Activity, AnExecReachesTheAppAsTheProcessItsListingShowed) {
    if (OCUtil::tryNewEsClient() != 0)
        GTEST_SKIP() << "the process event source is not available here";
    startService(false);
    auto c = client();
    ASSERT_TRUE(c->waitConnected());
    auto [ok, err] = c->recorder(true); // the monitor runs
    ASSERT_TRUE(ok) << (err ? err->description() : "");
    e2e::HeldChild held("/bin/sleep", {"sleep", "30"});
    const pid_t child = held.pid();
    ASSERT_GT(child, 0);

    std::shared_ptr<QXKProcess> listed;
    for (auto& p : c->allProcs())
        if (p->pid() == child)
            listed = p;
    ASSERT_TRUE(listed) << "the child is not in the process list";
    EXPECT_EQ(listed->path().value_or("").find("sleep"), std::string::npos) << "listed after its exec";

    ASSERT_TRUE(held.release());
    std::shared_ptr<QXKProcess> execd;
    ASSERT_TRUE(e2e::waitUntil([&] { return (execd = c->app->createdProc(child, "sleep")) != nullptr; }, 30));
    EXPECT_TRUE(execd->isEqual(listed.get())) << std::fixed << execd->startTime() << " vs " << listed->startTime();
    std::shared_ptr<QXKProcess> relisted;
    for (auto& p : c->allProcs())
        if (p->pid() == child)
            relisted = p;
    ASSERT_TRUE(relisted);
    EXPECT_TRUE(relisted->isEqual(execd.get()));
    EXPECT_EQ(relisted->path(), execd->path());
}

namespace {

std::string ownProgram() {
    char buf[PATH_MAX] = {};
    return readlink("/proc/self/exe", buf, sizeof buf - 1) > 0 ? std::string(buf) : std::string();
}

// The scripted activity's files, in the folder the service watches.
struct ScriptFiles {
    explicit ScriptFiles(const std::string& folder)
        : made(folder + "/made"), moved(folder + "/moved"), linked(folder + "/linked") {}
    std::string made, moved, linked;
};

// What one expected record is: its process, kind, the object it names, and its fields.
struct Expected {
    std::string what;
    int32_t pid;
    int32_t monType;
    uint32_t act;
    std::function<bool(const uvetra_moninfo&)> names; // picks the record among those of its kind
    std::function<void(const uvetra_moninfo&)> fields;
    std::string program; // the program the record names as its process
};

// Starts a program as another user.
Scripted spawnAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv) {
    return spawnPiped(argv, false,
                      [uid, gid] { return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0; });
}

const qxk_uvetra_moninfo* findRecord(const std::vector<qxk_uvetra_moninfo>& records, const Expected& e) {
    for (const auto& r : records)
        if (r.info.header.pid == e.pid && r.info.header.mon_type == e.monType && r.info.header.act == e.act &&
            (!e.names || e.names(r.info)))
            return &r;
    return nullptr;
}

} // namespace

// Run by the scripted-activity test as a program of its own (single-threaded): file changes in
// `folder`, a child that runs sleep, and a forked child that ends it with a signal once a byte
// arrives on the standard input and ends itself at the next. Prints the two children's pids, one a
// line, and ends with status 3.
int runActivityScript(const char* folder) {
    umask(0);
    const ScriptFiles f(folder);
    int fd = ::open(f.made.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
    if (fd < 0 || ::write(fd, "data", 4) != 4)
        return 10;
    ::close(fd);
    if (::rename(f.made.c_str(), f.moved.c_str()) != 0 || ::link(f.moved.c_str(), f.linked.c_str()) != 0 ||
        ::chmod(f.moved.c_str(), 0600) != 0 || ::chown(f.moved.c_str(), getuid(), getgid()) != 0 ||
        ::truncate(f.moved.c_str(), 2) != 0 || ::setxattr(f.moved.c_str(), "user.tarvex", "v", 1, 0) != 0 ||
        ::unlink(f.linked.c_str()) != 0)
        return 11;
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        execl("/bin/sleep", "/bin/sleep", "30", nullptr);
        _exit(127);
    }
    if (sleeper <= 0)
        return 12;
    const std::string exe = "/proc/" + std::to_string(sleeper) + "/exe";
    for (int i = 0; i < 5000; ++i) {
        char buf[PATH_MAX] = {};
        if (readlink(exe.c_str(), buf, sizeof buf - 1) > 0 && std::strstr(buf, "sleep"))
            break;
        usleep(1000);
    }
    // The child is told once it runs sleep; the signal goes when the test has seen it start.
    std::printf("%d\n", int(sleeper));
    std::fflush(stdout);
    char go = 0;
    if (::read(0, &go, 1) != 1)
        return 14;
    // The forked child sends the signal and ends when a second byte arrives.
    const pid_t signaller = fork();
    if (signaller == 0)
        _exit(::kill(sleeper, SIGUSR1) == 0 && ::read(0, &go, 1) == 1 ? 7 : 8);
    if (signaller <= 0)
        return 13;
    std::printf("%d\n", int(signaller));
    std::fflush(stdout);
    int st = 0;
    waitpid(signaller, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 7)
        return 15;
    waitpid(sleeper, &st, 0);
    return 3;
}

// Activity of processes that the test starts, on this machine's live event sources: every record
// that the app receives is compared field by field with what the test knows was done.
TEST_F(Activity, ScriptedLiveActivityReachesTheAppAsRecordsOfWhatHappened) {
    if (OCUtil::tryNewEsClient() != 0)
        GTEST_SKIP() << "the process event source is not available here";
    // The script runs as user nobody, in a folder of its own that the service watches.
    const passwd* nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody here";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const std::string folder = dir + "/script";
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
    startService(false, "TARVEX_WATCH_ROOTS=" + folder);
    auto c = client();
    ASSERT_TRUE(c->waitConnected());
    auto [ok, err] = c->recorder(true);
    ASSERT_TRUE(ok) << (err ? err->description() : "");
    const std::string program = ownProgram();
    ASSERT_FALSE(program.empty());
    const int32_t self = getpid();
    ASSERT_TRUE(waitForTracing(*c, folder)) << "no truncation was told";

    Scripted started = spawnAs(uid, gid, {program, "--activity-script", folder});
    netest::Child& script = started.child;
    ASSERT_GT(script.pid, 0);
    const int32_t scriptPid = script.pid;
    const int32_t sleeper = std::atoi(netest::readLine(script, 20000).c_str());
    // The app learns of the child (its identity is read while it runs) before the child is ended.
    const bool seenStarting =
        sleeper > 0 && e2e::waitUntil([&] { return c->app->createdProc(sleeper, "sleep") != nullptr; }, 30);
    EXPECT_EQ(write(started.in, "x", 1), 1);
    const int32_t signaller = std::atoi(netest::readLine(script, 20000).c_str());
    // The signal's record is read while its sender still runs (a record read after the end of a
    // process that was never seen starting names no program).
    const bool signalSeen = signaller > 0 && e2e::waitUntil(
                                                 [&] {
                                                     for (auto& r : c->app->records(signaller))
                                                         if (r.info.header.mon_type == MT_procmon &&
                                                             r.info.header.act == PROC_signal)
                                                             return true;
                                                     return false;
                                                 },
                                                 30);
    EXPECT_EQ(write(started.in, "x", 1), 1);
    close(started.in);
    ASSERT_EQ(netest::finish(script), 3);
    ASSERT_GT(sleeper, 0);
    ASSERT_GT(signaller, 0);
    EXPECT_TRUE(seenStarting);
    EXPECT_TRUE(signalSeen);

    const ScriptFiles f(folder);
    const std::string sleepProgram = resolved("/bin/sleep");
    const std::string scriptLine = program + " --activity-script " + folder;
    auto path = [](const std::string& p) {
        return [p](const uvetra_moninfo& r) { return p == r.filemon.path; };
    };
    const std::vector<Expected> expected = {
        {"script launch", scriptPid, MT_execmon, EXEC_create, nullptr,
         [&](const uvetra_moninfo& r) {
             EXPECT_EQ(r.execmon.create.ppid, self);
             EXPECT_EQ(std::string(r.execmon.create.path), program);
             EXPECT_EQ(std::string(r.execmon.create.cmdln), scriptLine);
         },
         program},
        {"script exec by its parent", self, MT_procmon, PROC_exec,
         [&](const uvetra_moninfo& r) { return r.procmon.exec.target_pid == scriptPid; },
         [&](const uvetra_moninfo& r) {
             EXPECT_EQ(std::string(r.procmon.exec.path), program);
             EXPECT_EQ(std::string(r.procmon.exec.cmdln), scriptLine);
         },
         program},
        {"create", scriptPid, MT_filemon, FILE_touch, path(f.made),
         [&](const uvetra_moninfo& r) {
             EXPECT_EQ(r.filemon.directory, 0);
             // The kind of file; its permissions are read from the file after the event, when
             // it may have been renamed and changed.
             EXPECT_EQ(r.filemon.u.mode & 0170000u, 0100000u);
         },
         program},
        {"open for writing", scriptPid, MT_filemon, FILE_open, path(f.made),
         [&](const uvetra_moninfo& r) { EXPECT_EQ(r.filemon.u.flags & 3u, 2u); }, program},
        {"written and closed", scriptPid, MT_filemon, FILE_modified, path(f.made),
         [&](const uvetra_moninfo& r) { EXPECT_EQ(r.filemon.directory, 0); }, program},
        {"rename", scriptPid, MT_filemon, FILE_rename, path(f.made),
         [&](const uvetra_moninfo& r) { EXPECT_EQ(std::string(r.filemon.u.dest_fn), f.moved); }, program},
        {"hard link", scriptPid, MT_filemon, FILE_mklink, path(f.moved),
         [&](const uvetra_moninfo& r) { EXPECT_EQ(std::string(r.filemon.u.link_fn), f.linked); }, program},
        {"chmod", scriptPid, MT_filemon, FILE_chmod, path(f.moved),
         [&](const uvetra_moninfo& r) { EXPECT_EQ(r.filemon.u.mode, 0600u); }, program},
        {"chown", scriptPid, MT_filemon, FILE_chown, path(f.moved),
         [&](const uvetra_moninfo& r) {
             EXPECT_EQ(r.filemon.u.owner.uid, uid);
             EXPECT_EQ(r.filemon.u.owner.gid, gid);
         },
         program},
        {"truncate", scriptPid, MT_filemon, FILE_truncate, path(f.moved),
         [&](const uvetra_moninfo& r) { EXPECT_EQ(r.filemon.directory, 0); }, program},
        {"extended attribute", scriptPid, MT_filemon, FILE_setatr, path(f.moved),
         [&](const uvetra_moninfo& r) { EXPECT_STREQ(r.filemon.u.attr_name, "user.tarvex"); }, program},
        {"unlink", scriptPid, MT_filemon, FILE_remove, path(f.linked),
         [&](const uvetra_moninfo& r) { EXPECT_EQ(r.filemon.directory, 0); }, program},
        {"child launch", sleeper, MT_execmon, EXEC_create, nullptr,
         [&](const uvetra_moninfo& r) {
             EXPECT_EQ(r.execmon.create.ppid, scriptPid);
             EXPECT_EQ(std::string(r.execmon.create.path), sleepProgram);
             EXPECT_EQ(std::string(r.execmon.create.cmdln), "/bin/sleep 30");
         },
         sleepProgram},
        // A forked child that runs no program of its own is its parent's program.
        {"signal from a forked child", signaller, MT_procmon, PROC_signal,
         [&](const uvetra_moninfo& r) { return r.procmon.signal.target_pid == sleeper; },
         [&](const uvetra_moninfo& r) { EXPECT_EQ(r.procmon.signal.sig, 30); }, // the user signal 1
         program},
        {"exit by the signal", sleeper, MT_execmon, EXEC_destroy, nullptr,
         [&](const uvetra_moninfo& r) {
             EXPECT_EQ(std::string(r.execmon.destroy.path), sleepProgram);
             EXPECT_EQ(r.execmon.destroy.stat, 30); // a wait status: killed by the user signal 1
         },
         sleepProgram},
        {"exit with a status", scriptPid, MT_execmon, EXEC_destroy, nullptr,
         [&](const uvetra_moninfo& r) {
             EXPECT_EQ(std::string(r.execmon.destroy.path), program);
             EXPECT_EQ(r.execmon.destroy.stat, 3 << 8);
         },
         program},
    };
    auto all = [&] {
        std::lock_guard<std::mutex> lk(c->app->m);
        std::vector<qxk_uvetra_moninfo> out;
        for (auto& b : c->app->actions)
            if (auto r = OCUtil::qxk_uvetra_moninfoFromData(b))
                out.push_back(*r);
        return out;
    };
    e2e::waitUntil(
        [&] {
            const auto records = all();
            return std::all_of(expected.begin(), expected.end(),
                               [&](const Expected& e) { return findRecord(records, e) != nullptr; });
        },
        30);
    const auto records = all();
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.what);
        const qxk_uvetra_moninfo* r = findRecord(records, e);
        if (!r) {
            ADD_FAILURE() << "no record";
            continue;
        }
        e.fields(r->info);
        EXPECT_EQ(std::string(r->procPath), e.program.substr(0, 255));
        EXPECT_EQ(r->info.header.notify_only, 0);
        EXPECT_EQ(r->info.header.denied, 0);
    }
    // The forked child ran no program: the library never knew it as a process, and its end is no record.
    for (const auto& r : records)
        EXPECT_FALSE(r.info.header.pid == signaller && r.info.header.mon_type == MT_execmon)
            << "act " << r.info.header.act;

    // The app is told of the launches, with the process's identity.
    for (auto [pid, parent, prog] :
         {std::tuple{scriptPid, self, program}, std::tuple{sleeper, scriptPid, sleepProgram}}) {
        SCOPED_TRACE(pid);
        std::shared_ptr<QXKProcess> p;
        ASSERT_TRUE(e2e::waitUntil([&] { return (p = c->app->createdProc(pid, "")) != nullptr; }, 30));
        EXPECT_EQ(p->path().value_or(""), prog);
        EXPECT_EQ(p->ppid(), parent);
        EXPECT_EQ(p->uid(), uid);
        EXPECT_TRUE(e2e::waitUntil([&] { return c->app->wasDestroyed(pid); }, 30));
    }
}
