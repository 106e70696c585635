// Process events and the forwarding of records: the notifications, the path cache, the record that
// goes to the app, and the recording request.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <any>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ActionMon.h"
#include "ActionRecorder.h"
#include "ActivityPipeline.h"
#include "OCUtil.h"
#include "OCVetra.h"
#include "ProcCache.h"
#include "ProcessBuilder.h"
#include "ProcessManager.h"
#include "RecordText.h"
#include "QXKProcess.h"
#include "TarvexExport.h"
#include "kernel/Translate.h"
#include "TestRecords.h"
#include "foundation/NotificationCenter.h"
#include "ulumex.h"

using namespace activitytest;

namespace {

struct Posted {
    std::string name;
    std::any object;
};

// Records every post of the three process notifications, in order.
class Observer {
  public:
    Observer() {
        auto& nc = ns::NotificationCenter::defaultCenter();
        for (const char* n : {"createNotification", "destroyNotification", "ProcessManager_updated"})
            tokens.push_back(nc.addObserver(n, nullptr, [this](const ns::Notification& note) {
                std::lock_guard<std::mutex> lk(m);
                posts.push_back({note.name, note.object});
            }));
    }
    ~Observer() {
        for (auto t : tokens)
            ns::NotificationCenter::defaultCenter().removeObserver(t);
    }
    std::vector<Posted> take() {
        std::lock_guard<std::mutex> lk(m);
        return std::exchange(posts, {});
    }
    std::mutex m;
    std::vector<Posted> posts;
    std::vector<ns::NotificationCenter::Token> tokens;
};

// Captures the records that the recorder sends.
class Sent {
  public:
    Sent() {
        ActionRecorder::shared()->setSinkForTesting([this](const ns::Bytes& b) {
            std::lock_guard<std::mutex> lk(m);
            records.push_back(b);
        });
    }
    ~Sent() {
        ActionRecorder::shared()->setSinkForTesting(nullptr);
        ActionRecorder::shared()->save.store(false);
    }
    std::vector<ns::Bytes> take() {
        std::lock_guard<std::mutex> lk(m);
        return std::exchange(records, {});
    }
    static std::string procPath(const ns::Bytes& b) {
        auto r = OCUtil::qxk_uvetra_moninfoFromData(b);
        return r ? std::string(r->procPath) : std::string("<bad record>");
    }
    std::mutex m;
    std::vector<ns::Bytes> records;
};

uvetra_moninfo signalRecord(int32_t sender, int32_t target, int32_t sig) {
    auto r = record(MT_procmon, PROC_signal, sender);
    r.procmon.signal.target_pid = target;
    r.procmon.signal.sig = sig;
    return r;
}

} // namespace

TEST(ProcessManagerPosts, SignalsPostTheTargetOnlyForStopAndContinue) {
    Observer obs;
    struct Case {
        int32_t sig;
        bool posts;
    } cases[] = {{17, true}, {19, true}, {18, false}, {9, false}, {0, false}};
    for (auto c : cases) {
        ProcessManager::shared()->receive(signalRecord(100, 200, c.sig));
        auto posts = obs.take();
        if (!c.posts) {
            EXPECT_TRUE(posts.empty()) << c.sig;
            continue;
        }
        ASSERT_EQ(posts.size(), 1u) << c.sig;
        EXPECT_EQ(posts[0].name, "ProcessManager_updated");
        EXPECT_EQ(std::any_cast<int32_t>(posts[0].object), 200);
    }
}

