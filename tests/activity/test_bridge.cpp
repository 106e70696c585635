// The monitor client bridge and the activity monitor, over the library and its injectable feed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ActionMon.h"
#include "OCVetra.h"
#include "TestRecords.h"

using namespace activitytest;
using namespace std::chrono_literals;

namespace {

// What fakeProbe answers: zero lets create() go on, and another value comes back as the error's
// code. Atomic because several threads may call create() at once.
std::atomic<int> probeResult{0};
std::atomic<int> initCalls{0};
std::atomic<int> initFails{0}; // nonzero: uvetra_init answers this

int32_t fakeProbe() {
    return probeResult.load();
}
// Counts the call before looking at initFails, so failed attempts count too; with no failure set,
// the library's real init runs.
int32_t countedInit() {
    ++initCalls;
    if (int f = initFails.load())
        return f;
    return ::uvetra_init();
}

// Collects the records handed to it.
class Sink : public OCVetraDelegate, public ActionMonDelegate {
  public:
    void onReceive(const uvetra_moninfo* info) override {
        if (!info)
            return;
        std::lock_guard<std::mutex> lk(m);
        pids.push_back(info->header.pid);
    }
    // Keeps the whole record besides its pid. The lock covers this sink's own members only, so
    // sinks that share one log must be called from a single thread.
    void receive(const uvetra_moninfo& info) override {
        std::lock_guard<std::mutex> lk(m);
        pids.push_back(info.header.pid);
        copies.push_back(info);
        order.push_back(tag);
        if (log)
            log->push_back(tag);
    }
    size_t count(int32_t pid) {
        std::lock_guard<std::mutex> lk(m);
        return size_t(std::count(pids.begin(), pids.end(), pid));
    }
    // Polls every 5 ms and returns as soon as n records of the pid are there. It cannot show that
    // no more will follow, so tests for duplicates wait a little and then check count().
    bool waitFor(int32_t pid, size_t n = 1, std::chrono::milliseconds t = 30000ms) {
        auto end = std::chrono::steady_clock::now() + t;
        while (std::chrono::steady_clock::now() < end) {
            if (count(pid) >= n)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::mutex m;
    std::vector<int32_t> pids;
    std::vector<uvetra_moninfo> copies;
    std::vector<int> order;
    int tag = 0;
    std::vector<int>* log = nullptr;
};

const uint64_t kAll[4] = {~0ull, ~0ull, ~0ull, ~0ull};
const uint64_t kNone[4] = {0, 0, 0, 0};

class Bridge : public ::testing::Test {
  protected:
    // The hooks, the counters and the feed are shared by the whole process, so each test starts by
    // putting them back to a known state.
    void SetUp() override {
        probeResult = 0;
        initCalls = 0;
        initFails = 0;
        OCVetra::setProbeForTesting(&fakeProbe);
        OCVetra::setInitForTesting(&countedInit);
        EsEventFeed::shared().reset();
    }
    void TearDown() override {
        OCVetra::setProbeForTesting(nullptr);
        OCVetra::setInitForTesting(nullptr);
    }
    // Feeds an exec of a fresh pid and returns it.
    int32_t feedExec() {
        // A pid used once ties a record to its own feed call: a late record of an earlier exec
        // cannot be mistaken for this one.
        int32_t pid = nextPid++;
        EsEventFeed::shared().push(execMessage(pid, "/usr/bin/fed"));
        return pid;
    }
    static inline int32_t nextPid = kFakePid + 1000;
};

// A value of another type gives an empty string, so a wrong entry fails the comparison in the
// test.
std::string text(const ns::Value& v) {
    return v.is(ns::Value::Type::String) ? v.string() : std::string();
}

} // namespace

TEST_F(Bridge, FailedInitIsRetriedAndSuccessIsNeverRepeatedWhileTheProbeStillRuns) {
    // An init that succeeded in an earlier test would otherwise be remembered, and the failure set
    // below would never be asked for.
    OCVetra::resetInitResultForTesting();
    initFails = -14;
    OCVetra v;
    EXPECT_FALSE(v.create());
    auto e = v.error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, "uvetra");
    EXPECT_EQ(e->code, -14);
    EXPECT_EQ(text(e->userInfo["message"]), "uvetra initialization failure");
    EXPECT_EQ(text(e->userInfo["function"]), "uvetra_init");
    EXPECT_FALSE(v.hasClient());
    EXPECT_FALSE(v.create());
    // Two failed creates made two init calls: a failure is not remembered.
    EXPECT_EQ(initCalls.load(), 2);

