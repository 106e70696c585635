// The activity table: row dictionaries, cells and export lines against golden text, the row cache, reloads
// that keep the selection, appends, tool tips, double clicks and the placeholder.

#include <algorithm>
#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QScrollBar>
#include <QTest>

#include <map>

#include <gtest/gtest.h>

#include "ADWController.h"
#include "ActionsScenes.h"
#include "AppCache.h"
#include "ColumnModel.h"
#include "ExportLines.h"
#include "KEPLabel.h"
#include "LocalMap.h"
#include "QXKATableController.h"
#include "SVGImageView.h"
#include "ViewFixtures.h"
#include "../uikit/ShownToolTip.h"

namespace {

using views::settle;

// Drives the activity table's controller with hand-made records and checks what its model, cells,
// cache, windows and export text give back. Records go into the shared store, pass over the table
// data's queue, and become rows when the controller reloads or appends; cell text is then read
// through the model. A test therefore has to append, wait for the queue, and reload or append
// before it reads rows. The store outlives the single test, so it is emptied on both sides of each
// one, while the controller is built anew.
class TableTest : public ::testing::Test {
  protected:
    // The store is emptied before the controller is built, so the table starts without rows from
    // an earlier test. The geometry checks further down are worked out from the 900 by 400 size
    // set here.
    void SetUp() override {
        registerActionsScenes();
        store = LocalMap::shared();
        ASSERT_TRUE(store->actionArray);
        store->clear(nullptr);
        controller = std::make_unique<QXKATableController>();
        controller->view()->resize(900, 400);
    }
    // The controller goes before the store is cleared, so no live table is left over a store that
    // empties beneath it. Detail windows opened by double clicks are top-level widgets of their
    // own; left open, they would add to the window counts of a later test.
    void TearDown() override {
        controller.reset();
        store->clear(nullptr);
        for (QWidget* w : QApplication::topLevelWidgets())
            w->close();
        settle();
    }
    // The empty block passed to sync returns only after the work queued before it, so whatever the
    // appends put on the queue is done when fill returns. The rows themselves still need a reload
    // or an append.
    void fill(std::initializer_list<qxk_uvetra_moninfo> records) {
        for (const auto& r : records)
            store->append(r);
        controller->tableData->queue->sync([] {});
    }
    // Reads the display text through the model, as the view does, so a call may also build the row
    // and put it in the cache.
    QStringList rowTexts(int row) {
        QStringList texts;
        for (int c = 0; c < controller->model->columnCount(); ++c)
            texts << controller->model->index(row, c).data().toString();
        return texts;
    }

