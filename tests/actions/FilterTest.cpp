// The record filter: its configuration, the matching of one record, its index of the records, and the full
// and incremental passes over a record store, with clearing while records arrive.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "ActionPF.h"
#include "Filter.h"
#include "FilterCongure.h"
#include "Fixtures.h"
#include "LocalMap.h"
#include "LocalProcManager.h"
#include "TestDirs.h"
#include "TextMatch.h"

namespace {

using Models = FilterCongure::Models;

std::shared_ptr<ValueFilterModel> model(std::string name, std::string value, bool contain = true,
                                        bool enable = true) {
    auto m = std::make_shared<ValueFilterModel>();
    m->name = std::move(name);
    m->value = std::move(value);
    m->contain = contain;
    m->enable = enable;
    return m;
}

qxk_uvetra_moninfo stored(uint32_t type, uint32_t act, int32_t pid = 0, int64_t sec = 0,
                          const std::string& path = {}) {
    qxk_uvetra_moninfo r;
    std::memset(&r, 0, sizeof r);
    r.info = fixture::record(type, act);
    r.info.header.pid = pid;
    r.info.header.time.tv_sec = sec;
    if (!path.empty()) {
        if (type == MT_filemon)
            fixture::put(r.info.filemon.path, path);
        else if (type == MT_execmon)
            fixture::put(r.info.execmon.create.path, path);
    }
    return r;
}

std::shared_ptr<QXKProcess> process(int32_t pid, double start, double end, const char* name, const char* path,
                                    const char* uname) {
    auto p = std::make_shared<QXKProcess>();
    p->setPid(pid);
    p->setStartTime(start);
    p->setEndTime(end);
    if (name)
        p->setShowName(std::string(name));
    if (path)
        p->setPath(std::string(path));
    if (uname)
        p->setUname(std::string(uname));
    return p;
}

TEST(FilterCongureTest, ActiveWhenSomethingIsFilteredOut) {
    struct Case {
        const char* what;
        std::function<void(FilterCongure&)> edit;
        bool active;
    } cases[] = {
        {"default", [](FilterCongure&) {}, false},
        {"one action fewer", [](FilterCongure& c) { c.actions.erase("FILE_open"); }, true},
        {"enabled process filter without value",
         [](FilterCongure& c) { c.procFilterModels.push_back(model("pid", "")); }, false},
        {"disabled path filter with value",
         [](FilterCongure& c) { c.pathFileterModels.push_back(model("path", "/tmp", true, false)); }, false},
        {"enabled path filter with value",
         [](FilterCongure& c) { c.pathFileterModels.push_back(model("path", "/tmp")); }, true},
        {"enabled process filter with value",
         [](FilterCongure& c) { c.procFilterModels.push_back(model("uname", "root", false)); }, true},
        {"only an unknown action", [](FilterCongure& c) { c.actions = {"NO_such_action"}; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FilterCongure config;
        c.edit(config);
        EXPECT_EQ(config.isActive(), c.active);
    }
}

TEST(FilterCongureTest, MasksFollowTheCatalogue) {
    FilterCongure config;
    config.actions = {"EXEC_destroy", "FILE_open",   "FILE_setsec",
                      "PROC_signal",  "NET_smbconn", "NO_such_action"};
    config.update();
    EXPECT_EQ(config.execMask, 1u << EXEC_destroy);
    EXPECT_EQ(config.fileMask, (1u << FILE_open) | (1u << FILE_setsec));
    EXPECT_EQ(config.procMask, 1u << PROC_signal);
    EXPECT_EQ(config.netMask, 1u << NET_smbconn);
    EXPECT_EQ(FilterCongure::allActions().size(), 32u);
    EXPECT_STREQ(FilterCongure::changedNotification, "FilterCongure.changedNotification");
}

TEST(FilterCongureTest, CopyIsEqualAndIndependent) {
    FilterCongure source;
    source.actions.erase("NET_send");
    source.procFilterModels = {model("showName", "Safari"), model("pid", "12", false),
                               model("uname", "root", true, false)};
    source.pathFileterModels = {model("path", "/etc")};
    source.update();
    auto copy = source.copy();
    EXPECT_TRUE(*copy == source);
    EXPECT_EQ(copy->execMask | copy->fileMask | copy->procMask | copy->netMask, 0u);
    EXPECT_TRUE(copy->procEnableModels.empty());
    copy->procFilterModels[1]->value = "13";
    EXPECT_EQ(source.procFilterModels[1]->value, "12");
    EXPECT_FALSE(*copy == source);
    copy->procFilterModels[1]->value = "12";
    std::swap(copy->procFilterModels[0], copy->procFilterModels[2]);
    EXPECT_FALSE(*copy == source) << "order counts";
}

TEST(TextMatchTest, FoldsCaseAndRendersNumbersAsText) {
    EXPECT_EQ(textmatch::lowercased("Safari ÄÖÜ ΣΑΣ 漢字"), "safari äöü σασ 漢字");
    EXPECT_TRUE(textmatch::containsLowered("/Users/Alice/DOC.txt", "doc.txt"));
    EXPECT_FALSE(textmatch::containsLowered("/Users/Alice/DOC.txt", "docs"));
    EXPECT_TRUE(textmatch::containsLowered("", ""));
    // Bytes that are not UTF-8 stay as they are.
    EXPECT_EQ(textmatch::lowercased(std::string("A\xff"
                                                "B",
                                                3)),
              std::string("a\xff"
                          "b",
                          3));
    EXPECT_EQ(textmatch::describe(ns::Value(int32_t(1234))), "1234");
    EXPECT_EQ(textmatch::describe(ns::Value(uint32_t(501))), "501");
    EXPECT_EQ(textmatch::describe(ns::Value(1700000000.25)), "1700000000.25");
    EXPECT_EQ(textmatch::describe(ns::Value(true)), "1");
    EXPECT_EQ(textmatch::describe(ns::Value("x")), "x");
}

class MatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registry = LocalProcManager::make();
        registry->update(
            process(1234, 100, 0, "Safari", "/Applications/Safari.app/Contents/MacOS/Safari", "alice"));
        registry->update(process(77, 100, 0, "nameless", "/usr/bin/x", nullptr)); // no user name
        // pid 500: an ended process, then a later one under the same pid.
        registry->update(process(500, 100, 200, "old", "/bin/old", "root"));
        registry->update(process(500, 300, 0, "new", "/bin/new", "root"));
    }
    std::shared_ptr<LocalProcManager> registry;
};

TEST_F(MatchTest, RecordsAgainstConfigurations) {
    struct Case {
        const char* what;
        qxk_uvetra_moninfo record;
        std::function<void(FilterCongure&)> edit;
        bool match;
    };
    auto none = [](FilterCongure&) {};
    auto proc = [](std::string name, std::string value, bool contain) {
        return [=](FilterCongure& c) { c.procFilterModels.push_back(model(name, value, contain)); };
    };
    auto path = [](std::string name, std::string value, bool contain) {
        return [=](FilterCongure& c) { c.pathFileterModels.push_back(model(name, value, contain)); };
    };
    const Case cases[] = {
        {"every action passes", stored(MT_filemon, FILE_open, 1234, 150), none, true},
        {"monitor type 4", stored(4, 0, 1234, 150), none, false},
        {"negative monitor type", stored(uint32_t(-1), 0, 1234, 150), none, false},
        {"action 32", stored(MT_filemon, 32, 1234, 150), none, false},
        {"action not chosen", stored(MT_filemon, FILE_open, 1234, 150),
         [](FilterCongure& c) { c.actions.erase("FILE_open"); }, false},
        {"only an unknown action", stored(MT_filemon, FILE_open, 1234, 150),
         [](FilterCongure& c) { c.actions = {"NO_such_action"}; }, false},
        {"exclude with an unknown process", stored(MT_filemon, FILE_open, 4321, 150),
         proc("uname", "root", false), false},
        {"include with an unknown process", stored(MT_filemon, FILE_open, 4321, 150),
         proc("uname", "root", true), false},
        {"exclude on a missing field", stored(MT_filemon, FILE_open, 77, 150), proc("uname", "root", false),
         true},
        {"include on a missing field", stored(MT_filemon, FILE_open, 77, 150), proc("uname", "root", true),
         false},
        {"exclude on a field that holds it", stored(MT_filemon, FILE_open, 1234, 150),
         proc("uname", "ALI", false), false},
        {"upper-case display name", stored(MT_filemon, FILE_open, 1234, 150),
         proc("showName", "SAFARI", true), true},
        {"pid as text", stored(MT_filemon, FILE_open, 1234, 150), proc("pid", "12", true), true},
        {"pid as text, other digits", stored(MT_filemon, FILE_open, 1234, 150), proc("pid", "99", true),
         false},
        {"start time as text", stored(MT_filemon, FILE_open, 1234, 150), proc("startTime", "100", true),
         true},
        {"a process before it started", stored(MT_filemon, FILE_open, 1234, 50), proc("pid", "1234", true),
         false},
        {"the ended process at its time", stored(MT_filemon, FILE_open, 500, 150),
         proc("showName", "old", true), true},
        {"the later process at its time", stored(MT_filemon, FILE_open, 500, 350),
         proc("showName", "old", true), false},
        {"every process filter must pass", stored(MT_filemon, FILE_open, 1234, 150),
         [](FilterCongure& c) {
             c.procFilterModels = {model("showName", "safari"), model("uname", "bob")};
         },
         false},
        {"path without it, empty target", stored(MT_procmon, PROC_signal, 1234, 150),
         path("path", "x", false), true},
        {"path with it, empty target", stored(MT_procmon, PROC_signal, 1234, 150), path("path", "x", true),
         false},
        {"path folded", stored(MT_filemon, FILE_open, 1234, 150, "/Users/Alice/DOC.txt"),
         path("path", "alice/doc", true), true},
        {"path excluded", stored(MT_filemon, FILE_open, 1234, 150, "/Users/Alice/DOC.txt"),
         path("path", "DOC", false), false},
        {"path filter of another name", stored(MT_filemon, FILE_open, 1234, 150, "/Users/Alice/DOC.txt"),
         path("file", "doc", true), false},
        {"exec target", stored(MT_execmon, EXEC_create, 1234, 150, "/usr/bin/Grep"),
         path("path", "grep", true), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FilterCongure config;
        c.edit(config);
        config.update();
        EXPECT_EQ(Filter::matches(c.record, config, registry.get()), c.match);
    }
}

// Records indexed a few at a time, as they arrive: the index's tables grow geometrically instead of being
// copied whole for every arrival (which made each arrival cost as much as the whole recording so far).
TEST(RecordIndexTest, OneByOneArrivalsDoNotCopyTheIndex) {
    constexpr int kArrivals = 50000;
    const uint16_t open = RecordIndex::kindOf(stored(MT_filemon, FILE_open));
    RecordIndex index;
    size_t capacity = index.capacity();
    int growths = 0;
    for (int i = 0; i < kArrivals; ++i) {
        const std::string text = "/r/" + std::to_string(i);
        index.append(RecordIndex::Batch{{open}, {uint32_t(text.size())}, text});
        if (index.capacity() != capacity) {
            ++growths;
            capacity = index.capacity();
        }
    }
    ASSERT_EQ(index.size(), kArrivals);
    EXPECT_LE(growths, 40) << "the offset table was reallocated " << growths << " times";
    EXPECT_EQ(index.kind(kArrivals - 1), open);
    EXPECT_EQ(index.loweredTarget(0), "/r/0");
    EXPECT_EQ(index.loweredTarget(kArrivals - 1), "/r/" + std::to_string(kArrivals - 1));
}

// A listener that counts its notices.
struct Counter : DataUpdate {
    std::atomic<int> n{0};
    void update() override { ++n; }
};

class FilterPassTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store = std::make_shared<LocalMap>(dir.path, 64); // small pages: a few page files in use
        ASSERT_TRUE(store->actionArray);
        filter = Filter::make(store, LocalProcManager::make());
        filter->setNextUpdate(listener);
    }
    // Waits until the filter's queue has run everything scheduled so far.
    void drain() {
        filter->queue->sync([] {});
    }
    // Records 0..n-1: every third one is a file open, the others process signals.
    void fill(int n) {
        for (int i = 0; i < n; ++i)
            store->append(i % 3 ? stored(MT_procmon, PROC_signal) : stored(MT_filemon, FILE_open));
    }
    std::shared_ptr<FilterCongure> opensOnly() {
        auto c = std::make_shared<FilterCongure>();
        c->actions = {"FILE_open"};
        EXPECT_TRUE(c->isActive());
        return c;
    }
    // Runs a full pass and switches the filter on, as the page does; returns the progress values.
    std::vector<double> refilterAndEnable() {
        std::vector<double> values;
        std::atomic<int> completions{0};
        filter->refilter([&values](double v) { values.push_back(v); }, [&] { ++completions; });
        drain();
        EXPECT_EQ(completions.load(), 1);
        filter->setEnable(true);
        drain();
        return values;
    }

