// The process tab: its search pop-up and field driving the table, the column button and the column chooser
// (its click sequences and group states as one table), and the synchronisation timer while the tab is shown.

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTimer>

#include "AppDelegate.h"
#include "ProcTestSupport.h"
#include "QXKProcColumnSelectController.h"
#include "QXKProcessController.h"
#include "QXSearchFeild.h"
#include "StatusButton.h"
#include "Storyboard.h"
#include "UserButton.h"
#include "ViewAppearance.h"
#include "../MenuCorner.h"

using namespace proctest;

namespace {

// The tab on a registry of its own, shown.
struct TabFixture {
    // Declared before the tab, so it is destroyed after it: members go in reverse order, and the
    // tab's own destructor still finds the registry alive.
    std::shared_ptr<LocalProcManager> registry = LocalProcManager::make();
    QXKProcessController tab;
    explicit TabFixture(std::initializer_list<std::shared_ptr<QXKProcess>> records = {}) {
        for (const auto& r : records)
            registry->update(r);
        // Assigned before the first call of view(), because showing the view starts the
        // synchronisation timer on whichever registry the tab holds.
        tab.registry = registry;
        tab.view()->resize(1000, 600);
        tab.view()->show();
    }
    ~TabFixture() {
        // The chooser sits in a window of its own that hiding the tab would leave open. The
        // pointer is tested because a test may never have opened one.
        if (tab.editColumnCtroller)
            tab.editColumnCtroller->view()->window()->close();
        // Hiding stops the registry's timer while both the tab and the registry still exist.
        tab.view()->hide();
    }
    // Dereferences without a check, so it may be used only once the tab has its table controller.
    VNTProcTableController& table() { return *tab.tableController; }
};

// Builds a chooser outside the tab, with an optional receiver for the confirmed list. The caller
// decides its lifetime: either it owns the pointer, or it shows the chooser in a window whose
// closing deletes it.
QXKProcColumnSelectController*
openChooser(std::vector<std::string> shown,
            std::function<void(const std::vector<std::string>&)> didChange = {}) {
    auto* chooser =
        Storyboard::storyboardWithName(QStringLiteral("Proc"))
            ->instantiate<QXKProcColumnSelectController>(QStringLiteral("QXKProcColumnSelectController"));
    chooser->showColumns = std::move(shown);
    chooser->didChange = std::move(didChange);
    // Called for its effect, not its result: the list and the callback are in place first, and the
    // callers use the buttons right after.
    chooser->view();
    return chooser;
}

} // namespace

// The main window's menu button lies over the top-right corner of the tab: the bar's controls (the column
// button at its right end) stay clear of it, at any width.
TEST(ProcTab, TheBarKeepsClearOfTheMenuButtonsCorner) {
    TabFixture f;
    // The fixture's own width of 1000, with one wider and one narrower.
    for (int width : {1344, 1000, 760}) {
        const auto under = menucorner::widgetsUnderTheMenuButton(f.tab.view(), width);
        // Guards against an empty pass: if no control were found near the top, the loop below
        // would have nothing to report and the test would succeed.
        EXPECT_GE(under.nearTop, 3) << "the search field, its pop-up and the column button";
        for (const QString& w : under.widgets)
            ADD_FAILURE() << "width " << width << ": " << w.toStdString();
    }
}

