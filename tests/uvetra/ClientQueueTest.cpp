// Monitor clients, broadcast masks, the queue's drop rule and delivery order, through the C interface
// and the EndpointSecurity feed.

#include "Core.h"
#include "EventTables.h"
#include "UvetraTestSupport.h"

#include <atomic>
#include <future>
#include <random>
#include <thread>

using namespace uvetra_test;

namespace {

constexpr uint64_t kAll = ~uint64_t(0);
constexpr pid_t kPid = 3100001;

// The library is initialised once per process and the feed is a shared object, so each test starts
// by resetting the feed. The clients are Recorder objects local to a test and go when their scope
// ends.
class ClientQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureInit();
        EsEventFeed::shared().reset();
    }
};

TEST_F(ClientQueueTest, InitAnswersZeroOnceThen35) {
    // SetUp has already called ensureInit, so the 0 here is the remembered first answer; a second
    // real uvetra_init would give 35.
    EXPECT_EQ(ensureInit(), 0);
    EXPECT_EQ(uvetra_init(), 35);
    EXPECT_EQ(uvetra_init(), 35);
}

TEST_F(ClientQueueTest, ArgumentChecksGiveTheLiteralCodes) {
    uvetra_amclnt* handle = nullptr;
    EXPECT_EQ(uvetra_amclnt_creat(
                  nullptr, [](const uvetra_moninfo*, void*, unsigned) { return 0; }, nullptr),
              -22);
    EXPECT_EQ(uvetra_amclnt_creat(&handle, nullptr, nullptr), -22);
    EXPECT_EQ(uvetra_amclnt_destroy(nullptr), -22);
    uint64_t masks[4] = {};
    EXPECT_EQ(uvetra_amclnt_set_broadcast_masks(nullptr, masks), -22);
    EXPECT_EQ(uvetra_poldom_creat(nullptr), nullptr);
    // Has no result to compare; the check is that a null pointer gets through without a crash.
    uvetra_free(nullptr);
}

TEST_F(ClientQueueTest, MasksDriveTheSubscriptionAndTheCounts) {
    EsEventFeed& feed = EsEventFeed::shared();
    // These two types stay subscribed with no client at all, which is the baseline the later
    // comparisons return to.
    EXPECT_EQ(feed.subscriptions(), types({9, 15}));
    {
        Recorder all;
        // The masks go in the order exec, file, proc, net. The answer is 1 when the new
        // subscription was accepted and 0 when it was not.
        EXPECT_EQ(all.setMasks(kAll, kAll, kAll, kAll), 1);
        EXPECT_EQ(feed.subscriptions(), types({9,  10, 12, 13, 15, 17, 18, 19, 20, 24, 25,
                                               26, 27, 28, 29, 30, 31, 32, 41, 68, 76, 78}));
        // Two, though there is a single client: EXEC_create keeps a standing count of 1, and the
        // client adds its own.
        EXPECT_EQ(evt_broadcast_count(MT_execmon, EXEC_create), 2);
        EXPECT_EQ(evt_broadcast_count(MT_filemon, FILE_open), 1);
        EXPECT_EQ(evt_broadcast_count(MT_netmon, NET_send), 1);
        // Bits 32-63 change no count.
        EXPECT_EQ(all.setMasks(kAll << 32, kAll << 32, 0, 0), 1);
        // The shifted masks have their low 32 bits clear, so the client's earlier counts are taken
        // back. What remains is the standing 1 on the first two exec types.
        for (uint32_t c = 0; c < MT_maximum; ++c)
            for (uint32_t t = 0; t < UVETRA_TYPES_PER_CLASS; ++t)
                EXPECT_EQ(evt_broadcast_count(c, t), (c == MT_execmon && t < 2) ? 1 : 0) << c << "/" << t;
        EXPECT_EQ(feed.subscriptions(), types({9, 15}));
        EXPECT_EQ(all.setMasks(0, 1u << FILE_open, 0, 0), 1);
        EXPECT_EQ(feed.subscriptions(), types({9, 10, 15}));
        feed.setSubscribeResult(ES_RETURN_ERROR);
        // The new mask replaces the old one, so this asks for FILE_readdir in place of FILE_open
        // and the feed refuses the change.
        EXPECT_EQ(all.setMasks(0, 1u << FILE_readdir, 0, 0), 0);
        EXPECT_EQ(evt_broadcast_count(MT_filemon, FILE_readdir), 1); // counts move even so
        feed.setSubscribeResult(ES_RETURN_SUCCESS);
    }
    // The Recorder's scope has ended, and with it the client's counts and its share of the
    // subscription.
    EXPECT_EQ(feed.subscriptions(), types({9, 15}));
    EXPECT_EQ(evt_broadcast_count(MT_filemon, FILE_readdir), 0);
}

