// Launch daemons and agents on a fixture tree: reading items, listing the folders, and
// the rules of disabling, enabling and deleting.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include "Launchd.h"
#include "foundation/Settings.h"

namespace fs = std::filesystem;

namespace {

// Builds a throwaway folder tree of property lists, points Launchd at it through the process-wide
// launchdRoot setting, and compares what Launchd returns and leaves on disk with what was written.
// The small builders make key and value fragments, xmlPlist wraps them in a dict, and write puts
// the result in place. The fixture sets the root before a test and restores the old one
// afterwards, so Launchd calls belong inside a LaunchdTree test. Item paths carry the temporary
// root, while the home argument goes without it.
std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
           "1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>" +
           body + "</dict></plist>\n";
}
// The text goes in unescaped, here and in arguments, so a path must hold no characters that XML
// treats specially, such as & or <.
std::string program(const std::string& p) {
    return "<key>Program</key><string>" + p + "</string>";
}
// An empty vector still writes the key with an empty array, which is a different input from
// leaving the key out; two cases below depend on that.
std::string arguments(const std::vector<std::string>& a) {
    std::string s = "<key>ProgramArguments</key><array>";
    for (auto& x : a)
        s += "<string>" + x + "</string>";
    return s + "</array>";
}

// Creates missing parent folders and replaces an existing file, so a test can name a deep path
// directly and reuse one name for several contents.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below a folder: path -> content (files) or link target (links).
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // The link test comes first because is_regular_file follows links: a link to a file would
        // otherwise be recorded by its target's content, and replacing the link with a copy would
        // go unnoticed. The iterator does not descend into linked folders by default, so such a
        // link is one entry.
        if (e.is_symlink())
            out[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[e.path().string()] = readAll(e.path());
        else
            out[e.path().string()] = "<folder>";
    }
    return out;
}

class LaunchdTree : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/tarvex-launchd-XXXXXX";
        ASSERT_TRUE(mkdtemp(t));
        root = t;
        // The old root is kept before it is replaced, since the setting is shared by the whole
        // process and TearDown has to hand it back to later tests.
        saved = ns::Settings::shared().launchdRoot();
        ns::Settings::shared().setLaunchdRoot(root);
        home = "/home/u";
        daemons = root + "/Library/LaunchDaemons";
        // The home is joined below the root, giving for example
        // /tmp/tarvex-launchd-…/home/u/Library/LaunchDaemons, while the tests pass plain /home/u
        // to Launchd.
        homeDaemons = root + home + "/Library/LaunchDaemons";
        sysDaemons = root + "/System/Library/LaunchDaemons";
        fs::create_directories(daemons);
        fs::create_directories(homeDaemons);
        fs::create_directories(sysDaemons);
        fs::create_directories(root + "/Library/LaunchAgents");
    }
    void TearDown() override {
        ns::Settings::shared().setLaunchdRoot(saved);
        fs::remove_all(root);
    }
    std::string root, saved, home, daemons, homeDaemons, sysDaemons;
};

