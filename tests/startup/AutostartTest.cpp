// Login items as XDG autostart entries on a fixture tree: the user's entries and the system's, an override
// of the user's that hides a system entry, entries limited to other desktops, two entries of one program;
// deleting one item removes its file only, and a system entry is hidden for the user, never changed.

#include "FixtureTree.h"
#include "OCUtil.h"

#include "foundation/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

std::string entry(const std::string& name, const std::string& exec, const std::string& more = "") {
    return "[Desktop Entry]\nType=Application\n" + (name.empty() ? "" : "Name=" + name + "\n") +
           "Exec=" + exec + "\n" + more;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> files(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec)))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out[e.path().string()] = e.is_symlink()     ? "-> " + fs::read_symlink(e.path()).string()
                                 : e.is_directory() ? "<folder>"
                                                    : readAll(e.path());
    return out;
}

class Autostart : public ::testing::Test {
  protected:
    void SetUp() override {
        savedRoot = ns::Settings::shared().launchdRoot();
        savedConfig = ns::Settings::shared().xdgConfigHome();
        ns::Settings::shared().setLaunchdRoot(t.root());
        ns::Settings::shared().setXdgConfigHome(t.path("config"));
        tool = t.path("bin/tool");
        t.file("bin/tool", "#!/bin/sh\n");
        t.file("bin/tail", "#!/bin/sh\n");
        own = t.path("config/autostart");
        system = t.path("etc/xdg/autostart");
        t.file("etc/xdg/autostart/one.desktop",
               entry("One", tool + " one", "X-GNOME-Autostart-Phase=Initialization\n"));
        t.file("etc/xdg/autostart/hideme.desktop", entry("HideMe", tool + " --hide"));
        t.file("etc/xdg/autostart/only.desktop", entry("Only", tool, "OnlyShowIn=KDE;LXQt;\n"));
        t.file("etc/xdg/autostart/notin.desktop", entry("NotIn", tool, "NotShowIn=GNOME;\n"));
        t.file("etc/xdg/autostart/over.desktop", entry("Over", tool + " --system"));
        t.file("config/autostart/hideme.desktop", "[Desktop Entry]\nHidden=true\n");
        t.file("config/autostart/over.desktop", entry("", t.path("bin/tail") + " --mine"));
        t.file("config/autostart/tail-one.desktop", entry("Tail one", t.path("bin/tail") + " -f /dev/one"));
        t.file("config/autostart/tail-two.desktop", entry("Tail two", t.path("bin/tail") + " -f /dev/two"));
    }
    void TearDown() override {
        ns::Settings::shared().setLaunchdRoot(savedRoot);
        ns::Settings::shared().setXdgConfigHome(savedConfig);
    }
    // The items by their entry's file name.
    std::map<std::string, ns::Value> items() {
        std::map<std::string, ns::Value> out;
        for (const ns::Value& item : OCUtil::getLoginItems()) {
            const std::string file = item["DesktopFile"].string();
            EXPECT_TRUE(out.emplace(file.substr(file.rfind('/') + 1), item).second) << file;
        }
        return out;
    }

    FixtureTree t;
    std::string savedRoot, savedConfig, tool, own, system;
};

TEST_F(Autostart, TheUsersAndTheSystemsEntries) {
    struct Expect {
        std::string name, program, folder;
        bool disabled;
    };
    const std::string tail = t.path("bin/tail");
    const std::map<std::string, Expect> expected = {
        {"one.desktop", {"One", tool, system, false}},
        {"only.desktop", {"Only", tool, system, true}},
        {"notin.desktop", {"NotIn", tool, system, true}},
        {"over.desktop", {"tail", tail, own, false}}, // the user's entry in place of the system's
        {"tail-one.desktop", {"Tail one", tail, own, false}},
        {"tail-two.desktop", {"Tail two", tail, own, false}},
    };
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    auto listed = items();
    ASSERT_EQ(listed.size(), expected.size());
    for (const auto& [file, e] : expected) {
        ASSERT_TRUE(listed.count(file)) << file;
        const ns::Value& item = listed[file];
        EXPECT_EQ(item["DisplayName"].string(), e.name) << file;
        EXPECT_EQ(item["url"].string(), e.program) << file;
        EXPECT_EQ(item["DesktopFile"].string(), e.folder + "/" + file) << file;
        EXPECT_EQ(item["Disabled"].toBool(), e.disabled) << file;
    }
    // Two entries of one program are two items.
    EXPECT_NE(listed["tail-one.desktop"]["GetID"].toUInt(), listed["tail-two.desktop"]["GetID"].toUInt());
    // The system's entry that the user's file hides is no item of the user's.
    EXPECT_FALSE(listed.count("hideme.desktop"));

    // On another desktop the limits turn around.
    ScopedEnv kde("XDG_CURRENT_DESKTOP", "KDE");
    listed = items();
    EXPECT_FALSE(listed["only.desktop"]["Disabled"].toBool());
    EXPECT_FALSE(listed["notin.desktop"]["Disabled"].toBool());
    EXPECT_FALSE(listed.count("hideme.desktop"));
}

