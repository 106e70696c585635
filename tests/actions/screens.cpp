// Pictures of the activity views for a person to look at, in the light and the dark appearance: the record
// table with records and with its placeholder, the detail window of a record, and the filter tables' cells.
//   actions_screens <folder>
// Run under Xvfb (QT_QPA_PLATFORM=xcb) by the test "actions_screens"; it works offscreen as well.

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QMetaObject>
#include <QStandardItemModel>
#include <QStyleFactory>
#include <QTest>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "ADWController.h"
#include "AppStyle.h"
#include "ActionFilterViewController.h"
#include "AccentDeleteButtonCell.h"
#include "ActionsScenes.h"
#include "ComboBoxCell.h"
#include "FakeProxy.h"
#include "FilterSwitchCell.h"
#include "FilterTabController.h"
#include "FilterTableView.h"
#include "FilterViewController.h"
#include "LocalMap.h"
#include "LocalProcManager.h"
#include "NSSegmentedControl.h"
#include "QXKATableController.h"
#include "SwitchCell.h"
#include "SystemAppearance.h"
#include "VFCViewController.h"
#include "VNTActionController.h"
#include "TestDirs.h"
#include "ViewFixtures.h"
#include "WindowController.h"
#include "dispatch/Queue.h"

#include "../uikit/DarkPalette.h"