TEST_F(LaunchdTree, ItemsFromProgramAndArguments) {
    // The program has to exist inside an .app folder for the bundle case, which expects the item
    // to be named Z.app after the bundle instead of Z after the executable.
    fs::create_directories(root + "/Applications/Z.app/Contents/MacOS");
    write(root + "/Applications/Z.app/Contents/MacOS/Z", "x");
    const std::string zprog = root + "/Applications/Z.app/Contents/MacOS/Z";
    struct Case {
        const char* name;
        std::string body;
        bool present;
        std::map<std::string, std::string> expect; // "-" = key absent
    };
    // With a Program key the whole array is joined, so /bin/x and -a give "/bin/x -a". Without
    // one, the first element becomes the path and the rest the arguments: /usr/bin/y, -d, 1 gives
    // "-d 1". A lone element leaves no arguments key, but an empty array beside a Program gives
    // the key with an empty string.
    const std::vector<Case> cases = {
        {"program alone",
         program("/usr/libexec/x"),
         true,
         {{"路径", "/usr/libexec/x"}, {"启动项", "x"}, {"参数", "-"}, {"Bundle", "-"}}},
        {"program with arguments",
         program("/bin/x") + arguments({"/bin/x", "-a"}),
         true,
         {{"路径", "/bin/x"}, {"参数", "/bin/x -a"}}},
        {"program with an empty list", program("/bin/x") + arguments({}), true, {{"参数", ""}}},
        {"arguments only",
         arguments({"/usr/bin/y", "-d", "1"}),
         true,
         {{"路径", "/usr/bin/y"}, {"参数", "-d 1"}, {"启动项", "y"}}},
        {"one argument only", arguments({"/usr/bin/y"}), true, {{"路径", "/usr/bin/y"}, {"参数", "-"}}},
        {"empty argument list", arguments({}), false, {}},
        {"no program at all", "<key>Label</key><string>l</string>", false, {}},
        {"program in a bundle",
         program(zprog),
         true,
         {{"Bundle", root + "/Applications/Z.app"}, {"启动项", "Z.app"}}},
    };
    for (const auto& c : cases) {
        const std::string path = daemons + "/case.plist";
        write(path, xmlPlist(c.body));
        auto item = Launchd::item(path, "LaunchDaemons");
        // A wrong presence ends the test here, because the checks below would read an item that is
        // not there; the cases that expect none then skip those checks.
        ASSERT_EQ(item.has_value(), c.present) << c.name;
        if (!item)
            continue;
        EXPECT_EQ((*item)["配置文件"], path);
        EXPECT_EQ((*item)["launchType"], "LaunchDaemons");
        for (const auto& [k, v] : c.expect) {
            if (v == "-")
                EXPECT_EQ(item->count(k), 0u) << c.name << " " << k;
            else
                EXPECT_EQ(item->count(k) ? item->at(k) : "<absent>", v) << c.name << " " << k;
        }
    }
    // Not a property list, and a binary one.
    write(daemons + "/bad.plist", "not a plist");
    EXPECT_FALSE(Launchd::item(daemons + "/bad.plist", "LaunchDaemons"));
    plist_t dict = plist_new_dict();
    // The dict takes ownership of the string node, so freeing the dict later releases both.
    plist_dict_set_item(dict, "Program", plist_new_string("/sbin/bin"));
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(dict, &bin, &len);
    // The length is passed explicitly because a binary list can contain zero bytes, at which a
    // plain C string would be cut off. The copy is made before the buffer is freed.
    write(daemons + "/bin.plist", std::string(bin, len));
    plist_to_bin_free(bin);
    plist_free(dict);
    auto b = Launchd::item(daemons + "/bin.plist", "LaunchDaemons");
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)["路径"], "/sbin/bin");
}