TEST_F(Autostart, DeletingOneOfTwoEntriesOfTheSameProgramLeavesTheOther) {
    const auto before = files(t.root());
    ASSERT_TRUE(OCUtil::deleteAppFromLoginItem(own + "/tail-one.desktop"));
    auto expected = before;
    expected.erase(own + "/tail-one.desktop");
    EXPECT_EQ(files(t.root()), expected);
    auto listed = items();
    EXPECT_FALSE(listed.count("tail-one.desktop"));
    ASSERT_TRUE(listed.count("tail-two.desktop"));
    EXPECT_EQ(listed["tail-two.desktop"]["url"].string(), t.path("bin/tail"));
    // Gone already: nothing to do.
    EXPECT_TRUE(OCUtil::deleteAppFromLoginItem(own + "/tail-one.desktop"));

    // The user's entry that stood in for a system entry goes; the system's comes back.
    ASSERT_TRUE(OCUtil::deleteAppFromLoginItem(own + "/over.desktop"));
    EXPECT_EQ(items()["over.desktop"]["DesktopFile"].string(), system + "/over.desktop");
    // A linked entry: the link goes, never what it leads to.
    t.file("elsewhere/linked.desktop", entry("Linked", tool));
    t.link("config/autostart/linked.desktop", t.path("elsewhere/linked.desktop"));
    ASSERT_TRUE(items().count("linked.desktop"));
    ASSERT_TRUE(OCUtil::deleteAppFromLoginItem(own + "/linked.desktop"));
    EXPECT_FALSE(fs::is_symlink(own + "/linked.desktop"));
    EXPECT_TRUE(fs::exists(t.path("elsewhere/linked.desktop")));
}

TEST_F(Autostart, DeletingASystemEntryHidesItForTheUserAndLeavesEtcAlone) {
    const auto etc = files(t.path("etc"));
    ASSERT_TRUE(OCUtil::deleteAppFromLoginItem(system + "/one.desktop"));
    const std::string hidden = readAll(own + "/one.desktop");
    // The entry with Hidden=true, as a desktop that reads the whole entry expects it.
    EXPECT_NE(hidden.find("[Desktop Entry]\nHidden=true\n"), std::string::npos) << hidden;
    EXPECT_NE(hidden.find("Name=One\n"), std::string::npos) << hidden;
    EXPECT_NE(hidden.find("X-GNOME-Autostart-Phase=Initialization\n"), std::string::npos) << hidden;
    // Gone from the user's items, as the sheet said.
    EXPECT_FALSE(items().count("one.desktop"));
    // Again: it stays hidden, nothing changes.
    const auto now = files(t.root());
    EXPECT_TRUE(OCUtil::deleteAppFromLoginItem(system + "/one.desktop"));
    EXPECT_EQ(files(t.root()), now);

    // Without the user's folder, it is made; a link of the entry's name is replaced, not followed.
    fs::remove_all(t.path("config"));
    ASSERT_TRUE(OCUtil::deleteAppFromLoginItem(system + "/notin.desktop"));
    EXPECT_NE(readAll(own + "/notin.desktop").find("Hidden=true"), std::string::npos);
    t.file("elsewhere/target.desktop", "untouched");
    t.link("config/autostart/only.desktop", t.path("elsewhere/target.desktop"));
    ASSERT_TRUE(OCUtil::deleteAppFromLoginItem(system + "/only.desktop"));
    EXPECT_FALSE(fs::is_symlink(own + "/only.desktop"));
    EXPECT_EQ(readAll(t.path("elsewhere/target.desktop")), "untouched");
    EXPECT_EQ(files(t.path("etc")), etc);
}

TEST_F(Autostart, WhatIsNotAnEntryOfTheTwoFoldersIsNotDeleted) {
    t.file("elsewhere/x.desktop", entry("X", tool));
    t.file("config/autostart/.dot.desktop", entry("Dot", tool));
    const auto before = files(t.root());
    for (const std::string& p : {tool, std::string("/"), std::string(""), t.path("elsewhere/x.desktop"),
                                 own + "/../autostart/tail-one.desktop", own + "/", own + "/.dot.desktop",
                                 system + "/missing.desktop", system + "/one.desktop.txt", own,
                                 t.path("etc/xdg/autostart/sub/one.desktop")})
        EXPECT_FALSE(OCUtil::deleteAppFromLoginItem(p)) << p;
    EXPECT_EQ(files(t.root()), before);
}

} // namespace
