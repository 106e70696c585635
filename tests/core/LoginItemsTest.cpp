/*
 * Lists and deletes login items made from .desktop files in an autostart folder. The fixture
 * builds a new tree for each test, then points the process-wide Settings at it, so the calls under
 * test see these entries and not the user's own. TearDown puts the earlier settings back before
 * the tree is removed. The tests then compare the returned items, or the files left on disk, with
 * what SetUp wrote.
 */
#include "OCUtil.h"

#include "FixtureTree.h"
#include "foundation/Settings.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {
class LoginItems : public ::testing::Test {
  protected:
    void SetUp() override {
        tool = t.path("bin/tool");
        t.file("bin/tool", "#!/bin/sh\n");
        t.file("bin dir/tool2", "#!/bin/sh\n");
        t.file("config/autostart/a.desktop",
               "[Desktop Entry]\nType=Application\nName=Tool A\nName[zh_CN]=工具\nExec=" + tool +
                   " --quiet\n");
        // The quotes keep a path with a space in one piece, and %U is a placeholder for URLs;
        // neither may show up in the item's url.
        t.file("config/autostart/b.desktop",
               "[Desktop Entry]\nName=Tool B\nExec=\"" + t.path("bin dir/tool2") + "\" %U\n");
        // The program does not exist, so the entry is still listed but carries no url.
        t.file("config/autostart/c.desktop", "[Desktop Entry]\nName=Gone\nExec=/nonexistent/app\n");
        t.file("config/autostart/d.desktop",
               "[Desktop Entry]\nName=Hidden\nExec=" + tool + "\nHidden=true\n");
        t.file("config/autostart/f.desktop", "[Desktop Entry]\nExec=" + tool + "\n");
        t.file("elsewhere/e.desktop", "[Desktop Entry]\nName=Linked\nExec=" + tool + "\n");
        // The link is in the autostart folder and its target outside, which lets the delete test
        // tell the two apart.
        t.link("config/autostart/e.desktop", t.path("elsewhere/e.desktop"));
        // Lacks the .desktop ending, so seven names in the folder give six items.
        t.file("config/autostart/notes.txt", "not an entry");
        saved = ns::Settings::shared().xdgConfigHome();
        savedRoot = ns::Settings::shared().launchdRoot();
        ns::Settings::shared().setXdgConfigHome(t.path("config"));
        ns::Settings::shared().setLaunchdRoot(t.path("system")); // no system entries
    }
    void TearDown() override {
        // Settings outlives the test; without this, later tests would look in a folder that is
        // gone.
        ns::Settings::shared().setXdgConfigHome(saved);
        ns::Settings::shared().setLaunchdRoot(savedRoot);
    }

    std::string saved, savedRoot;
    FixtureTree t;
    std::string tool;
};
} // namespace

TEST_F(LoginItems, ListedWithResolvedPaths) {
    ns::Value::Array items = OCUtil::getLoginItems();
    ASSERT_EQ(items.size(), 6u); // a, b, c, d, e, f; the hidden one is shown as not starting
    // Items come in file-name order, not in order of creation: e was made after f but stands at
    // index 4.
    EXPECT_EQ(items[0]["DisplayName"].string(), "Tool A");
    EXPECT_EQ(items[0]["url"].string(), tool);
    EXPECT_EQ(items[0]["DesktopFile"].string(), t.path("config/autostart/a.desktop"));
    EXPECT_FALSE(items[0]["Disabled"].toBool());
    EXPECT_TRUE(items[0]["GetID"].isNumber());
    // The path comes out without the quotes and without %U.
    EXPECT_EQ(items[1]["url"].string(), t.path("bin dir/tool2"));
    EXPECT_EQ(items[2]["DisplayName"].string(), "Gone");
    EXPECT_EQ(items[2].dict().count("url"), 0u); // its program is gone
    EXPECT_EQ(items[3]["DisplayName"].string(), "Hidden");
    EXPECT_TRUE(items[3]["Disabled"].toBool());
    EXPECT_EQ(items[4]["DesktopFile"].string(), t.path("config/autostart/e.desktop"));
    EXPECT_EQ(items[5]["DisplayName"].string(), "tool"); // without Name=, its program's name
    EXPECT_NE(items[0]["GetID"].toUInt(), items[1]["GetID"].toUInt());
    EXPECT_NE(items[0]["GetID"].toUInt(), items[5]["GetID"].toUInt()); // one program, two items
    // A second listing must give the same id, so a caller may keep it between calls.
    EXPECT_EQ(OCUtil::getLoginItems()[0]["GetID"].toUInt(), items[0]["GetID"].toUInt());
}

TEST_F(LoginItems, DeleteRemovesThatEntryFileOnly) {
    // a and f start the same program: deleting a leaves f.
    EXPECT_TRUE(OCUtil::deleteAppFromLoginItem(t.path("config/autostart/a.desktop")));
    EXPECT_FALSE(fs::exists(t.path("config/autostart/a.desktop")));
    EXPECT_TRUE(fs::exists(t.path("config/autostart/f.desktop")));
    EXPECT_TRUE(fs::exists(t.path("config/autostart/b.desktop")));
    EXPECT_TRUE(fs::exists(t.path("config/autostart/d.desktop")));
    // A linked entry: the link goes, never what it leads to.
    EXPECT_TRUE(OCUtil::deleteAppFromLoginItem(t.path("config/autostart/e.desktop")));
    EXPECT_FALSE(fs::is_symlink(t.path("config/autostart/e.desktop")));
    EXPECT_TRUE(fs::exists(t.path("elsewhere/e.desktop")));
    EXPECT_TRUE(fs::exists(tool)); // never the program itself
    // A program's path, or an entry outside the autostart folders, is not an item.
    EXPECT_FALSE(OCUtil::deleteAppFromLoginItem(tool));
    // The same file was reachable through the link, but its own path lies outside the folder and
    // is refused.
    EXPECT_FALSE(OCUtil::deleteAppFromLoginItem(t.path("elsewhere/e.desktop")));
    EXPECT_FALSE(OCUtil::deleteAppFromLoginItem("/nonexistent/app"));
    EXPECT_TRUE(fs::exists(t.path("elsewhere/e.desktop")));
    EXPECT_TRUE(fs::exists(t.path("config/autostart/c.desktop")));
}

TEST_F(LoginItems, MissingFolderGivesNothing) {
    ns::Settings::shared().setXdgConfigHome(t.path("none"));
    EXPECT_TRUE(OCUtil::getLoginItems().empty());
    // A path inside the autostart folder counts as deleted when nothing is there, unlike
    // /nonexistent/app in the test above, which lies outside it.
    EXPECT_TRUE(OCUtil::deleteAppFromLoginItem(t.path("none/autostart/a.desktop"))); // gone already
    // Neither call may create the folder it looked for.
    EXPECT_FALSE(fs::exists(t.path("none")));
}
