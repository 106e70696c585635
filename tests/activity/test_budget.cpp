// The budget that keeps the records the app has not taken yet: in memory, then in a file, in order
// and byte for byte; what finds it spent is lost and counted, and the app is told the total.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ActionBudget.h"
#include "ActionRecorder.h"
#include "OCUtil.h"
#include "TestRecords.h"

using namespace activitytest;
using namespace std::chrono_literals;

namespace {

// An app that takes nothing while it is held.
class HeldApp : public ActionBudget::App {
  public:
    bool monAction(ns::Bytes&& data, const ActionBudget::SendBy& until) override {
        std::unique_lock<std::mutex> lk(m);
        // As the link waits for room: until the deadline, which may come while it waits.
        while (!cv.wait_for(lk, 10ms, [&] { return !held; }))
            if (ActionBudget::Clock::now().time_since_epoch().count() >= until->load())
                return false;
        records.push_back(std::move(data));
        calls.push_back("record");
        cv.notify_all();
        return true;
    }
    void lostActions(uint64_t total, bool final) override {
        std::lock_guard<std::mutex> lk(m);
        told.push_back(total);
        calls.push_back((final ? "final " : "lost ") + std::to_string(total));
        cv.notify_all();
    }
    // Something else that reached the app (a stop's answer), in order with the calls.
    void note(const std::string& what) {
        std::lock_guard<std::mutex> lk(m);
        calls.push_back(what);
        cv.notify_all();
    }
    bool answered() const { return !calls.empty() && calls.back() == "answer"; }
    void droppedActions(uint64_t total) override {
        std::lock_guard<std::mutex> lk(m);
        dropped.push_back(total);
        cv.notify_all();
    }
    uid_t owner() const override { return user; }
    void release() {
        std::lock_guard<std::mutex> lk(m);
        held = false;
        cv.notify_all();
    }
    template <class Pred> bool waitUntil(Pred pred) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, 30s, [&] { return pred(); });
    }

    std::mutex m;
    std::condition_variable cv;
    bool held = true;
    std::vector<ns::Bytes> records;
    std::vector<uint64_t> told;
    std::vector<uint64_t> dropped;
    std::vector<std::string>
        calls; // what reached the app, in order: "record", "lost <n>", "final <n>", notes
    uid_t user = 1000;
};

// Records as the service sends them, each of its own: file records of varying paths (mostly zero
// bytes), and now and then one with no zero run at all.
ns::Bytes numberedRecord(int i) {
    auto r = record(MT_filemon, FILE_open, kFakePid + i % 7);
    const std::string path = "/var/tmp/burst/" + std::string(size_t(i % 40), 'x') + std::to_string(i);
    std::strncpy(r.filemon.path, path.c_str(), sizeof r.filemon.path - 1);
    r.filemon.u.flags = uint32_t(i);
    qxk_uvetra_moninfo q;
    ActionRecorder::build(r, std::string("/usr/bin/opener"), q);
    ns::Bytes b = OCUtil::dataWithQxk_uvetra_moninfo(&q);
    if (i % 97 == 0)
        for (size_t k = 0; k < b.size(); ++k)
            b[k] = uint8_t(k * 31 + i) | 1;
    return b;
}

struct TempFolder {
    std::string path;
    TempFolder() {
        char t[] = "/tmp/tarvex-budget-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempFolder() { (void)!system(("rm -rf '" + path + "'").c_str()); }
};

} // namespace

TEST(ActionBudget, WhatTheAppCannotTakeWaitsInMemoryThenInAFileAndArrivesInOrderByteForByte) {
    TempFolder folder;
    auto app = std::make_shared<HeldApp>();
    // Room in memory for some 20 records, and for 4 MiB of packed ones, of which what goes past 2 MiB is
    // written to the file.
    ActionBudget budget([app] { return app; }, [] { return uint64_t(0); }, 64 << 10, 4 << 20, 64 << 20,
                        folder.path);
    constexpr int kRecords = 20000;
    std::vector<ns::Bytes> sent;
    for (int i = 0; i < kRecords; ++i) {
        sent.push_back(numberedRecord(i));
        ASSERT_TRUE(budget.put(sent.back())) << i;
    }
    EXPECT_GT(budget.fileBytes(), uint64_t(2) << 20); // more than two blocks
    // Packed for the file, far smaller than the records.
    EXPECT_LT(budget.fileBytes(), uint64_t(kRecords) * 3152 / 4);
    std::this_thread::sleep_for(200ms); // the newest blocks are written meanwhile
    EXPECT_GT(budget.diskBytes(), 0u);
    app->release();
    ASSERT_TRUE(app->waitUntil([&] { return app->records.size() == size_t(kRecords); }))
        << app->records.size();
    for (int i = 0; i < kRecords; ++i)
        ASSERT_EQ(app->records[size_t(i)], sent[size_t(i)]) << "record " << i;
    EXPECT_EQ(budget.lost(), 0u);
    EXPECT_TRUE(app->waitUntil([&] { return budget.waiting() == 0; }));
    EXPECT_EQ(budget.fileBytes(), 0u);
}