TEST(ProcessManagerPosts, StartAndExitPostTheProcessAndThePid) {
    Observer obs;
    auto r = execRecord(kFakePid, "/opt/fed/bin/tool", "tool --flag");
    ProcessManager::shared()->receive(r);
    auto exitRec = record(MT_execmon, EXEC_destroy, kFakePid);
    ProcessManager::shared()->receive(exitRec);
    ProcessManager::shared()->receive(record(MT_execmon, EXEC_mmap, kFakePid));
    ProcessManager::shared()->receive(record(MT_filemon, FILE_open, kFakePid));
    auto posts = obs.take();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].name, "createNotification");
    auto v = std::any_cast<ns::Value>(posts[0].object);
    auto p = QXKProcess::fromEncoded(v);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pid(), kFakePid);
    EXPECT_EQ(p->path().value_or(""), "/opt/fed/bin/tool");
    EXPECT_EQ(p->cmdln().value_or(""), "tool --flag");
    EXPECT_DOUBLE_EQ(p->startTime(), 1700000000.5);
    EXPECT_EQ(posts[1].name, "destroyNotification");
    EXPECT_EQ(std::any_cast<int32_t>(posts[1].object), kFakePid);
}

// A process gone before it could be looked at keeps what its exec told: its parent, and the address mode of
// the program it ran (read from the program file), not a 32-bit guess.
TEST(ProcessManagerPosts, AStartOfAProcessAlreadyGoneCarriesItsParentAndItsProgramsMode) {
    Observer obs;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    struct Case {
        std::string program;
        uint32_t am;
    } cases[] = {{self, ULUMEX_AM_64}, {"/opt/fed/bin/tool", ULUMEX_AM_UNKNOWN}};
    for (const auto& c : cases) {
        auto r = execRecord(kFakePid, c.program);
        r.execmon.create.ppid = 4321;
        ProcessManager::shared()->receive(r);
        auto posts = obs.take();
        ASSERT_EQ(posts.size(), 1u) << c.program;
        auto p = QXKProcess::fromEncoded(std::any_cast<ns::Value>(posts[0].object));
        ASSERT_TRUE(p) << c.program;
        EXPECT_EQ(p->ppid(), 4321) << c.program;
        EXPECT_EQ(p->am(), c.am) << c.program;
        EXPECT_EQ((p->flags() & kern::pflag::LP64) != 0, c.am == ULUMEX_AM_64) << c.program; // as the panes show it
    }
}

// An exec is not a new process: the start posted is the kernel's start of the process, as in
// every listing of it, not the record's time (the exec); the record's time only stands in for
// a process that is gone (above).
TEST(ProcessManagerPosts, AStartOfARunningProcessCarriesTheStartTimeOfItsListings) {
    Observer obs;
    const int32_t self = getpid();
    auto listed = ProcessBuilder::build(self);
    ASSERT_TRUE(listed);
    ProcessManager::shared()->receive(execRecord(self, "/opt/fed/bin/tool", "tool"));
    auto posts = obs.take();
    ASSERT_EQ(posts.size(), 1u);
    auto p = QXKProcess::fromEncoded(std::any_cast<ns::Value>(posts[0].object));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->isEqual(listed.get())) << p->startTime() << " vs " << listed->startTime();
    EXPECT_NE(p->startTime(), 1700000000.5);
    EXPECT_EQ(p->path(), listed->path());
    EXPECT_EQ(p->pgid(), int32_t(getpgrp()));
}

TEST(ProcessManagerPosts, InvalidUtf8GivesEmptyText) {
    Observer obs;
    auto r = execRecord(kFakePid + 1, "/bin/\xff\xfe");
    ProcessManager::shared()->receive(r);
    auto posts = obs.take();
    ASSERT_EQ(posts.size(), 1u);
    auto p = QXKProcess::fromEncoded(std::any_cast<ns::Value>(posts[0].object));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->path().value_or(""), "");
}