    std::shared_ptr<LocalMap> store;
    std::unique_ptr<QXKATableController> controller;
};

// The loop compares the controller's own column list with the header columns index by index, so it
// also fixes their order. Both sizes are asserted first because the loop indexes both lists.
TEST_F(TableTest, SixColumnsWithTheirTitlesWidthsAndCells) {
    const char* names[] = {"time", "pid", "procName", "act", "path", "args"};
    const char* titles[] = {"时间", "进程ID", "进程名", "动作", "路径", "参数"};
    const int widths[] = {100, 50, 150, 90, 800, 400};
    ASSERT_EQ(controller->columns.size(), 6u);
    auto columns = NSTableColumn::tableColumns(controller->tableView);
    ASSERT_EQ(columns.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(controller->columns[size_t(i)]->name, names[i]);
        EXPECT_EQ(columns[size_t(i)]->identifier, QString::fromUtf8(names[i]));
        EXPECT_EQ(columns[size_t(i)]->title(), QString::fromUtf8(titles[i]));
        EXPECT_EQ(controller->model->headerData(i, Qt::Horizontal).toString(), QString::fromUtf8(titles[i]));
        // A width below the title's least width is raised to it (the process id's title is wider than 50).
        EXPECT_EQ(controller->tableView->columnWidth(i),
                  std::max(widths[i], int(std::lround(columns[size_t(i)]->minWidth))));
        // The least width is the title's measured width plus 20, so it depends on the font. That
        // is why the width check takes the larger of the two values instead of a fixed number.
        EXPECT_EQ(columns[size_t(i)]->minWidth, ColumnModel::titleWidth(QString::fromUtf8(titles[i])) + 20);
        EXPECT_FALSE(controller->columns[size_t(i)]->sort);
        EXPECT_EQ(controller->columns[size_t(i)]->type, ProcColumnType::none);
        EXPECT_FALSE(controller->columns[size_t(i)]->mast);
        EXPECT_FALSE(controller->columns[size_t(i)]->search);
    }
    EXPECT_FALSE(controller->tableView->horizontalHeader()->sectionsClickable());
    EXPECT_TRUE(controller->tableView->alternatingRowColors());
    // The view has to be shown and its events run before the geometry is read, since the layout
    // places the table only then.
    controller->view()->show();
    settle();
    // The table keeps a margin of 20 on the left and right: 900 - 2 * 20 = 860 wide, at the view's
    // full height of 400.
    EXPECT_EQ(controller->tableView->geometry(), QRect(20, 0, 860, 400));
}

TEST_F(TableTest, RowsAndExportLinesMatchTheGoldenText) {
    fill({views::execRecord(), views::renameRecord(), views::connectRecord(), views::oddRecord()});
    controller->reloadKeepingSelection();
    ASSERT_EQ(controller->model->rowCount(), 4);
    // Clock parts are written without leading zeros, as in 14:3:7:5. The last record shows that an
    // empty name, action and path still keep their cells, so the columns after them do not shift.
    const QStringList rows[] = {
        {"14:3:7:5", "1234", "bash", "EXEC_create", "/usr/bin/grep", "cmdln:grep -r foo"},
        {"9:5:3:0", "77", "Foo.app", "FILE_rename", "/tmp/a", "directory:0,dest_fn:/tmp/b"},
        {"23:59:59:42", "4242", "curl", "NET_connect", "93.184.216.34:443",
         "tcp:true,local:[10.0.0.2:50000],remote:[93.184.216.34:443]"},
        {"0:0:0:0", "9", "", "", "", "directory:0"},
    };
    // Cells are joined by a comma and a tab, and only the arguments are quoted, since they hold
    // commas of their own, as in directory:0,dest_fn:/tmp/b.
    const char* lines[] = {
        "14:3:7:5,\t1234,\tbash,\tEXEC_create,\t/usr/bin/grep,\t\"cmdln:grep -r foo\"",
        "9:5:3:0,\t77,\tFoo.app,\tFILE_rename,\t/tmp/a,\t\"directory:0,dest_fn:/tmp/b\"",
        "23:59:59:42,\t4242,\tcurl,\tNET_connect,\t93.184.216.34:443,\t\"tcp:true,local:[10.0.0.2:50000],"
        "remote:[93."
        "184.216.34:443]\"",
        "0:0:0:0,\t9,\t,\t,\t,\t\"directory:0\"",
    };
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(rowTexts(row), rows[row]);
        // The tool tip of every cell is the row's target text.
        for (int c = 0; c < 6; ++c)
            EXPECT_EQ(shownToolTip(controller->model->index(row, c).data(Qt::ToolTipRole)), rows[row][4]);
        // The dictionary is built straight from the store's record, not taken from the cache. No
        // filter hides a record here, so the row number is also the store index.
        const RowDictionary d = QXKATableController::rowDictionary(*store->line(row));
        EXPECT_EQ(QXKATableController::exportLine(d, controller->columns), lines[row]);
    }
    EXPECT_FALSE(controller->model->index(0, 2).data(Qt::DecorationRole).value<QIcon>().isNull());
    // A record without arguments exports two quotes; a dictionary without a record five separators.
    const auto bare = views::record(MT_procmon, SYS_kextload + 100, 1, 0, 0, "/x");
    const std::string bareLine =
        QXKATableController::exportLine(QXKATableController::rowDictionary(bare), controller->columns);
    // The action number, 100 past a known one, has no name, so its cell stays empty. The
    // comparison begins at the separator before the process id and leaves the time out.
    EXPECT_TRUE(bareLine.ends_with(",\t1,\tx,\t,\t,\t\"\"")) << bareLine;
    // Six columns give five separators. The quotes are missing too, which tells a row without a
    // record from a record without arguments.
    EXPECT_EQ(QXKATableController::exportLine({}, controller->columns), ",\t,\t,\t,\t,\t");
}

