// Systemd units as startup items on a fixture tree of unit folders: the items of the system and of the user,
// their switches and deletion, beside what `systemctl --root=TREE` makes of a copy of the same tree where
// systemctl is installed; and the rules of the paths a request may name.

#include "SystemdUnits.h"
#include "FixtureTree.h"
#include "Launchd.h"

#include "foundation/Settings.h"
#include "foundation/Task.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

const std::string kHome = "/home/u";

std::string unit(const std::string& body, const std::string& install = "") {
    return "[Unit]\nDescription=fixture\n\n" + body + (install.empty() ? "" : "\n[Install]\n" + install);
}
std::string service(const std::string& exec, const std::string& install = "") {
    return unit("[Service]\nExecStart=" + exec + "\n", install);
}

// The unit folders of a machine with a merged /usr: a service with WantedBy= and an alias, one not enabled,
// a template with an enabled instance and one with only a default instance, a static unit, a unit started by
// a package's link (its program named without a folder), a masked unit, a timer, an accepting socket and a
// path with the services they start, a unit with Also=, a target, the administrator's own units (one with
// RequiredBy=, a template with two instances, one of a package), a linked unit whose file and links lie
// outside the folders; the user's units of the packages, of the administrator for all users and of the user's
// own folder.
void unitTree(const FixtureTree& t) {
    t.link("lib", "usr/lib");
    const std::string v = "usr/lib/systemd/system/", e = "etc/systemd/system/";
    t.file(v + "svc.service", service("/usr/bin/svc --flag \"two words\"",
                                      "WantedBy=multi-user.target\nAlias=svc-alias.service\n"));
    t.file(v + "off.service", service("/usr/sbin/off-daemon", "WantedBy=multi-user.target\n"));
    t.file(v + "tpl@.service",
           service("/usr/bin/tpl %i", "WantedBy=multi-user.target\nDefaultInstance=one\n"));
    t.file(v + "deftpl@.service",
           service("/usr/bin/deftpl %I", "WantedBy=multi-user.target\nDefaultInstance=x\n"));
    t.file(v + "static.service", service("/usr/bin/static"));
    // An administrator's alias in place of a package's unit of the same name.
    t.file(v + "shadowed.service", service("/usr/bin/shadowed", "WantedBy=multi-user.target\n"));
    t.link(e + "shadowed.service", "/lib/systemd/system/off.service");
    t.file(v + "vendor.service", service("vendord --bare"));
    t.file("usr/sbin/vendord", "#!/bin/sh\n");
    t.link(v + "multi-user.target.wants/vendor.service", "../vendor.service");
    t.file(v + "masked.service", service("/usr/bin/masked", "WantedBy=multi-user.target\n"));
    t.link(e + "masked.service", "/dev/null");
    t.file(v + "tick.timer", unit("[Timer]\nOnCalendar=daily\n", "WantedBy=timers.target\n"));
    t.file(v + "tick.service", service("/usr/bin/tick --now"));
    t.file(v + "sock.socket",
           unit("[Socket]\nListenStream=/run/sock\nAccept=yes\n", "WantedBy=sockets.target\n"));
    t.file(v + "sock@.service", service("-/usr/bin/sockd"));
    t.file(v + "watch.path", unit("[Path]\nPathExists=/x\nUnit=other-alias.service\n"));
    t.link(v + "other-alias.service", "other.service");
    t.link(v + "paths.target.wants/watch.path", "../watch.path");
    t.file(v + "other.service", service("@/usr/bin/other other-argv0 -x"));
    t.file(v + "pair.service", service("/usr/bin/pair", "WantedBy=multi-user.target\nAlso=pair.socket\n"));
    t.file(v + "pair.socket", unit("[Socket]\nListenStream=/run/pair\n", "WantedBy=sockets.target\n"));
    t.file(v + "some.target", unit("", "WantedBy=multi-user.target\n"));
    t.file(v + "cont.service",
           unit("[Service]\nExecStart=/usr/bin/cont \\\n  --continued\n# ExecStart=/usr/bin/commented\n",
                "WantedBy=multi-user.target\n"));
    t.file(e + "mine.service",
           service("/opt/mine/run -v", "WantedBy=multi-user.target\nRequiredBy=graphical.target\n"));
    t.file(e + "adminstatic.service", service("/opt/adminstatic"));
    t.file(e + "mytpl@.service", service("/opt/mytpl %i", "WantedBy=multi-user.target\n"));
    t.file(e + "pkgunit.service", service("/usr/bin/pkgunit", "WantedBy=multi-user.target\n"));
    t.file("var/lib/dpkg/info/tarvex-fixture.list", "/etc/systemd\n/etc/systemd/system/pkgunit.service\n");
    t.file("opt/elsewhere/out.service", service("/usr/bin/secret", "WantedBy=multi-user.target\n"));
    t.link(e + "out.service", "/opt/elsewhere/out.service");
    // The links that `systemctl enable` made.
    t.link(e + "multi-user.target.wants/svc.service", "/lib/systemd/system/svc.service");
    t.link(e + "svc-alias.service", "/lib/systemd/system/svc.service");
    t.link(e + "multi-user.target.wants/tpl@two.service", "/lib/systemd/system/tpl@.service");
    t.link(e + "multi-user.target.wants/mine.service", "/etc/systemd/system/mine.service");
    t.link(e + "graphical.target.requires/mine.service", "/etc/systemd/system/mine.service");
    t.link(e + "multi-user.target.wants/out.service", "/opt/elsewhere/out.service");
    t.link(e + "timers.target.wants/tick.timer", "/lib/systemd/system/tick.timer");
    t.link(e + "multi-user.target.wants/pair.service", "/lib/systemd/system/pair.service");
    t.link(e + "sockets.target.wants/pair.socket", "/lib/systemd/system/pair.socket");
    t.link(e + "multi-user.target.wants/mytpl@a.service", "/etc/systemd/system/mytpl@.service");
    t.link(e + "multi-user.target.wants/mytpl@b.service", "/etc/systemd/system/mytpl@.service");

    const std::string vu = "usr/lib/systemd/user/", eu = "etc/systemd/user/",
                      hu = "home/u/.config/systemd/user/";
    t.file(vu + "agent.service", service("/usr/bin/agent", "WantedBy=default.target\n"));
    t.link(eu + "default.target.wants/agent.service", "/usr/lib/systemd/user/agent.service");
    t.file(vu + "vsock.socket", unit("[Socket]\nListenStream=%t/vsock\n"));
    t.file(vu + "vsock.service", service("/usr/bin/vsockd"));
    t.link(vu + "sockets.target.wants/vsock.socket", "../vsock.socket");
    t.file(vu + "idle.service", service("/usr/bin/idle", "WantedBy=default.target\n"));
    t.file(hu + "own.service", service("/home/u/bin/own", "WantedBy=default.target\n"));
    t.link(hu + "default.target.wants/own.service", kHome + "/.config/systemd/user/own.service");
    t.file(hu + "ownoff.service", service("/home/u/bin/ownoff", "WantedBy=default.target\n"));
}

