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
        t.file("config/autostart/b.desktop",
               "[Desktop Entry]\nName=Tool B\nExec=\"" + t.path("bin dir/tool2") + "\" %U\n");
        t.file("config/autostart/c.desktop", "[Desktop Entry]\nName=Gone\nExec=/nonexistent/app\n");
        t.file("config/autostart/d.desktop",
               "[Desktop Entry]\nName=Hidden\nExec=" + tool + "\nHidden=true\n");
        t.file("config/autostart/f.desktop", "[Desktop Entry]\nExec=" + tool + "\n");
        t.file("elsewhere/e.desktop", "[Desktop Entry]\nName=Linked\nExec=" + tool + "\n");
        t.link("config/autostart/e.desktop", t.path("elsewhere/e.desktop"));
        t.file("config/autostart/notes.txt", "not an entry");
        saved = ns::Settings::shared().xdgConfigHome();
        ns::Settings::shared().setXdgConfigHome(t.path("config"));
    }
    void TearDown() override { ns::Settings::shared().setXdgConfigHome(saved); }

    std::string saved;
    FixtureTree t;
    std::string tool;
};
} // namespace

TEST_F(LoginItems, ListedWithResolvedPaths) {
    ns::Value::Array items = OCUtil::getLoginItems();
    ASSERT_EQ(items.size(), 5u); // a, b, c, e, f; the hidden one counts as deleted
    EXPECT_EQ(items[0]["DisplayName"].string(), "Tool A");
    EXPECT_EQ(items[0]["url"].string(), tool);
    EXPECT_TRUE(items[0]["GetID"].isNumber());
    EXPECT_EQ(items[1]["url"].string(), t.path("bin dir/tool2"));
    EXPECT_EQ(items[2]["DisplayName"].string(), "Gone");
    EXPECT_EQ(items[2].dict().count("url"), 0u); // its program is gone
    EXPECT_EQ(items[4]["DisplayName"].string(), "f");
    EXPECT_NE(items[0]["GetID"].toUInt(), items[1]["GetID"].toUInt());
    EXPECT_EQ(OCUtil::getLoginItems()[0]["GetID"].toUInt(), items[0]["GetID"].toUInt());
}

TEST_F(LoginItems, DeleteRemovesOnlyRegularEntriesOfThatProgram) {
    OCUtil::deleteAppFromLoginItem(tool);
    EXPECT_FALSE(fs::exists(t.path("config/autostart/a.desktop")));
    EXPECT_FALSE(fs::exists(t.path("config/autostart/f.desktop")));
    EXPECT_TRUE(fs::exists(t.path("config/autostart/b.desktop")));
    EXPECT_TRUE(fs::exists(t.path("config/autostart/c.desktop")));
    EXPECT_TRUE(fs::exists(t.path("config/autostart/d.desktop")));
    // A linked entry is not followed: neither the link nor its target goes.
    EXPECT_TRUE(fs::is_symlink(t.path("config/autostart/e.desktop")));
    EXPECT_TRUE(fs::exists(t.path("elsewhere/e.desktop")));
    EXPECT_TRUE(fs::exists(tool)); // never the program itself
    // Unresolvable items and unknown paths are passed over.
    OCUtil::deleteAppFromLoginItem("/nonexistent/app");
    EXPECT_TRUE(fs::exists(t.path("config/autostart/c.desktop")));
}

TEST_F(LoginItems, MissingFolderGivesNothing) {
    ns::Settings::shared().setXdgConfigHome(t.path("none"));
    EXPECT_TRUE(OCUtil::getLoginItems().empty());
    OCUtil::deleteAppFromLoginItem(tool);
}
