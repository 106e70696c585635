// Systemd units as startup items on a fixture tree of unit folders: the items of the system and of the user,
// their switches and deletion, beside what `systemctl --root=TREE` makes of a copy of the same tree where
// systemctl is installed; and the rules of the paths a request may name.

#include "SystemdUnits.h"
#include "FixtureTree.h"
#include "Launchd.h"
#include "StartupRefusal.h"

#include "foundation/Settings.h"
#include "foundation/Task.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace {

// The home folder as requests name it, without the tree's root: the tests write r + kHome when
// they look at files on disk. unitTree spells the same folder as home/u/, so the two must change
// together.
const std::string kHome = "/home/u";

// Without install the text has no [Install] section at all, which is what makes a unit static:
// there is then nothing that enabling could link. The body must bring its own final line break,
// since the next section starts right after it.
std::string unit(const std::string& body, const std::string& install = "") {
    return "[Unit]\nDescription=fixture\n\n" + body + (install.empty() ? "" : "\n[Install]\n" + install);
}
// exec goes into ExecStart= as it stands, so that the callers can pass quotes, systemd's prefixes
// such as "-" and "@", specifiers or a program without a folder, and check how each is read back.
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
    // The first argument is the link's place in the tree, the second its target as written. With
    // this link the packages' units can be reached both under /lib and under /usr/lib. The tests
    // expect system units under /lib and user units under /usr/lib, though both lie in usr/lib on
    // disk.
    t.link("lib", "usr/lib");
    const std::string v = "usr/lib/systemd/system/", e = "etc/systemd/system/";
    // The quoted pair is one argument with a space in it. The item shows it without the quotes, as
    // "--flag two words".
    t.file(v + "svc.service", service("/usr/bin/svc --flag \"two words\"",
                                      "WantedBy=multi-user.target\nAlias=svc-alias.service\n"));
    t.file(v + "off.service", service("/usr/sbin/off-daemon", "WantedBy=multi-user.target\n"));
    // DefaultInstance=one must not become an item here: a link further down enables tpl@two, and
    // an instance that a link names is listed in place of the default one. The next template has
    // no such link and is listed as deftpl@x, switched off.
    t.file(v + "tpl@.service",
           service("/usr/bin/tpl %i", "WantedBy=multi-user.target\nDefaultInstance=one\n"));
    t.file(v + "deftpl@.service",
           service("/usr/bin/deftpl %I", "WantedBy=multi-user.target\nDefaultInstance=x\n"));
    // No [Install] and no link that starts it, so this unit is expected in no listing, and its
    // path is refused for every operation.
    t.file(v + "static.service", service("/usr/bin/static"));
    // An administrator's alias in place of a package's unit of the same name.
    t.file(v + "shadowed.service", service("/usr/bin/shadowed", "WantedBy=multi-user.target\n"));
    // The name shadowed.service now leads to off.service, so neither the package's file of that
    // name nor this link is an item, while off.service is still listed under its own name.
    t.link(e + "shadowed.service", "/lib/systemd/system/off.service");
    t.file(v + "vendor.service", service("vendord --bare"));
    // Gives the bare name "vendord" something to be found as: the item must show
    // /usr/sbin/vendord, a path within the tree that is reported without the tree's root.
    t.file("usr/sbin/vendord", "#!/bin/sh\n");
    // The link lies in the packages' folder and the unit has no [Install], so it starts with the
    // system but has no switch. Such items are expected with the kind SystemLaunchDaemons.
    t.link(v + "multi-user.target.wants/vendor.service", "../vendor.service");
    t.file(v + "masked.service", service("/usr/bin/masked", "WantedBy=multi-user.target\n"));
    // A link to /dev/null is how systemd masks a unit. The package's file below still has an
    // [Install] section, yet the unit must not be listed.
    t.link(e + "masked.service", "/dev/null");
    t.file(v + "tick.timer", unit("[Timer]\nOnCalendar=daily\n", "WantedBy=timers.target\n"));
    // Static by itself and so no item of its own. Its command is what the item of tick.timer
    // shows, because a timer without Unit= starts the service of the same name.
    t.file(v + "tick.service", service("/usr/bin/tick --now"));
    t.file(v + "sock.socket",
           unit("[Socket]\nListenStream=/run/sock\nAccept=yes\n", "WantedBy=sockets.target\n"));
    // With Accept=yes a socket starts an instance of the template of its name, so the program
    // comes from sock@.service and not from a sock.service. The leading "-" is a prefix of systemd
    // and no part of the path.
    t.file(v + "sock@.service", service("-/usr/bin/sockd"));
    t.file(v + "watch.path", unit("[Path]\nPathExists=/x\nUnit=other-alias.service\n"));
    // Unit= in watch.path names this alias, so finding the program takes two steps: from the path
    // unit to the alias, then through the link to other.service.
    t.link(v + "other-alias.service", "other.service");
    t.link(v + "paths.target.wants/watch.path", "../watch.path");
    // After the "@" prefix the second word is the name the program is given as its argv[0], not an
    // argument. The item of watch.path therefore shows /usr/bin/other with "-x" alone.
    t.file(v + "other.service", service("@/usr/bin/other other-argv0 -x"));
    // Also= makes the socket follow the service: switching pair.service takes the links of
    // pair.socket along. The socket does not name the service in return, so it can be switched
    // alone.
    t.file(v + "pair.service", service("/usr/bin/pair", "WantedBy=multi-user.target\nAlso=pair.socket\n"));
    t.file(v + "pair.socket", unit("[Socket]\nListenStream=/run/pair\n", "WantedBy=sockets.target\n"));
    // Has an [Install] section like the services, but a target starts no program: it is not listed
    // and its path is refused.
    t.file(v + "some.target", unit("", "WantedBy=multi-user.target\n"));
    // The command runs on over the line break, so "--continued" belongs to it. The commented
    // ExecStart= line must not be taken for a second command.
    t.file(v + "cont.service",
           unit("[Service]\nExecStart=/usr/bin/cont \\\n  --continued\n# ExecStart=/usr/bin/commented\n",
                "WantedBy=multi-user.target\n"));
    t.file(e + "mine.service",
           service("/opt/mine/run -v", "WantedBy=multi-user.target\nRequiredBy=graphical.target\n"));
    t.file(e + "adminstatic.service", service("/opt/adminstatic"));
    t.file(e + "mytpl@.service", service("/opt/mytpl %i", "WantedBy=multi-user.target\n"));
    t.file(e + "pkgunit.service", service("/usr/bin/pkgunit", "WantedBy=multi-user.target\n"));
    // A file list of the package database, with paths as on the machine, without the tree's root.
    // It is what marks pkgunit.service as a package's file although it lies in /etc, and the
    // refusal to delete it names the package by this file's name.
    t.file("var/lib/dpkg/info/tarvex-fixture.list", "/etc/systemd\n/etc/systemd/system/pkgunit.service\n");
    // Lies outside the unit folders and is reached through the link below alone. The program's
    // path is unlike the others so that a test can look for it in the whole reply and show that
    // the file was not read.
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

    // The folders of the user units: the packages', the administrator's for all users, and the
    // user's own. Each has the same layout as the system folders, links in .wants folders
    // included.
    const std::string vu = "usr/lib/systemd/user/", eu = "etc/systemd/user/",
                      hu = "home/u/.config/systemd/user/";
    t.file(vu + "agent.service", service("/usr/bin/agent", "WantedBy=default.target\n"));
    t.link(eu + "default.target.wants/agent.service", "/usr/lib/systemd/user/agent.service");
    t.file(vu + "vsock.socket", unit("[Socket]\nListenStream=%t/vsock\n"));
    t.file(vu + "vsock.service", service("/usr/bin/vsockd"));
    // Again a package's own link to a unit without [Install], this time for users: the item is
    // expected with the kind SystemLaunchAgents.
    t.link(vu + "sockets.target.wants/vsock.socket", "../vsock.socket");
    t.file(vu + "idle.service", service("/usr/bin/idle", "WantedBy=default.target\n"));
    t.file(hu + "own.service", service("/home/u/bin/own", "WantedBy=default.target\n"));
    // The target is absolute and lacks the tree's root, as on a real machine. It is therefore to
    // be read against the tree and does not lead to the file when the operating system follows it.
    t.link(hu + "default.target.wants/own.service", kHome + "/.config/systemd/user/own.service");
    t.file(hu + "ownoff.service", service("/home/u/bin/ownoff", "WantedBy=default.target\n"));
}

