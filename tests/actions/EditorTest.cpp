// The filter editor, its value-filter pages and its event-type page.

#include <QGridLayout>
#include <QTest>

#include <gtest/gtest.h>

#include "AccentDeleteButtonCell.h"
#include "ActionFilterViewController.h"
#include "ActionsScenes.h"
#include "ComboBoxCell.h"
#include "FilterSwitchCell.h"
#include "FilterTabController.h"
#include "FilterViewController.h"
#include "NSSegmentedControl.h"
#include "StatusButton.h"
#include "TextCell.h"
#include "VFCViewController.h"
#include "ViewFixtures.h"
#include "foundation/NotificationCenter.h"

namespace {

using views::settle;

// Counts the configuration's change notifications, on the posting thread.
class ChangeCounter {
  public:
    // The observer captures this, so the counter must stay where it was built and must not be
    // copied. count is declared before token_ and is therefore zero before the first notification
    // can arrive.
    ChangeCounter()
        : token_(ns::NotificationCenter::defaultCenter().addObserver(
              FilterCongure::changedNotification, nullptr, [this](const ns::Notification&) { ++count; })) {}
    // Without this the centre would keep calling a lambda that points to a dead object.
    ~ChangeCounter() { ns::NotificationCenter::defaultCenter().removeObserver(token_); }
    int count = 0;

  private:
    ns::NotificationCenter::Token token_;
};

// Builds an enabled row; the arguments follow the field order name, value, contain, enable.
std::shared_ptr<ValueFilterModel> model(const char* name, const char* value, bool contain = true) {
    return std::make_shared<ValueFilterModel>(ValueFilterModel{name, value, contain, true});
}

// Opens a whole editor on a fresh configuration. The editor and the test share that object, so a
// test can act on the controls and read the result from config, or change config and look at the
// controls.
class EditorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The scenes are registered before the controller is made and its view is asked for.
        registerActionsScenes();
        config = std::make_shared<FilterCongure>();
        editor = new FilterViewController();
        // Assigned before the first call of view(), so that the editor opens on this
        // configuration.
        editor->config = config;
        editor->view()->resize(800, 400);
        editor->view()->show();
        settle();
        // The page helpers dereference the tabs unchecked, so setup stops here if they are
        // missing.
        ASSERT_TRUE(editor->filterTabs);
    }
    void TearDown() override {
        delete editor.data();
        settle();
    }
    VFCViewController* procPage() { return editor->filterTabs->procItem; }
    VFCViewController* pathPage() { return editor->filterTabs->pathItem; }

    std::shared_ptr<FilterCongure> config;
    QPointer<FilterViewController> editor;
};

TEST_F(EditorTest, TheApplyControlFollowsTheDifferenceFromTheOpeningConfiguration) {
    // The event-type page's refresh posted once: nothing differs yet.
    EXPECT_FALSE(editor->sureSegment->isEnabled());
    editor->addBtn->click();
    settle();
    ASSERT_EQ(config->procFilterModels.size(), 1u);
    // Compares the models themselves, not the pointers. A new row filters by path, contains, with
    // an empty value, and is enabled.
    EXPECT_EQ(*config->procFilterModels[0], (ValueFilterModel{"path", "", true, true}));
    EXPECT_TRUE(editor->sureSegment->isEnabled());
    EXPECT_EQ(editor->addBtn->status, msIn);
    // Deleting the row again makes the lists equal.
    static_cast<AccentDeleteButtonCell*>(procPage()->cellWidget(0, "delete"))->btn->click();
    settle();
    EXPECT_TRUE(config->procFilterModels.empty());
    // The control depends on a comparison of contents, not on whether something was ever touched:
    // adding and deleting a row ends where it began.
    EXPECT_FALSE(editor->sureSegment->isEnabled());

    // The event-type tab hides the add button; the value tabs show it.
    editor->segment->performClick(2);
    // Segments and tabs share their indexes: 0 is the process page, 1 the path page, 2 the event
    // types.
    EXPECT_EQ(editor->filterTabs->selectedTabViewItemIndex(), 2);
    EXPECT_TRUE(editor->addBtn->isHidden());
    editor->segment->performClick(1);
    EXPECT_FALSE(editor->addBtn->isHidden());

    // Edits on two tabs are both in the configuration handed to the callback.
    editor->addBtn->click();
    // Erasing the name from the set tells nobody; the page's refresh() below posts the change.
    config->actions.erase("FILE_rename");
    editor->filterTabs->actionItem->refresh();
    settle();
    FilterViewController* applied = nullptr;
    editor->callback = [&](FilterViewController* sender) { applied = sender; };
    editor->sureSegment->performClick(0);
    // A fatal check, since the following lines dereference the pointer.
    ASSERT_EQ(applied, editor.data());
    EXPECT_EQ(applied->config->pathFileterModels.size(), 1u);
    EXPECT_EQ(applied->config->actions.count("FILE_rename"), 0u);
    // The opening configuration is a separate copy. If it shared the set with config, the two
    // could not differ and the apply control would stay off.
    EXPECT_EQ(editor->originConfig->actions.count("FILE_rename"), 1u);
}

