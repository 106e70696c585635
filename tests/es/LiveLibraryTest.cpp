// libuvetra on the live backend, in a process of its own (the library starts once per process):
// programs run by the test, file changes in the test's own folder, and AUTH opens under policies.

#include "LibrarySupport.h"
#include "LinuxEsBackend.h"
#include "LiveSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace estest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kChildVariable = "TARVEX_ES_LIVE_LIBRARY";

bool inChild() {
    return std::getenv(kChildVariable) != nullptr;
}

class LiveLibrary : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!inChild() || !LinuxEsBackend::privileged())
            return;
        folder_ = new TempFolder();
        LinuxEsBackend& backend = LinuxEsBackend::shared();
        // Before the library subscribes: only the test's folder is ever marked.
        backend.setWatchedFolders({folder_->path()});
        backend.setAuthDeadline(700ms);
        EsBackend::install(&backend);
        started_ = startLibrary();
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        if (!inChild())
            GTEST_SKIP() << "runs in a process of its own, started by LiveLibraryProcess";
        ES_REQUIRE_PRIVILEGE();
        ASSERT_EQ(started_, 0);
    }

    static inline TempFolder* folder_ = nullptr;
    static inline int32_t started_ = -1;
};

// Waits until every record queued before the call has been delivered to the sink: a program run
// now is reported after them.
void liveFence(RecordSink& sink) {
    const uint64_t* m = sink.masks();
    sink.setMasks(m[0] | (uint64_t(1) << EXEC_destroy), m[1], m[2], m[3]);
    int out = -1;
    pid_t child = startStoppedAfterExec({"/bin/true"}, &out);
    ASSERT_GT(child, 0);
    resume(child);
    finish(child, out);
    EXPECT_TRUE(sink.waitFor([&](const uvetra_moninfo& x) {
        return isRecord(x, MT_execmon, EXEC_destroy) && x.header.pid == child;
    }));
}

} // namespace

TEST(LiveLibraryProcess, RunsTheLiveLibraryTestsInAProcessOfTheirOwn) {
    if (inChild())
        GTEST_SKIP() << "this is that process";
    ES_REQUIRE_PRIVILEGE();
    std::string self = realPath("/proc/self/exe");
    setenv(kChildVariable, "1", 1);
    ChildResult r = run({self, "--gtest_filter=LiveLibrary.*"});
    unsetenv(kChildVariable);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ]"), std::string::npos) << r.output;
}

TEST_F(LiveLibrary, ProgramRunGivesExecAndExitRecords) {
    RecordSink sink;
    sink.setMasks(~uint64_t(0), 0, uint64_t(1) << PROC_exec, 0);
    std::string marker = "--tarvex-live-" + std::to_string(getpid());
    int out = -1;
    pid_t child = startStoppedAfterExec({"/bin/true", marker}, &out);
    ASSERT_GT(child, 0);
    uvetra_moninfo r;
    bool seen = sink.waitFor(
        [&](const uvetra_moninfo& x) {
            return isRecord(x, MT_execmon, EXEC_create) && x.header.pid == child;
        },
        &r);
    resume(child);
    ASSERT_TRUE(seen);
    EXPECT_STREQ(r.execmon.create.path, realPath("/bin/true").c_str());
    EXPECT_EQ(std::string(r.execmon.create.cmdln), "/bin/true " + marker);
    EXPECT_EQ(r.execmon.create.ppid, getpid());
    ASSERT_TRUE(sink.waitFor(
        [&](const uvetra_moninfo& x) {
            return isRecord(x, MT_procmon, PROC_exec) && x.procmon.exec.target_pid == child;
        },
        &r));
    EXPECT_EQ(r.header.pid, getpid());
    ASSERT_TRUE(sink.waitFor(
        [&](const uvetra_moninfo& x) {
            return isRecord(x, MT_execmon, EXEC_destroy) && x.header.pid == child;
        },
        &r));
    EXPECT_STREQ(r.execmon.destroy.path, realPath("/bin/true").c_str());
    EXPECT_EQ(r.execmon.destroy.stat, 0);
    EXPECT_EQ(finish(child, out).status, 0);
}

TEST_F(LiveLibrary, FileChangesGiveFileRecords) {
    RecordSink sink;
    sink.setMasks(0, ~uint64_t(0), 0, 0);
    const std::string a = folder_->file("a"), b = folder_->file("b"), d = folder_->file("d");
    {
        int fd = ::open(a.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "data", 4), 4);
        ::close(fd);
    }
    ASSERT_EQ(::rename(a.c_str(), b.c_str()), 0);
    ASSERT_EQ(::mkdir(d.c_str(), 0750), 0);
    ASSERT_EQ(::unlink(b.c_str()), 0);
    ASSERT_EQ(::rmdir(d.c_str()), 0);
    auto file = [&](uint32_t act, const std::string& path, uvetra_moninfo* out) {
        return sink.waitFor(
            [&](const uvetra_moninfo& x) { return isRecord(x, MT_filemon, act) && x.filemon.path == path; },
            out);
    };
    uvetra_moninfo r;
    ASSERT_TRUE(file(FILE_touch, a, &r));
    EXPECT_EQ(r.filemon.directory, 0);
    // The type is read when the event is; by then the file may have moved on.
    EXPECT_EQ(r.filemon.u.mode & 0170000u, 0100000u);
    EXPECT_EQ(r.header.pid, getpid());
    ASSERT_TRUE(file(FILE_open, a, &r));
    ASSERT_TRUE(file(FILE_modified, a, &r));
    ASSERT_TRUE(file(FILE_rename, a, &r));
    EXPECT_STREQ(r.filemon.u.dest_fn, b.c_str());
    ASSERT_TRUE(file(FILE_mkdir, d, &r));
    EXPECT_EQ(r.filemon.directory, 1);
    ASSERT_TRUE(file(FILE_remove, b, &r));
    EXPECT_EQ(r.filemon.directory, 0);
    ASSERT_TRUE(file(FILE_rmdir, d, &r));
    EXPECT_EQ(r.filemon.directory, 1);
}