TEST(ProcTab, SearchPopUpAndFieldDriveTheTable) {
    // Only "syslogd" contains "log", so the filter has exactly one row to leave, pid 12.
    TabFixture f({proc(1, 0, "launchd"), proc(12, 1, "syslogd"), proc(40, 1, "bash")});
    ASSERT_NE(f.tab.tableController, nullptr);
    // Despite its name, columnBtn is the pop-up that picks the searched column; the button that
    // opens the chooser is columnCheckBtn.
    QComboBox* popUp = f.tab.columnBtn;
    ASSERT_EQ(popUp->count(), 3);
    EXPECT_EQ(popUp->itemText(0), QStringLiteral("进程名"));
    EXPECT_EQ(popUp->itemText(1), QStringLiteral("进程ID"));
    EXPECT_EQ(popUp->itemText(2), QStringLiteral("进程路径"));
    EXPECT_EQ(popUp->currentIndex(), 0);
    EXPECT_EQ(f.table().searchM.column->name, "name");
    // Before any typing the word has no value at all; after the field is cleared further down it
    // is an empty string. Both leave every row in place.
    EXPECT_FALSE(f.table().searchM.word.has_value());
    rebuildNow(f.table());
    EXPECT_EQ(shape(f.table().treeController), "1 12 40");

    // Each keystroke filters at once.
    QTest::keyClicks(f.tab.searchField, "log");
    EXPECT_EQ(f.table().searchM.word, "log");
    // The word is set at once, but the filtered rows arrive later, so the shape may be read only
    // after this wait.
    ASSERT_TRUE(waitApplied(f.table()));
    EXPECT_EQ(shape(f.table().treeController), "12");
    // The same word on the path column.
    popUp->setCurrentIndex(2);
    // Qt emits activated() only for a choice made by the user, not for setCurrentIndex(), so the
    // test sends it itself.
    emit popUp->activated(2);
    EXPECT_EQ(f.table().searchM.column->name, "path");
    ASSERT_TRUE(waitApplied(f.table()));
    // The result is the same as for the name column, so the shape alone cannot show that the
    // column changed; the row's own search model below does.
    EXPECT_EQ(shape(f.table().treeController), "12");
    ASSERT_TRUE(f.table().treeNode(12)->searchM);
    EXPECT_EQ(f.table().treeNode(12)->searchM->column->name, "path"); // the marks move with it
    // Cleared: everything again.
    f.tab.searchField->clear();
    EXPECT_EQ(f.table().searchM.word, "");
    ASSERT_TRUE(waitApplied(f.table()));
    EXPECT_EQ(shape(f.table().treeController), "1 12 40");
}

TEST(ProcTab, TheColumnButtonOpensOneChooserWhoseConfirmChangesTheColumns) {
    TabFixture f({proc(1, 0, "launchd")});
    f.tab.columnCheckBtn->click();
    // A QPointer turns null when the chooser is deleted, which is how the waits below notice that
    // it has closed.
    QPointer<QXKProcColumnSelectController> chooser = f.tab.editColumnCtroller;
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->showColumns, f.table().showColumns);
    EXPECT_TRUE(chooser->view()->window()->isVisible());
    f.tab.columnCheckBtn->click(); // the second click brings the same one to the front
    EXPECT_EQ(f.tab.editColumnCtroller, chooser);

    // Cancel changes nothing.
    chooser->Vmemory->click();
    chooser->cancelBtn->click();
    // Deletion comes through the event loop, not within the click. It has to be over before the
    // next click on the column button, which would otherwise find the old chooser.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chooser; }));
    // The click on Vmemory made the chooser's list nine long; the table still has its eight.
    EXPECT_EQ(f.table().showColumns.size(), 8u);

    // A new chooser after the first one closed; confirm hands its list to the table.
    f.tab.columnCheckBtn->click();
    chooser = f.tab.editColumnCtroller;
    ASSERT_TRUE(chooser);
    chooser->Vmemory->click();
    chooser->ppid->click();
    chooser->sureBtn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chooser; }));
    // Eight columns less ppid plus mem_virtual are eight again, so the whole list is compared and
    // not just its size. The added column stands last.
    EXPECT_EQ(f.table().showColumns, (std::vector<std::string>{"name", "pid", "uname", "path", "threadnum",
                                                               "sandBox", "restricted", "mem_virtual"}));
    QHeaderView* header = f.table().outlineView->header();
    EXPECT_TRUE(header->isSectionHidden(ProcTreeController::columnOf("ppid")));
    EXPECT_FALSE(header->isSectionHidden(ProcTreeController::columnOf("mem_virtual")));

    // Closed by its window's close button: nothing reported.
    f.tab.columnCheckBtn->click();
    chooser = f.tab.editColumnCtroller;
    chooser->path->click();
    chooser->view()->window()->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chooser; }));
    // The click on path had cut the chooser's list to seven; eight here means that closing the
    // window passed nothing on.
    EXPECT_EQ(f.table().showColumns.size(), 8u);
}