TEST_F(LaunchdTree, ListingWalksSubfoldersAndPrefersTheEnabledTwin) {
    write(daemons + "/a.plist", xmlPlist(program("/bin/a")));
    write(daemons + "/sub/deeper/b.plist", xmlPlist(program("/bin/b")));
    write(daemons + "/c.plist.bak", xmlPlist(program("/bin/c")));
    write(daemons + "/x.plist", xmlPlist(program("/bin/x")));
    // The twins name different programs so that the result shows which file was read: /bin/x for
    // the enabled one, /bin/x-off for the disabled one.
    write(daemons + "/x.plist.disable", xmlPlist(program("/bin/x-off")));
    write(daemons + "/y.plist.disable", xmlPlist(program("/bin/y")));
    write(homeDaemons + "/h.plist", xmlPlist(program("/bin/h")));
    write(sysDaemons + "/s.plist", xmlPlist(program("/bin/s")));
    // Too large to be read, and a link to a list elsewhere.
    write(daemons + "/big.plist", xmlPlist(program("/bin/big") + "<key>Pad</key><string>" +
                                           std::string(Launchd::kMaxPlistSize, 'p') + "</string>"));
    write(root + "/elsewhere/l.plist", xmlPlist(program("/bin/l")));
    // One link stands for a file and the next for a folder, so the listing has to pass over both
    // kinds; following either would add an item for /bin/l.
    fs::create_symlink(root + "/elsewhere/l.plist", daemons + "/l.plist");
    fs::create_directory_symlink(root + "/elsewhere", daemons + "/linkdir");

    const auto before = snapshot(root);
    auto items = Launchd::daemons(home);
    std::map<std::string, Launchd::Item> byPath;
    for (auto& i : items)
        byPath[i["配置文件"]] = i;
    // The map merges items with equal paths, so equal sizes prove that no file was listed twice.
    EXPECT_EQ(byPath.size(), items.size());
    std::set<std::string> paths;
    for (auto& [p, i] : byPath)
        paths.insert(p);
    // Six files remain. The .bak name, the disabled twin of x, the oversized list and both links
    // are left out, while y is listed in its disabled form because it has no enabled twin.
    EXPECT_EQ(paths, (std::set<std::string>{daemons + "/a.plist", daemons + "/sub/deeper/b.plist",
                                            daemons + "/x.plist", daemons + "/y.plist.disable",
                                            homeDaemons + "/h.plist", sysDaemons + "/s.plist"}));
    EXPECT_EQ(byPath[daemons + "/x.plist"]["路径"], "/bin/x");
    EXPECT_EQ(byPath[daemons + "/x.plist"].count("disable"), 0u);
    EXPECT_EQ(byPath[daemons + "/y.plist.disable"]["disable"], "disable");
    EXPECT_EQ(byPath[homeDaemons + "/h.plist"]["launchType"], "LaunchDaemons");
    EXPECT_EQ(byPath[sysDaemons + "/s.plist"]["launchType"], "SystemLaunchDaemons");
    // Listing deletes and renames nothing, not even the disabled twin of a listed item.
    Launchd::agents(home);
    EXPECT_EQ(snapshot(root), before);

    // A home without the folders gives the others only; the JSON holds every item.
    auto other = Launchd::daemons("/home/nobody-here");
    // Just h.plist lies under the first home, so six items become five.
    EXPECT_EQ(other.size(), items.size() - 1);
    auto json = Launchd::json(items);
    ASSERT_TRUE(json);
    auto parsed = nlohmann::json::parse(*json);
    ASSERT_TRUE(parsed.is_array());
    EXPECT_EQ(parsed.size(), items.size());
    // None of the listed values has a line break, so one in the text comes from the JSON being
    // laid out over several lines.
    EXPECT_NE(json->find("\n"), std::string::npos);
}

TEST_F(LaunchdTree, EnableDisableAndDeleteRenameOnlyTheSuffix) {
    const std::string x = daemons + "/x.plist";
    write(x, xmlPlist(program("/bin/x")));
    EXPECT_TRUE(Launchd::setEnabled(x, false, home));
    EXPECT_FALSE(fs::exists(x));
    EXPECT_TRUE(fs::exists(x + ".disable"));
    // Asking for the state a file already has succeeds and leaves its name alone, so callers need
    // not check the state first.
    EXPECT_TRUE(Launchd::setEnabled(x + ".disable", false, home)); // already disabled
    EXPECT_TRUE(fs::exists(x + ".disable"));
    EXPECT_TRUE(Launchd::setEnabled(x + ".disable", true, home));
    EXPECT_TRUE(fs::exists(x));
    EXPECT_TRUE(Launchd::setEnabled(x, true, home)); // already enabled
    EXPECT_TRUE(fs::exists(x));

    // Names in which the suffixes occur more than once.
    const std::string odd = homeDaemons + "/a.plist.disable.plist";
    write(odd, "x");
    EXPECT_TRUE(Launchd::setEnabled(odd, false, home));
    EXPECT_TRUE(fs::exists(odd + ".disable"));
    EXPECT_TRUE(Launchd::setEnabled(odd + ".disable", true, home));
    EXPECT_TRUE(fs::exists(odd));

    // A disabled twin is replaced by the rename.
    write(x + ".disable", "old");
    EXPECT_TRUE(Launchd::setEnabled(x, false, home));
    // The content tells the two files apart: the name existed before, but "old" must have given
    // way to the list that was at x.
    EXPECT_EQ(readAll(x + ".disable"), xmlPlist(program("/bin/x")));

    // Missing files.
    EXPECT_FALSE(Launchd::setEnabled(daemons + "/none.plist", false, home));
    // Deleting a missing file counts as success, even when its folder is missing too, whereas
    // disabling one fails.
    EXPECT_TRUE(Launchd::deleteItem(daemons + "/none.plist", home));
    EXPECT_TRUE(Launchd::deleteItem(daemons + "/nofolder/none.plist", home));
    EXPECT_TRUE(Launchd::deleteItem(x + ".disable", home));
    EXPECT_FALSE(fs::exists(x + ".disable"));
}