// Every entry below a folder: relative path -> "-> target" for a link, "<folder>" or the file's content.
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec)))
        return out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), folder).string();
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "<folder>";
        else {
            std::ifstream in(it->path(), std::ios::binary);
            out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

std::string systemctlPath() {
    for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"})
        if (::access(p, X_OK) == 0)
            return p;
    return {};
}

// systemctl on a tree: its output's first line and its status.
std::pair<std::string, int> systemctl(const std::string& tree, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"--root=" + tree};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ns::TaskResult r = ns::Task::run(systemctlPath(), all, 30.0);
    std::string first = r.output.substr(0, r.output.find('\n'));
    return {first, r.status};
}

class SystemdUnitsTree : public ::testing::Test {
  protected:
    void SetUp() override {
        savedRoot = ns::Settings::shared().launchdRoot();
        savedDpkg = ns::Settings::shared().dpkgRoot();
        unitTree(t);
        use(t.root());
    }
    void TearDown() override {
        ns::Settings::shared().setLaunchdRoot(savedRoot);
        ns::Settings::shared().setDpkgRoot(savedDpkg);
        SystemdUnits::setReloader({});
    }
    void use(const std::string& root) {
        r = root;
        ns::Settings::shared().setLaunchdRoot(root);
        ns::Settings::shared().setDpkgRoot(root + "/var/lib/dpkg");
    }
    // The items by the last component of their unit's path.
    std::map<std::string, SystemdUnits::Item> byName(const std::vector<SystemdUnits::Item>& items) {
        std::map<std::string, SystemdUnits::Item> out;
        for (const auto& i : items) {
            const std::string file = i.at("配置文件");
            EXPECT_TRUE(out.emplace(file.substr(file.rfind('/') + 1), i).second) << file;
        }
        return out;
    }
    std::map<std::string, SystemdUnits::Item> daemons() { return byName(SystemdUnits::daemons()); }
    std::map<std::string, SystemdUnits::Item> agents() { return byName(SystemdUnits::agents(kHome)); }
    std::map<std::string, std::string> configFolders() {
        std::map<std::string, std::string> out;
        for (const std::string& f : {std::string("/etc/systemd/system"), std::string("/etc/systemd/user"),
                                     kHome + "/.config/systemd/user"})
            for (auto& [k, v] : snapshot(r + f))
                out[f + "/" + k] = v;
        return out;
    }
    std::string path(const std::map<std::string, SystemdUnits::Item>& items, const std::string& name) {
        auto found = items.find(name);
        return found == items.end() ? std::string() : found->second.at("配置文件");
    }