TEST(ActionBudget, ASpentBudgetLosesRecordsAndTheAppIsToldEveryLossSinceRecordingStarted) {
    TempFolder folder;
    auto app = std::make_shared<HeldApp>();
    std::atomic<uint64_t> libraryLost{40}; // lost before recording started: not the app's
    ActionBudget budget([app] { return app; }, [&] { return libraryLost.load(); }, 16 << 10, 64 << 20,
                        16 << 10, folder.path);
    budget.start();
    int kept = 0;
    for (int i = 0; i < 500; ++i)
        kept += budget.put(numberedRecord(i + 1)) ? 1 : 0;
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 500);
    EXPECT_EQ(budget.lost(), uint64_t(500 - kept));
    libraryLost += 5;
    app->release();
    const uint64_t total = uint64_t(500 - kept) + 5;
    ASSERT_TRUE(app->waitUntil([&] { return !app->told.empty() && app->told.back() == total; }))
        << (app->told.empty() ? 0 : app->told.back());
    EXPECT_EQ(app->told.front(), 0u); // told at the start
    EXPECT_TRUE(app->waitUntil([&] { return app->records.size() == size_t(kept); }));
    // Told when the total changes, not over and over.
    const size_t tells = app->told.size();
    std::this_thread::sleep_for(3 * ActionBudget::kTellEvery);
    EXPECT_EQ(app->told.size(), tells);
    // Recording anew counts anew.
    budget.stop(ActionBudget::Clock::now(), nullptr);
    budget.start();
    ASSERT_TRUE(app->waitUntil([&] { return app->told.back() == 0; }));
}

TEST(ActionBudget, WhatWaitedForAnAppThatWentIsDiscarded) {
    TempFolder folder;
    auto app = std::make_shared<HeldApp>();
    ActionBudget budget([app] { return app; }, [] { return uint64_t(0); }, 16 << 10, 1 << 20, 64 << 20,
                        folder.path);
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(budget.put(numberedRecord(i)));
    budget.discard();
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.fileBytes(), 0u);
    app->release();
    // The sender may have held one run when the app went; nothing after it arrives.
    std::this_thread::sleep_for(300ms);
    size_t before;
    {
        std::lock_guard<std::mutex> lk(app->m);
        before = app->records.size();
    }
    EXPECT_LE(before, 1u);
    // A record sent as the app went is counted; what comes after, in a new recording, arrives as usual.
    EXPECT_FALSE(budget.put(numberedRecord(999)));
    budget.start();
    const ns::Bytes next = numberedRecord(1000);
    ASSERT_TRUE(budget.put(next));
    ASSERT_TRUE(app->waitUntil([&] { return app->records.size() == before + 1; }));
    EXPECT_EQ(app->records.back(), next);
}