    testdirs::Scoped dir{"filter"};
    std::shared_ptr<LocalMap> store;
    std::shared_ptr<Filter> filter;
    std::shared_ptr<Counter> listener = std::make_shared<Counter>();
};

TEST_F(FilterPassTest, OffPassesTheStoreThroughAndNotifiesAfterEveryArrival) {
    EXPECT_EQ(store->nextUpdate().lock(), filter);
    for (int i = 0; i < 5; ++i) {
        fill(1);
        drain();
        EXPECT_EQ(listener->n.load(), i + 1);
    }
    EXPECT_EQ(filter->count(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(filter->line(i), store->line(i));
    EXPECT_EQ(filter->line(-1), nullptr);
    EXPECT_EQ(filter->line(5), nullptr) << "no record past the count";
    EXPECT_EQ(filter->line(1000), nullptr);
    EXPECT_EQ(store->actionArray->mapsCount(), 1u) << "no page made for a row past the count";
}

// Arrivals while a pass waits on the queue are read by that pass: a fast recording is not one pass (and one
// wake-up of the queue's thread) per record. On or off, the notice after them comes.
TEST_F(FilterPassTest, ABurstOfArrivalsIsReadByOnePass) {
    for (bool on : {false, true}) {
        if (on) {
            filter->setConfigure(opensOnly());
            refilterAndEnable();
        }
        const int before = listener->n.load();
        const int64_t shown = filter->count();
        std::atomic<bool> release{false};
        filter->queue->async([&release] {
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        fill(300);
        release = true;
        drain();
        EXPECT_EQ(listener->n.load(), before + 1) << on;
        EXPECT_EQ(filter->count(), shown + (on ? 100 : 300)) << on;
    }
}

// A steady fast recording is read in batches too: passes begin at least the spacing apart, so that their
// notices are bounded by the time the arrivals took, not by their number.
TEST_F(FilterPassTest, AFastRecordingIsReadInBatches) {
    const auto begun = std::chrono::steady_clock::now();
    fill(3000);
    const auto took = std::chrono::steady_clock::now() - begun;
    drain();
    EXPECT_LE(listener->n.load(), took / Filter::kPassSpacing + 2);
    EXPECT_GE(listener->n.load(), 1);
    EXPECT_EQ(filter->count(), 3000);
}

TEST_F(FilterPassTest, RefilterOfAnEmptyStoreCompletesWithoutProgress) {
    EXPECT_TRUE(refilterAndEnable().empty());
    EXPECT_EQ(filter->count(), 0);
}

TEST_F(FilterPassTest, FullPassReportsEveryRecordThenFiltersArrivals) {
    fill(150);
    drain();
    filter->setConfigure(opensOnly());
    const std::vector<double> progress = refilterAndEnable();
    ASSERT_EQ(progress.size(), 150u);
    for (size_t i = 0; i < progress.size(); ++i)
        EXPECT_DOUBLE_EQ(progress[i], double(i + 1) / 150.0);
    ASSERT_EQ(filter->count(), 50);
    for (int64_t row = 0; row < 50; ++row)
        EXPECT_EQ(filter->line(row), store->line(row * 3));
    EXPECT_EQ(filter->line(-1), nullptr);
    EXPECT_EQ(filter->line(50), nullptr);

    // Arrivals: one that does not match tells nobody; one that matches tells the page once.
    listener->n = 0;
    store->append(stored(MT_procmon, PROC_signal));
    drain();
    EXPECT_EQ(listener->n.load(), 0);
    store->append(stored(MT_filemon, FILE_open));
    drain();
    EXPECT_EQ(listener->n.load(), 1);
    EXPECT_EQ(filter->count(), 51);
    EXPECT_EQ(filter->line(50), store->line(151));

    // Switched off: the store again, and every arrival is heard of; the matches are kept.
    filter->setEnable(false);
    drain();
    EXPECT_EQ(filter->count(), 152);
    listener->n = 0;
    store->append(stored(MT_procmon, PROC_signal));
    drain();
    EXPECT_EQ(listener->n.load(), 1);
}

TEST_F(FilterPassTest, ClearingOnForgetsTheMatchesAndClearingOffOnlyTheStore) {
    fill(30);
    filter->setConfigure(opensOnly());
    refilterAndEnable();
    ASSERT_EQ(filter->count(), 10);

    std::optional<bool> cleared;
    filter->clear([&cleared](bool ok) { cleared = ok; });
    EXPECT_EQ(cleared, std::optional<bool>(true));
    EXPECT_EQ(filter->count(), 0) << "at once";
    EXPECT_EQ(store->count(), 0);
    fill(6);
    drain();
    EXPECT_EQ(filter->count(), 2) << "new records are filtered from the start";
    EXPECT_EQ(filter->line(1), store->line(3));

    // Off: the store is emptied, the matches stay (and point past the store, so they show no record).
    filter->setEnable(false);
    drain();
    filter->clear(nullptr);
    EXPECT_EQ(filter->count(), 0);
    filter->setEnable(true);
    EXPECT_EQ(filter->count(), 2);
    EXPECT_EQ(filter->line(0), nullptr);
    EXPECT_EQ(filter->line(1), nullptr);
}

// What the filter read of the records before a clear is forgotten with them, also while it is off, and when
// the store was emptied behind its back.
TEST_F(FilterPassTest, RecordsReadBeforeAClearAreForgotten) {
    filter->setConfigure(opensOnly());
    fill(9); // 3 opens, read by the pass
    refilterAndEnable();
    ASSERT_EQ(filter->count(), 3);
    filter->setEnable(false);
    drain();
    filter->clear(nullptr); // off: only the store is emptied
    for (int i = 0; i < 9; ++i)
        store->append(stored(MT_procmon, PROC_signal));
    refilterAndEnable();
    EXPECT_EQ(filter->count(), 0) << "no record is matched by what an old record was";

    filter->setEnable(false);
    drain();
    store->clear(nullptr); // not through the filter: it sees the store shrink
    store->append(stored(MT_filemon, FILE_open));
    store->append(stored(MT_procmon, PROC_signal));
    drain();
    refilterAndEnable();
    ASSERT_EQ(filter->count(), 1);
    EXPECT_EQ(filter->line(0), store->line(0));
}

// A pass searches the target texts of many records in one sweep: a hit that runs from one record's text into
// the next is no hit, and every record is judged on its own text.
TEST_F(FilterPassTest, PathWordsAreFoundWithinOneRecordsTextOnly) {
    const char* paths[] = {"/x/AB", "cd/x", "", "/y/abcd", "/z/abc", "d", "ABCD"};
    for (const char* p : paths)
        store->append(stored(MT_filemon, FILE_open, 0, 0, p));
    for (bool contain : {true, false}) {
        SCOPED_TRACE(contain);
        auto config = std::make_shared<FilterCongure>();
        config->pathFileterModels = {model("path", "abCD", contain)};
        config->isActive();
        filter->setConfigure(config);
        refilterAndEnable();
        std::vector<int64_t> rows;
        for (int64_t row = 0; row < filter->count(); ++row)
            for (int64_t i = 0; i < store->count(); ++i)
                if (filter->line(row) == store->line(i))
                    rows.push_back(i);
        const std::vector<int64_t> expected =
            contain ? std::vector<int64_t>{3, 6} : std::vector<int64_t>{0, 1, 2, 4, 5};
        EXPECT_EQ(rows, expected);
    }
}

TEST_F(FilterPassTest, ClearWithoutStoreReportsFalse) {
    auto filterOfNothing = Filter::make(std::make_shared<LocalMap>(std::string()), LocalProcManager::make());
    std::optional<bool> cleared;
    filterOfNothing->clear([&cleared](bool ok) { cleared = ok; });
    EXPECT_EQ(cleared, std::optional<bool>(false));
    EXPECT_EQ(filterOfNothing->count(), 0);
}

TEST_F(FilterPassTest, AFilterGoneBeforeItsPassCallsNothing) {
    std::atomic<int> calls{0};
    auto queue = filter->queue;
    // Hold the queue so that the pass is still waiting when the filter goes.
    std::promise<void> release;
    auto held = release.get_future().share();
    queue->async([held] { held.wait(); });
    filter->refilter([&calls](double) { ++calls; }, [&calls] { ++calls; });
    store->setNextUpdate(std::weak_ptr<DataUpdate>());
    filter.reset();
    release.set_value();
    queue->sync([] {});
    EXPECT_EQ(calls.load(), 0);
}

bool isOpen(const qxk_uvetra_moninfo* r) {
    return r && r->info.header.mon_type == MT_filemon && r->info.header.act == FILE_open;
}

// Records arrive on another thread while the filter is on and the main thread reads rows: every row shown is
// a matching record, and once the arrivals stop the rows are exactly the matching records of the store.
TEST_F(FilterPassTest, ArrivalsWhileTheTableReadsKeepTheRowsExact) {
    filter->setConfigure(opensOnly());
    refilterAndEnable();
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i)
            store->append(i % 2 ? stored(MT_procmon, PROC_signal) : stored(MT_filemon, FILE_open));
    });
    while (store->count() < 3000)
        for (int64_t row = std::max<int64_t>(0, filter->count() - 5); row < filter->count(); ++row)
            EXPECT_TRUE(isOpen(filter->line(row))) << row;
    writer.join();
    drain();
    std::vector<const qxk_uvetra_moninfo*> expected;
    for (int64_t i = 0; i < store->count(); ++i)
        if (isOpen(store->line(i)))
            expected.push_back(store->line(i));
    ASSERT_EQ(filter->count(), int64_t(expected.size()));
    for (size_t row = 0; row < expected.size(); ++row)
        ASSERT_EQ(filter->line(int64_t(row)), expected[row]) << row;
}

// A record source whose read of one index waits until the test lets it go, so that a clear can be placed
// in the middle of a pass.
class GatedSource : public LineData {
  public:
    explicit GatedSource(size_t capacity = 64) { slots.resize(capacity); }
    void append(const qxk_uvetra_moninfo& r) {
        slots[size_t(n.load())] = r;
        n.fetch_add(1);
        if (auto l = listener.lock())
            l->update();
    }
    int64_t count() override { return n.load(); }
    const qxk_uvetra_moninfo* line(int64_t i) override {
        ++reads;
        if (i == gateIndex) {
            reached.set_value();
            released.get_future().wait();
        }
        return i >= 0 && i < n.load() ? &slots[size_t(i)] : nullptr;
    }
    void clear(std::function<void(bool)> completion) override {
        n = 0;
        if (completion)
            completion(true);
    }
    std::weak_ptr<DataUpdate> nextUpdate() const override { return listener; }
    void setNextUpdate(std::weak_ptr<DataUpdate> l) override { listener = std::move(l); }

    std::vector<qxk_uvetra_moninfo> slots;
    std::atomic<int64_t> n{0};
    std::atomic<int64_t> gateIndex{-1};
    std::atomic<int64_t> reads{0};
    std::promise<void> reached, released;
    std::weak_ptr<DataUpdate> listener;
};

// A filter that is off reads none of the records that arrive (keeping a copy of their texts would cost memory
// for the whole recording); switched on after a long recording, its pass finds every matching record.
TEST(FilterOffTest, AnOffFilterKeepsNoCopyOfArrivals) {
    constexpr int kArrivals = 40000; // enough for a pass that reads on several threads
    auto source = std::make_shared<GatedSource>(kArrivals);
    auto filter = Filter::make(source, LocalProcManager::make());
    std::vector<int64_t> expected;
    for (int i = 0; i < kArrivals; ++i) {
        if (i % 7 == 0)
            expected.push_back(i);
        const std::string path = (i % 7 ? "/tmp/" : "/home/Docs/") + std::to_string(i);
        source->append(stored(MT_filemon, FILE_open, 0, 0, path));
    }
    filter->queue->sync([] {});
    EXPECT_EQ(source->reads.load(), 0) << "records read while the filter was off";
    EXPECT_EQ(filter->count(), kArrivals);

    auto config = std::make_shared<FilterCongure>();
    config->pathFileterModels = {model("path", "docs")};
    config->isActive();
    filter->setConfigure(config);
    filter->refilter(nullptr, nullptr);
    filter->setEnable(true);
    filter->queue->sync([] {});
    ASSERT_EQ(filter->count(), int64_t(expected.size()));
    for (size_t row = 0; row < expected.size(); ++row)
        ASSERT_EQ(filter->line(int64_t(row)), &source->slots[size_t(expected[row])]) << row;
}

TEST(FilterClearRaceTest, AClearDuringAPassLeavesNoPhantomRowAndSkipsNoRecord) {
    // The record being examined when the clear comes is an old one that matches; the records stored after
    // the clear reuse its slots: first kinds that do not match, then one that does.
    for (bool laterMatches : {false, true}) {
        SCOPED_TRACE(laterMatches);
        auto source = std::make_shared<GatedSource>();
        auto filter = Filter::make(source, LocalProcManager::make());
        auto config = std::make_shared<FilterCongure>();
        config->actions = {"FILE_open"};
        config->isActive();
        filter->setConfigure(config);
        for (int i = 0; i < 10; ++i)
            source->append(stored(MT_filemon, FILE_open));
        filter->refilter(nullptr, nullptr);
        filter->setEnable(true);
        filter->queue->sync([] {});
        ASSERT_EQ(filter->count(), 10);

        source->gateIndex = 10;
        auto reached = source->reached.get_future();
        source->append(stored(MT_filemon, FILE_open)); // the pass stops inside record 10
        reached.wait();
        filter->clear(nullptr);
        EXPECT_EQ(filter->count(), 0);
        source->gateIndex = -1;
        source->append(stored(MT_procmon, PROC_signal));
        source->append(laterMatches ? stored(MT_filemon, FILE_open) : stored(MT_procmon, PROC_signal));
        source->released.set_value();
        filter->queue->sync([] {});
        filter->queue->sync([] {});

        ASSERT_EQ(filter->count(), laterMatches ? 1 : 0) << "no row of the cleared record 10";
        if (laterMatches) {
            EXPECT_EQ(filter->line(0), &source->slots[1])
                << "the record stored after the clear is not skipped";
        }
        EXPECT_EQ(filter->line(1), nullptr);
    }
}

} // namespace