TEST(ProcTab, TheColumnButtonFollowsThePointer) {
    TabFixture f;
    StatusButton* button = f.tab.columnCheckBtn;
    struct Case {
        MouseStatus status;
        const char* colour; // named colour, or none for clear
    };
    // The clear state comes last, so it has to replace a colour that is already set and cannot
    // pass on an untouched button.
    for (const Case& c : {Case{msIn, "mouseIn"}, Case{msDown, "mouseDown"}, Case{msOut, nullptr}}) {
        button->status = c.status;
        // The handler is called by hand after the status is set, so no real pointer movement is
        // needed.
        button->onStatusChanged(button);
        auto colour = ViewAppearance::_backgroundColor(button);
        // A background must be set even for the clear state: that one is a colour with alpha 0,
        // not the absence of a colour.
        ASSERT_TRUE(colour);
        if (c.colour)
            EXPECT_EQ(colour->name(), QString::fromLatin1(c.colour));
        else
            EXPECT_EQ(colour->resolve().alpha(), 0);
    }
}

TEST(ProcTab, TheSynchronisationRunsWhileTheTabIsShown) {
    TabFixture f;
    ASSERT_TRUE(f.registry->timer);
    // This copy shares ownership, so the timer object outlives the registry's letting go of it
    // below. The cast is unchecked and relies on the registry keeping a QTimer there.
    auto first = std::static_pointer_cast<QTimer>(f.registry->timer);
    EXPECT_TRUE(first->isActive());
    EXPECT_EQ(first->interval(), 5000);
    f.tab.view()->hide();
    // Stopping shows as an empty pointer in the registry, not as an idle timer, so the timer is
    // fetched anew after the tab is shown again.
    EXPECT_FALSE(f.registry->timer);
    f.tab.view()->show();
    ASSERT_TRUE(f.registry->timer);
    EXPECT_TRUE(std::static_pointer_cast<QTimer>(f.registry->timer)->isActive());
}