// Every entry below a folder: relative path -> "-> target" for a link, "<folder>" or the file's content.
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // symlink_status looks at the path itself and does not throw here. A folder that does not
    // exist gives an empty map, so a test can take a snapshot before the folder is made.
    if (!fs::exists(fs::symlink_status(folder, ec)))
        return out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), folder).string();
        // Asked before is_directory, which follows links: otherwise a link to a folder would be
        // recorded as "<folder>" and a change of its target would go unseen. The iterator does not
        // go into linked folders either.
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

// An empty result means that no systemctl can be run. The tests that compare with it skip on that,
// so systemctl() must not be called before this was checked.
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
    // If the output has no line break, find gives npos and substr keeps the whole output. A state
    // such as "disabled" is thus returned without its line break and can be compared directly.
    std::string first = r.output.substr(0, r.output.find('\n'));
    return {first, r.status};
}

// Builds the whole tree anew for each test and points the process-wide settings at it. Since those
// settings are shared, one tree is in use at a time, and a test that needs another one has to call
// use() before it lists or switches units.
class SystemdUnitsTree : public ::testing::Test {
  protected:
    // The old roots are saved before use() overwrites them. TearDown puts these back, so the order
    // here matters.
    void SetUp() override {
        savedRoot = ns::Settings::shared().launchdRoot();
        savedDpkg = ns::Settings::shared().dpkgRoot();
        unitTree(t);
        use(t.root());
    }
    void TearDown() override {
        ns::Settings::shared().setLaunchdRoot(savedRoot);
        ns::Settings::shared().setDpkgRoot(savedDpkg);
        // The reloader that a test sets holds references to that test's local variables. It has to
        // go before another test changes a unit.
        SystemdUnits::setReloader({});
    }
    // Changes three things that must agree: r, from which the tests build paths and snapshots, the
    // root of the unit folders, and the package database below the same tree. With only some of
    // them changed, units of one tree would be judged by the packages of another.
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
            // emplace does not replace, so a second item of the same file name makes the check
            // fail instead of quietly hiding the first.
            EXPECT_TRUE(out.emplace(file.substr(file.rfind('/') + 1), i).second) << file;
        }
        return out;
    }
    std::map<std::string, SystemdUnits::Item> daemons() { return byName(SystemdUnits::daemons()); }
    std::map<std::string, SystemdUnits::Item> agents() { return byName(SystemdUnits::agents(kHome)); }
    // The three folders that hold the administrator's and the user's units and links. The folder
    // is put in front of each key, because the same name, such as default.target.wants, can occur
    // in more than one of them. The tree's root stays out of the keys.
    std::map<std::string, std::string> configFolders() {
        std::map<std::string, std::string> out;
        for (const std::string& f : {std::string("/etc/systemd/system"), std::string("/etc/systemd/user"),
                                     kHome + "/.config/systemd/user"})
            for (auto& [k, v] : snapshot(r + f))
                out[f + "/" + k] = v;
        return out;
    }
    // An unknown name gives an empty path, which is refused like any other path that is no unit. A
    // missing item thus shows up as a failed check in the caller and not as an exception.
    std::string path(const std::map<std::string, SystemdUnits::Item>& items, const std::string& name) {
        auto found = items.find(name);
        return found == items.end() ? std::string() : found->second.at("配置文件");
    }

    // t is the tree built for the test, r the root in use. They differ once a test has called
    // use() with a tree of its own.
    FixtureTree t;
    std::string r, savedRoot, savedDpkg;
};