    FixtureTree t;
    std::string r, savedRoot, savedDpkg;
};

TEST_F(SystemdUnitsTree, ItemsOfTheSystemAndOfTheUser) {
    struct Expect {
        std::string kind;
        bool off;
        std::string file, program, arguments; // "-": no "参数"
    };
    const std::string lib = "/lib/systemd/system/", etc = "/etc/systemd/system/";
    const std::map<std::string, Expect> system = {
        {"svc.service", {"LaunchDaemons", false, lib + "svc.service", "/usr/bin/svc", "--flag two words"}},
        {"off.service", {"LaunchDaemons", true, lib + "off.service", "/usr/sbin/off-daemon", "-"}},
        {"tpl@two.service", {"LaunchDaemons", false, lib + "tpl@two.service", "/usr/bin/tpl", "%i"}},
        {"deftpl@x.service", {"LaunchDaemons", true, lib + "deftpl@x.service", "/usr/bin/deftpl", "%I"}},
        {"vendor.service",
         {"SystemLaunchDaemons", false, lib + "vendor.service", "/usr/sbin/vendord", "--bare"}},
        {"tick.timer", {"LaunchDaemons", false, lib + "tick.timer", "/usr/bin/tick", "--now"}},
        {"sock.socket", {"LaunchDaemons", true, lib + "sock.socket", "/usr/bin/sockd", "-"}},
        {"watch.path", {"SystemLaunchDaemons", false, lib + "watch.path", "/usr/bin/other", "-x"}},
        {"pair.service", {"LaunchDaemons", false, lib + "pair.service", "/usr/bin/pair", "-"}},
        {"pair.socket", {"LaunchDaemons", false, lib + "pair.socket", "/usr/bin/pair", "-"}},
        {"cont.service", {"LaunchDaemons", true, lib + "cont.service", "/usr/bin/cont", "--continued"}},
        {"mine.service", {"LaunchDaemons", false, etc + "mine.service", "/opt/mine/run", "-v"}},
        {"mytpl@a.service", {"LaunchDaemons", false, etc + "mytpl@a.service", "/opt/mytpl", "%i"}},
        {"mytpl@b.service", {"LaunchDaemons", false, etc + "mytpl@b.service", "/opt/mytpl", "%i"}},
        {"pkgunit.service", {"LaunchDaemons", true, etc + "pkgunit.service", "/usr/bin/pkgunit", "-"}},
    };
    const std::string ulib = "/usr/lib/systemd/user/", own = kHome + "/.config/systemd/user/";
    const std::map<std::string, Expect> user = {
        {"agent.service", {"LaunchAgents", false, ulib + "agent.service", "/usr/bin/agent", "-"}},
        {"vsock.socket", {"SystemLaunchAgents", false, ulib + "vsock.socket", "/usr/bin/vsockd", "-"}},
        {"idle.service", {"LaunchAgents", true, ulib + "idle.service", "/usr/bin/idle", "-"}},
        {"own.service", {"LaunchAgents", false, own + "own.service", "/home/u/bin/own", "-"}},
        {"ownoff.service", {"LaunchAgents", true, own + "ownoff.service", "/home/u/bin/ownoff", "-"}},
    };
    const auto before = snapshot(r);
    for (const auto& [items, expected] :
         {std::make_pair(daemons(), system), std::make_pair(agents(), user)}) {
        std::set<std::string> names, wanted;
        for (const auto& [name, item] : items)
            names.insert(name);
        for (const auto& [name, e] : expected)
            wanted.insert(name);
        EXPECT_EQ(names, wanted);
        for (const auto& [name, e] : expected) {
            auto found = items.find(name);
            if (found == items.end())
                continue;
            const auto& item = found->second;
            EXPECT_EQ(item.at("launchType"), e.kind) << name;
            EXPECT_EQ(item.count("disable") ? item.at("disable") : "", e.off ? "disable" : "") << name;
            EXPECT_EQ(item.at("配置文件"), r + e.file) << name;
            EXPECT_EQ(item.at("路径"), e.program) << name;
            EXPECT_EQ(item.at("启动项"), e.program.substr(e.program.rfind('/') + 1)) << name;
            EXPECT_EQ(item.count("参数") ? item.at("参数") : "-", e.arguments) << name;
        }
    }
    // The service's replies hold them beside the property lists; the file out of the folders was not read.
    const std::string json = *Launchd::json(Launchd::daemons(kHome));
    EXPECT_EQ(nlohmann::json::parse(json).size(), system.size());
    EXPECT_EQ(json.find("/usr/bin/secret"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(*Launchd::json(Launchd::agents(kHome))).size(), user.size());
    // Without a home folder the user's own units are not listed.
    EXPECT_EQ(byName(SystemdUnits::agents("")).size(), 3u);
    EXPECT_EQ(snapshot(r), before); // listing changes nothing
}

TEST_F(SystemdUnitsTree, SwitchPositionsAreThoseOfSystemctl) {
    if (systemctlPath().empty())
        GTEST_SKIP() << "systemctl is not installed";
    for (const auto& [name, item] : daemons()) {
        if (item.at("launchType") != "LaunchDaemons")
            continue;
        // Off is "disabled", or "indirect" for a unit that only another name leads to.
        const bool off = item.count("disable") > 0;
        const std::string state = systemctl(r, {"is-enabled", name}).first;
        EXPECT_TRUE(off ? state == "disabled" || state == "indirect" : state == "enabled") << name << " " << state;
    }
    // The units of the administrator for all users (systemctl knows no user's folder under a root).
    for (const auto& [name, item] : byName(SystemdUnits::agents(""))) {
        if (item.at("launchType") != "LaunchAgents")
            continue;
        const bool off = item.count("disable") > 0;
        EXPECT_EQ(systemctl(r, {"--global", "is-enabled", name}).first, off ? "disabled" : "enabled") << name;
    }
}

TEST_F(SystemdUnitsTree, SwitchingMakesAndRemovesTheLinksThatSystemctlDoes) {
    if (systemctlPath().empty())
        GTEST_SKIP() << "systemctl is not installed";
    struct Case {
        bool user;
        std::string name;
        bool enable;
    };
    const std::vector<Case> cases = {
        {false, "svc.service", false},  {false, "svc.service", true},      {false, "off.service", true},
        {false, "off.service", false},  {false, "tpl@two.service", false}, {false, "deftpl@x.service", true},
        {false, "pair.service", false}, {false, "pair.socket", false},     {false, "mine.service", false},
        {false, "sock.socket", true},   {false, "tick.timer", false},      {false, "mytpl@a.service", false},
        {false, "cont.service", true},  {true, "agent.service", false},    {true, "idle.service", true},
    };
    for (const Case& c : cases) {
        FixtureTree ours, theirs;
        unitTree(ours);
        unitTree(theirs);
        use(ours.root());
        const auto items = c.user ? byName(SystemdUnits::agents("")) : daemons();
        const std::string p = path(items, c.name);
        ASSERT_FALSE(p.empty()) << c.name;
        std::string why;
        EXPECT_TRUE(SystemdUnits::setEnabled(p, c.enable, c.user ? "" : kHome, &why))
            << c.name << ": " << why;
        std::vector<std::string> arguments;
        if (c.user)
            arguments.push_back("--global");
        arguments.push_back(c.enable ? "enable" : "disable");
        arguments.push_back(c.name);
        EXPECT_EQ(systemctl(theirs.root(), arguments).second, 0) << c.name;
        const std::string folder = c.user ? "/etc/systemd/user" : "/etc/systemd/system";
        EXPECT_EQ(snapshot(ours.root() + folder), snapshot(theirs.root() + folder))
            << (c.enable ? "enable " : "disable ") << c.name;
        // Asked again, nothing changes.
        const auto after = snapshot(ours.root() + folder);
        EXPECT_TRUE(SystemdUnits::setEnabled(p, c.enable, c.user ? "" : kHome, &why))
            << c.name << ": " << why;
        EXPECT_EQ(snapshot(ours.root() + folder), after) << c.name;
    }
}

TEST_F(SystemdUnitsTree, SwitchingOffAndOnLeavesTheFoldersAsTheyWere) {
    const auto before = configFolders();
    size_t switched = 0;
    for (bool user : {false, true}) {
        for (const auto& [name, item] : user ? agents() : daemons()) {
            if (item.count("disable") || item.at("launchType").rfind("System", 0) == 0)
                continue;
            std::string why;
            ASSERT_TRUE(SystemdUnits::setEnabled(item.at("配置文件"), false, kHome, &why))
                << name << ": " << why;
            EXPECT_NE(configFolders(), before) << name;
            // Listed as off; a template's instance is listed only while links name it, and can be switched on
            // again meanwhile.
            auto now = user ? agents() : daemons();
            if (name.find('@') == std::string::npos) {
                ASSERT_TRUE(now.count(name)) << name;
                EXPECT_EQ(now[name].at("disable"), "disable") << name;
            }
            ASSERT_TRUE(SystemdUnits::setEnabled(item.at("配置文件"), true, kHome, &why))
                << name << ": " << why;
            EXPECT_EQ(configFolders(), before) << name;
            ++switched;
        }
    }
    EXPECT_EQ(switched, 10u);
}

TEST_F(SystemdUnitsTree, DeletingRemovesTheFileAndEveryLinkToItAndNeverAPackagesFile) {
    auto items = daemons();
    const auto before = configFolders();
    const auto whole = snapshot(r);
    // Refused, with the reason, changing nothing.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"off.service", "packages"},
        {"tpl@two.service", "packages"},
        {"vendor.service", "packages"},
        {"pkgunit.service", "tarvex-fixture"},
        {"mytpl@a.service", "mytpl@b.service"},
    };
    for (const auto& [name, reason] : refused) {
        std::string why;
        EXPECT_FALSE(SystemdUnits::deleteUnit(path(items, name), kHome, &why)) << name;
        EXPECT_NE(why.find(reason), std::string::npos) << name << ": " << why;
    }
    EXPECT_EQ(snapshot(r), whole);

    // The administrator's unit: its file, its links and the folder they emptied.
    std::string why;
    ASSERT_TRUE(SystemdUnits::deleteUnit(path(items, "mine.service"), kHome, &why)) << why;
    auto expected = before;
    for (const char* gone :
         {"/etc/systemd/system/mine.service", "/etc/systemd/system/multi-user.target.wants/mine.service",
          "/etc/systemd/system/graphical.target.requires/mine.service",
          "/etc/systemd/system/graphical.target.requires"})
        EXPECT_EQ(expected.erase(gone), 1u) << gone;
    EXPECT_EQ(configFolders(), expected);
    EXPECT_FALSE(daemons().count("mine.service"));
    if (!systemctlPath().empty()) {
        // The links left are those that systemctl leaves when it disables the unit.
        FixtureTree theirs;
        unitTree(theirs);
        EXPECT_EQ(systemctl(theirs.root(), {"disable", "mine.service"}).second, 0);
        fs::remove(theirs.path("etc/systemd/system/mine.service"));
        EXPECT_EQ(snapshot(r + "/etc/systemd/system"), snapshot(theirs.root() + "/etc/systemd/system"));
    }

    // A template goes with its last instance; the user's own unit from the user's folder.
    ASSERT_TRUE(SystemdUnits::setEnabled(path(items, "mytpl@b.service"), false, kHome, &why)) << why;
    ASSERT_TRUE(SystemdUnits::deleteUnit(path(items, "mytpl@a.service"), kHome, &why)) << why;
    EXPECT_FALSE(fs::exists(r + "/etc/systemd/system/mytpl@.service"));
    EXPECT_FALSE(fs::is_symlink(r + "/etc/systemd/system/multi-user.target.wants/mytpl@a.service"));
    ASSERT_TRUE(SystemdUnits::deleteUnit(path(agents(), "own.service"), kHome, &why)) << why;
    EXPECT_FALSE(fs::exists(r + kHome + "/.config/systemd/user/own.service"));
    EXPECT_FALSE(fs::exists(r + kHome + "/.config/systemd/user/default.target.wants"));
    EXPECT_TRUE(fs::exists(r + kHome + "/.config/systemd/user/ownoff.service"));
    // The file elsewhere was never touched.
    EXPECT_TRUE(fs::exists(r + "/opt/elsewhere/out.service"));
    EXPECT_TRUE(fs::is_symlink(r + "/etc/systemd/system/multi-user.target.wants/out.service"));
}

