// The process table: its rows as the outline's model while processes come and go (checked by Qt's model
// tester), the list and the tree, the search in the three modes, the columns, and what a rebuild keeps: the
// expanded rows, the selected process, the scroll position, and never older rows over newer ones.

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QScrollBar>

#include "Local.h"
#include "ProcRowBuilder.h"
#include "ProcTestSupport.h"

using namespace proctest;

namespace {

std::vector<std::string> visibleColumns(QXOutlineView* outline) {
    std::vector<std::string> out;
    QHeaderView* header = outline->header();
    for (int v = 0; v < header->count(); ++v) {
        const int logical = header->logicalIndex(v);
        if (!header->isSectionHidden(logical))
            out.push_back(ProcTreeController::columnAt(logical)->name);
    }
    return out;
}

struct SearchTypeScope {
    String::SearchType saved = Local::shared().searchType();
    explicit SearchTypeScope(int mode) { Local::shared().setSearchType(*String::searchType(mode)); }
    ~SearchTypeScope() { Local::shared().setSearchType(saved); }
};

} // namespace

TEST(ProcTable, FirstDisplayShowsTheBaseColumnsWithTheNameAsOutlineColumn) {
    TableFixture f;
    EXPECT_EQ(visibleColumns(f.outline()), (std::vector<std::string>{"name", "pid", "ppid", "uname", "path",
                                                                     "threadnum", "sandBox", "restricted"}));
    EXPECT_EQ(f.outline()->treePosition(), ProcTreeController::columnOf("name"));
    EXPECT_EQ(f.outline()->header()->sectionSize(ProcTreeController::columnOf("path")), 900);
    EXPECT_EQ(f.table.columnNameDic.size(), 12u);
    EXPECT_TRUE(f.table.needUpdate); // the first tick builds the table
    EXPECT_FALSE(f.table.treeMode);
    // A column is never narrower than its title needs.
    f.outline()->header()->resizeSection(ProcTreeController::columnOf("threadnum"), 3);
    EXPECT_GT(f.outline()->header()->sectionSize(ProcTreeController::columnOf("threadnum")), 20);

    // Chosen columns: those shown keep their place, new ones go to the right end, the others go.
    f.table.showColumns = {"name", "mem_resident", "path", "pid"};
    f.table.applyShowColumns();
    EXPECT_EQ(visibleColumns(f.outline()), (std::vector<std::string>{"name", "pid", "path", "mem_resident"}));
    f.table.showColumns = {"name", "pid", "path", "mem_resident", "ppid"};
    f.table.applyShowColumns();
    EXPECT_EQ(visibleColumns(f.outline()),
              (std::vector<std::string>{"name", "pid", "path", "mem_resident", "ppid"}));
}