TEST_F(SystemdUnitsTree, ItemsOfTheSystemAndOfTheUser) {
    // file is given without the tree's root, which is added in the comparison. program has none at
    // all: items show programs as they are on the machine.
    struct Expect {
        std::string kind;
        bool off;
        std::string file, program, arguments; // "-": no "参数"
    };
    const std::string lib = "/lib/systemd/system/", etc = "/etc/systemd/system/";
    // The complete set, so a unit that is missing here must not be listed: static, masked,
    // shadowed, some.target, adminstatic, the linked out.service and the services that a timer,
    // socket or path starts. A socket, timer or path shows the program of the service it starts,
    // as pair.socket shows /usr/bin/pair.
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
        // Comparing the names first reports missing and surplus items together. A missing one is
        // then passed over in the loop below, as it has failed here already.
        EXPECT_EQ(names, wanted);
        for (const auto& [name, e] : expected) {
            auto found = items.find(name);
            if (found == items.end())
                continue;
            const auto& item = found->second;
            EXPECT_EQ(item.at("launchType"), e.kind) << name;
            // A unit that is on has no "disable" key, and at() would throw without the count. Both
            // sides are brought to an empty text for "on".
            EXPECT_EQ(item.count("disable") ? item.at("disable") : "", e.off ? "disable" : "") << name;
            EXPECT_EQ(item.at("配置文件"), r + e.file) << name;
            EXPECT_EQ(item.at("路径"), e.program) << name;
            EXPECT_EQ(item.at("启动项"), name); // the unit's own name
            EXPECT_EQ(item.count("参数") ? item.at("参数") : "-", e.arguments) << name;
        }
    }
    // The service's replies hold them beside the property lists; the file out of the folders was not read.
    const std::string json = *Launchd::json(Launchd::daemons(kHome));
    // The tree holds no property lists, so the units alone make up the reply: 15 for the system.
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
        // Package units without [Install] have no switch, so there is no on or off to compare.
        if (item.at("launchType") != "LaunchDaemons")
            continue;
        // Off is "disabled", or "indirect" for a unit that only another name leads to.
        const bool off = item.count("disable") > 0;
        // The exit status is left aside on purpose: is-enabled ends with a failure status for a
        // disabled unit, which is a valid answer here.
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
    // Between them the cases switch a unit with an alias, instances of templates, a default
    // instance, a unit with Also=, one with RequiredBy=, sockets, a timer and user units.
    // Switching svc.service off, for example, has to remove both its .wants link and
    // svc-alias.service.
    const std::vector<Case> cases = {
        {false, "svc.service", false},  {false, "svc.service", true},      {false, "off.service", true},
        {false, "off.service", false},  {false, "tpl@two.service", false}, {false, "deftpl@x.service", true},
        {false, "pair.service", false}, {false, "pair.socket", false},     {false, "mine.service", false},
        {false, "sock.socket", true},   {false, "tick.timer", false},      {false, "mytpl@a.service", false},
        {false, "cont.service", true},  {true, "agent.service", false},    {true, "idle.service", true},
    };
    for (const Case& c : cases) {
        // Two new trees for each case, so no case starts from the links another one left. The
        // product changes the first and systemctl the second.
        FixtureTree ours, theirs;
        unitTree(ours);
        unitTree(theirs);
        use(ours.root());
        // An empty home leaves the user's own folder out, so that the user cases act for all
        // users. That is the scope of --global, whose links lie in /etc/systemd/user.
        const auto items = c.user ? byName(SystemdUnits::agents("")) : daemons();
        const std::string p = path(items, c.name);
        ASSERT_FALSE(p.empty()) << c.name;
        StartupRefusal why;
        EXPECT_TRUE(SystemdUnits::setEnabled(p, c.enable, c.user ? "" : kHome, &why))
            << c.name << ": " << why.message;
        std::vector<std::string> arguments;
        if (c.user)
            arguments.push_back("--global");
        arguments.push_back(c.enable ? "enable" : "disable");
        arguments.push_back(c.name);
        EXPECT_EQ(systemctl(theirs.root(), arguments).second, 0) << c.name;
        const std::string folder = c.user ? "/etc/systemd/user" : "/etc/systemd/system";
        // The snapshots hold the targets of the links as text, so a link must have the same target
        // as systemctl's, not merely lead to the same file.
        EXPECT_EQ(snapshot(ours.root() + folder), snapshot(theirs.root() + folder))
            << (c.enable ? "enable " : "disable ") << c.name;
        // Asked again, nothing changes.
        const auto after = snapshot(ours.root() + folder);
        EXPECT_TRUE(SystemdUnits::setEnabled(p, c.enable, c.user ? "" : kHome, &why))
            << c.name << ": " << why.message;
        EXPECT_EQ(snapshot(ours.root() + folder), after) << c.name;
    }
}