TEST(ColumnChooser, ClickSequencesAndGroupStates) {
    using S = Qt::CheckState;
    // The base group is the first eight names, the memory group the next two and the bytes group
    // the last two.
    const std::vector<std::string> all = {"name",
                                          "pid",
                                          "ppid",
                                          "uname",
                                          "path",
                                          "threadnum",
                                          "sandBox",
                                          "restricted",
                                          "mem_virtual",
                                          "mem_resident",
                                          "diskio_bytesread",
                                          "diskio_byteswritten"};
    // One chooser's life: the starting list, the clicks in order, the list wanted in exact order,
    // then the states of the three group boxes and of cancelState().
    struct Case {
        const char* what;
        std::vector<std::string> start;
        std::vector<std::string> clicks; // a column name, or "group:base" etc.
        std::vector<std::string> want;
        S base, memory, bytes, cancel;
    };
    // A click on a shown column removes it and a click on a hidden one appends it: {name, pid,
    // path} with pid clicked twice becomes {name, path}, then {name, path, pid}. A group adds only
    // its missing members, at the end. Since the name stays, switching off the base group leaves
    // it partially checked. cancelState() is checked for all twelve columns, unchecked for none
    // and partial in between.
    const std::vector<Case> cases = {
        {"all shown", all, {}, all, S::Checked, S::Checked, S::Checked, S::Checked},
        {"base group off keeps the name",
         all,
         {"group:base"},
         {"name", "mem_virtual", "mem_resident", "diskio_bytesread", "diskio_byteswritten"},
         S::PartiallyChecked,
         S::Checked,
         S::Checked,
         S::PartiallyChecked},
        {"memory group on appends what is missing",
         {"name", "mem_resident"},
         {"group:memory"},
         {"name", "mem_resident", "mem_virtual"},
         S::PartiallyChecked,
         S::Checked,
         S::Unchecked,
         S::PartiallyChecked},
        {"bytes group from off",
         {"name"},
         {"group:bytes"},
         {"name", "diskio_byteswritten", "diskio_bytesread"},
         S::PartiallyChecked,
         S::Unchecked,
         S::Checked,
         S::PartiallyChecked},
        {"a shown column twice goes last",
         {"name", "pid", "path"},
         {"pid", "pid"},
         {"name", "path", "pid"},
         S::PartiallyChecked,
         S::Unchecked,
         S::Unchecked,
         S::PartiallyChecked},
        {"a hidden column twice changes nothing",
         {"name", "pid"},
         {"ppid", "ppid"},
         {"name", "pid"},
         S::PartiallyChecked,
         S::Unchecked,
         S::Unchecked,
         S::PartiallyChecked},
        {"the name cannot be clicked",
         {"name"},
         {"name"},
         {"name"},
         S::PartiallyChecked,
         S::Unchecked,
         S::Unchecked,
         S::PartiallyChecked},
        {"base group on with the rest after the name",
         {"mem_virtual", "name"},
         {"group:base"},
         {"mem_virtual", "name", "pid", "ppid", "uname", "path", "threadnum", "sandBox", "restricted"},
         S::Checked,
         S::PartiallyChecked,
         S::Unchecked,
         S::PartiallyChecked},
        {"an empty list", {}, {}, {}, S::Unchecked, S::Unchecked, S::Unchecked, S::Unchecked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Owned here because this chooser is never put in a window, so no closing deletes it.
        std::unique_ptr<QXKProcColumnSelectController> chooser(openChooser(c.start));
        // Ties each column name to its button; at() below throws on a misspelt name in the table
        // instead of skipping the click.
        const std::map<std::string, UserButton*> buttons = {{"name", chooser->procName},
                                                            {"pid", chooser->procID},
                                                            {"ppid", chooser->ppid},
                                                            {"uname", chooser->user},
                                                            {"path", chooser->path},
                                                            {"threadnum", chooser->threads},
                                                            {"sandBox", chooser->sandbox},
                                                            {"restricted", chooser->restricted},
                                                            {"mem_virtual", chooser->Vmemory},
                                                            {"mem_resident", chooser->realMemory},
                                                            {"diskio_bytesread", chooser->readBytes},
                                                            {"diskio_byteswritten", chooser->writeBytes}};
        // In Qt click() does nothing on a disabled button, which is why the case that clicks the
        // name expects an unchanged list.
        EXPECT_FALSE(chooser->procName->isEnabled());
        for (const std::string& click : c.clicks) {
            if (click == "group:base")
                chooser->base->click();
            else if (click == "group:memory")
                chooser->memoryT->click();
            else if (click == "group:bytes")
                chooser->bytesT->click();
            else
                buttons.at(click)->click();
        }
        EXPECT_EQ(chooser->showColumns, c.want);
        EXPECT_EQ(chooser->base->checkState(), c.base);
        EXPECT_EQ(chooser->memoryT->checkState(), c.memory);
        EXPECT_EQ(chooser->bytesT->checkState(), c.bytes);
        EXPECT_EQ(chooser->cancelState(), c.cancel);
        // Compares every button with the wanted list, so a group click that changed the list but
        // not its members' check marks would fail here.
        for (const auto& [name, button] : buttons)
            EXPECT_EQ(button->isChecked(), std::find(c.want.begin(), c.want.end(), name) != c.want.end())
                << name;
    }
}

TEST(ColumnChooser, ConfirmReportsEvenWithoutAChangeCancelNever) {
    // Counts over both choosers: it must be 1 after the confirm and still 1 after the cancel.
    int reports = 0;
    std::vector<std::string> got;
    auto report = [&](const std::vector<std::string>& list) {
        ++reports;
        got = list;
    };
    QPointer<QXKProcColumnSelectController> confirmed = openChooser({"name", "pid"}, report);
    AppDelegate::showInWindow(confirmed);
    confirmed->sureBtn->click();
    // The report is made within the click, so it is checked before waiting for the chooser to go.
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(got, (std::vector<std::string>{"name", "pid"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !confirmed; }));

    QPointer<QXKProcColumnSelectController> cancelled = openChooser({"name"}, report);
    AppDelegate::showInWindow(cancelled);
    // Gives the cancel something to discard: the chooser's list is now {name, pid}, which differs
    // from the one it opened with.
    cancelled->procID->click();
    cancelled->cancelBtn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cancelled; }));
    EXPECT_EQ(reports, 1);
}
