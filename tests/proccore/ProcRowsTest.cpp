// The process table's rows without widgets: the column list, the texts of a row, and the rebuild's rows in
// list and tree mode with search and sort, also while the registry merges records at the same time.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "LocalProcManager.h"
#include "ProcNode.h"
#include "ProcRowBuilder.h"
#include "TableColumn.h"

namespace {

using Procs = std::map<int32_t, std::shared_ptr<QXKProcess>>;

// Fields that are not set here keep the defaults of QXKProcess. The start time is 1000 plus the
// pid, so pid 1 has the "1001" that the column value test expects.
std::shared_ptr<QXKProcess> proc(int32_t pid, int32_t ppid, const char* name, const char* user = "root") {
    auto p = std::make_shared<QXKProcess>();
    p->setPid(pid);
    p->setPpid(ppid);
    p->setShowName(std::string(name));
    p->setPath("/usr/bin/" + std::string(name));
    p->setUname(std::string(user));
    p->setStartTime(1000 + pid);
    return p;
}

// The map orders the records by pid, so the order of the list is lost and a test may name a child
// before its parent. A pid given twice keeps the last record.
Procs procs(std::initializer_list<std::shared_ptr<QXKProcess>> list) {
    Procs out;
    for (const auto& p : list)
        out[p->pid()] = p;
    return out;
}

// Only the given level is read: children are not descended into, so a tree needs shape() instead.
std::vector<int32_t> pids(const std::vector<ProcNode::Ptr>& rows) {
    std::vector<int32_t> out;
    for (const auto& r : rows)
        out.push_back(r->pid());
    return out;
}

// The outline as text: "pid(child child ...)" depth first.
std::string shape(const std::vector<ProcNode::Ptr>& rows) {
    // Siblings are parted by one space and a leaf has no parentheses: 1 with child 10, which has
    // children 11 and 12, followed by a root 20, reads "1(10(11 12)) 20".
    std::string out;
    for (const auto& r : rows) {
        if (!out.empty())
            out += ' ';
        out += std::to_string(r->pid());
        if (!r->children.empty())
            out += "(" + shape(r->children) + ")";
    }
    return out;
}

// The model shares the column object of columns() rather than a copy. The word is moved inside the
// loop, which is sound because the function returns at once. An unknown column name gives null,
// which build() takes as no search.
std::shared_ptr<const SearchModel> search(const char* column, std::optional<std::string> word) {
    for (const auto& c : LocalProcManager::columns())
        if (c->name == column)
            return std::make_shared<const SearchModel>(SearchModel{c, std::move(word)});
    return nullptr;
}

ProcRowBuilder::Rows build(Procs p, bool tree, std::shared_ptr<const SearchModel> s = nullptr,
                           std::vector<SortDescriptor> sort = {}) {
    ProcRowBuilder::Request r;
    r.procs = ProcRowBuilder::records(p);
    r.treeMode = tree;
    r.search = std::move(s);
    // The closure holds its own pointer to the search, so it stays valid when the request is moved
    // into the builder. Inside it, r is that search and no longer the request. An empty word is
    // found in every text, while an absent word matches none, so a builder that asked this
    // function without looking for a word first would drop every row.
    r.matches = [r = r.search](const std::string& text) {
        return r && r->word && text.find(*r->word) != std::string::npos;
    };
    r.sortDescriptors = std::move(sort);
    return ProcRowBuilder::build(std::move(r));
}

// Every row is reached once, knows its parent and its index, and is listed by pid.
void expectConsistent(const ProcRowBuilder::Rows& rows) {
    // The count closes the check: each row that the walk reaches must be the very object find()
    // gives for its pid, and an equal count then shows that byPid holds no row that cannot be
    // reached from the roots. A loop among the children would keep the walk from ending.
    size_t seen = 0;
    std::function<void(const std::vector<ProcNode::Ptr>&, ProcNode*)> walk = [&](const auto& level,
                                                                                 ProcNode* parent) {
        for (size_t i = 0; i < level.size(); ++i) {
            ++seen;
            EXPECT_EQ(level[i]->parentNode, parent);
            EXPECT_EQ(level[i]->row, int(i));
            EXPECT_EQ(rows.find(level[i]->pid()), level[i].get());
            walk(level[i]->children, level[i].get());
        }
    };
    walk(rows.roots, nullptr);
    EXPECT_EQ(seen, rows.byPid.size());
    EXPECT_TRUE(std::is_sorted(rows.byPid.begin(), rows.byPid.end(),
                               [](const ProcNode* a, const ProcNode* b) { return a->pid() < b->pid(); }));
}

} // namespace