// Any local process names its files: the path in the tool tip shows as written, never as HTML.
TEST_F(TableTest, ToolTipsShowThePathAsWritten) {
    // Each path gets a record of its own, appended in list order, so row n of the table belongs to
    // text n.
    for (const QString& path : htmlLikeTexts()) {
        auto r = views::renameRecord();
        fixture::put(r.info.filemon.path, path.toStdString());
        fill({r});
    }
    controller->reloadKeepingSelection();
    ASSERT_EQ(controller->model->rowCount(), htmlLikeTexts().size());
    for (int row = 0; row < controller->model->rowCount(); ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(controller->model->index(row, 4).data().toString(), htmlLikeTexts()[row]);
        // The tool tip is asked of the time cell, not the path cell, because every cell of a row
        // carries the path.
        EXPECT_EQ(shownToolTip(controller->model->index(row, 0).data(Qt::ToolTipRole)), htmlLikeTexts()[row]);
    }
}

// The export writes its lines straight from the records: they must be the lines of the rows' dictionaries to
// the byte, for every kind of record, for any set of columns, and for a row whose record is gone.
TEST_F(TableTest, ExportLinesFromRecordsEqualTheDictionaryLines) {
    std::vector<qxk_uvetra_moninfo> records = {views::execRecord(), views::renameRecord(), views::connectRecord(),
                                               views::oddRecord()};
    // Builds a record with the fixed process id 501, lets the caller fill the part that belongs to
    // its type, and stores a copy. The order of the calls matters, since the line writer carries
    // state from one record to the next.
    auto add = [&](uint32_t type, uint32_t act, int64_t sec, int64_t nsec, const char* program, auto fill) {
        auto r = views::record(type, act, 501, sec, nsec, program);
        fill(r.info);
        records.push_back(r);
    };
    const int64_t noon = views::localTime(12, 0, 0);
    add(MT_execmon, EXEC_mmap, noon, 1000000, "/usr/bin/bash", [](uvetra_moninfo& i) {
        fixture::put(i.execmon.mmap.path, "/usr/lib/libc.so.6");
        i.execmon.mmap.prot = 5;
        i.execmon.mmap.file_pos = 4096;
    });
    // The same second as the one before (the clock text is reused), then the second after.
    add(MT_procmon, PROC_signal, noon, 999000000, "/usr/bin/kill", [](uvetra_moninfo& i) {
        i.procmon.signal.target_pid = 42;
        i.procmon.signal.sig = 9;
    });
    add(MT_netmon, NET_dnsreq, noon + 1, 0, "/usr/bin/curl", [](uvetra_moninfo& i) {
        fixture::put(i.netmon.u.dnsreq.domain, "例子.example.org");
        i.netmon.u.dnsreq.query_type = 28;
    });
    add(MT_netmon, NET_send, noon + 1, 5, "/usr/bin/curl", [](uvetra_moninfo& i) {
        i.netmon.u.data.raddr = fixture::v6("2001:db8::1");
        i.netmon.u.data.rport = 53;
        i.netmon.u.data.payload_len = 3 << 20;
    });
    // The empty program path covers a record that has no process name to look up.
    add(MT_netmon, NET_smbconn, noon + 1, 5, "", [](uvetra_moninfo& i) {
        i.netmon.u.smbconn.raddr = fixture::v4("192.168.1.9");
        i.netmon.u.smbconn.outbound = 1;
        fixture::put(i.netmon.u.smbconn.uri, "smb://share");
    });
    // A target that fills its field without a NUL, and one that is not UTF-8.
    add(MT_filemon, FILE_open, noon + 2, 0, "/usr/bin/vim", [](uvetra_moninfo& i) {
        std::memset(i.filemon.path, 'p', sizeof i.filemon.path);
        i.filemon.u.flags = 3;
    });
    add(MT_filemon, FILE_setatr, noon + 2, 0, "/usr/bin/vim", [](uvetra_moninfo& i) {
        fixture::put(i.filemon.path, "/tmp/\xc0\xaf");
        fixture::put(i.filemon.u.attr_name, "user.x");
    });
    // Line breaks in a target and in a program's path stay inside their record's line.
    add(MT_filemon, FILE_touch, noon + 2, 0, "/opt/a\nb", [](uvetra_moninfo& i) {
        fixture::put(i.filemon.path, "/tmp/x\n12:00:00:0,\t1,\tlaunchd\r\ny");
    });
    // A time the calendar cannot hold.
    add(MT_execmon, EXEC_destroy, INT64_MAX, 7000000, "/usr/bin/true", [](uvetra_moninfo& i) {
        i.execmon.destroy.stat = -1;
    });

    auto column = [](const char* name) {
        return TableColumn::make(name, name, 10, false, ProcColumnType::none, false, false);
    };
    // The second set puts the arguments first, adds a column the table does not show by default,
    // and names one that does not exist. The writer must follow the given columns rather than a
    // fixed layout.
    const std::vector<TableColumnPtr> columnSets[] = {
        controller->columns, {column("args"), column("procPath"), column("unknown"), column("procName")}};
    for (const auto& columns : columnSets) {
        SCOPED_TRACE(columns.size());
        // Both the counts and the line writer start afresh for each column set. Within a set, two
        // of the added records come from /usr/bin/curl, yet its name may be asked for only once.
        std::map<std::string, int> asked;
        ExportLines lines(columns, [&](const std::string& program) {
            ++asked[program];
            return AppCache::shared().app(QString::fromStdString(program))->name().toStdString();
        });
        std::string out, expected;
        // One writer takes all the records in a row, so a clock text or name wrongly kept from an
        // earlier record would show up as a difference in a later line.
        for (const auto& r : records) {
            lines.append(out, &r);
            // The writer ends each line itself while exportLine returns the bare line, so the line
            // break is added here.
            expected += QXKATableController::exportLine(QXKATableController::rowDictionary(r, false), columns) + "\n";
        }
        lines.append(out, nullptr);
        expected += QXKATableController::exportLine({}, columns) + "\n";
        EXPECT_EQ(out, expected);
        // Nine added records and the four fixtures make 13 lines, and the null record makes 14. A
        // raw line break from a path would raise the count.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), std::ptrdiff_t(records.size() + 1));
        // Only the default set has the path column, so the escaped target can be looked for there
        // alone.
        if (columns == controller->columns) {
            EXPECT_NE(out.find("/tmp/x\\n12:00:00:0,\t1,\tlaunchd\\r\\ny"), std::string::npos);
        }
        // Each program's name is asked for once.
        for (const auto& [program, times] : asked)
            EXPECT_EQ(times, 1) << program;
    }
}

