// The activity pipeline end to end with apps that misbehave or fall behind: a stopped or killed app holds up
// neither the service nor the next app, and the app's store gets every record of a burst and the count of
// those the event source lost.

#include <sys/stat.h>
#include <sys/wait.h>

#include <signal.h>
#include <thread>

#include "ActivityE2E.h"
#include "RecordingApp.h"

using namespace activity_e2e;

namespace {

// The app as its own process (the test program, run from the bundle so that the service admits
// it): registers, switches recording on, says "ready" and then only reads. A test can stop it and
// kill it like a real app.
pid_t spawnApp(const std::string& socketDir) {
    int out[2];
    if (pipe(out) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execl("/proc/self/exe", "app", "--app-child", socketDir.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    // The link's own lines come first.
    std::string line;
    char ch;
    bool ready = false;
    while (!ready && read(out[0], &ch, 1) == 1) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        ready = line == "ready";
        line.clear();
    }
    close(out[0]);
    if (ready)
        return pid;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

void endApp(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Processes start and end as fast as the feed takes them, for `d`.
void churn(Feed& feed, std::chrono::milliseconds d, int32_t& next) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        const std::string pid = std::to_string(next++);
        feed.send("exec " + pid + " 1 /opt/fed/bin/churn --round");
        feed.send("exit " + pid + " 0");
    }
}

} // namespace

int runAppChild(const char* socketDir) {
    ns::Settings::shared().setSocketDir(socketDir);
    auto c = Client::make();
    if (!c->waitConnected() || !c->recorder(true).first)
        return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        pause();
}

// An app stopped while processes come and go, then killed: the next app still registers, every
// time. (The service's delivery thread used to hold the app's export while it waited on the stopped
// app; when the connection went, the export's release on that thread waited for a lock that the
// same thread held.)
TEST_F(Activity, AStoppedThenKilledAppUnderChurnNeverHoldsUpTheNextRegistration) {
    startService();
    int32_t next = kPid + 1000;
    for (int round = 0; round < 20; ++round) {
        pid_t app = spawnApp(dir + "/sock");
        ASSERT_GT(app, 0) << "round " << round;
        ::kill(app, SIGSTOP);
        churn(feed, 100ms, next);
        endApp(app);
        auto c = Client::make();
        const bool registered = c->waitConnected();
        c->shutdown();
        c.reset();
        ASSERT_TRUE(registered) << "round " << round;
    }
}

// An app that reads nothing while processes come and go: the service neither waits for it nor keeps
// more than its bounds of what it cannot send, and the app keeps its connection (it gets time) until
// another app asks for the place, which it then gets.
TEST_F(Activity, AStoppedAppIsDroppedAndTheServiceMemoryStaysBounded) {
    startService();
    pid_t app = spawnApp(dir + "/sock");
    ASSERT_GT(app, 0);
    int32_t warm = kPid + 100000;
    churn(feed, 200ms, warm); // the service's memory settles
    const long before = e2e::residentKb(service->pid());
    ::kill(app, SIGSTOP);
    // Processes come and go for longer than the app had before it lost its connection (4 s).
    int32_t next = kPid + 200000;
    long peak = before, held = 0;
    // At least 6 s, and until the outbox overflowed (a loaded machine or a sanitizer takes longer to fill
    // it), well within the minute a paused app is given. Under ThreadSanitizer the service is too slow to
    // fill it at all.
#if defined(__SANITIZE_THREAD__)
    constexpr auto kFillFor = 0s;
#else
    constexpr auto kFillFor = 40s;
#endif
    const auto start = std::chrono::steady_clock::now();
    auto overflowed = [&] { return service->log().find("dropping messages") != std::string::npos; };
    while (std::chrono::steady_clock::now() < start + 6s ||
           (!overflowed() && std::chrono::steady_clock::now() < start + kFillFor)) {
        churn(feed, 50ms, next);
        peak = std::max(peak, e2e::residentKb(service->pid()));
        held = std::max(held, feed.send("held"));
    }
    // What the service holds for the stopped app is bounded by bytes, whatever the timing: the records as
    // they are (4 MiB) and packed in memory (16 MiB), and the outbox (8 MiB, or one message longer than
    // that); what goes past them lies in the spill file or is lost.
    EXPECT_GT(held, 0);
    EXPECT_LE(held, long(4 + 16 + 8) << 20) << "bytes held for the stopped app";
    EXPECT_EQ(service->log().find("has read nothing for"), std::string::npos) << "the paused app was dropped";
    auto other = client();
    const bool registered = other->waitConnected();
    endApp(app);
    EXPECT_TRUE(registered) << "the stopped app kept its registration";
    EXPECT_NE(service->log().find("another app registers"), std::string::npos);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // Its resident memory follows them, with the allocator's share besides, which grows with how the
    // threads that allocate and free meet on a busy machine (in all 35 MB more here on a quiet machine, 60
    // MB on a loaded one): far from what an unbounded keeper would take (some 30 MB a second here).
    // (Without a sanitizer: under one, the service's resident memory is as much the sanitizer's and grows
    // with how slowly the machine runs.)
    EXPECT_LT(peak - before, 128 * 1024)
        << "kB more while the app was stopped, " << (next - kPid - 200000) << " processes";
#endif
#if !defined(__SANITIZE_THREAD__) // too slow there to fill the outbox
    EXPECT_TRUE(overflowed()) << "the outbox never filled: its bound was not tried";
#endif
}
namespace {

// The app's data side recording from the service of a test, its store in the test's folder.
bool startRecordingApp(recording::RecordingApp& app, const std::string& dir) {
    mkdir((dir + "/tmp").c_str(), 0700);
    return app.start(dir + "/sock", dir + "/tmp");
}

// The empty file that the tests' openers open, in `dir`.
std::string openedFile(const std::string& dir) {
    const std::string file = dir + "/opened";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    return file;
}

} // namespace

// The real service and the app's data side (its client and its store): every open of a burst reaches
// the store as one record, none lost; and so does every open of a burst in whose middle the app reads
// nothing for 2 s (what it could not take waited for it in the service).
TEST_F(Activity, EveryOpenOfABurstReachesTheStoreAlsoWhenTheAppStallsForTwoSeconds) {
    if (OCUtil::tryNewEsClient() != 0)
        GTEST_SKIP() << "the live event sources are not available here";
    startService(false);
    recording::RecordingApp app;
    ASSERT_TRUE(startRecordingApp(app, dir)) << service->log();
    const std::string file = openedFile(dir);
    constexpr int64_t kOpens = 20000;
    {
        recording::Opener opener(file, kOpens, 0);
        ASSERT_GT(opener.pid(), 0);
        ASSERT_GE(opener.run(), 0);
        const auto c = app.waitFor(opener.pid(), file, kOpens);
        EXPECT_EQ(c.opens, kOpens);
        EXPECT_EQ(c.lost, 0u);
    }
    {
        // Two seconds of opens; the app stops reading a moment after they begin, for 2 s.
        recording::Opener opener(file, kOpens, kOpens / 2);
        ASSERT_GT(opener.pid(), 0);
        ASSERT_GE(opener.runPausing(app, 300ms, 2s), 0);
        const auto c = app.waitFor(opener.pid(), file, kOpens);
        EXPECT_EQ(c.opens, kOpens);
        EXPECT_EQ(c.lost, 0u);
    }
    EXPECT_EQ(service->log().find("has read nothing for"), std::string::npos)
        << "the app lost its connection";
}

// A stop right after a burst of opens: once it is answered, every open made before it is in the store or
// counted in the lost count, although the records of many were still in the kernel's and the service's
// queues as the stop came (the service answers after they have gone to the app, and after the recording's
// final count).
// Three recordings in a row.
TEST_F(Activity, EveryOpenBeforeAnImmediateStopIsStoredOrCountedByTheStopsAnswer) {
    if (OCUtil::tryNewEsClient() != 0)
        GTEST_SKIP() << "the live event sources are not available here";
    startService(false);
    recording::RecordingApp app;
    ASSERT_TRUE(startRecordingApp(app, dir)) << service->log();
    const std::string file = openedFile(dir);
    constexpr int64_t kOpens = 100000;
    for (int run = 0; run < 3; ++run) {
        if (run > 0) {
            ASSERT_TRUE(app.recorder(true)) << "run " << run;
        }
        recording::Opener opener(file, kOpens, 0);
        ASSERT_GT(opener.pid(), 0);
        ASSERT_GE(opener.run(), 0);
        ASSERT_TRUE(app.recorder(false)) << "run " << run;
        auto c = app.count(opener.pid(), file);
        ASSERT_TRUE(c) << "run " << run;
        // Where the stop could not wait for every record (a slow machine), those still on their way are
        // counted as lost as they come, for a while after the answer.
        const auto late = std::chrono::steady_clock::now() + 40s;
        while (uint64_t(c->opens) + c->missing < uint64_t(kOpens) &&
               std::chrono::steady_clock::now() < late) {
            std::this_thread::sleep_for(200ms);
            c = app.count(opener.pid(), file);
            ASSERT_TRUE(c) << "run " << run;
        }
        // The lost count is of every record of the recording: where the stop could not wait for all of them
        // (a slow machine), records of other processes that came and went meanwhile are among those lost.
        EXPECT_LE(c->opens, kOpens) << "run " << run;
        if (c->missing == 0)
            EXPECT_EQ(c->opens, kOpens) << "run " << run << ": opens missing, none counted as lost";
        else
            EXPECT_GE(uint64_t(c->opens) + c->missing, uint64_t(kOpens))
                << "run " << run << ": " << c->opens << " stored, " << c->missing << " lost";
    }
}

// Events that the event source could not deliver (its queue overflowed) reach the app as its count
// of records lost since recording started; recording again starts the count again from 0.
TEST_F(Activity, EventsTheSourceLostReachTheAppAsItsLostCount) {
    startService();
    recording::RecordingApp app;
    ASSERT_TRUE(startRecordingApp(app, dir)) << service->log();
    auto lost = [&] { return app.count(0, "/").value_or(recording::StoreCount{}).lost; };
    ASSERT_GE(feed.send("lose 1234"), 1);
    EXPECT_TRUE(e2e::waitUntil([&] { return lost() == 1234; }, 30)) << lost();
    ASSERT_GE(feed.send("lose 66"), 1);
    EXPECT_TRUE(e2e::waitUntil([&] { return lost() == 1300; }, 30)) << lost();
    ASSERT_TRUE(app.recorder(false));
    ASSERT_TRUE(app.recorder(true));
    EXPECT_TRUE(e2e::waitUntil([&] { return lost() == 0; }, 30)) << lost();
    ASSERT_GE(feed.send("lose 7"), 1);
    EXPECT_TRUE(e2e::waitUntil([&] { return lost() == 7; }, 30)) << lost();
}

// A reader paused for 10 s in the middle of 20 s of opens, 5,000 a second: what it could not take waits
// for it in the service, and every open reaches its store, none lost, its connection kept.
TEST_F(Activity, AnAppPausedForTenSecondsLosesNothing) {
    if (OCUtil::tryNewEsClient() != 0)
        GTEST_SKIP() << "the live event sources are not available here";
    startService(false);
    recording::RecordingApp app;
    ASSERT_TRUE(startRecordingApp(app, dir)) << service->log();
    const std::string file = openedFile(dir);
    constexpr int64_t kRate = 5000, kOpens = 20 * kRate;
    recording::Opener opener(file, kOpens, kRate);
    ASSERT_GT(opener.pid(), 0);
    ASSERT_GE(opener.runPausing(app, 5s, 10s), 0);
    const auto c = app.waitFor(opener.pid(), file, kOpens, 30s);
    EXPECT_EQ(c.opens, kOpens);
    EXPECT_EQ(c.missing, 0u);
    EXPECT_EQ(service->log().find("has read nothing for"), std::string::npos)
        << "the app lost its connection";
    EXPECT_EQ(service->log().find("did not reach it"), std::string::npos);
    EXPECT_TRUE(app.recorder(false)) << "recording was no longer on";
}

// A reader paused while more records come than the link and a (small) budget hold: the service ends
// its connection, and its next connection is told how many records of its recording did not reach it,
// exactly those missing from its store. The service's log says so, with the count.
TEST_F(Activity, AnAppPausedPastTheBudgetIsToldOnItsNextConnectionExactlyWhatItMissed) {
    startService();
    ASSERT_EQ(feed.send("budget 16384 16384 32768"), 0);
    recording::RecordingApp app;
    ASSERT_TRUE(startRecordingApp(app, dir)) << service->log();
    const long before = feed.send("accounted");
    app.pause();
    // More than the socket (some 16 MiB of packed batches) and the outbox hold.
    ASSERT_EQ(feed.send("churn 60000 " + std::to_string(kPid + 300000)), 60000);
    ASSERT_TRUE(
        e2e::waitUntil([&] { return service->log().find("fill their budget") != std::string::npos; }, 60))
        << "the connection was not ended";
    app.resume();
    // Every record handed to the budget for the app is in its store or in what it was told (read again until
    // both agree: the last records of the churn may still be on their way through the service).
    recording::StoreCount c;
    long owed = 0;
    const bool settled = e2e::waitUntil(
        [&] {
            c = app.count(0, "/").value_or(recording::StoreCount{});
            owed = feed.send("accounted") - before;
            return c.told && uint64_t(c.stored) + c.missing == uint64_t(owed);
        },
        60);
    EXPECT_TRUE(settled) << c.stored << " stored, " << c.missing << " missing, " << owed << " owed, told "
                         << c.told;
    EXPECT_GT(c.missing, 0u);
    EXPECT_GT(c.stored, 0);
    EXPECT_NE(service->log().find("records of its recording did not reach it"), std::string::npos);
    EXPECT_NE(
        service->log().find(std::to_string(c.missing) + " records of its last recording did not reach it"),
        std::string::npos);
}