TEST_F(SystemdUnitsTree, SwitchingOffAndOnLeavesTheFoldersAsTheyWere) {
    const auto before = configFolders();
    size_t switched = 0;
    for (bool user : {false, true}) {
        // The list is taken once before the loop and stays as it was while the units are switched.
        // Each round ends with the folders as in before, which is why one snapshot serves for all
        // units.
        for (const auto& [name, item] : user ? agents() : daemons()) {
            if (item.count("disable") || item.at("launchType").rfind("System", 0) == 0)
                continue;
            StartupRefusal why;
            ASSERT_TRUE(SystemdUnits::setEnabled(item.at("配置文件"), false, kHome, &why))
                << name << ": " << why.message;
            // Without this check a switch that does nothing would pass the test, since the folders
            // would be equal at the end anyway.
            EXPECT_NE(configFolders(), before) << name;
            // Listed as off; a template's instance is listed only while links name it, and can be switched on
            // again meanwhile.
            auto now = user ? agents() : daemons();
            if (name.find('@') == std::string::npos) {
                ASSERT_TRUE(now.count(name)) << name;
                EXPECT_EQ(now[name].at("disable"), "disable") << name;
            }
            ASSERT_TRUE(SystemdUnits::setEnabled(item.at("配置文件"), true, kHome, &why))
                << name << ": " << why.message;
            EXPECT_EQ(configFolders(), before) << name;
            ++switched;
        }
    }
    // Eight of the system: svc, tpl@two, tick.timer, pair.service, pair.socket, mine, mytpl@a and
    // mytpl@b; two of the user: agent and own. The count keeps the test from passing when the loop
    // skips units. It changes with each unit that unitTree enables.
    EXPECT_EQ(switched, 10u);
}