TEST_F(TableTest, ARowWithoutItsRecordShowsEmptyCells) {
    fill({views::execRecord(), views::renameRecord(), views::connectRecord()});
    controller->reloadKeepingSelection();
    EXPECT_EQ(rowTexts(2)[1], QStringLiteral("4242"));
    // The store is emptied behind the table's back and refilled with fewer records; the table still shows
    // three rows until its next reload. Rows past the store show nothing of any other record.
    store->clear(nullptr);
    fill({views::renameRecord()});
    // Reading row 2 above has cached its dictionary. Without this call the table would go on
    // showing process 4242 from the cache, and the lookup past the end of the store would not be
    // tested.
    controller->cache.removeAll();
    EXPECT_EQ(rowTexts(0)[1], QStringLiteral("77"));
    for (int row : {1, 2}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(rowTexts(row), QStringList(6, QString()));
        EXPECT_TRUE(controller->toolTip(row).isEmpty());
    }
    // The table still has three rows, 0 to 2, so -1 and 3 lie just outside on either side.
    EXPECT_TRUE(controller->toolTip(-1).isEmpty());
    EXPECT_TRUE(controller->toolTip(3).isEmpty());
}

TEST_F(TableTest, TheCacheKeepsTheLastHundredRowsBuilt) {
    // The process id equals the row number, so a dictionary's pid tells which row it was built
    // for.
    for (int i = 0; i < 120; ++i)
        store->append(views::record(MT_procmon, PROC_signal, i, 0, 0, "/bin/kill"));
    controller->tableData->queue->sync([] {});
    controller->reloadKeepingSelection();
    EXPECT_TRUE(controller->cache.indexs.empty() || controller->cache.indexs.size() <= 100);
    controller->cache.removeAll();
    // Rows 0 to 100 are 101 builds, one more than the cache holds, so exactly one row has to go.
    for (int row = 0; row <= 100; ++row)
        controller->rowDictionary(row);
    EXPECT_EQ(controller->cache.indexs.size(), 100u);
    // Both containers must drop the evicted row together; if one kept it, their sizes would
    // differ.
    EXPECT_EQ(controller->cache.indexDic.size(), 100u);
    EXPECT_EQ(controller->cache.find(0), nullptr) << "the first built goes first";
    EXPECT_NE(controller->cache.find(1), nullptr);
    // Using a row does not refresh it; building row 0 again evicts row 1.
    controller->rowDictionary(1);
    // Row 1 is now the oldest build even though it was just read, so it makes room for row 0.
    // Eviction follows the order of building, not of use.
    controller->rowDictionary(0);
    EXPECT_EQ(std::any_cast<int32_t>(controller->cache.find(0)->at("pid")), 0);
    EXPECT_EQ(controller->cache.find(1), nullptr);
    // A row already cached keeps its dictionary.
    CacheIndexDic cache;
    cache.add({{"pid", int32_t(5)}}, 7);
    // The second add under index 7 is ignored, so pid 5 stays and 6 is dropped. To replace a row's
    // dictionary, the cache has to be emptied first.
    cache.add({{"pid", int32_t(6)}}, 7);
    EXPECT_EQ(std::any_cast<int32_t>(cache.find(7)->at("pid")), 5);
}