    initFails = 0;
    EXPECT_TRUE(v.create());
    EXPECT_FALSE(v.error());
    EXPECT_TRUE(v.hasClient());
    EXPECT_EQ(initCalls.load(), 3);
    EXPECT_TRUE(v.create());
    OCVetra other;
    EXPECT_TRUE(other.create());
    // Neither the repeated create nor a second bridge called init again, so its success is shared
    // between bridges.
    EXPECT_EQ(initCalls.load(), 3);

    // The probe still runs on every call.
    probeResult = 4;
    EXPECT_FALSE(other.create());
    EXPECT_EQ(other.error()->domain, "EndpointSecurity.es_new_client_result_t");
}

TEST_F(Bridge, FailedProbeKeepsTheClientAndItsMasksAndBlocksMaskChanges) {
    auto sink = std::make_shared<Sink>();
    OCVetra v;
    v.setDelegate(sink);
    ASSERT_TRUE(v.create());
    ASSERT_TRUE(v.updateMasks(kAll));
    int32_t a = feedExec();
    // Shows that records flow before the probe starts failing, which gives the checks below their
    // meaning.
    ASSERT_TRUE(sink->waitFor(a));

    probeResult = 5;
    EXPECT_FALSE(v.create());
    auto e = v.error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, "EndpointSecurity.es_new_client_result_t");
    EXPECT_EQ(e->code, 5);
    EXPECT_EQ(text(e->userInfo["message"]), "tryNewEsClient");
    EXPECT_EQ(text(e->userInfo["function"]), "es_new_client");
    EXPECT_TRUE(v.hasClient());
    // While the error stands, masks do not change: records keep coming.
    EXPECT_FALSE(v.updateMasks(kNone));
    int32_t b = feedExec();
    // Had kNone been applied despite the error, this record would not arrive.
    EXPECT_TRUE(sink->waitFor(b));

    probeResult = 0;
    EXPECT_TRUE(v.create());
    EXPECT_TRUE(v.updateMasks(kNone));
    int32_t c = feedExec();
    int32_t d = feedExec();
    // Masks apply when the worker hands a record on: nothing arrives while they are zero.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink->count(c) + sink->count(d), 0u);
    ASSERT_TRUE(v.updateMasks(kAll));
    // A record arriving now shows that the silence came from the masks and not from a feed that
    // had stopped.
    int32_t f = feedExec();
    ASSERT_TRUE(sink->waitFor(f));
}

TEST_F(Bridge, UpdateWithoutClientAnswersNoAndDestroyLetsCreateMakeANewOne) {
    OCVetra v;
    EXPECT_FALSE(v.updateMasks(kAll));
    ASSERT_TRUE(v.create());
    v.destroy();
    EXPECT_FALSE(v.hasClient());
    EXPECT_FALSE(v.updateMasks(kAll));
    v.destroy(); // nothing to release
    EXPECT_TRUE(v.create());
    EXPECT_TRUE(v.hasClient());
}