TEST_F(SystemdUnitsTree, DeletingRemovesTheFileAndEveryLinkToItAndNeverAPackagesFile) {
    auto items = daemons();
    const auto before = configFolders();
    // The whole tree, because a refused deletion must leave the packages' files and the database
    // alone too. before covers the configuration folders only and serves for the deletion that
    // succeeds.
    const auto whole = snapshot(r);
    // The delete action is offered where deleting is not refused: the administrator's own unit only.
    for (const auto& [name, item] : items)
        EXPECT_EQ(item.count("undeletable"), name == "mine.service" ? 0u : 1u) << name;
    // Refused, with the reason, changing nothing.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"off.service", "packages"},
        {"tpl@two.service", "packages"},
        {"vendor.service", "packages"},
        {"pkgunit.service", "tarvex-fixture"},
        {"mytpl@a.service", "mytpl@b.service"},
    };
    // Each refusal must give its own reason: a file in a package's folder, a file in /etc that a
    // package's list names, and a template whose file another enabled instance still needs. In the
    // last case the message names that other instance.
    for (const auto& [name, reason] : refused) {
        StartupRefusal why;
        EXPECT_FALSE(SystemdUnits::deleteUnit(path(items, name), kHome, &why)) << name;
        EXPECT_NE(why.message.find(reason), std::string::npos) << name << ": " << why.message;
    }
    EXPECT_EQ(snapshot(r), whole);

    // The administrator's unit: its file, its links and the folder they emptied.
    StartupRefusal why;
    ASSERT_TRUE(SystemdUnits::deleteUnit(path(items, "mine.service"), kHome, &why)) << why.message;
    // The expected state is the old one less four entries, and erase must find each of them, which
    // proves that they were there. graphical.target.requires goes because mine.service was its
    // only entry; multi-user.target.wants stays, as it holds links of other units.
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
        // systemctl disable removes the links but leaves a unit file that lies in /etc, so the
        // file is taken away by hand before the trees are compared.
        fs::remove(theirs.path("etc/systemd/system/mine.service"));
        EXPECT_EQ(snapshot(r + "/etc/systemd/system"), snapshot(theirs.root() + "/etc/systemd/system"));
    }

    // A template goes with its last instance; the user's own unit from the user's folder.
    ASSERT_TRUE(SystemdUnits::setEnabled(path(items, "mytpl@b.service"), false, kHome, &why)) << why.message;
    // Refused earlier in this test while mytpl@b was enabled. With that link gone no other
    // instance uses the template, so the request for the instance removes the file mytpl@.service
    // itself.
    ASSERT_TRUE(SystemdUnits::deleteUnit(path(items, "mytpl@a.service"), kHome, &why)) << why.message;
    EXPECT_FALSE(fs::exists(r + "/etc/systemd/system/mytpl@.service"));
    EXPECT_FALSE(fs::is_symlink(r + "/etc/systemd/system/multi-user.target.wants/mytpl@a.service"));
    ASSERT_TRUE(SystemdUnits::deleteUnit(path(agents(), "own.service"), kHome, &why)) << why.message;
    EXPECT_FALSE(fs::exists(r + kHome + "/.config/systemd/user/own.service"));
    EXPECT_FALSE(fs::exists(r + kHome + "/.config/systemd/user/default.target.wants"));
    // The neighbour in the same folder stays: a folder is removed when the deletion has emptied
    // it, and this one has not been.
    EXPECT_TRUE(fs::exists(r + kHome + "/.config/systemd/user/ownoff.service"));
    // The file elsewhere was never touched.
    EXPECT_TRUE(fs::exists(r + "/opt/elsewhere/out.service"));
    EXPECT_TRUE(fs::is_symlink(r + "/etc/systemd/system/multi-user.target.wants/out.service"));
}