// Every record that does not reach the app is counted: those the sender took while no app was there, and
// those of an app whose connection ended (waiting for it, lost while it recorded, and those its link took
// but could not send). The total is kept for the app's user and told to that user's next app, again
// should it still grow; another user's app hears nothing, and a new recording of the user ends it.
TEST(ActionBudget, EveryRecordThatDoesNotReachTheAppIsCountedAndToldToTheUsersNextApp) {
    TempFolder folder;
    std::mutex appLock;
    std::shared_ptr<HeldApp> current; // the registered app, or none
    auto lookup = [&]() -> std::shared_ptr<ActionBudget::App> {
        std::lock_guard<std::mutex> lk(appLock);
        return current;
    };
    auto registered = [&](std::shared_ptr<HeldApp> app) {
        std::lock_guard<std::mutex> lk(appLock);
        current = std::move(app);
    };
    std::atomic<uint64_t> libraryLost{0};
    auto unsent = std::make_shared<std::atomic<uint64_t>>(7); // before the recording: not its own
    ActionBudget budget(
        lookup, [&] { return libraryLost.load(); }, 16 << 10, 1 << 20, 1 << 20, folder.path);

    // No app: what the sender takes is lost, and counted.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(budget.put(numberedRecord(i)));
    for (int i = 0; i < 3000 && budget.lost() < 30; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(budget.lost(), 30u);

    // An app of user 1000 records, and stops reading.
    auto first = std::make_shared<HeldApp>();
    registered(first);
    budget.start(1000, unsent);
    int put = 0;
    for (; put < 400; ++put)
        ASSERT_TRUE(budget.put(numberedRecord(put)));
    libraryLost += 3;
    // Its connection ends. What the sender held then either reaches the app (the one it was handing over)
    // or is counted.
    registered(nullptr);
    const uint64_t owed = budget.discard();
    EXPECT_GT(owed, 3u) << "nothing that waited was counted";
    EXPECT_LE(owed, uint64_t(put) + 3);
    first->release();
    *unsent += 2; // the link had taken two that it could not send
    size_t reached = 0;
    ASSERT_TRUE(first->waitUntil([&] {
        reached = first->records.size();
        return budget.owedTo(1000) + reached == uint64_t(put) + 3 + 2;
    })) << budget.owedTo(1000)
        << " owed, " << reached << " reached";
    EXPECT_LE(reached, 1u);

    // Another user's app is told nothing; the user's next app is told the total.
    auto other = std::make_shared<HeldApp>();
    other->user = 1001;
    other->release();
    registered(other);
    std::this_thread::sleep_for(3 * ActionBudget::kTellEvery);
    EXPECT_TRUE(other->dropped.empty());
    auto next = std::make_shared<HeldApp>();
    next->release();
    registered(next);
    ASSERT_TRUE(next->waitUntil([&] { return !next->dropped.empty(); }));
    EXPECT_EQ(next->dropped.back(), uint64_t(put) - reached + 5);
    *unsent += 1; // one more turned up as the link went
    ASSERT_TRUE(next->waitUntil([&] { return next->dropped.back() == uint64_t(put) - reached + 6; }));
    const size_t tells = next->dropped.size();
    // A new recording of the user: the last one's total is over.
    budget.start(1000, unsent);
    EXPECT_EQ(budget.owedTo(1000), 0u);
    *unsent += 1;
    std::this_thread::sleep_for(3 * ActionBudget::kTellEvery);
    EXPECT_EQ(next->dropped.size(), tells);
}

// A record that finds the budget spent asks, once in a while, for the end of the app that reads nothing.
TEST(ActionBudget, ASpentBudgetAsksForTheEndOfTheAppNowAndThen) {
    TempFolder folder;
    auto app = std::make_shared<HeldApp>();
    std::atomic<int> asked{0};
    ActionBudget budget([app] { return app; }, [] { return uint64_t(0); }, 16 << 10, 16 << 10, 16 << 10,
                        folder.path, [&] { ++asked; });
    int lost = 0;
    for (int i = 0; i < 2000; ++i)
        lost += budget.put(numberedRecord(i)) ? 0 : 1;
    EXPECT_GT(lost, 1000);
    EXPECT_EQ(asked.load(), 1) << "asked for every lost record";
    app->release();
}

// A stop ends the recording in order: every record put before it reaches the app (in order, also from the
// file), then the recording's final count of lost records, then the stop's answer. What comes after the stop
// is of no recording: neither sent nor counted.
TEST(ActionBudget, AStopSendsTheRecordsPutBeforeItThenTheFinalCountThenItsAnswer) {
    TempFolder folder;
    auto app = std::make_shared<HeldApp>();
    std::atomic<uint64_t> libraryLost{0};
    ActionBudget budget([app] { return app; }, [&] { return libraryLost.load(); }, 64 << 10, 1 << 20,
                        64 << 20, folder.path);
    budget.start();
    constexpr int kRecords = 3000;
    std::vector<ns::Bytes> sent;
    for (int i = 0; i < kRecords; ++i) {
        sent.push_back(numberedRecord(i));
        ASSERT_TRUE(budget.put(sent.back()));
    }
    EXPECT_GT(budget.fileBytes(), 0u) << "the backlog did not reach the packed records";
    libraryLost += 4; // lost by the library as the recording ended
    budget.stop(ActionBudget::Clock::now() + 60s, [&] { app->note("answer"); });
    EXPECT_FALSE(budget.put(numberedRecord(kRecords)));
    libraryLost += 5; // after the stop: not the recording's
    app->release();
    ASSERT_TRUE(app->waitUntil([&] { return app->answered(); }));
    std::lock_guard<std::mutex> lk(app->m);
    ASSERT_EQ(app->records.size(), size_t(kRecords));
    for (int i = 0; i < kRecords; ++i)
        ASSERT_EQ(app->records[size_t(i)], sent[size_t(i)]) << "record " << i;
    // The final count right before the answer, and no record after it.
    const auto& calls = app->calls;
    const auto final = std::find(calls.begin(), calls.end(), "final 4");
    ASSERT_NE(final, calls.end());
    EXPECT_EQ(final + 2, calls.end());
    EXPECT_EQ(std::count(final, calls.end(), "record"), 0);
    EXPECT_EQ(budget.lost(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}

// An app that takes nothing does not hold up a stop: by its deadline the stop is answered, every record that
// did not reach the app counted in the final count before the answer; none of them arrives later.
TEST(ActionBudget, AStopThatTheAppCannotTakeInTimeIsAnsweredWithTheRestCounted) {
    TempFolder folder;
    auto app = std::make_shared<HeldApp>();
    ActionBudget budget([app] { return app; }, [] { return uint64_t(0); }, 64 << 10, 1 << 20, 64 << 20,
                        folder.path);
    budget.start();
    constexpr int kRecords = 500;
    for (int i = 0; i < kRecords; ++i)
        ASSERT_TRUE(budget.put(numberedRecord(i)));
    budget.stop(ActionBudget::Clock::now() + 500ms, [&] { app->note("answer"); });
    ASSERT_TRUE(app->waitUntil([&] { return app->answered(); })) << "the stop was not answered";
    {
        // Running counts may come first, none of the records.
        std::lock_guard<std::mutex> lk(app->m);
        const auto& calls = app->calls;
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], "final " + std::to_string(kRecords));
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "record"), 0);
    }
    EXPECT_EQ(budget.lost(), uint64_t(kRecords));
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.fileBytes(), 0u);
    app->release();
    std::this_thread::sleep_for(300ms);
    std::lock_guard<std::mutex> lk(app->m);
    EXPECT_TRUE(app->records.empty());
}