TEST_F(SystemdUnitsTree, PathsOutsideTheUnitsAndLinksOutOfTheFoldersAreRefused) {
    // A link folder that leads out of the unit folders, and a user whose configuration folder is a link.
    t.file("usr/lib/systemd/system/lnk.service", service("/usr/bin/lnk", "WantedBy=evil.target\n"));
    t.dir("opt/elsewhere/dir");
    t.link("etc/systemd/system/evil.target.wants", r + "/opt/elsewhere/dir");
    t.link("opt/elsewhere/dir/svc.service", "/lib/systemd/system/svc.service");
    t.file("opt/elsewhere/cfg/systemd/user/own2.service",
           service("/usr/bin/own2", "WantedBy=default.target\n"));
    t.dir("home/l");
    t.link("home/l/.config", r + "/opt/elsewhere/cfg");
    const auto whole = snapshot(r);
    const auto items = daemons();
    ASSERT_TRUE(items.count("lnk.service"));
    const std::vector<std::string> paths = {
        "",
        "relative/x.service",
        r + "/etc/systemd/system/multi-user.target.wants/svc.service",
        r + "/etc/systemd/system/out.service",
        r + "/opt/elsewhere/out.service",
        r + "/etc/systemd/system/../system/mine.service",
        r + "/etc/systemd/system//mine.service",
        r + "/etc/systemd/system/mine.service/",
        r + "/lib/systemd/system/static.service",
        r + "/lib/systemd/system/shadowed.service",
        r + "/etc/systemd/system/shadowed.service",
        r + "/lib/systemd/system/masked.service",
        r + "/lib/systemd/system/some.target",
        r + "/lib/systemd/system/tpl@.service",
        r + "/etc/systemd/system/adminstatic.service",
        r + "/etc/systemd/system/none.service",
        r + "/home/other/.config/systemd/user/own.service",
        r + "/home/l/.config/systemd/user/own2.service",
        r + "/etc/systemd/system",
    };
    for (const std::string& p : paths) {
        for (int op = 0; op < 3; ++op) {
            std::string why;
            const bool ok =
                op == 2 ? Launchd::deleteItem(p, kHome, &why) : Launchd::setEnabled(p, op == 1, kHome, &why);
            EXPECT_FALSE(ok) << p << " " << op;
            EXPECT_FALSE(why.empty()) << p << " " << op;
        }
    }
    std::string why;
    EXPECT_FALSE(
        SystemdUnits::setEnabled(r + "/home/l/.config/systemd/user/own2.service", true, "/home/l", &why));
    EXPECT_TRUE(byName(SystemdUnits::agents("/home/l")).count("agent.service"));
    EXPECT_FALSE(byName(SystemdUnits::agents("/home/l")).count("own2.service"));
    // A package's unit has no switch.
    EXPECT_FALSE(SystemdUnits::setEnabled(path(items, "vendor.service"), false, kHome, &why));
    EXPECT_NE(why.find("packages"), std::string::npos) << why;
    // Nothing is made through the link folder that leads elsewhere.
    EXPECT_FALSE(SystemdUnits::setEnabled(path(items, "lnk.service"), true, kHome, &why));
    EXPECT_NE(why.find("evil.target.wants"), std::string::npos) << why;
    EXPECT_EQ(snapshot(r), whole);
    // Nor removed there: disabling a unit leaves the links beyond it.
    ASSERT_TRUE(SystemdUnits::setEnabled(path(items, "svc.service"), false, kHome, &why)) << why;
    EXPECT_TRUE(fs::is_symlink(r + "/opt/elsewhere/dir/svc.service"));
    EXPECT_TRUE(fs::is_symlink(r + "/etc/systemd/system/evil.target.wants"));
}