TEST_F(SystemdUnitsTree, PathsOutsideTheUnitsAndLinksOutOfTheFoldersAreRefused) {
    // A link folder that leads out of the unit folders, and a user whose configuration folder is a link.
    t.file("usr/lib/systemd/system/lnk.service", service("/usr/bin/lnk", "WantedBy=evil.target\n"));
    t.dir("opt/elsewhere/dir");
    // The target has the tree's root in front, unlike the other absolute links, so the operating
    // system can really follow it. A write through this link would land in opt/elsewhere/dir,
    // where the snapshot shows it.
    t.link("etc/systemd/system/evil.target.wants", r + "/opt/elsewhere/dir");
    // Bait for a search that follows the linked folder: it would find a link named svc.service
    // here and remove it when that unit is switched off.
    t.link("opt/elsewhere/dir/svc.service", "/lib/systemd/system/svc.service");
    t.file("opt/elsewhere/cfg/systemd/user/own2.service",
           service("/usr/bin/own2", "WantedBy=default.target\n"));
    t.dir("home/l");
    t.link("home/l/.config", r + "/opt/elsewhere/cfg");
    const auto whole = snapshot(r);
    const auto items = daemons();
    // The unit itself is listed, so the later refusal to enable it comes from the folder its link
    // would go into and not from an unknown path.
    ASSERT_TRUE(items.count("lnk.service"));
    // Mostly real files, each wrong in one way: a link in a .wants folder, a linked unit or its
    // file elsewhere, another spelling of mine.service with "..", "//" or a final "/", units that
    // are not listed, the bare template, and units of other users' homes. The path must be exactly
    // one that a listing gives.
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
        // 0 switches off, 1 switches on and 2 deletes. The requests go through Launchd, which
        // takes paths of units as well as of property lists, so neither side may accept them.
        for (int op = 0; op < 3; ++op) {
            StartupRefusal why;
            const bool ok =
                op == 2 ? Launchd::deleteItem(p, kHome, &why) : Launchd::setEnabled(p, op == 1, kHome, &why);
            EXPECT_FALSE(ok) << p << " " << op;
            EXPECT_FALSE(why.message.empty()) << p << " " << op;
        }
    }
    // The same path was refused above for a request of another user. Here the home is the right
    // one, and it must still be refused, since .config is a link that leads out of the home
    // folder.
    StartupRefusal why;
    EXPECT_FALSE(
        SystemdUnits::setEnabled(r + "/home/l/.config/systemd/user/own2.service", true, "/home/l", &why));
    // The linked folder costs this user only the units in it: those for all users are still
    // listed.
    EXPECT_TRUE(byName(SystemdUnits::agents("/home/l")).count("agent.service"));
    EXPECT_FALSE(byName(SystemdUnits::agents("/home/l")).count("own2.service"));
    // A package's unit has no switch.
    EXPECT_FALSE(SystemdUnits::setEnabled(path(items, "vendor.service"), false, kHome, &why));
    EXPECT_NE(why.message.find("packages"), std::string::npos) << why.message;
    // Nothing is made through the link folder that leads elsewhere.
    EXPECT_FALSE(SystemdUnits::setEnabled(path(items, "lnk.service"), true, kHome, &why));
    EXPECT_NE(why.message.find("evil.target.wants"), std::string::npos) << why.message;
    // Has to stand before the next step, the first one in this test that is allowed to change the
    // tree.
    EXPECT_EQ(snapshot(r), whole);
    // Nor removed there: disabling a unit leaves the links beyond it.
    ASSERT_TRUE(SystemdUnits::setEnabled(path(items, "svc.service"), false, kHome, &why)) << why.message;
    EXPECT_TRUE(fs::is_symlink(r + "/opt/elsewhere/dir/svc.service"));
    EXPECT_TRUE(fs::is_symlink(r + "/etc/systemd/system/evil.target.wants"));
}

TEST_F(SystemdUnitsTree, AChangeAsksARunningManagerToReload) {
    std::vector<std::pair<SystemdUnits::Scope, std::string>> calls;
    // Takes the place of the real reload and notes each request. calls is captured by reference,
    // which holds because TearDown takes the function away again.
    SystemdUnits::setReloader([&](SystemdUnits::Scope scope, const std::string& home) {
        calls.push_back({scope, home});
    });
    const auto items = daemons();
    StartupRefusal why;
    // No manager runs on the tree.
    ASSERT_TRUE(SystemdUnits::setEnabled(path(items, "off.service"), true, kHome, &why)) << why.message;
    EXPECT_TRUE(calls.empty());
    // This folder is the sign that systemd runs as the system's manager. Before it existed, the
    // change above succeeded without a request to reload.
    t.dir("run/systemd/system");
    ASSERT_TRUE(SystemdUnits::setEnabled(path(items, "off.service"), false, kHome, &why)) << why.message;
    EXPECT_FALSE(SystemdUnits::setEnabled(path(items, "vendor.service"), false, kHome, &why));
    EXPECT_FALSE(SystemdUnits::deleteUnit(path(items, "off.service"), kHome, &why));
    // One request for three calls: the switch that was made asks for a reload, the two refused
    // ones do not.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, SystemdUnits::Scope::system);
    // The user's manager, by the owner of the home folder.
    struct stat st;
    ASSERT_EQ(::stat((r + kHome).c_str(), &st), 0);
    // A user's manager is recognised by its folder under run/user, named by the user's number. For
    // a home folder owned by 1000 that is run/user/1000/systemd. The number is read from the tree,
    // so the test works for whoever runs it.
    t.dir("run/user/" + std::to_string(st.st_uid) + "/systemd");
    ASSERT_TRUE(SystemdUnits::setEnabled(path(agents(), "ownoff.service"), true, kHome, &why)) << why.message;
    // Exactly one more, although the sign of the system's manager is still there: a change of a
    // user's unit asks that user's manager alone.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], std::make_pair(SystemdUnits::Scope::user, kHome));
}