TEST_F(EditorTest, ValueRowsAreAddedEditedAndDeletedInTheConfiguration) {
    VFCViewController* page = procPage();
    ChangeCounter changes;
    page->addRow();
    auto* method = static_cast<FilterSwitchCell*>(page->cellWidget(0, "method"));
    ASSERT_TRUE(method);
    EXPECT_EQ(method->comboBox->currentText(), "路径");
    EXPECT_TRUE(method->button->isChecked());
    EXPECT_EQ(static_cast<ComboBoxCell*>(page->cellWidget(0, "operation"))->comboBox->currentText(), "包含");
    EXPECT_EQ(page->methodItems.size(), 14);

    // The field pop-up names the key; the operation pop-up sets contain; the check box enable.
    method->comboBox->setCurrentText("进程ID");
    // Changing the pop-up from code does not send Qt's activated signal, so the callback is called
    // by hand with its cell, as a user's choice would do. The shown text is translated to the
    // stored key: 进程ID becomes pid.
    method->changed(method);
    EXPECT_EQ(config->procFilterModels[0]->name, "pid");
    // Cells are looked up again after a change, because the row may have been rebuilt and the old
    // pointer may be stale.
    auto* operation = static_cast<ComboBoxCell*>(page->cellWidget(0, "operation"));
    // Index 0 is contains, index 1 excludes.
    operation->comboBox->setCurrentIndex(1);
    operation->changed(operation);
    EXPECT_FALSE(config->procFilterModels[0]->contain);
    EXPECT_EQ(static_cast<ComboBoxCell*>(page->cellWidget(0, "operation"))->comboBox->currentText(), "排除");
    method = static_cast<FilterSwitchCell*>(page->cellWidget(0, "method"));
    method->button->click();
    EXPECT_FALSE(config->procFilterModels[0]->enable);

    // Typing posts once a keystroke without rebuilding the row; ending the edit posts once more.
    auto* value = static_cast<TextCell*>(page->cellWidget(0, "value"));
    // Earlier edits have posted already, so the typing is measured as a difference: three keys
    // give 3, ending the edit makes it 4.
    const int before = changes.count;
    value->textField()->setFocus();
    QTest::keyClicks(value->textField(), "abc");
    EXPECT_EQ(changes.count - before, 3);
    EXPECT_EQ(config->procFilterModels[0]->value, "abc");
    // The same widget must survive the typing; a rebuilt row would take the focus and the cursor
    // away after the first key.
    EXPECT_EQ(page->cellWidget(0, "value"), value);
    value->endEdit(value);
    EXPECT_EQ(changes.count - before, 4);

    // The path page offers the path alone.
    EXPECT_EQ(pathPage()->methodItems, QStringList{"路径"});
    page->removeRow(5); // out of range: nothing removed, still saved
    EXPECT_EQ(config->procFilterModels.size(), 1u);
    page->removeRow(0);
    EXPECT_TRUE(config->procFilterModels.empty());
}

TEST_F(EditorTest, SortingOrdersTheRowsAndTheNextEditSavesTheOrder) {
    VFCViewController* page = pathPage();
    // The values are out of order and only a excludes, so sorting by value and by operation give
    // different results.
    page->datas = {model("path", "b"), model("path", "a", false), model("path", "c")};
    page->save();
    ChangeCounter changes;
    // Joins the values in row order, so that an order can be compared as one short text.
    auto values = [&] {
        std::string s;
        for (const auto& m : page->datas)
            s += m->value;
        return s;
    };
    // Ascending puts the greater values first, as the table always has.
    page->sortDescriptorsDidChange({"value", true});
    EXPECT_EQ(values(), "cba");
    page->sortDescriptorsDidChange({"value", false});
    EXPECT_EQ(values(), "abc");
    // Excluding rows come first here: a leads, and b and c, equal in this column, keep their
    // order.
    page->sortDescriptorsDidChange({"operation", false});
    EXPECT_EQ(values(), "abc");
    page->sortDescriptorsDidChange({"operation", true});
    // In the other direction a goes last. The order of b and c is not checked, since they are
    // equal by operation.
    EXPECT_EQ(page->datas.back()->value, "a");
    // Sorting changes the page's own list and posts nothing. The configuration keeps b, a, c until
    // the next save() writes the shown order.
    EXPECT_EQ(changes.count, 0);
    EXPECT_EQ(config->pathFileterModels[0]->value, "b");
    page->save();
    EXPECT_EQ(config->pathFileterModels.back()->value, "a");
    // The delete button removes the first equal row.
    static_cast<AccentDeleteButtonCell*>(page->cellWidget(0, "delete"))->btn->click();
    settle();
    EXPECT_EQ(config->pathFileterModels.size(), 2u);
}