TEST_F(LiveLibrary, AuthPoliciesDenyOpensAndTheDeadlineLetsHeldOnesThrough) {
    for (const char* name : {"denied", "held", "free"})
        std::ofstream(folder_->file(name)) << "content";
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    RecordSink owner; // goes before what its callback uses
    owner.answer = [&](const uvetra_moninfo* r) {
        if (!r->header.notify_only)
            released.wait(); // longer than the deadline
        return 0;
    };
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle());
    ASSERT_NE(domain, nullptr);
    std::string deniedPattern = folder_->file("denied*"), heldPattern = folder_->file("held*");
    uvetra_policy_spec specs[2] = {};
    specs[0].resa.text = deniedPattern.c_str();
    specs[0].event_id = UVETRA_EVENT_ID(MT_filemon, FILE_open);
    specs[0].verdict_mode = UVETRA_VERDICT_DENY;
    specs[1] = specs[0];
    specs[1].resa.text = heldPattern.c_str();
    specs[1].verdict_mode = UVETRA_VERDICT_OWNER_LATER;
    uint64_t handles[2];
    ASSERT_EQ(uvetra_alloc_policy(domain, specs, handles, 2), 2);

    ChildResult denied = run({"/usr/bin/head", "-c", "0", folder_->file("denied")});
    EXPECT_NE(denied.status, 0);
    EXPECT_NE(denied.output.find("Operation not permitted"), std::string::npos) << denied.output;
    ChildResult free = run({"/usr/bin/head", "-c", "0", folder_->file("free")});
    EXPECT_EQ(free.status, 0) << free.output;
    ChildResult held = run({"/usr/bin/head", "-c", "0", folder_->file("held")});
    EXPECT_EQ(held.status, 0) << held.output;
    // The deny was told to the owner.
    uvetra_moninfo r;
    EXPECT_TRUE(owner.waitFor(
        [&](const uvetra_moninfo& x) { return isRecord(x, MT_filemon, FILE_open) && x.header.denied == 1; },
        &r));
    EXPECT_STREQ(r.filemon.path, folder_->file("denied").c_str());

    release.set_value();
    uvetra_free_policy(domain, handles, 2);
    uvetra_poldom_destroy(domain);
    liveFence(owner);
}

// Last: the library stops for the rest of the process.
TEST_F(LiveLibrary, FinalizeAnswersHeldOpens) {
    // Far beyond the test's patience: only the finalize can let the second open through in time.
    LinuxEsBackend::shared().setAuthDeadline(std::chrono::seconds(60));
    for (const char* name : {"first", "second"})
        std::ofstream(folder_->file(name)) << "content";
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> asked;
    std::atomic<bool> once{false};
    // The library frees its clients at finalize; the sink stays reachable and is never destroyed.
    static RecordSink* owner = new RecordSink();
    owner->answer = [&](const uvetra_moninfo*) {
        if (!once.exchange(true)) {
            asked.set_value();
            released.wait(); // the owner takes its time over the first open
        }
        return 0;
    };
    uvetra_poldom* domain = uvetra_poldom_creat(owner->handle());
    ASSERT_NE(domain, nullptr);
    std::string pattern = folder_->path() + "/*";
    uvetra_policy_spec s{};
    s.resa.text = pattern.c_str();
    s.event_id = UVETRA_EVENT_ID(MT_filemon, FILE_open);
    s.verdict_mode = UVETRA_VERDICT_OWNER_LATER;
    uint64_t handle;
    ASSERT_EQ(uvetra_alloc_policy(domain, &s, &handle, 1), 1);

    int firstOut = -1, secondOut = -1;
    pid_t first = start({"/usr/bin/head", "-c", "0", folder_->file("first")}, &firstOut);
    ASSERT_GT(first, 0);
    asked.get_future().wait();
    // The second open waits behind the first, held.
    pid_t second = start({"/usr/bin/head", "-c", "0", folder_->file("second")}, &secondOut);
    ASSERT_GT(second, 0);
    for (int i = 0; i < 1000 && LinuxEsBackend::shared().pendingAuthCount() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(LinuxEsBackend::shared().pendingAuthCount(), 2u);

    std::thread finalizer([] { uvetra_finalize(); });
    std::this_thread::sleep_for(50ms);
    release.set_value(); // the worker answers the first and stops; the finalize answers the rest
    finalizer.join();
    EXPECT_EQ(LinuxEsBackend::shared().pendingAuthCount(), 0u);
    ChildResult r1 = finish(first, firstOut);
    ChildResult r2 = finish(second, secondOut);
    EXPECT_EQ(r1.status, 0) << r1.output;
    EXPECT_EQ(r2.status, 0) << r2.output;
}