TEST(ProcColumns, TheTwelveColumnsOfTheProcessTable) {
    struct Row {
        const char* name;
        const char* title;
        double width;
        ProcColumnType type;
        bool mast, search;
    };
    using T = ProcColumnType;
    // The rows stand in the order that columns() must return, since both are compared index by
    // index.
    const Row want[] = {
        {"name", "进程名", 300, T::base, true, true},
        {"pid", "进程ID", 50, T::base, false, true},
        {"ppid", "父进程ID", 70, T::base, false, false},
        {"uname", "用户名", 100, T::base, false, false},
        {"path", "进程路径", 900, T::base, false, true},
        {"threadnum", "线程数", 100, T::base, false, false},
        {"sandBox", "沙盒", 100, T::base, false, false},
        {"restricted", "受限制", 100, T::base, false, false},
        {"mem_virtual", "虚拟内存", 100, T::memory, false, false},
        {"mem_resident", "实际内存", 100, T::memory, false, false},
        {"diskio_bytesread", "读取字节", 100, T::bytes, false, false},
        {"diskio_byteswritten", "写入字节", 100, T::bytes, false, false},
    };
    const auto& columns = LocalProcManager::columns();
    // This stops the test on a mismatch, because the loop below indexes the expected rows with the
    // size of the actual list.
    ASSERT_EQ(columns.size(), std::size(want));
    EXPECT_EQ(&columns, &LocalProcManager::columns()); // made once
    for (size_t i = 0; i < columns.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(columns[i]->name, want[i].name);
        EXPECT_EQ(columns[i]->title, want[i].title);
        EXPECT_EQ(columns[i]->width, want[i].width);
        EXPECT_TRUE(columns[i]->sort);
        EXPECT_EQ(columns[i]->type, want[i].type);
        EXPECT_EQ(columns[i]->mast, want[i].mast);
        EXPECT_EQ(columns[i]->search, want[i].search);
        // Every column shows a property of the record.
        EXPECT_NE(ProcNode::textOf(ProcNode::dataKey(columns[i]->name)), nullptr);
    }
    // The range goes one step past the valid values 0 to 3 on both sides, so -1 and 4 must give no
    // type. The table above uses only three of the four valid types.
    for (int raw = -1; raw <= 4; ++raw) {
        auto type = procColumnTypeFromRaw(raw);
        EXPECT_EQ(type.has_value(), raw >= 0 && raw <= 3) << raw;
        if (type) {
            EXPECT_EQ(int(*type), raw);
        }
    }
}

