// libuvetra on the live backend, in a process of its own (the library starts once per process):
// programs run by the test, file changes in the test's own folder, and AUTH opens under policies.

#include "Core.h"
#include "LibrarySupport.h"
#include "LinuxEsBackend.h"
#include "LiveSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <csignal>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

using namespace estest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kChildVariable = "TARVEX_ES_LIVE_LIBRARY";
// How long the suite's opens may be held: short, so that a held open goes through within a test.
constexpr auto kHeldDeadline = 700ms;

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
        backend.setAuthDeadline(kHeldDeadline);
        // A small kernel buffer, so that a burst overflows it.
        backend.setRingBufferBytes(256 * 1024);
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

constexpr uint64_t kAll = ~uint64_t(0);

// Kernel tracing runs for a sink that wants everything; without it the records below cannot come.
#define REQUIRE_TRACING()                                                                                    \
    do {                                                                                                     \
        if (!LinuxEsBackend::shared().tracing())                                                             \
            GTEST_SKIP() << "kernel tracing unavailable here";                                               \
    } while (0)

bool fileRecord(const uvetra_moninfo& r, uint32_t act, const std::string& path) {
    return isRecord(r, MT_filemon, act) && path == r.filemon.path;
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

    // The deny and the free open are given time to be judged (the suite's short deadline lets an open
    // through unjudged when a busy machine keeps the library from judging it in time); the held open
    // waits for the short one.
    LinuxEsBackend::shared().setAuthDeadline(std::chrono::seconds(20));
    ChildResult denied = run({"/usr/bin/head", "-c", "0", folder_->file("denied")});
    EXPECT_NE(denied.status, 0);
    EXPECT_NE(denied.output.find("Operation not permitted"), std::string::npos) << denied.output;
    ChildResult free = run({"/usr/bin/head", "-c", "0", folder_->file("free")});
    EXPECT_EQ(free.status, 0) << free.output;
    LinuxEsBackend::shared().setAuthDeadline(kHeldDeadline);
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

TEST_F(LiveLibrary, ExecRecordsAreWholeAndSignalsAreTold) {
    RecordSink sink;
    sink.setMasks(kAll, kAll, kAll, 0);
    REQUIRE_TRACING();
    // No hold on the child: the record is made from what the kernel had at the exec.
    ChildResult r = run({"/bin/true", "a", "b"});
    ASSERT_GT(r.pid, 0);
    uvetra_moninfo rec;
    ASSERT_TRUE(sink.waitFor(
        [&](const uvetra_moninfo& x) { return isRecord(x, MT_execmon, EXEC_create) && x.header.pid == r.pid; },
        &rec));
    EXPECT_STREQ(rec.execmon.create.path, realPath("/bin/true").c_str());
    EXPECT_STREQ(rec.execmon.create.cmdln, "/bin/true a b");
    EXPECT_EQ(rec.execmon.create.ppid, getpid());
    ASSERT_TRUE(sink.waitFor(
        [&](const uvetra_moninfo& x) { return isRecord(x, MT_procmon, PROC_exec) && x.procmon.exec.target_pid == r.pid; },
        &rec));
    EXPECT_STREQ(rec.procmon.exec.cmdln, "/bin/true a b");
    ASSERT_TRUE(sink.waitFor(
        [&](const uvetra_moninfo& x) { return isRecord(x, MT_execmon, EXEC_destroy) && x.header.pid == r.pid; },
        &rec));
    EXPECT_EQ(rec.execmon.destroy.stat, 0);

    int out = -1;
    pid_t child = start({"/bin/sleep", "30"}, &out);
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    ASSERT_EQ(kill(child, SIGCONT), 0);
    for (int sig : {17, 19}) { // stop and continue, in the system's numbering
        EXPECT_TRUE(sink.waitFor(
            [&](const uvetra_moninfo& x) {
                return isRecord(x, MT_procmon, PROC_signal) && x.header.pid == getpid() &&
                       x.procmon.signal.target_pid == child && x.procmon.signal.sig == sig;
            },
            &rec))
            << sig;
    }
    kill(child, SIGKILL);
    finish(child, out);
}

TEST_F(LiveLibrary, FileAndSocketCallsGiveTheirRecords) {
    RecordSink sink;
    sink.setMasks(kAll, kAll, kAll, 0);
    REQUIRE_TRACING();
    const std::string data = folder_->file("data"), link = folder_->file("data-link"),
                      device = folder_->file("null"), socketPath = folder_->file("s.sock");
    {
        std::ofstream f(data);
        f << std::string(8192, 'x');
    }
    uvetra_moninfo r;

    // A shared read-only mapping of the file's second page.
    int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 4096);
    ASSERT_NE(map, MAP_FAILED);
    munmap(map, 4096);
    ::close(fd);
    ASSERT_TRUE(sink.waitFor(
        [&](const uvetra_moninfo& x) { return isRecord(x, MT_execmon, EXEC_mmap) && data == x.execmon.mmap.path; }, &r));
    EXPECT_EQ(r.header.pid, getpid());
    EXPECT_EQ(r.execmon.mmap.prot, 1u);
    EXPECT_EQ(r.execmon.mmap.max_prot, 5u);
    EXPECT_EQ(r.execmon.mmap.flags, 1u);
    EXPECT_EQ(r.execmon.mmap.file_pos, 4096u);

    ASSERT_EQ(::truncate(data.c_str(), 10), 0);
    EXPECT_TRUE(sink.waitFor([&](const uvetra_moninfo& x) { return fileRecord(x, FILE_truncate, data); }));

    ASSERT_EQ(::link(data.c_str(), link.c_str()), 0);
    ASSERT_TRUE(sink.waitFor([&](const uvetra_moninfo& x) { return fileRecord(x, FILE_mklink, data); }, &r));
    EXPECT_STREQ(r.filemon.u.link_fn, link.c_str());

    // How a file was opened: read, write or both.
    struct OpenCase {
        const char* name;
        int flags;
        uint32_t mode;
    } opens[] = {{"r", O_RDONLY, 1}, {"w", O_WRONLY, 2}, {"rw", O_RDWR, 3}};
    for (const OpenCase& c : opens) {
        std::string path = folder_->file(std::string("open-") + c.name);
        std::ofstream(path) << "x";
        int ofd = ::open(path.c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(ofd, 0);
        ::close(ofd);
        ASSERT_TRUE(sink.waitFor([&](const uvetra_moninfo& x) {
            return fileRecord(x, FILE_open, path) && x.header.pid == getpid() && (x.filemon.u.flags & 3u) == c.mode;
        })) << c.name;
    }

    // A device node (the null device, made in the test's folder) opened for writing.
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    int dfd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    ::close(dfd);
    EXPECT_TRUE(sink.waitFor([&](const uvetra_moninfo& x) {
        return isRecord(x, MT_procmon, SYS_iokit) && device == x.procmon.iokit.usrclnt_name;
    }));

    // A local socket bound in the folder, and a connection to it.
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    ASSERT_GE(client, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(server, 1), 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(client);
    ::close(server);
    ASSERT_TRUE(sink.waitFor(
        [&](const uvetra_moninfo& x) { return isRecord(x, MT_procmon, SYS_uipc_bind) && socketPath == x.procmon.uipc_bind.name; },
        &r));
    EXPECT_EQ(r.procmon.uipc_bind.mode & 0170000u, 0140000u);
    ASSERT_TRUE(sink.waitFor(
        [&](const uvetra_moninfo& x) {
            return isRecord(x, MT_procmon, SYS_uipc_connect) && socketPath == x.procmon.uipc_connect.name;
        },
        &r));
    EXPECT_EQ(r.procmon.uipc_connect.domain, 1);
    EXPECT_EQ(r.procmon.uipc_connect.type, 1);
    EXPECT_EQ(r.procmon.uipc_connect.protocol, 0);
}

TEST_F(LiveLibrary, AttributeChangesAreToldApartOnFirstSight) {
    RecordSink sink;
    sink.setMasks(0, kAll, 0, 0);
    REQUIRE_TRACING();
    const std::string fresh = folder_->file("fresh");
    // Made by another process: nothing of the file was seen before its changes.
    pid_t maker = fork();
    if (maker == 0) {
        int fd = ::open(fresh.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        _exit(fd >= 0 ? 0 : 1);
    }
    ASSERT_GT(maker, 0);
    int status = -1;
    ASSERT_EQ(waitpid(maker, &status, 0), maker);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(::chmod(fresh.c_str(), 0640), 0);
    ASSERT_EQ(::chown(fresh.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::setxattr(fresh.c_str(), "user.tarvex", "v", 1, 0), 0);
    uvetra_moninfo r;
    ASSERT_TRUE(sink.waitFor([&](const uvetra_moninfo& x) { return fileRecord(x, FILE_chmod, fresh); }, &r));
    EXPECT_EQ(r.filemon.u.mode, 0640u); // the permission bits only
    ASSERT_TRUE(sink.waitFor([&](const uvetra_moninfo& x) { return fileRecord(x, FILE_chown, fresh); }, &r));
    EXPECT_EQ(r.filemon.u.owner.uid, 1234u);
    EXPECT_EQ(r.filemon.u.owner.gid, 5678u);
    ASSERT_TRUE(sink.waitFor([&](const uvetra_moninfo& x) { return fileRecord(x, FILE_setatr, fresh); }, &r));
    EXPECT_STREQ(r.filemon.u.attr_name, "user.tarvex");
    liveFence(sink);
    for (const uvetra_moninfo& x : sink.records())
        EXPECT_FALSE(fileRecord(x, FILE_setsec, fresh)) << "a change told as FILE_setsec";
}

TEST_F(LiveLibrary, TracingFollowsTheSubscriptionAndLeavesWithThePause) {
    LinuxEsBackend& backend = LinuxEsBackend::shared();
    RecordSink sink;
    // Process records alone: the process connector serves them, nothing is traced.
    sink.setMasks((uint64_t(1) << EXEC_create) | (uint64_t(1) << EXEC_destroy), 0, uint64_t(1) << PROC_exec, 0);
    EXPECT_FALSE(backend.tracing());
    EXPECT_TRUE(backend.tracingProgramIds().empty());
    sink.setMasks(kAll, kAll, kAll, 0);
    REQUIRE_TRACING();
    std::vector<uint32_t> programs = backend.tracingProgramIds();
    EXPECT_FALSE(programs.empty());
    EXPECT_FALSE(backend.tracingLinkIds().empty());
    // The pause: every mask zero. The process table keeps its exec and exit from the connector.
    sink.setMasks(0, 0, 0, 0);
    EXPECT_FALSE(backend.tracing());
    ChildResult r = run({"/bin/true"});
    ASSERT_GT(r.pid, 0);
    RecordSink witness;
    witness.setMasks(uint64_t(1) << EXEC_destroy, 0, 0, 0);
    EXPECT_FALSE(backend.tracing());
    liveFence(witness);
}

TEST_F(LiveLibrary, NoEventIsLostSilently) {
    RecordSink sink;
    sink.setMasks(kAll, kAll, kAll, 0);
    REQUIRE_TRACING();
    const std::string file = folder_->file("burst");
    std::ofstream(file) << "x";
    liveFence(sink);
    uvetra_loss before = uvetra_lost_events();
    constexpr int kOpens = 20000;
    pid_t child = openRepeatedly(file, kOpens);
    ASSERT_GT(child, 0);
    liveFence(sink); // a record after the burst carries the count of what was lost in it
    uvetra_loss after = uvetra_lost_events();
    uint64_t lost = (after.source - before.source) + (after.queue - before.queue);
    uint64_t told = 0;
    for (const uvetra_moninfo& x : sink.records())
        if (fileRecord(x, FILE_open, file) && x.header.pid == child)
            ++told;
    EXPECT_LE(told, uint64_t(kOpens));
    EXPECT_GE(told + lost, uint64_t(kOpens)) << told << " told, " << lost << " counted as lost";
}

// Where a child stands: its state, and where in the kernel it waits.
static std::string whereIs(pid_t pid) {
    std::string text;
    for (const char* name : {"stat", "wchan", "syscall", "stack"}) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/" + name);
        std::string part;
        std::getline(f, part, '\0');
        text += std::string(name) + ": " + part + (part.empty() || part.back() != '\n' ? "\n" : "");
    }
    return text;
}

// Where this process's threads wait in the kernel, one line each.
static std::string whereThreadsWait() {
    std::string text;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream f(task.path() / "wchan");
        std::string wchan;
        std::getline(f, wchan, '\0');
        text += task.path().filename().string() + " " + wchan + "\n";
    }
    return text;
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
    if (const size_t held = LinuxEsBackend::shared().pendingAuthCount(); held != 2u) {
        const uvetra_loss lost = uvetra_lost_events();
        ADD_FAILURE() << held << " opens held instead of 2; the library's queue holds " << uvetra_queued_count()
                      << ", the backend's " << LinuxEsBackend::shared().queuedMessages() << "; lost so far: "
                      << lost.source << " by the source, " << lost.queue << " at the queue\nfirst reader: "
                      << whereIs(first) << "\nsecond reader: " << whereIs(second) << "\nthis process's threads:\n"
                      << whereThreadsWait();
        // The worker waits on this test's promise, and the children on the library: neither may outlive it.
        release.set_value();
        uvetra_finalize();
        ::kill(first, SIGKILL); // our children, pids > 0
        ::kill(second, SIGKILL);
        finish(first, firstOut);
        finish(second, secondOut);
        return;
    }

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