// A stop answered before all of its recording had come through (late): what still comes is counted as lost,
// and the app is told the last count once the search ends. A stop whose app's connection ended meanwhile is
// answered at once.
TEST(ActionBudget, RecordsOfALateStopAreCountedUntilItsSearchEnds) {
    TempFolder folder;
    auto app = std::make_shared<HeldApp>();
    app->release();
    ActionBudget budget([app] { return app; }, [] { return uint64_t(0); }, 64 << 10, 1 << 20, 64 << 20,
                        folder.path);
    budget.start();
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(budget.put(numberedRecord(i)));
    budget.stopped(budget.stopping(ActionBudget::Clock::now() + 60s), true, [&] { app->note("answer"); });
    ASSERT_TRUE(app->waitUntil([&] { return app->answered(); }));
    for (int i = 0; i < 7; ++i)
        EXPECT_FALSE(budget.put(numberedRecord(100 + i)));
    budget.lateOver();
    ASSERT_TRUE(app->waitUntil([&] { return app->calls.back() == "final 7"; })) << app->calls.back();
    EXPECT_FALSE(budget.put(numberedRecord(200)));
    EXPECT_EQ(budget.lost(), 7u);
    {
        std::lock_guard<std::mutex> lk(app->m);
        EXPECT_EQ(app->records.size(), 10u);
    }

    budget.start();
    const uint64_t stop = budget.stopping(ActionBudget::Clock::now() + 60s);
    budget.discard();
    bool answered = false;
    budget.stopped(stop, false, [&] { answered = true; });
    EXPECT_TRUE(answered);
}