TEST_F(LaunchdTree, RefusesAnythingButARegularPlistInsideTheFolders) {
    write(root + "/outside/o.plist", "outside");
    write(root + "/outside/sub/t.plist", "outside");
    fs::create_directories(daemons + "/dir.plist/inner");
    fs::create_symlink(root + "/outside/o.plist", daemons + "/link.plist");
    fs::create_directory_symlink(root + "/outside", daemons + "/linkdir");
    write(daemons + "/keep.txt", "x");
    write(daemons + "/keep.plist.bak", "x");
    // A home whose Library is a link to another place.
    const std::string linkedHome = "/home/linked";
    fs::create_directories(root + linkedHome);
    fs::create_directory_symlink(root + "/outside", root + linkedHome + "/Library");
    fs::create_directories(root + "/outside/LaunchDaemons");
    write(root + "/outside/LaunchDaemons/v.plist", "victim");

    // Several of these paths do not exist. For deletion, false therefore means the path was
    // refused, since a missing plist inside an allowed folder gives true. The list covers
    // malformed paths, folders, links, climbing out with "..", wrong suffixes, places outside the
    // launch folders and homes other than the one passed.
    const std::vector<std::string> refused = {
        "/",
        "",
        "relative/x.plist",
        daemons,
        daemons + "/",
        daemons + "/dir.plist",
        daemons + "/link.plist",
        daemons + "/linkdir/o.plist",
        daemons + "/../../outside/o.plist",
        daemons + "/./keep.plist.bak",
        daemons + "/keep.txt",
        daemons + "/keep.plist.bak",
        root + "/outside/o.plist",
        root + "/Library/o.plist",
        root + "/home/other/Library/LaunchDaemons/x.plist",
        root + linkedHome + "/Library/LaunchDaemons/v.plist",
    };
    for (const auto& p : refused) {
        EXPECT_FALSE(Launchd::setEnabled(p, false, home)) << p;
        EXPECT_FALSE(Launchd::setEnabled(p, true, home)) << p;
        EXPECT_FALSE(Launchd::deleteItem(p, home)) << p;
    }
    // The loop passed another home, which alone could explain the refusal. Here the path belongs
    // to the home given, so what remains to refuse it is the link at Library.
    EXPECT_FALSE(Launchd::deleteItem(root + linkedHome + "/Library/LaunchDaemons/v.plist", linkedHome));
    EXPECT_FALSE(
        Launchd::setEnabled(root + linkedHome + "/Library/LaunchDaemons/v.plist", false, linkedHome));
    // Nothing changed.
    EXPECT_EQ(readAll(root + "/outside/o.plist"), "outside");
    EXPECT_EQ(readAll(root + "/outside/LaunchDaemons/v.plist"), "victim");
    EXPECT_TRUE(fs::is_symlink(daemons + "/link.plist"));
    EXPECT_TRUE(fs::is_directory(daemons + "/dir.plist/inner"));
    EXPECT_TRUE(fs::exists(daemons + "/keep.plist.bak"));
    // exists follows links and o.plist is still there, so a link renamed to this name would be
    // seen.
    EXPECT_FALSE(fs::exists(daemons + "/link.plist.disable"));
    // A folder reached through a link is not listed either.
    EXPECT_TRUE(Launchd::daemons(linkedHome).empty());
}

} // namespace