// Tests the event-type page alone, without the editor around it. The configuration is a default
// one, in which the names of the four groups are switched on.
class ActionTypesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        page = std::make_unique<ActionFilterViewController>();
        page->configure = config;
        page->view()->resize(700, 600);
        // Sets the check boxes from the names in the configuration.
        page->refresh();
    }
    // Finds a box by the name of a group or of an action, since both are keys in the same
    // dictionaries. It returns null for an unknown name, which the tests do not check, so a
    // misspelt name would crash.
    QCheckBox* box(const std::string& name) {
        for (const auto& v : page->btnViews)
            if (v->buttonDic.count(name))
                return v->buttonDic.at(name);
        return nullptr;
    }
    std::shared_ptr<FilterCongure> config = std::make_shared<FilterCongure>();
    std::unique_ptr<ActionFilterViewController> page;
};

TEST_F(ActionTypesTest, GroupBoxesFollowTheirActionsAndClicksChangeTheNames) {
    EXPECT_EQ(page->title(), "动作过滤");
    ASSERT_EQ(page->btnViews.size(), 4u);
    for (const char* group : {"MT_execmon", "MT_filemon", "MT_procmon", "MT_netmon"})
        EXPECT_EQ(box(group)->checkState(), Qt::Checked) << group;
    EXPECT_EQ(box("MT_filemon")->text(), "MT_filemon(文件监控)");

    config->actions.erase("FILE_rename");
    page->refresh();
    EXPECT_EQ(box("FILE_rename")->checkState(), Qt::Unchecked);
    // One missing name is enough to make the group mixed, and the other groups are not affected.
    EXPECT_EQ(box("MT_filemon")->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(box("MT_execmon")->checkState(), Qt::Checked);

    // A mixed group turns on, then off (its names removed), then on again.
    ChangeCounter changes;
    box("MT_filemon")->click();
    EXPECT_EQ(box("MT_filemon")->checkState(), Qt::Checked);
    // 32 names are the full set. Turning the file group off leaves 18, so that group holds 14.
    EXPECT_EQ(config->actions.size(), 32u);
    box("MT_filemon")->click();
    EXPECT_EQ(box("MT_filemon")->checkState(), Qt::Unchecked);
    EXPECT_EQ(box("FILE_rename")->checkState(), Qt::Unchecked);
    EXPECT_EQ(config->actions.size(), 18u);
    // One action of an all-off group makes it mixed; the last one off turns it off.
    box("FILE_rename")->click();
    EXPECT_EQ(box("MT_filemon")->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(config->actions.count("FILE_rename"), 1u);
    box("FILE_rename")->click();
    EXPECT_EQ(box("MT_filemon")->checkState(), Qt::Unchecked);
    box("MT_filemon")->click();
    EXPECT_EQ(box("MT_filemon")->checkState(), Qt::Checked);
    // Five clicks, five posts: a click on a group posts once, although it adds or removes up to 14
    // names.
    EXPECT_EQ(changes.count, 5);

    // A refresh posts even when nothing changed; without a configuration it posts nothing.
    page->refresh();
    EXPECT_EQ(changes.count, 6);
    // A page without a configuration must accept refresh() and stay silent, so the count remains
    // at 6.
    page->configure = nullptr;
    page->refresh();
    EXPECT_EQ(changes.count, 6);
}

TEST_F(ActionTypesTest, ActionsLieInRowsOfFour) {
    // The row count is the number of actions divided by four, rounded up. The file group's 14
    // actions fill three rows and put two into a fourth. The entries are in the order of the
    // page's groups, because both are read with the same index.
    const std::pair<const char*, int> rows[] = {{"MT_execmon", 1}, {"MT_filemon", 4}, {"MT_procmon", 2}, {"MT_netmon", 2}};
    for (size_t i = 0; i < 4; ++i) {
        ActionButtonsView* v = page->btnViews[i];
        EXPECT_EQ(v->action->name, rows[i].first);
        auto* grid = v->findChild<QGridLayout*>();
        ASSERT_TRUE(grid);
        EXPECT_EQ(grid->rowCount(), rows[i].second) << rows[i].first;
    }
}

} // namespace