TEST(Recorder, StartFillsTheCacheAndExitIsSentWithThePathBeforeItGoes) {
    Sent sent;
    auto& rec = *ActionRecorder::shared();
    const int32_t pid = kFakePid + 10;
    rec.save = true;
    rec.receive(execRecord(pid, "/usr/bin/fed-a"));
    EXPECT_EQ(ProcCache::shared().cached(pid).value_or(""), "/usr/bin/fed-a");
    auto mm = record(MT_execmon, EXEC_mmap, pid);
    rec.receive(mm);
    rec.receive(record(MT_execmon, EXEC_destroy, pid));
    EXPECT_FALSE(ProcCache::shared().cached(pid));
    // A file event of the process read after its end still names its program.
    rec.receive(record(MT_filemon, FILE_rename, pid));
    auto out = sent.take();
    ASSERT_EQ(out.size(), 4u);
    for (auto& b : out) {
        EXPECT_EQ(b.size(), 3152u);
        EXPECT_EQ(Sent::procPath(b), "/usr/bin/fed-a");
    }
    auto last = OCUtil::qxk_uvetra_moninfoFromData(out[2]);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->info.header.act, uint32_t(EXEC_destroy));

    // Recording off: nothing is sent, the cache is still kept.
    rec.save = false;
    rec.receive(execRecord(pid, "/usr/bin/fed-b"));
    EXPECT_TRUE(sent.take().empty());
    EXPECT_EQ(ProcCache::shared().cached(pid).value_or(""), "/usr/bin/fed-b");
    rec.receive(record(MT_execmon, EXEC_destroy, pid));
    EXPECT_FALSE(ProcCache::shared().cached(pid));
    rec.save = true;
    rec.receive(record(MT_filemon, FILE_remove, pid));
    out = sent.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Sent::procPath(out[0]), "/usr/bin/fed-b"); // the program that ended last under the pid
    // A pause forgets the ended too: the pid may be another process's when monitoring goes on.
    ProcCache::shared().clear();
    rec.receive(record(MT_filemon, FILE_remove, pid));
    out = sent.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Sent::procPath(out[0]), "");
}

// A short-lived program ends before its file record is read, and its entry stays until its parent
// waits for it: an entry without a program, which must not hide the program it was told to run.
TEST(Recorder, FileRecordOfAProcessNotYetWaitedForNamesItsProgram) {
    Sent sent;
    auto& rec = *ActionRecorder::shared();
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0); // ended, not reaped
    rec.save = true;
    rec.receive(execRecord(child, "/usr/bin/fed-short"));
    rec.receive(record(MT_execmon, EXEC_destroy, child));
    rec.receive(record(MT_filemon, FILE_rename, child));
    rec.receive(record(MT_filemon, FILE_remove, child));
    auto out = sent.take();
    ASSERT_EQ(out.size(), 4u);
    for (auto& b : out)
        EXPECT_EQ(Sent::procPath(b), "/usr/bin/fed-short");
    EXPECT_FALSE(ProcCache::shared().cached(child));
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
}

TEST(Recorder, PathIsCutAt255BytesAndTheRestIsZero) {
    struct Case {
        size_t len;
        size_t kept;
        const char* tail = ""; // after `len` ASCII bytes
    } cases[] = {{0, 0}, {1, 1}, {254, 254}, {255, 255}, {256, 255}, {300, 255}, {1000, 255},
                 // A character that would not fit whole is left out, not cut: the text stays UTF-8.
                 {253, 253, "中文"}, {254, 254, "中"}, {252, 255, "中文"}, {255, 255, "é"}, {254, 254, "é"},
                 {252, 252, "😀"}, {251, 255, "😀"}};
    auto r = record(MT_filemon, FILE_open, 7);
    for (auto c : cases) {
        std::string path = std::string(c.len, 'p') + c.tail;
        qxk_uvetra_moninfo out;
        ActionRecorder::build(r, path, out);
        EXPECT_EQ(std::strlen(out.procPath), c.kept) << c.len << c.tail;
        EXPECT_EQ(std::string(out.procPath), path.substr(0, c.kept));
        EXPECT_EQ(RecordText::text(out.procPath), path.substr(0, c.kept)) << "not UTF-8: " << c.len << c.tail;
        for (size_t i = c.kept; i < sizeof out.procPath; ++i)
            ASSERT_EQ(out.procPath[i], 0) << c.len << " at " << i;
        EXPECT_EQ(std::memcmp(&out.info, &r, sizeof r), 0);
    }
    qxk_uvetra_moninfo none;
    ActionRecorder::build(r, std::nullopt, none);
    for (char ch : none.procPath)
        ASSERT_EQ(ch, 0);
}