TEST_F(SystemdUnitsTree, AChangeAsksARunningManagerToReload) {
    std::vector<std::pair<SystemdUnits::Scope, std::string>> calls;
    SystemdUnits::setReloader([&](SystemdUnits::Scope scope, const std::string& home) {
        calls.push_back({scope, home});
    });
    const auto items = daemons();
    std::string why;
    // No manager runs on the tree.
    ASSERT_TRUE(SystemdUnits::setEnabled(path(items, "off.service"), true, kHome, &why)) << why;
    EXPECT_TRUE(calls.empty());
    t.dir("run/systemd/system");
    ASSERT_TRUE(SystemdUnits::setEnabled(path(items, "off.service"), false, kHome, &why)) << why;
    EXPECT_FALSE(SystemdUnits::setEnabled(path(items, "vendor.service"), false, kHome, &why));
    EXPECT_FALSE(SystemdUnits::deleteUnit(path(items, "off.service"), kHome, &why));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, SystemdUnits::Scope::system);
    // The user's manager, by the owner of the home folder.
    struct stat st;
    ASSERT_EQ(::stat((r + kHome).c_str(), &st), 0);
    t.dir("run/user/" + std::to_string(st.st_uid) + "/systemd");
    ASSERT_TRUE(SystemdUnits::setEnabled(path(agents(), "ownoff.service"), true, kHome, &why)) << why;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], std::make_pair(SystemdUnits::Scope::user, kHome));
}

} // namespace