TEST(ProcNode, ValueForColumnGivesTheTextualFormOfTheRecordsValue) {
    auto launchd = proc(1, 0, "launchd");
    launchd->setSandBox(true);
    launchd->setThreadnum(4);
    launchd->setMem_resident(1536);
    // This is the largest 64-bit unsigned value: a conversion through a signed type would print
    // -1, and one through double would lose digits.
    launchd->setDiskio_byteswritten(18446744073709551615ull);
    auto bare = std::make_shared<QXKProcess>(); // no texts at all
    bare->setPid(-7);
    ProcNode a, b;
    a.updateFromAnother(*launchd);
    b.updateFromAnother(*bare);
    struct Case {
        // The case refers to the node instead of copying it, so both nodes must be filled before
        // the table is read and must outlive it.
        const ProcNode& node;
        const char* column;
        const char* want;
    };
    const Case cases[] = {
        {a, "name", "launchd"}, // "name" reads showName
        {a, "showName", "launchd"},
        {a, "pid", "1"},
        {a, "ppid", "0"},
        {a, "sandBox", "1"},
        {a, "restricted", "0"},
        {a, "threadnum", "4"},
        {a, "mem_resident", "1536"}, // the bytes, not their size text: the cells format these
        {a, "diskio_byteswritten", "18446744073709551615"},
        {a, "uname", "root"},
        {a, "path", "/usr/bin/launchd"},
        {a, "startTime", "1001"},
        {a, "noSuchProperty", ""},
        {b, "name", ""}, // an absent text is the empty text
        {b, "path", ""},
        {b, "pid", "-7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.node.value(c.column), c.want) << c.column;
}

TEST(ProcNode, UpdateFromAnotherCopiesTheRecordAndKeepsTheRowsOwnFields) {
    auto record = proc(42, 1, "worker");
    record->setCmdln(std::string("worker --serve"));
    record->setEndTime(0);
    record->setMem_virtual(1 << 20);
    auto child = std::make_shared<ProcNode>();
    auto s = search("pid", "4");
    ProcNode node;
    EXPECT_TRUE(node.leaf());
    EXPECT_EQ(node.count(), 0u);
    EXPECT_TRUE(node.dic().count("pid")); // empty but a record: numbers are always there
    node.children.push_back(child);
    node.searchM = s;
    node.updateFromAnother(*record);
    // Comparing the whole dictionaries covers the fields that this test does not set as well as
    // those it does.
    EXPECT_EQ(node.dic(), record->dictionaryRepresentation());
    EXPECT_TRUE(node.isEqual(record.get()));
    EXPECT_EQ(node.count(), 1u);
    EXPECT_FALSE(node.leaf());
    EXPECT_EQ(node.searchM, s);
    // A record without a path takes the path away.
    record->setPath(std::nullopt);
    // The second update goes into a node that already holds "/usr/bin/worker". An update that
    // skipped absent values would leave that old path behind.
    node.updateFromAnother(*record);
    EXPECT_FALSE(node.path().has_value());
    EXPECT_FALSE(node.dic().count("path"));
}

TEST(ProcRowBuilder, EverySortKeyIsAStrictWeakOrderingAndEqualKeysKeepTheirOrder) {
    // Values that break naive comparisons: NaN times, absent texts, bytes above 2^63, negative pids.
    std::vector<std::shared_ptr<QXKProcess>> records;
    // With a plain less-than, NaN is neither below nor above any number, so -1 and 5 would both be
    // equivalent to NaN although -1 is below 5. That breaks the ordering that the standard sorts
    // require, and their behaviour is then undefined.
    const double times[] = {std::nan(""), 5, 5, -1, std::nan(""), 0};
    const char* names[] = {nullptr, "b", "B", "a", nullptr, "b"};
    for (int i = 0; i < 6; ++i) {
        auto p = std::make_shared<QXKProcess>();
        // The pids become 0, -1, 2, -3, 4 and -5, so their order differs from the order of the
        // records.
        p->setPid(i % 2 ? -i : i);
        p->setStartTime(times[i]);
        if (names[i])
            p->setShowName(std::string(names[i]));
        // Records 0 and 3 get 7, the others 2^63. Read as a signed number, 2^63 would be negative
        // and sort below 7.
        p->setMem_virtual(i % 3 ? 1ull << 63 : 7);
        records.push_back(p);
    }
    for (const char* key : {"startTime", "showName", "mem_virtual", "pid"}) {
        SCOPED_TRACE(key);
        ProcNode::Compare cmp = ProcNode::compareOf(key);
        ASSERT_NE(cmp, nullptr);
        // A negative result means that the first record comes first. Two records are equivalent
        // when neither is less than the other, which is how the standard sorts see a tie.
        auto less = [&](int a, int b) { return cmp(*records[a], *records[b]) < 0; };
        auto equiv = [&](int a, int b) { return !less(a, b) && !less(b, a); };
        for (int a = 0; a < 6; ++a) {
            EXPECT_FALSE(less(a, a));
            for (int b = 0; b < 6; ++b) {
                // The results must be exact opposites, not merely of opposite sign, so a
                // comparison that returned -1 one way and 2 the other would fail here.
                EXPECT_EQ(cmp(*records[a], *records[b]), -cmp(*records[b], *records[a]));
                // All 216 triples of the six records are tried for each key. Transitive
                // equivalence is the part that a NaN or an absent text breaks most easily, while
                // the less-than part may still hold.
                for (int c = 0; c < 6; ++c) {
                    if (less(a, b) && less(b, c)) {
                        EXPECT_TRUE(less(a, c)) << a << b << c;
                    }
                    if (equiv(a, b) && equiv(b, c)) {
                        EXPECT_TRUE(equiv(a, c)) << a << b << c;
                    }
                }
            }
        }
    }

    // Rows equal in the keys keep the order they came in (by pid), ascending and descending alike.
    Procs p = procs({proc(5, 1, "b", "zed"), proc(2, 1, "a", "amy"), proc(9, 1, "b", "amy"),
                     proc(3, 1, "c", "zed"), proc(7, 1, "a", "zed")});
    p[4] = std::make_shared<QXKProcess>(); // no name: first when ascending
    p[4]->setPid(4);
    struct Case {
        std::vector<SortDescriptor> sort;
        std::vector<int32_t> want;
    };
    // Descending is not the ascending list reversed: "showName" descending gives 3, 5, 9, 2, 7, 4,
    // where 5 stays before 9 and 2 before 7, while a reversal would swap both pairs. With "uname"
    // ascending and "showName" descending, the nameless 4 leads, then amy's 9 (b) and 2 (a), then
    // zed's 3 (c), 5 (b) and 7 (a). An unknown key decides nothing and leaves the order to the
    // next key.
    const Case cases[] = {
        {{}, {2, 3, 4, 5, 7, 9}},
        {{{"showName", true}}, {4, 2, 7, 5, 9, 3}},
        {{{"showName", false}}, {3, 5, 9, 2, 7, 4}},
        {{{"uname", true}, {"showName", false}}, {4, 9, 2, 3, 5, 7}},
        {{{"uname", false}, {"pid", false}}, {7, 5, 3, 9, 2, 4}},
        {{{"noSuchKey", true}, {"pid", false}}, {9, 7, 5, 4, 3, 2}},
    };
    for (const Case& c : cases) {
        auto rows = build(p, false, nullptr, c.sort);
        EXPECT_EQ(pids(rows.roots), c.want) << (c.sort.empty() ? "unsorted" : c.sort[0].key);
    }
}

TEST(ProcRowBuilder, ListModeFiltersByTheSearchedColumn) {
    Procs p = procs({proc(1, 0, "launchd"), proc(12, 1, "syslogd"), proc(21, 1, "cfprefsd"),
                     proc(112, 12, "logd"), proc(300, 21, "bash", "amy")});
    struct Case {
        const char* column;
        std::optional<std::string> word;
        std::vector<int32_t> want;
    };
    // The word may stand anywhere in the text: "logd" finds syslogd (12) as well as logd (112). A
    // pid is searched in its decimal form, so "1" finds 21 but not 300.
    const Case cases[] = {
        {"name", "logd", {12, 112}},
        {"pid", "1", {1, 12, 21, 112}}, // every pid holding the digit 1
        {"path", "/usr/bin/c", {21}},
        {"name", "", {1, 12, 21, 112, 300}},           // an empty word filters nothing
        {"name", std::nullopt, {1, 12, 21, 112, 300}}, // nor does no word
        {"name", "nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + ":" + c.word.value_or("<none>"));
        auto s = search(c.column, c.word);
        auto rows = build(p, false, s);
        EXPECT_EQ(pids(rows.roots), c.want);
        expectConsistent(rows);
        for (const auto& r : rows.roots) {
            // This compares pointers: the rows must share the one search object, not hold equal
            // copies of it.
            EXPECT_EQ(r->searchM, s); // the search rides on every row, also when it filters nothing
            // List mode links nothing, even where a parent is in the list too, as 12 is for 112.
            EXPECT_TRUE(r->leaf());
        }
    }
    // No column: nothing is filtered, whatever the word.
    auto noColumn = std::make_shared<const SearchModel>(SearchModel{nullptr, std::string("logd")});
    // The matcher would accept two of these names, so the count of five shows that the builder
    // leaves the filter out when there is no column to read.
    EXPECT_EQ(build(p, false, noColumn).roots.size(), 5u);
}

TEST(ProcRowBuilder, TreeModeLinksChildrenUnderParentsAndKeepsEveryRowReachable) {
    struct Case {
        const char* what;
        Procs procs;
        std::shared_ptr<const SearchModel> search;
        std::string want;
    };
    // In the loop case, 50 names 60, 60 names 70 and 70 names 50, so none of them has a way to a
    // root. The loop is cut at 50, the lowest pid, which becomes a root with 70 below it, then 60,
    // then 80. In a search, a match moves out from under an ancestor that does not match: 11 and
    // 21 stand at the top, while 1(10 20) shows their ancestors without them, and 12 is dropped as
    // neither. A match whose parent matches too stays below it, as in 10(11(12)).
    const Case cases[] = {
        {"parents and orphans",
         procs({proc(1, 0, "launchd"), proc(2, 0, "kthreadd"), proc(10, 1, "a"), proc(11, 10, "b"),
                proc(12, 10, "c"), proc(20, 99, "orphan"), proc(30, 2, "kworker")}),
         nullptr, "1(10(11 12)) 2(30) 20"},
        {"a child listed before its parent",
         procs({proc(5, 40, "child"), proc(40, 1, "parent"), proc(1, 0, "launchd")}), nullptr, "1(40(5))"},
        {"a process that names itself as parent", procs({proc(1, 0, "launchd"), proc(7, 7, "self")}), nullptr,
         "1 7"},
        {"parents that name each other (pids reused between listings)",
         procs({proc(1, 0, "launchd"), proc(50, 60, "x"), proc(60, 70, "y"), proc(70, 50, "z"),
                proc(80, 60, "w")}),
         nullptr, "1 50(70(60(80)))"},
        {"matches come first, then their ancestors",
         procs({proc(1, 0, "launchd"), proc(10, 1, "shell"), proc(11, 10, "vim"), proc(12, 10, "top"),
                proc(20, 1, "cron"), proc(21, 20, "vim")}),
         search("name", "vim"), "11 21 1(10 20)"},
        {"an ancestor that matches too is listed once",
         procs({proc(1, 0, "launchd"), proc(10, 1, "bash"), proc(11, 10, "bash"), proc(12, 11, "bash")}),
         search("name", "bash"), "10(11(12)) 1"},
        {"a match whose parent is gone is a root", procs({proc(1, 0, "launchd"), proc(30, 77, "vim")}),
         search("name", "vim"), "30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The sort by pid works within the matches and within the ancestors, not across them: 11
        // and 21 still stand before 1.
        auto rows = build(c.procs, true, c.search, {{"pid", true}});
        EXPECT_EQ(shape(rows.roots), c.want);
        expectConsistent(rows);
    }
}

TEST(ProcRowBuilder, TreeModeSortsEveryLevel) {
    Procs p = procs({proc(1, 0, "launchd"), proc(10, 1, "m"), proc(11, 1, "a"), proc(12, 1, "z"),
                     proc(20, 12, "b"), proc(21, 12, "a"), proc(2, 0, "kthreadd")});
    // Siblings under one parent share their ppid, so the second key decides: z, m, a gives 12, 10,
    // 11. Both roots have ppid 0, and "launchd" comes before "kthreadd" when descending.
    auto rows = build(p, true, nullptr, {{"ppid", true}, {"showName", false}});
    EXPECT_EQ(shape(rows.roots), "1(12(20 21) 10 11) 2");
    EXPECT_TRUE(rows.treeMode);
}

// The rebuild copies the registry's records while the link's queue merges new values into them: each row
// must be one record's values at one moment, and ThreadSanitizer must see no race.
TEST(ProcRowBuilder, RebuildsWhileTheRegistryMergesRecords) {
    auto registry = LocalProcManager::make();
    constexpr int kProcs = 300;
    // The round number goes into the thread count, the path and the command line alike, so a row
    // copied halfway through a merge shows two different numbers.
    auto record = [](int32_t pid, int round) {
        auto p = proc(pid, 1, "p");
        // A text this long lives on the heap, so a copy made during an unguarded assignment could
        // read a buffer that has just been freed.
        const std::string tag = std::to_string(round) + "-some-longer-text-beyond-the-small-string-buffer";
        p->setPath("/opt/" + tag);
        p->setCmdln("/opt/" + tag + " --flag");
        p->setThreadnum(round);
        return p;
    };
    // The registry is filled before the writer starts, so even the first rebuild finds all 300
    // records.
    for (int pid = 1; pid <= kProcs; ++pid)
        registry->update(record(pid, 0));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The flag is read only between rounds, so a round that has begun still updates all its
        // records. One rebuild may therefore hold records of different rounds; only the values
        // within one record must agree.
        for (int round = 1; !stop.load(); ++round)
            for (int pid = 1; pid <= kProcs; ++pid)
                registry->update(record(pid, round)); // updates the live record in place
    });
    int torn = 0, builds = 0;
    for (; builds < 40; ++builds) {
        ProcRowBuilder::Request r;
        {
            // The lock covers just the reading of the map. It is released at the end of this
            // block, before the builder is handed the same mutex, because a std::mutex must not be
            // locked again by the thread that holds it.
            std::lock_guard<std::mutex> hold(registry->lock);
            r.procs = ProcRowBuilder::records(registry->procDic);
        }
        r.recordLock = &registry->lock;
        // Even rebuilds make a list and odd ones a tree. In the tree, pid 1 names itself as parent
        // and must still be a root, with the other 299 below it, so both modes give 300 rows.
        r.treeMode = builds % 2;
        // The sort key is a text that the writer keeps replacing, so the order must come from
        // values that no longer change during the sort.
        r.sortDescriptors = {{"path", false}};
        auto rows = ProcRowBuilder::build(std::move(r));
        ASSERT_EQ(rows.byPid.size(), size_t(kProcs));
        // These are plain pointers to nodes that the tree in rows keeps alive, so they are valid
        // only as long as rows is.
        for (const ProcNode* node : rows.byPid) {
            const std::string round = std::to_string(node->threadnum());
            if (*node->path() != "/opt/" + round + "-some-longer-text-beyond-the-small-string-buffer" ||
                *node->cmdln() != *node->path() + " --flag")
                ++torn;
        }
    }
    // The flag must be set before the join, or the writer would never leave its loop.
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}