TEST_F(ClientQueueTest, ClientsGetExactlyTheirTypesInCreationOrder) {
    // The callbacks write the log on the delivering thread while this thread reads it at the end.
    std::mutex logMutex;
    std::vector<std::pair<int, uint32_t>> log; // (client, act)
    // The declaration order is the creation order, which the log check relies on: first has to
    // come before second.
    Recorder opens, first, second;
    // id is a parameter that is gone once logTo returns, so the inner lambda copies it; the log
    // and its mutex outlive the clients' use of them and are taken by reference.
    auto logTo = [&](int id) {
        return [&, id](const uvetra_moninfo* info) {
            std::lock_guard<std::mutex> lock(logMutex);
            log.emplace_back(id, info->header.act);
        };
    };
    // The handlers are set before the masks, so no record can arrive while they are being
    // assigned.
    first.onRecord = logTo(1);
    second.onRecord = logTo(2);
    opens.setMasks(0, 1u << FILE_open, 0, 0);
    uint64_t fileTypes = (1u << FILE_open) | (1u << FILE_touch) | (1u << FILE_readdir);
    first.setMasks(0, fileTypes, 0, 0);
    second.setMasks(0, fileTypes, 0, 0);

    EsEventFeed& feed = EsEventFeed::shared();
    // Five messages give four records for first and second: touch, open, readdir and the open of
    // the directory. The link's open gives none, and opens sees only the two opens.
    feed.push(createMessage(kPid, "/tmp", "new.txt", kReg));
    feed.push(openMessage(kPid, "/tmp/new.txt", 0x602));
    es_message_t readdir = message(ES_EVENT_TYPE_NOTIFY_READDIR, kPid);
    readdir.event.readdir.target = file("/tmp", kDir);
    feed.push(readdir);
    feed.push(openMessage(kPid, "/tmp/link", 1, ES_ACTION_TYPE_NOTIFY, kLink)); // neither file nor directory
    feed.push(openMessage(kPid, "/tmp", 0, ES_ACTION_TYPE_NOTIFY, kDir));
    // second is served after first for every record, so its fourth record means that first has
    // been called four times as well.
    ASSERT_TRUE(second.waitFor(4));
    ASSERT_TRUE(opens.waitFor(2));

    std::vector<Seen> got = opens.records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].act, unsigned(FILE_open));
    EXPECT_EQ(got[0].info.header.pid, kPid);
    EXPECT_STREQ(got[0].info.filemon.path, "/tmp/new.txt");
    EXPECT_EQ(got[0].info.filemon.u.flags, 0x602u);
    EXPECT_EQ(got[0].info.filemon.directory, 0);
    EXPECT_EQ(got[1].info.filemon.directory, 1);

    std::vector<Seen> all = first.records();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].act, unsigned(FILE_touch));
    EXPECT_STREQ(all[0].info.filemon.path, "/tmp/new.txt");
    EXPECT_EQ(all[0].info.filemon.u.mode, kReg);
    EXPECT_EQ(all[2].act, unsigned(FILE_readdir));
    std::lock_guard<std::mutex> lock(logMutex);
    // Four records for two clients make eight entries. They must come in pairs, because a record
    // goes to both clients before the next one starts.
    ASSERT_EQ(log.size(), 8u);
    for (size_t i = 0; i < log.size(); i += 2) {
        EXPECT_EQ(log[i].first, 1);
        EXPECT_EQ(log[i + 1].first, 2);
        EXPECT_EQ(log[i].second, log[i + 1].second);
    }
}