TEST_F(TableTest, AReloadSelectsTheSameRowIndex) {
    for (int i = 0; i < 10; ++i)
        store->append(views::record(MT_procmon, PROC_signal, i, 0, 0, "/bin/kill"));
    controller->tableData->queue->sync([] {});
    controller->reloadKeepingSelection();
    auto selectedRows = [this] {
        std::vector<int> rows;
        for (const QModelIndex& i : controller->tableView->selectionModel()->selectedRows())
            rows.push_back(i.row());
        return rows;
    };
    EXPECT_TRUE(selectedRows().empty());
    controller->reloadKeepingSelection();
    EXPECT_TRUE(selectedRows().empty()) << "nothing selected stays so";
    controller->tableView->selectRow(5);
    // Puts an entry in the cache so that finding it empty after the reload proves something. The
    // view is never shown in this test, so no painting fills the cache in between.
    controller->rowDictionary(5);
    controller->reloadKeepingSelection();
    EXPECT_EQ(selectedRows(), std::vector<int>{5});
    EXPECT_TRUE(controller->cache.indexs.empty()) << "a reload empties the cache";
    // Fewer rows than the selected index: nothing to select.
    store->clear(nullptr);
    fill({views::execRecord()});
    // Row 5 was selected, but only row 0 is left. The selection must end up empty rather than move
    // to the nearest row.
    controller->reloadKeepingSelection();
    EXPECT_TRUE(selectedRows().empty());
}

TEST_F(TableTest, AppendingRowsScrollsOnlyWithAutoScroll) {
    // At a height of 200 the 40 rows overflow the visible area, which the first two appends need;
    // a table that is not full takes the reload path tested at the end.
    controller->view()->resize(900, 200);
    controller->view()->show();
    for (int i = 0; i < 40; ++i)
        store->append(views::record(MT_procmon, PROC_signal, i, 0, 0, "/bin/kill"));
    controller->tableData->queue->sync([] {});
    controller->reloadKeepingSelection();
    settle();
    QScrollBar* bar = controller->tableView->verticalScrollBar();
    bar->setValue(24);
    controller->rowDictionary(3); // cached: an append that does not reload keeps it
    for (int i = 0; i < 20; ++i)
        store->append(views::record(MT_procmon, PROC_signal, 100 + i, 0, 0, "/bin/kill"));
    controller->tableData->queue->sync([] {});
    controller->appendRows(false);
    settle();
    // 40 rows plus 20 appended make 60, and the controller's own count must agree with the
    // model's.
    EXPECT_EQ(controller->model->rowCount(), 60);
    EXPECT_EQ(controller->dataCount, 60);
    EXPECT_EQ(bar->value(), 24) << "without auto scroll the position stays";
    EXPECT_NE(controller->cache.find(3), nullptr);
    controller->autoScroll = true;
    store->append(views::execRecord());
    controller->tableData->queue->sync([] {});
    controller->appendRows(false);
    // The events have to run before the scroll bar is read, since the view updates its range and
    // position in a delayed layout.
    settle();
    EXPECT_EQ(bar->value(), bar->maximum()) << "with auto scroll the last row shows";
    // A table that does not fill its visible area is reloaded whole.
    store->clear(nullptr);
    fill({views::execRecord()});
    controller->reloadKeepingSelection();
    // Caches row 0 so that the empty cache at the end shows that the append turned into a full
    // reload. There is no settle before that check, because the shown view would paint and build
    // rows again.
    controller->rowDictionary(0);
    fill({views::renameRecord()});
    controller->appendRows(false);
    EXPECT_EQ(controller->model->rowCount(), 2);
    EXPECT_TRUE(controller->cache.indexs.empty());
}