// Units of the [Install] forms that systemctl treats in its own ways, each enabled and then disabled here and
// with `systemctl --root` on a copy of the same tree: the trees are the same after each step where systemctl
// did the step, and what systemctl refuses is refused here, changing nothing (systemctl itself may make some
// of the links before it refuses).
TEST_F(SystemdUnitsTree, EnablingAndDisablingAsSystemctlDoesForEachFormOfInstall) {
    if (systemctlPath().empty())
        GTEST_SKIP() << "systemctl is not installed";
    const std::string lib = "usr/lib/systemd/system/", etc = "etc/systemd/system/";
    auto svc = [](const std::string& install) { return service("/usr/bin/x", install); };
    // name may be an instance while files holds its template. refused is the reason expected when
    // enabling; left empty, enabling has to succeed wherever systemctl does it.
    struct Case {
        std::string what, name; // the unit that is switched
        std::map<std::string, std::string> files;
        std::optional<StartupRefusal::Reason> refused; // of enabling
    };
    const std::vector<Case> cases = {
        {"an alias of another kind",
         "a.service",
         {{lib + "a.service", svc("WantedBy=multi-user.target\nAlias=multi-user.target\n")}},
         StartupRefusal::badAlias},
        {"an alias without a kind",
         "a.service",
         {{lib + "a.service", svc("WantedBy=x.target\nAlias=a\n")}},
         StartupRefusal::badAlias},
        {"a self-alias",
         "b.service",
         {{lib + "b.service", svc("WantedBy=multi-user.target\nAlias=b.service b2.service\n")}},
         {}},
        {"an alias in place of another unit of the packages",
         "a.service",
         {{lib + "a.service", svc("WantedBy=x.target\nAlias=other.service\n")},
          {lib + "other.service", svc("WantedBy=x.target\n")}},
         {}},
        {"a template's template alias, by its default instance",
         "c@x.service",
         {{lib + "c@.service", svc("WantedBy=multi-user.target\nAlias=d@.service\nDefaultInstance=x\n")}},
         {}},
        {"a template's alias of the same instance",
         "l@n.service",
         {{lib + "l@.service", svc("WantedBy=x.target\nAlias=m@n.service\n")}},
         {}},
        {"a template's alias of another instance",
         "l@z.service",
         {{lib + "l@.service", svc("WantedBy=x.target\nAlias=m@n.service\n")}},
         StartupRefusal::badAlias},
        {"a template aliased as a plain unit",
         "e@x.service",
         {{lib + "e@.service", svc("WantedBy=x.target\nAlias=f.service\nDefaultInstance=x\n")}},
         StartupRefusal::badAlias},
        {"a plain unit aliased as a template",
         "g.service",
         {{lib + "g.service", svc("WantedBy=x.target\nAlias=h@.service\n")}},
         StartupRefusal::badAlias},
        {"a plain unit aliased as an instance",
         "i.service",
         {{lib + "i.service", svc("WantedBy=x.target\nAlias=j@k.service\n")}},
         StartupRefusal::badAlias},
        {"an Also= chain with a loop and a missing unit",
         "a.service",
         {{lib + "a.service", svc("WantedBy=x.target\nAlso=b.service\n")},
          {lib + "b.service", svc("WantedBy=y.target\nAlso=c.service\n")},
          {lib + "c.service", svc("RequiredBy=z.target\nAlso=a.service missing.service\n")}},
         {}},
        {"Also= of a name that is no unit",
         "a.service",
         {{lib + "a.service", svc("WantedBy=x.target\nAlso=foo\n")}},
         StartupRefusal::badName},
        {"RequiredBy= and WantedBy= of several units",
         "r.service",
         {{lib + "r.service", svc("RequiredBy=graphical.target a.target\nWantedBy=multi-user.target\n")}},
         {}},
        {"WantedBy= of a name that is no unit",
         "w.service",
         {{lib + "w.service", svc("WantedBy=foo\n")}},
         StartupRefusal::badName},
        {"UpheldBy=, which this systemd does not know in [Install]",
         "u.service",
         {{lib + "u.service", svc("WantedBy=x.target\nUpheldBy=y.target\n")}},
         {}},
        {"a template with DefaultInstance=, in the folder of template targets",
         "tpl@one.service",
         {{lib + "tpl@.service", svc("WantedBy=multi-user.target c@.target\nDefaultInstance=one\n")}},
         {}},
        {"Also= of a template whose DefaultInstance= is no instance name, passed over",
         "tpl@one.service",
         {{lib + "tpl@.service", svc("WantedBy=multi-user.target\nAlso=bad@.service\n")},
          {lib + "bad@.service", svc("WantedBy=multi-user.target\nDefaultInstance=a/b\n")}},
         {}},
        {"Also= of a unit with an alias of another kind",
         "a.service",
         {{lib + "a.service", svc("WantedBy=multi-user.target\nAlso=q.service\n")},
          {lib + "q.service", svc("WantedBy=x.target\nAlias=multi-user.target\n")}},
         StartupRefusal::badAlias},
        {"a socket and its service, each taking the other along",
         "sock.socket",
         {{lib + "sock.socket",
           unit("[Socket]\nListenStream=/run/sock\n", "WantedBy=sockets.target\nAlso=sock.service\n")},
          {lib + "sock.service", svc("WantedBy=multi-user.target\nAlso=sock.socket\n")}},
         {}},
        {"the service of that socket",
         "sock.service",
         {{lib + "sock.socket",
           unit("[Socket]\nListenStream=/run/sock\n", "WantedBy=sockets.target\nAlso=sock.service\n")},
          {lib + "sock.service", svc("WantedBy=multi-user.target\nAlso=sock.socket\n")}},
         {}},
        {"an alias whose name a file of the administrator holds",
         "a.service",
         {{lib + "a.service", svc("WantedBy=x.target\nAlias=b.service\n")}, {etc + "b.service", svc("")}},
         StartupRefusal::inTheWay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureTree ours, theirs;
        for (const FixtureTree* t : {&ours, &theirs}) {
            t->link("lib", "usr/lib");
            t->dir("etc/systemd/system");
            for (const auto& [file, text] : c.files)
                t->file(file, text);
        }
        use(ours.root());
        const std::string p = ours.root() + "/lib/systemd/system/" + c.name;
        const auto initial = snapshot(ours.root());
        // The order matters: disabling works on what enabling left in each tree. After a refused
        // enabling the product's tree is still the initial one, while the other may hold some
        // links.
        for (const bool enable : {true, false}) {
            StartupRefusal why;
            const bool ok = SystemdUnits::setEnabled(p, enable, kHome, &why);
            const auto [said, status] = systemctl(theirs.root(), {enable ? "enable" : "disable", c.name});
            // The installed systemctl decides which rule applies. If it fails, the product must
            // refuse too and its tree must be as at the start; the reason is compared for enabling
            // only.
            if (status != 0) {
                EXPECT_FALSE(ok) << "systemctl refused: " << said;
                EXPECT_EQ(snapshot(ours.root()), initial);
                if (enable && c.refused) {
                    EXPECT_EQ(why.reason, *c.refused) << why.message;
                }
                continue;
            }
            // Fails when the table expects a refusal but this systemctl enabled the unit, so a
            // systemctl that behaves differently shows up here.
            EXPECT_FALSE(enable && c.refused) << "systemctl did it";
            EXPECT_TRUE(ok) << (enable ? "enable: " : "disable: ") << why.message;
            // Compares the whole trees, not just /etc, so a stray change in the packages' folder
            // would show as well.
            EXPECT_EQ(snapshot(ours.root()), snapshot(theirs.root())) << (enable ? "enable" : "disable");
        }
    }
}

// Deleting is refused, changing nothing, and the delete action is not offered, while the package database
// cannot be read whole: nobody can then tell that no package installed the file.
TEST_F(SystemdUnitsTree, AnUnreadablePackageDatabaseRefusesEveryDeletion) {
    const std::string mine = r + "/etc/systemd/system/mine.service";
    // Three ways to make the database incomplete: no folder of lists, a folder in place of a list
    // beside readable ones, and a list that is a link to nothing. Neither a folder nor a dangling
    // link can be read as a file even by root, whom file modes would not stop.
    const std::function<void()> breakings[] = {
        [&] { fs::remove_all(r + "/var/lib/dpkg/info"); },
        [&] {
            t.file("var/lib/dpkg/info/readable.list", "/usr/bin/x\n"), t.dir("var/lib/dpkg/info/aaa.list");
        },
        [&] { t.link("var/lib/dpkg/info/aaa.list", "/nonexistent"); },
    };
    for (size_t i = 0; i < std::size(breakings); ++i) {
        SCOPED_TRACE(i);
        // Each round starts from a whole database, so one defect acts at a time. The check that
        // follows shows that mine.service can be deleted in this state, and the later refusal is
        // then due to the defect alone.
        fs::remove_all(r + "/var/lib/dpkg");
        t.file("var/lib/dpkg/info/tarvex-fixture.list",
               "/etc/systemd\n/etc/systemd/system/pkgunit.service\n");
        ASSERT_EQ(daemons().at("mine.service").count("undeletable"), 0u);
        breakings[i]();
        // The listing is asked again and must see the defect at once; an answer kept from the call
        // before would still offer the deletion.
        EXPECT_EQ(daemons().at("mine.service").count("undeletable"), 1u);
        const auto whole = snapshot(r + "/etc");
        StartupRefusal why;
        EXPECT_FALSE(SystemdUnits::deleteUnit(mine, kHome, &why));
        EXPECT_EQ(why.reason, StartupRefusal::packageDatabase) << why.message;
        EXPECT_EQ(snapshot(r + "/etc"), whole);
    }
}

} // namespace