TEST_F(ClientQueueTest, FullQueueDropsDroppableEventsOnly) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocked{false};
    Recorder blocker;
    blocker.onRecord = [&](const uvetra_moninfo* info) {
        // exchange lets only the first exec record block. The second one, pushed later, would
        // otherwise wait again, although by then the future is ready.
        if (info->header.mon_type == MT_execmon && !blocked.exchange(true))
            released.wait();
    };
    blocker.setMasks(1u << EXEC_create, (1u << FILE_touch) | (1u << FILE_open), 0, 0);
    EsEventFeed& feed = EsEventFeed::shared();
    feed.push(execMessage(kPid, 1, "/usr/bin/first", {"first"}));
    // Once the callback is running, its record has left the queue, which makes the count of 500
    // below exact.
    while (!blocked.load())
        std::this_thread::yield();

    for (int i = 0; i < 500; ++i)
        feed.push(createMessage(kPid, "/tmp", "f" + std::to_string(i), kReg));
    EXPECT_EQ(uvetra_queued_count(), 500);
    // The counters run for the whole process, so only their growth is compared.
    const uint64_t droppedBefore = uvetra_lost_events().queue, lostBefore = uvetra_lost_count();
    feed.push(openMessage(kPid, "/tmp/f1", 1)); // dropped
    EXPECT_EQ(uvetra_queued_count(), 500);
    // The blocker asked for neither FILE_readdir nor NET_send, yet both calls answer 12 and count
    // as drops. With the open above that makes three.
    EXPECT_EQ(uvetra_notify_user(MT_filemon, FILE_readdir, kPid, int64_t(1), "/tmp", uint64_t(4)), 12);
    EXPECT_EQ(uvetra_notify_user(MT_netmon, NET_send, kPid, int64_t(1), nullptr, 0, nullptr, uint64_t(0)),
              12);
    feed.push(execMessage(kPid, 1, "/usr/bin/second", {"second"})); // never dropped: PROC_exec, EXEC_create
    EXPECT_EQ(uvetra_queued_count(), 502);
    EXPECT_EQ(uvetra_lost_events().queue - droppedBefore, 3u); // every drop is counted
    EXPECT_EQ(uvetra_lost_count() - lostBefore, 3u);           // and told to the host
    release.set_value();

    // The first EXEC_create, 500 touches and the second EXEC_create make 502. The second PROC_exec
    // was queued too, but the blocker's masks leave it out.
    ASSERT_TRUE(blocker.waitFor(502));
    std::vector<Seen> got = blocker.records();
    ASSERT_EQ(got.size(), 502u);
    for (const Seen& s : got)
        EXPECT_NE(s.info.header.mon_type * 100 + int(s.act), MT_filemon * 100 + FILE_open);
    EXPECT_STREQ(got.back().info.execmon.create.path, "/usr/bin/second");
    // Index 0 is the first exec and the touches f0 to f499 follow at 1 to 500.
    EXPECT_STREQ(got[500].info.filemon.path, "/tmp/f499");
}