// Connection queues overlapping (a reconnect during a teardown) never leave two clients behind:
// after the storm one fed record reaches the delegate exactly once.
TEST_F(Bridge, OverlappingStartsAndPausesMakeOneClient) {
    auto mon = std::make_shared<ActionMon>();
    // The monitor is its own bridge's delegate: a record goes from the bridge to the monitor and
    // from there to the sink.
    mon->ocMon->setDelegate(mon);
    auto sink = std::make_shared<Sink>();
    mon->addDelegate(sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                // The offset t puts the threads out of step, so pauses meet starts: at i = 0
                // threads 0 and 3 pause while the other four start.
                if ((i + t) % 3 == 0)
                    mon->pause();
                else
                    mon->start();
            }
        });
    for (auto& th : threads)
        th.join();
    // Threads 1 and 4 end on a pause (59 + 1 is divisible by 3), so the monitor may be left paused
    // here.
    mon->start();
    int32_t pid = feedExec();
    ASSERT_TRUE(sink->waitFor(pid));
    // waitFor returns at the first copy; a second client's copy gets this time to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink->count(pid), 1u);
    EXPECT_EQ(mon->actmsks(), std::vector<uint64_t>(4, ~0ull));
    EXPECT_TRUE(mon->monPause.load()); // a start does not clear it
    mon->ocMon->destroy();
}

TEST_F(Bridge, StartAfterFailedCreateKeepsTheErrorAndHandsNoMasks) {
    auto mon = std::make_shared<ActionMon>();
    // Before a successful start the masks are three zero words; the test above sees four full ones
    // after it.
    EXPECT_EQ(mon->actmsks(), std::vector<uint64_t>(3, 0));
    probeResult = 3;
    mon->start();
    ASSERT_TRUE(mon->ocMon->error());
    EXPECT_EQ(mon->ocMon->error()->code, 3);
    EXPECT_FALSE(mon->ocMon->hasClient());
}

TEST(ActionMonRecords, CopiesTheClassBytesAndCallsLiveDelegatesInOrder) {
    ActionMon mon;
    std::vector<int> log;
    auto first = std::make_shared<Sink>();
    auto gone = std::make_shared<Sink>();
    auto last = std::make_shared<Sink>();
    first->tag = 1;
    gone->tag = 2;
    last->tag = 3;
    // One log for all three sinks shows the order between them, which their own vectors cannot.
    first->log = gone->log = last->log = &log;
    mon.addDelegate(first);
    mon.addDelegate(gone);
    mon.addDelegate(last);
    // Drops the only owner the test has. The monitor must not keep the sink alive, so tag 2 is
    // missing from the log below.
    gone.reset();

    mon.onReceive(nullptr);
    EXPECT_TRUE(log.empty());

    // A network record has only its variant's bytes: whatever lies behind them is never read.
    std::vector<unsigned char> net(UVETRA_MONINFO_SIZE, 0xAB);
    // Every byte is 0xAB until the header fields are set, so a byte copied from beyond the variant
    // would show up as nonzero in the copy.
    auto* r = reinterpret_cast<uvetra_moninfo*>(net.data());
    r->header.mon_type = MT_netmon;
    r->header.act = NET_connect;
    r->header.pid = 42;
    mon.onReceive(r);
    ASSERT_EQ(log, (std::vector<int>{1, 3}));
    const auto& copy = last->copies.at(0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&copy);
    EXPECT_EQ(copy.header.pid, 42);
    // The last byte of the variant must be copied and the first one after it must be zero, which
    // pins the copied size exactly.
    EXPECT_EQ(bytes[UVETRA_NETMON_RECORD_SIZE - 1], 0xAB);
    for (size_t i = UVETRA_NETMON_RECORD_SIZE; i < UVETRA_MONINFO_SIZE; ++i)
        ASSERT_EQ(bytes[i], 0) << i;

    // An exec record is copied whole; a class of unknown size is dropped.
    auto exec = execRecord(43, "/bin/x");
    mon.onReceive(&exec);
    EXPECT_EQ(std::memcmp(&last->copies.at(1), &exec, sizeof exec), 0);
    // Type 7 has no known size, so the count stays at the two records delivered before.
    auto odd = record(7, 0, 44);
    mon.onReceive(&odd);
    EXPECT_EQ(last->copies.size(), 2u);
}