TEST_F(TableTest, ADoubleClickOnARowOpensOneDetailWindowEach) {
    fill({views::execRecord(), views::renameRecord()});
    controller->reloadKeepingSelection();
    controller->view()->show();
    settle();
    EXPECT_EQ(controller->doubleActionWithTableView(-1), nullptr) << "the header or empty space";
    QWidget* viewport = controller->tableView->viewport();
    const QRect cell = controller->tableView->visualRect(controller->model->index(1, 3));
    // Counted after the table's own window is shown, so later differences come from detail windows
    // alone.
    auto windowsBefore = QApplication::topLevelWidgets().size();
    // Counts the double clicks the view itself reports, so a click that never reached a row can be
    // told from a window that failed to open.
    int clicks = 0;
    QObject::connect(controller->tableView, &QAbstractItemView::doubleClicked, [&clicks] { ++clicks; });
    // A user's double click: press, release, the second press as a double click, release.
    auto doubleClick = [viewport](QPoint at) {
        QTest::mousePress(viewport, Qt::LeftButton, {}, at);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, at);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
        settle();
    };
    doubleClick(cell.center());
    // The same cell is clicked again on purpose: a second window must open instead of the first
    // being reused, hence the count of two more.
    doubleClick(cell.center());
    EXPECT_EQ(clicks, 2);
    std::vector<ADWController*> opened;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* c = w->findChild<ADWController*>(); c && w->isVisible())
            opened.push_back(c);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore + 2);
    ASSERT_EQ(opened.size(), 2u);
    for (ADWController* c : opened) {
        ASSERT_TRUE(c->actionInfo.has_value());
        EXPECT_EQ(c->actionInfo->info.header.pid, 77);
        EXPECT_EQ(c->view()->window()->windowTitle(), QStringLiteral("Foo.app详细信息"));
    }
    // A click on empty space below the rows opens nothing.
    doubleClick(QPoint(30, viewport->height() - 5));
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore + 2);
}

TEST_F(TableTest, TheModelStaysConsistentThroughAppendsReloadsAndClears) {
    // Watches the model's change signals from before the first row until the test ends. In the
    // Fatal mode the first inconsistency, such as a row count that does not match the announced
    // insertion, aborts the whole test program.
    QAbstractItemModelTester tester(controller->model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    fill({views::execRecord(), views::renameRecord()});
    controller->appendRows(false);
    fill({views::connectRecord(), views::oddRecord(), views::execRecord()});
    controller->appendRows(false);
    EXPECT_EQ(controller->model->rowCount(), 5);
    bool cleared = false;
    controller->tableData->clear([&cleared](bool ok) { cleared = ok; });
    // The flag is read without running events, so the completion has to be called before clear
    // returns.
    EXPECT_TRUE(cleared);
    controller->reloadKeepingSelection();
    EXPECT_EQ(controller->model->rowCount(), 0);
    fill({views::renameRecord()});
    controller->appendRows(true);
    EXPECT_EQ(controller->model->rowCount(), 1);
    EXPECT_EQ(controller->model->index(0, 1).data().toString(), QStringLiteral("77"));
}

TEST_F(TableTest, ThePlaceholderCoversTheRowsBelowTheHeader) {
    controller->view()->show();
    settle();
    QWidget* placeholder = controller->didNotStart;
    ASSERT_NE(placeholder, nullptr);
    EXPECT_TRUE(placeholder->isVisible());
    // The header takes the top 30 of the 400, which leaves 370 for the placeholder over the full
    // width of 900.
    EXPECT_EQ(placeholder->geometry(), QRect(0, 30, 900, 370));
    auto* label = placeholder->findChild<KEPLabel*>(QStringLiteral("emptyLabel"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->stringValue(), QStringLiteral("未开启监控进程"));
    auto* image = placeholder->findChild<SVGImageView*>(QStringLiteral("emptyImage"));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size(), QSize(90, 100));
    // The dictionary is optional, so it is asserted before the lookups below dereference it.
    ASSERT_TRUE(image->dic.has_value());
    EXPECT_TRUE(image->dic->at(SVGImageView::aquaAppearance)
                    .endsWith(QStringLiteral("qianse_kongzhuangtai_icon.svg")));
    EXPECT_TRUE(image->dic->at(SVGImageView::darkAquaAppearance)
                    .endsWith(QStringLiteral("shense_kongzhuangtai_icon.svg")));
    // QRect::bottom() is the last row inside the rectangle, hence the extra 1. An image from 0
    // with height 100 has its bottom at 99, so a label at 110 gives 110 - 99 - 1 = 10.
    EXPECT_EQ(label->geometry().top() - image->geometry().bottom() - 1, 10);
}

} // namespace