namespace {

// Folder the pictures go to; main sets it before the first scene runs.
QString gOut;
// Pictures that could not be written. A failure does not stop the scenes that follow; main turns a
// count above zero into exit status 1.
int gFailures = 0;

// Shows the widget and runs the event loop for 150 ms, so that layout, painting and work queued
// for the main thread are done before the picture is taken. The widget stays shown and remains the
// caller's.
void save(QWidget* widget, const QString& name) {
    widget->show();
    widget->raise();
    QTest::qWait(150);
    const QString path = QDir(gOut).filePath(name + QStringLiteral(".png"));
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "could not save %s\n", qPrintable(path));
        ++gFailures;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

// The palette belongs to the whole application, so this runs before a pass creates its widgets.
// The light palette is read from a Fusion style made only for that; standardPalette returns a
// copy, so the style can be freed here.
void setAppearance(bool dark) {
    SystemAppearance::setDarkOverride(dark);
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(dark ? testui::darkPalette() : fusion->standardPalette());
}

// Seven records, built anew on each call with today's date. They are not in order of time: the
// rename of 9:05:03 follows the exec of 14:03:07.
std::vector<qxk_uvetra_moninfo> sampleRecords() {
    std::vector<qxk_uvetra_moninfo> out = {views::execRecord(), views::renameRecord(),
                                           views::connectRecord()};
    // One second after the exec record: the open falls at 14:03:08.120, the signal at 14:03:09.003
    // and the destroy at 14:03:10.500. The destroy has the exec's pid 1234, and the signal is
    // aimed at 812, the process of the open.
    const int64_t t = views::localTime(14, 3, 8);
    auto open = views::record(MT_filemon, FILE_open, 812, t, 120000000, "/usr/bin/vim");
    fixture::put(open.info.filemon.path, "/home/alice/notes/报告.txt");
    open.info.filemon.u.flags = 2;
    auto signal = views::record(MT_procmon, PROC_signal, 1, t + 1, 3000000, "/usr/lib/systemd/systemd");
    signal.info.procmon.signal.target_pid = 812;
    signal.info.procmon.signal.sig = 15;
    auto destroy = views::record(MT_execmon, EXEC_destroy, 1234, t + 2, 500000000, "/usr/bin/grep");
    fixture::put(destroy.info.execmon.destroy.path, "/usr/bin/grep");
    // A copy of the connect record, so pid 4242, the time and the tcp mark stay the same. As the
    // action is now NET_send, the remote end is written again under u.data, next to the length.
    auto send = views::connectRecord();
    send.info.header.act = NET_send;
    send.info.netmon.u.data.raddr = fixture::v4("93.184.216.34");
    send.info.netmon.u.data.rport = 443;
    send.info.netmon.u.data.payload_len = 1536;
    out.insert(out.end(), {open, signal, destroy, send});
    return out;
}

// Takes the table twice over the shared store, first empty and then filled, and leaves the store
// empty for the next scene.
void tables(bool dark) {
    const QString suffix = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
    auto store = LocalMap::shared();
    store->clear(nullptr);
    {
        // The block ends this controller before records are appended, so the placeholder picture
        // cannot pick up rows.
        QXKATableController controller;
        controller.view()->resize(1000, 320);
        controller.view()->setAutoFillBackground(true);
        save(controller.view(), QStringLiteral("table_placeholder") + suffix);
    }
    for (const auto& r : sampleRecords())
        store->append(r);
    {
        QXKATableController controller;
        // The empty block serves as a wait: sync returns once it has run, behind the work already
        // queued there, so the reload below finds the data in place.
        controller.tableData->queue->sync([] {});
        controller.view()->resize(1000, 320);
        controller.view()->setAutoFillBackground(true);
        controller.didNotStart->hide(); // as the page does once rows exist
        controller.reloadKeepingSelection();
        // Rows count from 0, so this is the third one. It comes after the reload, when the rows
        // exist.
        controller.tableView->selectRow(2);
        save(controller.view(), QStringLiteral("table_records") + suffix);
    }
    store->clear(nullptr);
}

// The record is made to fit what main prepared: its pid is the one registered with
// LocalProcManager, and its path is the one listed in testpkg.list.
void detail(bool dark) {
    auto* controller = new ADWController();
    auto r = views::execRecord();
    r.info.header.pid = getpid();
    r.info.header.time.tv_sec = views::localTime(14, 3, 7);
    fixture::put(r.procPath, "/usr/bin/testprog");
    // Set before the window takes the controller, so the record is there by the time the view is
    // shown.
    controller->actionInfo = r;
    QWidget* window = WindowController::windowWithContent(controller, WindowController::styleTitled |
                                                                          WindowController::styleClosable |
                                                                          WindowController::styleResizable);
    save(window, dark ? QStringLiteral("detail_dark") : QStringLiteral("detail_light"));
    window->close();
}

void cells(bool dark) {
    FilterTableView table;
    QStandardItemModel model(3, 3);
    model.setHorizontalHeaderLabels({QStringLiteral("字段"), QStringLiteral("匹配"), QStringLiteral("操作")});
    table.setModel(&model);
    // The columns add up to 220 + 160 + 90 = 470, which fits in the width of 490 given below.
    table.setColumnWidth(0, 220);
    table.setColumnWidth(1, 160);
    table.setColumnWidth(2, 90);
    // Each row shows another state: row 0 is switched on and contains, row 1 is switched off with
    // its delete button held, row 2 is switched on and does not contain.
    for (int row = 0; row < 3; ++row) {
        auto* name = new FilterSwitchCell();
        name->comboBox->addItems(
            {QStringLiteral("进程名"), QStringLiteral("路径"), QStringLiteral("用户名")});
        name->comboBox->setCurrentIndex(row);
        name->button->setChecked(row != 1);
        // The table takes ownership of the cell, so nothing here deletes it. The index must come
        // from the table's own model, which is why setModel is called first.
        table.setIndexWidget(model.index(row, 0), name);
        auto* match = new ComboBoxCell();
        match->comboBox->addItems({QStringLiteral("包含"), QStringLiteral("不包含")});
        match->comboBox->setCurrentIndex(row == 2 ? 1 : 0);
        table.setIndexWidget(model.index(row, 1), match);
        auto* del = new AccentDeleteButtonCell();
        if (row == 1)
            del->btn->setDown(true); // held: the blended title
        table.setIndexWidget(model.index(row, 2), del);
    }
    table.resize(490, 110);
    save(&table, dark ? QStringLiteral("filter_cells_dark") : QStringLiteral("filter_cells_light"));

    QWidget page;
    page.setAutoFillBackground(true);
    page.resize(260, 60);
    // Both cells are children of the page and go with it. There is no layout: they are placed by
    // hand at 6 to 30 and 32 to 56 within the height of 60.
    auto* sw = new SwitchCell(&page);
    sw->textField()->setStringValue(QStringLiteral("FILE_open 打开文件"));
    sw->button->setChecked(true);
    sw->setGeometry(10, 6, 240, 24);
    auto* plain = new DeleteButtonCell(&page);
    plain->setGeometry(10, 32, 120, 24);
    save(&page, dark ? QStringLiteral("switch_cell_dark") : QStringLiteral("switch_cell_light"));
}

// The activity page while recording (no service here: the start stays requested), then with the filter
// editor open under the table on its process tab with two rows, then on its event-type tab.
void activityPage(bool dark) {
    const QString suffix = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
    // Set before the page is created, so the page finds no proxy from the beginning.
    VNTActionController::setProxySource([] { return std::shared_ptr<QXKXpcPS>(); });
    auto store = LocalMap::shared();
    store->clear(nullptr);
    store->save = true;
    auto* page = new VNTActionController();
    QWidget* window = WindowController::windowWithContent(page, WindowController::styleTitled |
                                                                    WindowController::styleClosable |
                                                                    WindowController::styleResizable);
    window->resize(1100, 560);
    window->show();
    QTest::qWait(50);
    page->setMonitoring(true);
    // Without a proxy nothing answers the start, so the timer is started by hand; stoppedPage,
    // which has a proxy, does not do this.
    page->startTimer();
    for (const auto& r : sampleRecords())
        store->append(r);
    // The service lost records on their way (its queue overflowed): the page says how many.
    store->lost = 1287;
    // Leaves the running timer time to bring the rows and the lost count onto the page.
    QTest::qWait(300);
    save(window, QStringLiteral("page_recording") + suffix);

    page->filterBtn->performClick(0);
    QTest::qWait(50);
    // The click above creates the editor, so the pointer is read only now; while it is null, both
    // editor pictures are skipped.
    if (FilterViewController* editor = page->filterController) {
        VFCViewController* proc = editor->filterTabs ? editor->filterTabs->procItem.data() : nullptr;
        if (proc) {
            proc->addRow();
            proc->addRow();
            // Two rows were just added, so index 1 exists whatever the tab held before.
            proc->datas[1]->name = "uname";
            proc->datas[1]->value = "alice";
            proc->datas[1]->contain = false;
            proc->save();
            // The row was changed directly in datas, so the table has to be reloaded to show it.
            proc->reloadTable();
        }
        save(window, QStringLiteral("page_filter_editor") + suffix);
        editor->segment->performClick(2);
        // The configuration is edited behind the tab's back; the refresh below makes the tab read
        // it again.
        editor->config->actions.erase("FILE_rename");
        editor->config->actions.erase("FILE_unlink");
        if (editor->filterTabs && editor->filterTabs->actionItem)
            editor->filterTabs->actionItem->refresh();
        save(window, QStringLiteral("filter_action_types") + suffix);
    }
    // Recording stops and the window goes before the store is emptied. The lost count is reset
    // separately, so that the next scene starts from zero.
    page->setMonitoring(false);
    window->close();
    delete window;
    store->clear(nullptr);
    store->resetLost();
}

// The activity page stopped at once after a burst: every record that came before the stop shown and counted,
// with the records lost on their way.
void stoppedPage(bool dark) {
    auto proxy = std::make_shared<views::FakeProxy>();
    // The source holds its own reference to the proxy and hands out the same one on each call,
    // until the empty source at the end releases it.
    VNTActionController::setProxySource([proxy] { return proxy; });
    auto store = LocalMap::shared();
    store->clear(nullptr);
    auto* page = new VNTActionController();
    QWidget* window = WindowController::windowWithContent(page, WindowController::styleTitled |
                                                                    WindowController::styleClosable |
                                                                    WindowController::styleResizable);
    window->resize(1100, 360);
    window->show();
    QTest::qWait(50);
    page->setMonitoring(true);
    QTest::qWait(50);
    // 300 rounds of seven records make 2100, handed over as raw bytes through receive instead of
    // append. The event loop does not run during the burst.
    for (int round = 0; round < 300; ++round)
        for (const auto& r : sampleRecords())
            store->receive(reinterpret_cast<const uint8_t*>(&r), sizeof r);
    store->lost = 37;
    // Stops with no wait after the burst, so the page has had no turn of the event loop on this
    // thread; the wait comes only after the stop.
    page->setMonitoring(false);
    QTest::qWait(300);
    save(window, dark ? QStringLiteral("page_stopped_dark") : QStringLiteral("page_stopped_light"));
    window->close();
    delete window;
    VNTActionController::setProxySource({});
    store->clear(nullptr);
    store->resetLost();
    // Leaves the store recording-ready for the dark pass, as activityPage sets it too.
    store->save = true;
}

} // namespace