// A source that delivers runs wakes the worker once per run: what a short run queued arrives
// after it ends, and a run longer than the queue waits for a slow worker instead of losing records.
TEST_F(ClientQueueTest, RunsWakeTheWorkerAtTheirEndAndWaitForItRatherThanDrop) {
    EsEventFeed& feed = EsEventFeed::shared();
    const uint64_t droppedBefore = uvetra_lost_events().queue;
    // Numbers the paths from the given start, so that both a lost and a misplaced record show up
    // in the path alone.
    auto creates = [](int from, int count) {
        std::vector<es_message_t> run;
        for (int i = from; i < from + count; ++i)
            run.push_back(createMessage(kPid, "/tmp", "r" + std::to_string(i), kReg));
        return run;
    };
    {
        Recorder rec;
        rec.setMasks(0, 1u << FILE_touch, 0, 0);
        std::vector<es_message_t> shortRun = creates(0, 10);
        feed.pushRun(shortRun);
        // Nothing is pushed after the short run, so these records arrive only if the end of the
        // run woke the worker.
        ASSERT_TRUE(rec.waitFor(10, std::chrono::seconds(5)));
    }
    {
        // The worker is held up on the first record for a moment, as a busy host would hold it.
        Recorder slow;
        std::atomic<bool> first{true};
        slow.onRecord = [&](const uvetra_moninfo*) {
            if (first.exchange(false))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        slow.setMasks(0, 1u << FILE_touch, 0, 0);
        // Three times the 500 records at which the queue starts to drop, so the source has to wait
        // for the worker during the run.
        std::vector<es_message_t> longRun = creates(100, 1500);
        feed.pushRun(longRun);
        ASSERT_TRUE(slow.waitFor(1500));
        std::vector<Seen> got = slow.records();
        ASSERT_EQ(got.size(), 1500u);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(std::string(got[i].info.filemon.path), "/tmp/r" + std::to_string(100 + i)) << i;
    }
    EXPECT_EQ(uvetra_lost_events().queue, droppedBefore);
}

// A flush returns once every record queued before it has been delivered (the callbacks have returned); a
// worker held up past the flush's time makes it answer so, and a flush from inside a callback is refused (it
// would wait for itself).
TEST_F(ClientQueueTest, AFlushReturnsOnceEverythingQueuedBeforeItWasDelivered) {
    EsEventFeed& feed = EsEventFeed::shared();
    {
        Recorder slow;
        // 1 means that no flush has been tried yet; the first callback replaces it with the answer
        // it got.
        std::atomic<int32_t> fromCallback{1};
        slow.onRecord = [&](const uvetra_moninfo*) {
            // At 200 microseconds each, 400 records take at least 80 milliseconds, so the flush
            // below has something to wait for.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (fromCallback.load() == 1)
                fromCallback = uvetra_flush(1000);
        };
        slow.setMasks(0, 1u << FILE_touch, 0, 0);
        std::vector<es_message_t> run;
        for (int i = 0; i < 400; ++i)
            run.push_back(createMessage(kPid, "/tmp", "fl" + std::to_string(i), kReg));
        feed.pushRun(run);
        EXPECT_EQ(uvetra_flush(30000), UVETRA_OK);
        // Read with no further waiting: the flush itself has to guarantee the full count.
        EXPECT_EQ(slow.count(), 400u);
        EXPECT_EQ(fromCallback.load(), UVETRA_EINVAL);
    }
    WorkerHold hold;
    Recorder blocker;
    // Installed before the masks are set, so the very first record is already held.
    hold.in(blocker);
    blocker.setMasks(0, 1u << FILE_touch, 0, 0);
    feed.push(createMessage(kPid, "/tmp", "held", kReg));
    feed.push(createMessage(kPid, "/tmp", "behind", kReg));
    hold.waitHeld();
    // The worker is still held, so the 100 milliseconds run out. The second flush shows that a
    // timeout leaves the queue working and both records in it.
    EXPECT_EQ(uvetra_flush(100), UVETRA_ETIMEDOUT);
    hold.release();
    EXPECT_EQ(uvetra_flush(30000), UVETRA_OK);
    EXPECT_EQ(blocker.count(), 2u);
}

TEST_F(ClientQueueTest, DestroyedClientReceivesUntilItsLastReferenceGoes) {
    Recorder kept, witness;
    kept.setMasks(0, 0, 1u << PROC_signal, 0);
    witness.setMasks(0, 0, 1u << PROC_signal, 0);
    // The domain takes its own reference to the client, so the destroy below gives up the handle
    // while the client goes on receiving.
    uvetra_poldom* domain = uvetra_poldom_creat(kept.handle);
    ASSERT_NE(domain, nullptr);
    EXPECT_EQ(uvetra_amclnt_destroy(kept.handle), 0);
    // Tells the Recorder that its handle has already been given up.
    kept.released = true;

    es_message_t sig = message(ES_EVENT_TYPE_NOTIFY_SIGNAL, kPid);
    sig.event.signal.sig = 15;
    sig.event.signal.target.audit_token = audit_token_for_pid(kPid + 1);
    EsEventFeed::shared().push(sig);
    // The witness was created after kept and is served after it, so it also shows when a record
    // has passed kept.
    ASSERT_TRUE(witness.waitFor(1));
    ASSERT_TRUE(kept.waitFor(1));
    EXPECT_EQ(kept.records()[0].info.procmon.signal.target_pid, kPid + 1);
    EXPECT_EQ(kept.records()[0].info.procmon.signal.sig, 15);

    uvetra_poldom_destroy(domain); // the last reference: the client goes
    sig.seq_num = 0;
    sig.event.signal.sig = 0; // signal 0 gives nothing
    EsEventFeed::shared().push(sig);
    sig.seq_num = 0;
    sig.event.signal.sig = 9;
    EsEventFeed::shared().push(sig);
    ASSERT_TRUE(witness.waitFor(2));
    // The witness's second record is signal 9, which shows that signal 0 produced none in between.
    EXPECT_EQ(witness.records()[1].info.procmon.signal.sig, 9);
    // kept would have been served before the witness, so by now a further record for it would have
    // been counted.
    EXPECT_EQ(kept.count(), 1u);
    witness.setMasks(0, 0, 0, 0);
}

// A callback runs without the library's locks: it may change masks, create clients and destroy
// clients, another one waiting in the same delivery and its own, without waiting for itself.
TEST_F(ClientQueueTest, CallbacksMayChangeMasksAndDestroyClients) {
    EsEventFeed& feed = EsEventFeed::shared();
    Recorder self, later; // `later` comes after `self` in the list: pinned for the same record
    std::atomic<int> calls{0};
    self.onRecord = [&](const uvetra_moninfo*) {
        // Only the first call does the work; the handles are no longer valid afterwards.
        if (calls++ != 0)
            return;
        uint64_t zero[4] = {};
        EXPECT_EQ(uvetra_amclnt_set_broadcast_masks(later.handle, zero), 1);
        EXPECT_EQ(uvetra_amclnt_destroy(later.handle), 0);
        later.released = true;
        uvetra_amclnt* fresh = nullptr;
        // A failed ASSERT returns from this lambda only, not from the test.
        ASSERT_EQ(uvetra_amclnt_creat(&fresh, [](const uvetra_moninfo*, void*, unsigned) { return 0; }, nullptr), 0);
        EXPECT_EQ(uvetra_amclnt_destroy(fresh), 0);
        // Clearing the mask and destroying the client from its own callback must not wait for that
        // callback to end, or the worker would lock up.
        EXPECT_EQ(uvetra_amclnt_set_broadcast_masks(self.handle, zero), 1);
        EXPECT_EQ(uvetra_amclnt_destroy(self.handle), 0);
        self.released = true;
    };
    self.setMasks(0, 0, 1u << PROC_signal, 0);
    later.setMasks(0, 0, 1u << PROC_signal, 0);
    es_message_t sig = message(ES_EVENT_TYPE_NOTIFY_SIGNAL, kPid);
    sig.event.signal.sig = 1;
    feed.push(sig);
    ASSERT_TRUE(self.waitFor(1));
    // Lets the first delivery finish completely, so the second signal meets neither client.
    drainQueue();
    feed.push(sig);
    drainQueue();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(later.count(), 0u); // destroyed before its turn came
    EXPECT_EQ(evt_broadcast_count(MT_procmon, PROC_signal), 0);
}

// A destroy from another thread returns only once the client's running callback has ended, and the
// client is not called after it.
TEST_F(ClientQueueTest, DestroyWaitsForTheRunningCallback) {
    Recorder slow;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    slow.onRecord = [&](const uvetra_moninfo*) {
        // Only the first call may set the promise, since setting it twice throws.
        if (calls++ == 0) {
            entered.set_value();
            released.wait();
        }
    };
    slow.setMasks(0, 0, 1u << PROC_signal, 0);
    es_message_t sig = message(ES_EVENT_TYPE_NOTIFY_SIGNAL, kPid);
    sig.event.signal.sig = 1;
    EsEventFeed::shared().push(sig);
    // Makes sure the callback is running before the destroy starts, so that the two overlap.
    entered.get_future().wait();
    std::atomic<bool> destroyed{false};
    // The destroy is expected to block, so it needs its own thread; this one has to stay free to
    // release the callback.
    std::thread host([&] {
        uint64_t zero[4] = {};
        uvetra_amclnt_set_broadcast_masks(slow.handle, zero); // does not wait for the callback
        uvetra_amclnt_destroy(slow.handle);
        destroyed = true;
    });
    // Gives the other thread time to get into the destroy, where it has to stay until the release
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(destroyed.load());
    release.set_value();
    host.join();
    slow.released = true;
    drainQueue();
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(ClientQueueTest, ConcurrentMaskChangesLeaveConsistentCounts) {
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<Recorder>> clients;
    for (int i = 0; i < kThreads; ++i)
        clients.push_back(std::make_unique<Recorder>());
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Seeded with the thread's index, so each thread draws its own sequence and draws the
            // same one in every run.
            std::mt19937 rng(i);
            // 0x3fff limits the random masks to file types 0 to 13, so the threads keep changing
            // the same counts.
            for (int k = 0; k < 300; ++k)
                clients[i]->setMasks(0, rng() & 0x3fff, 0, 0);
            // Each client ends on a type of its own, so whatever the interleaving, types 0 to 7
            // must end at 1 and the rest at 0. A single lost update would leave a count wrong for
            // good.
            clients[i]->setMasks(0, uint64_t(1) << i, 0, 0);
        });
    }
    for (auto& t : threads)
        t.join();
    for (uint32_t t = 0; t < UVETRA_TYPES_PER_CLASS; ++t)
        EXPECT_EQ(evt_broadcast_count(MT_filemon, t), t < kThreads ? 1 : 0) << t;
    // Destroying the clients has to take back the last masks as well.
    clients.clear();
    for (uint32_t t = 0; t < UVETRA_TYPES_PER_CLASS; ++t)
        EXPECT_EQ(evt_broadcast_count(MT_filemon, t), 0) << t;
}

} // namespace