TEST(ProcTable, RowsComeAndGoInListAndTreeUnderTheModelTester) {
    TableFixture f({proc(1, 0, "launchd"), proc(10, 1, "shell"), proc(11, 10, "vim"), proc(12, 10, "top"),
                    proc(20, 99, "orphan")});
    QAbstractItemModelTester tester(f.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    rebuildNow(f.table);
    EXPECT_EQ(f.rows(), "1 10 11 12 20"); // the registry's order: by pid
    EXPECT_EQ(f.outline()->indentation(), 0);

    f.setTree(true); // sorting by the parent pid
    EXPECT_TRUE(f.table.treeMode);
    EXPECT_EQ(f.rows(), "1(10(11 12)) 20");
    EXPECT_EQ(f.outline()->indentation(), int(f.table.defaultIndentationPerLevel));
    EXPECT_GT(f.table.defaultIndentationPerLevel, 0);

    // A parent that exits first: its children become roots.
    f.registry->removePid(10);
    rebuildNow(f.table);
    EXPECT_EQ(f.rows(), "1 11 12 20");
    // A pid reused by a process of another parent, and a new child of an orphan.
    f.registry->update(proc(11, 20, "ssh", "amy", 5000));
    f.registry->update(proc(30, 11, "scp", "amy"));
    rebuildNow(f.table);
    EXPECT_EQ(f.rows(), "1 12 20(11(30))");
    EXPECT_EQ(f.table.treeNode(11)->showName(), "ssh");

    // Any other sort: the flat list again, without indentation.
    f.table.headerClicked(ProcTreeController::columnOf("uname"));
    ASSERT_TRUE(waitApplied(f.table));
    EXPECT_FALSE(f.table.treeMode);
    EXPECT_EQ(f.outline()->indentation(), 0);
    EXPECT_EQ(f.rows(), "30 11 1 12 20"); // amy before root; then by the earlier sort, the parent pid
    f.table.headerClicked(ProcTreeController::columnOf("uname")); // the same header again: descending
    ASSERT_TRUE(waitApplied(f.table));
    EXPECT_EQ(f.rows(), "1 12 20 30 11");
    EXPECT_EQ(f.outline()->header()->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST(ProcTable, ClickingTheParentPidHeaderShowsTheTree) {
    TableFixture f({proc(1, 0, "launchd"), proc(10, 1, "shell")});
    rebuildNow(f.table);
    QHeaderView* header = f.outline()->header();
    const int ppid = ProcTreeController::columnOf("ppid");
    const QPoint at(header->sectionViewportPosition(ppid) + 10, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(waitApplied(f.table));
    EXPECT_TRUE(f.table.treeMode);
    EXPECT_EQ(f.rows(), "1(10)");
    EXPECT_EQ(header->sortIndicatorSection(), ppid);
    ASSERT_FALSE(f.table.sortDescriptors().empty());
    EXPECT_EQ(f.table.sortDescriptors().front(), (SortDescriptor{"ppid", true}));
}

TEST(ProcTable, SearchInTheThreeModesInListAndTree) {
    TableFixture f({proc(1, 0, "launchd"), proc(10, 1, "shell"), proc(11, 10, "vim"), proc(120, 1, "cron"),
                    proc(121, 120, "launchctl")});
    struct Case {
        int mode;
        const char* column;
        const char* word;
        const char* list;
        const char* tree;
    };
    // In the tree the matches lead, in the tree's order, a match under its parent only where the parent
    // matches too; their ancestors that do not match follow as the tree they form.
    const Case cases[] = {
        {1, "name", "LAUNCH", "1 121", "1(120) 121"}, // ancestors come along in the tree
        {0, "name", "LAUNCH", "", ""},                // mode 0 keeps the case
        {0, "name", "launch", "1 121", "1(120) 121"},
        {2, "name", "(", "1 10 11 120 121", "1(10(11) 120(121))"}, // no valid expression: every row
        {2, "name", "^launchd$", "1", "1"},                        // anchored: the whole name only
        {2, "name", "^(vim|cron)$", "11 120", "120 11 1(10)"},
        {2, "name", "^(launchd|vim)$", "1 11", "1(10) 11"}, // an ancestor stays under a matching one
        {1, "pid", "1", "1 10 11 120 121", "1(10(11) 120(121))"},
        {1, "pid", "12", "120 121", "120(121) 1"},
        {1, "pid", "11", "11", "11 1(10)"}, // a pid searched for is the first row, not init
        {1, "path", "/usr/bin/v", "11", "11 1(10)"},
        {1, "name", "", "1 10 11 120 121", "1(10(11) 120(121))"},
    };
    for (bool tree : {false, true}) {
        f.setTree(tree);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tree ? "tree " : "list ") + std::to_string(c.mode) + " " + c.column +
                         " " + c.word);
            SearchTypeScope mode(c.mode);
            for (const auto& column : LocalProcManager::columns())
                if (column->name == c.column)
                    f.table.searchM.column = column;
            f.table.searchM.word = std::string(c.word);
            rebuildNow(f.table);
            EXPECT_EQ(f.rows(), tree ? c.tree : c.list);
        }
    }
    // No column: nothing is filtered.
    f.table.searchM = SearchModel{nullptr, std::string("vim")};
    rebuildNow(f.table);
    EXPECT_EQ(f.rows(), "1(10(11) 120(121))");
}

TEST(ProcTable, TheSearchMatchesTextInTheSharedMode) {
    struct Case {
        int mode;
        const char* word;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {0, "Log", "syslogd", false},  {0, "log", "syslogd", true}, {0, "进程", "我的进程名", true},
        {1, "LOG", "SysLogD", true},   {1, "ä", "ÄPFEL", true}, // lower-cased beyond ASCII
        {1, "k", "\u212a", true},                               // the Kelvin sign lower-cases to k
        {1, "\u212a", "kelvin", true}, {1, "x", "syslogd", false},  {2, "^sys.*d$", "syslogd", true},
        {2, "^log", "syslogd", false}, {2, "[", "anything", true}, // no valid expression: every row passes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " in " + c.text);
        SearchTypeScope mode(c.mode);
        SearchModel search{LocalProcManager::columns()[0], std::string(c.word)};
        auto matches = VNTProcTableController::matcherFor(search);
        ASSERT_TRUE(matches);
        EXPECT_EQ(matches(c.text), c.matches);
    }
    EXPECT_FALSE(
        VNTProcTableController::matcherFor(SearchModel{LocalProcManager::columns()[0], std::string()}));
}

TEST(ProcTable, ExpandedRowsAndTheScrollPositionSurviveRebuilds) {
    TableFixture f({proc(1, 0, "launchd"), proc(10, 1, "shell"), proc(11, 10, "vim"), proc(20, 1, "cron"),
                    proc(21, 20, "job")});
    for (int pid = 100; pid < 400; ++pid)
        f.registry->update(proc(pid, 1, "worker" + std::to_string(pid)));
    f.setTree(true);
    QXOutlineView* o = f.outline();
    o->setExpanded(f.table.indexOf(f.table.treeNode(1)), true);
    o->setExpanded(f.table.indexOf(f.table.treeNode(10)), true);
    EXPECT_EQ(f.table.expandPids, (std::set<int32_t>{1, 10}));
    o->verticalScrollBar()->setValue(240);

    // New row objects for the same processes: still expanded, still scrolled there.
    f.registry->update(proc(10, 1, "zsh"));
    rebuildNow(f.table);
    EXPECT_EQ(f.table.treeNode(10)->showName(), "zsh");
    EXPECT_TRUE(o->isExpanded(f.table.indexOf(f.table.treeNode(1))));
    EXPECT_TRUE(o->isExpanded(f.table.indexOf(f.table.treeNode(10))));
    EXPECT_FALSE(o->isExpanded(f.table.indexOf(f.table.treeNode(20))));
    EXPECT_EQ(o->verticalScrollBar()->value(), 240);

    // Collapsed by the user: stays collapsed.
    o->setExpanded(f.table.indexOf(f.table.treeNode(10)), false);
    rebuildNow(f.table);
    EXPECT_FALSE(o->isExpanded(f.table.indexOf(f.table.treeNode(10))));
    EXPECT_EQ(f.table.expandPids, (std::set<int32_t>{1}));

    // A row filtered out and back keeps its expansion; a pid whose process ended stays in the set.
    o->setExpanded(f.table.indexOf(f.table.treeNode(20)), true);
    f.table.searchM = SearchModel{LocalProcManager::columns()[0], std::string("vim")};
    rebuildNow(f.table);
    f.registry->removePid(20);
    f.table.searchM.word = std::string();
    rebuildNow(f.table);
    EXPECT_EQ(f.table.expandPids, (std::set<int32_t>{1, 20}));
    f.registry->update(proc(20, 1, "cron", "root", 9000));
    rebuildNow(f.table);
    EXPECT_TRUE(o->isExpanded(f.table.indexOf(f.table.treeNode(20))));
}

TEST(ProcTable, TheSelectedProcessIsFoundAgainByPidOrLetGo) {
    TableFixture f({proc(1, 0, "launchd"), proc(10, 1, "shell"), proc(11, 10, "vim")});
    SelectionRecorder seen;
    rebuildNow(f.table);
    QXOutlineView* o = f.outline();
    o->selectionModel()->setCurrentIndex(f.table.indexOf(f.table.treeNode(11)),
                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ASSERT_EQ(seen.posts.size(), 1u);
    const ProcNode::Ptr first = seen.posts[0];
    EXPECT_EQ(first->pid(), 11);
    EXPECT_EQ(f.table.selection, first);

    // Every rebuild announces the row again; the selection keeps the node first announced.
    rebuildNow(f.table);
    ASSERT_EQ(seen.posts.size(), 2u);
    EXPECT_EQ(seen.posts[1]->pid(), 11);
    EXPECT_NE(seen.posts[1], first);
    EXPECT_EQ(f.table.selection, first);
    EXPECT_EQ(o->selectionModel()->selectedRows().size(), 1);

    // Switching to the tree shows the selected row inside its parents.
    f.setTree(true);
    ASSERT_EQ(seen.posts.size(), 3u);
    const QModelIndex selected = o->selectionModel()->selectedRows().value(0);
    EXPECT_EQ(ProcTreeController::nodeOf(selected)->pid(), 11);
    EXPECT_TRUE(o->isExpanded(f.table.indexOf(f.table.treeNode(10))));

    // The pid is reused by another process: the new one is announced and becomes the selection.
    f.registry->update(proc(11, 10, "less", "root", 7000));
    rebuildNow(f.table);
    ASSERT_EQ(seen.posts.size(), 4u);
    EXPECT_EQ(seen.posts[3]->showName(), "less");
    EXPECT_EQ(seen.posts[3]->startTime(), 7000);
    EXPECT_EQ(f.table.selection, seen.posts[3]);

    // Collapsing the parent of the selected row hands the selection to the parent.
    o->setExpanded(f.table.indexOf(f.table.treeNode(10)), false);
    ASSERT_EQ(seen.posts.size(), 5u);
    EXPECT_EQ(seen.posts[4]->pid(), 10);

    // The selected process exits: the selection is cleared and the absence announced.
    f.registry->removePid(10);
    rebuildNow(f.table);
    ASSERT_EQ(seen.posts.size(), 6u);
    EXPECT_EQ(seen.posts[5], nullptr);
    EXPECT_EQ(f.table.selection, nullptr);
    EXPECT_TRUE(o->selectionModel()->selectedRows().isEmpty());
    rebuildNow(f.table); // nothing selected: nothing announced
    EXPECT_EQ(seen.posts.size(), 6u);
}

TEST(ProcTable, AReloadOfTheSelectedProcessRefreshesItsRow) {
    TableFixture f({proc(1, 0, "launchd"), proc(10, 1, "shell")});
    rebuildNow(f.table);
    f.outline()->selectionModel()->setCurrentIndex(f.table.indexOf(f.table.treeNode(10)),
                                                   QItemSelectionModel::ClearAndSelect |
                                                       QItemSelectionModel::Rows);
    auto reloaded = proc(10, 1, "shell");
    reloaded->setStat(4);
    reloaded->setThreadnum(9);
    f.registry->update(reloaded);
    ns::NotificationCenter::defaultCenter().post(LocalProcManager::kOneUpdated, std::any(int32_t(10)));
    QApplication::processEvents();
    const QModelIndex threads =
        f.table.indexOf(f.table.treeNode(10), ProcTreeController::columnOf("threadnum"));
    EXPECT_EQ(threads.data().toString(), QStringLiteral("9"));
    EXPECT_EQ(f.table.treeNode(10)->stat(), 4u);
    // Gone from the registry: the row keeps its values.
    f.registry->removePid(10);
    ns::NotificationCenter::defaultCenter().post(LocalProcManager::kOneUpdated, std::any(int32_t(10)));
    QApplication::processEvents();
    EXPECT_EQ(threads.data().toString(), QStringLiteral("9"));
}

TEST(ProcTable, ARebuildThatFinishesLateNeverReplacesNewerRows) {
    TableFixture f({proc(1, 0, "launchd")});
    auto rowsOf = [](uint64_t generation, std::initializer_list<std::shared_ptr<QXKProcess>> records) {
        ProcRowBuilder::Request r;
        r.generation = generation;
        for (const auto& p : records)
            r.procs.push_back(p);
        return ProcRowBuilder::build(std::move(r));
    };
    f.table.apply(rowsOf(7, {proc(1, 0, "launchd"), proc(2, 1, "new")}));
    f.table.apply(rowsOf(5, {proc(1, 0, "launchd"), proc(3, 1, "old")}));
    EXPECT_EQ(f.rows(), "1 2");
    EXPECT_EQ(f.table.appliedGeneration(), 7u);

    // Rebuilds racing each other: whatever order they finish in, the last one started is what stays.
    for (int i = 0; i < 20; ++i) {
        f.registry->update(proc(100 + i, 1, "p"));
        f.table.needUpdate = true;
        f.table.tick();
    }
    ASSERT_TRUE(waitApplied(f.table));
    EXPECT_EQ(f.table.appliedGeneration(), f.table.generation());
    EXPECT_EQ(f.model()->rowCount(), 21);
}

TEST(ProcTable, RegistryChangesRebuildAtTheNextTickOnly) {
    TableFixture f({proc(1, 0, "launchd")});
    rebuildNow(f.table);
    const uint64_t before = f.table.generation();
    f.table.tick(); // nothing changed
    EXPECT_EQ(f.table.generation(), before);
    f.registry->update(proc(5, 1, "new"));
    ns::NotificationCenter::defaultCenter().post(LocalProcManager::kUpdated);
    ns::NotificationCenter::defaultCenter().post(LocalProcManager::kUpdated);
    QApplication::processEvents();
    EXPECT_TRUE(f.table.needUpdate);
    EXPECT_EQ(f.table.generation(), before); // marked, not rebuilt
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.table.generation() == before + 1; }, 30000)); // the 1.1 s timer
    ASSERT_TRUE(waitApplied(f.table));
    EXPECT_EQ(f.rows(), "1 5");
    QTest::qWait(1300);
    EXPECT_EQ(f.table.generation(), before + 1); // one rebuild for both posts
}