TEST(Cache, FallsBackToTheDiagnosticsLibraryAndKeepsNothingWithoutAPath) {
    auto& cache = ProcCache::shared();
    const int32_t self = getpid();
    cache.remove(self);
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(cache.path(self).value_or(""), exe);
    EXPECT_EQ(cache.cached(self).value_or(""), exe);

    EXPECT_FALSE(cache.path(kFakePid + 20));
    EXPECT_FALSE(cache.cached(kFakePid + 20));
}

TEST(Cache, KnownProcessWithoutAPathIsNotCached) {
    auto& cache = ProcCache::shared();
    // A kernel thread is known to the library but has no program path.
    int32_t found = 0;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            const int32_t pid = std::atoi(e->d_name);
            if (pid <= 0)
                continue;
            ulumex_proc_info* info = ulumex_info_process(pid);
            const bool pathless = info && (!info->pathname || !*info->pathname);
            ulumex_free(info);
            if (pathless) {
                found = pid;
                break;
            }
        }
        closedir(d);
    }
    if (found == 0)
        GTEST_SKIP() << "no process without a program path on this machine";
    cache.remove(found);
    EXPECT_FALSE(cache.path(found));
    EXPECT_FALSE(cache.cached(found));
}

// Exits are not seen while monitoring is paused, so a pid reused meanwhile must not be given the
// path of the program that had it before.
TEST(Cache, PauseForgetsEveryPath) {
    Sent sent;
    auto& rec = *ActionRecorder::shared();
    const int32_t pid = kFakePid + 30;
    rec.receive(execRecord(pid, "/usr/bin/old-program"));
    rec.save = true;
    ActivityPipeline::pauseMon();
    EXPECT_FALSE(rec.save.load());
    EXPECT_FALSE(ProcCache::shared().cached(pid));
    rec.save = true;
    rec.receive(record(MT_filemon, FILE_open, pid));
    auto out = sent.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Sent::procPath(out[0]), "");
}

namespace {

std::atomic<int> probe{0};
int32_t testProbe() {
    return probe.load();
}

struct Reply {
    bool ok = false;
    std::optional<ns::Error> error;
};

// The request's reply, which comes from the recording switch's queue.
Reply ask(QXHipsDaemonXpcServer::TarvexExport& e, bool on) {
    auto answered = std::make_shared<std::promise<Reply>>();
    std::future<Reply> reply = answered->get_future();
    e.recorder(on, [answered](bool ok, std::optional<ns::Error> err) {
        answered->set_value({ok, std::move(err)});
    });
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "no reply to recorder " << on;
        return {};
    }
    return reply.get();
}

} // namespace

TEST(RecordingRequest, OnRestartsAFailedMonitorAndOffAlwaysSucceeds) {
    ActivityPipeline::install();
    OCVetra::setProbeForTesting(&testProbe);
    probe = 6;
    auto e = QXHipsDaemonXpcServer::TarvexExport::make(nullptr);
    auto& rec = *ActionRecorder::shared();
    ASSERT_TRUE(ActionMon::shared().ocMon->error());

    auto r = ask(*e, true);
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain, "EndpointSecurity.es_new_client_result_t");
    EXPECT_EQ(r.error->code, 6);
    EXPECT_FALSE(rec.save.load());

    r = ask(*e, false);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.error);

    probe = 0;
    r = ask(*e, true);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(rec.save.load());
    EXPECT_FALSE(ActionMon::shared().ocMon->error());
    EXPECT_TRUE(ActionMon::shared().ocMon->hasClient());

    // The export's release stops forwarding and pauses the monitor.
    e.reset();
    EXPECT_FALSE(rec.save.load());
    EXPECT_TRUE(ActionMon::shared().monPause.load());
    OCVetra::setProbeForTesting(nullptr);
}