int main(int argc, char** argv) {
    // Declared first, so it outlives the application object and everything else in main.
    testdirs::Scoped root("screens");
    views::redirectRoots(root.path);
    QDir().mkpath(QString::fromStdString(root.path + "/dpkg/info"));
    // A package list in dpkg's format that makes testpkg the owner of /usr/bin/testprog. The
    // folder is created first because ofstream does not create one, and the temporary stream
    // closes, and so writes the file, at the end of the statement.
    std::ofstream(root.path + "/dpkg/info/testpkg.list") << "/usr/bin/testprog\n";

    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    AppStyle::install(); // as the app does
    // Work for the main thread is posted to Qt's event loop and so runs only while events are
    // processed, here during the waits in the scenes.
    dispatch::setMainDriver([](dispatch::Work work) {
        QMetaObject::invokeMethod(
            qApp, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    gOut = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("actions_screens");
    QDir().mkpath(gOut);
    registerActionsScenes();

    // The process of the detail window: this program, as the registry knows it.
    auto self = views::process(getpid(), double(views::localTime(14, 0, 0)), 0);
    self->setPpid(getppid());
    self->setShowName(std::string("testprog"));
    self->setPath(std::string("/usr/bin/testprog"));
    self->setCmdln(
        std::string("/usr/bin/testprog --watch /home/alice/notes --interval 5 --log /var/log/testprog.log"));
    self->setUname(std::string("alice"));
    self->setCurdir(std::string("/home/alice/notes"));
    self->setStat(2);
    self->setFlags(0x10);
    // Registered before the scenes, since detail shows a record with this pid.
    LocalProcManager::shared()->update(self);

    // The appearance is set before the widgets of a pass are made. A pass saves up to nine
    // pictures, 18 in all.
    for (bool dark : {false, true}) {
        setAppearance(dark);
        tables(dark);
        detail(dark);
        cells(dark);
        activityPage(dark);
        stoppedPage(dark);
    }
    return gFailures == 0 ? 0 : 1;
}
