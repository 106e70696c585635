#include "iokit/IOKit.h"

#include "foundation/Settings.h"
#include "kernel/ProcFs.h"

#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace iokit {

namespace {

// What is known of a module; what the kernel does not tell (the figures of a module built into the kernel,
// the addresses it hides from a reader without the right to see them) stays unknown.
struct Module {
    std::string name;
    std::optional<uint64_t> size;
    std::optional<int64_t> refcount;
    std::vector<std::string> users;
    std::string state;
    std::optional<uint64_t> address;
    bool builtIn = false;
};

// A decimal figure of the kernel's; none for "-" (not kept) or anything that is no number.
template <typename T> std::optional<T> figure(const std::string& text) {
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

// A load address: "0x" and hexadecimal digits. The kernel writes zero for an address it hides, and no
// module is loaded at zero: that is no address either.
std::optional<uint64_t> address(std::string text) {
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0)
        text = text.substr(2);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v == 0)
        return std::nullopt;
    return v;
}

std::vector<std::string> list(const std::string& dir) {
    std::vector<std::string> r;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return r;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            r.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(r.begin(), r.end());
    return r;
}

std::string trimmed(const std::string& path) {
    std::string t;
    if (!kern::procfs::readFilePrefix(path, t, 4096))
        return std::string();
    while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
        t.pop_back();
    return t;
}

// "name size refcount users state address", users being "a,b," or "-".
bool fromProcModules(std::vector<Module>& out) {
    std::string text;
    if (!kern::procfs::readFile(ns::Settings::shared().procRoot() + "/modules", text))
        return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        Module m;
        std::string size, refcount, users, addr;
        if (!(ls >> m.name >> size >> refcount >> users >> m.state))
            continue;
        ls >> addr;
        m.size = figure<uint64_t>(size);
        m.refcount = figure<int64_t>(refcount); // "-" where the kernel cannot unload modules
        m.address = address(addr);
        if (users != "-") {
            std::string u;
            std::istringstream us(users);
            while (std::getline(us, u, ','))
                if (!u.empty())
                    m.users.push_back(u);
        }
        out.push_back(std::move(m));
    }
    return true;
}

// Loadable modules carry an initstate; built-in ones do not.
bool fromSysModule(std::vector<Module>& out) {
    std::string dir = ns::Settings::shared().sysRoot() + "/module";
    if (::access(dir.c_str(), R_OK) != 0)
        return false;
    for (const std::string& name : list(dir)) {
        std::string m = dir + "/" + name;
        std::string state = trimmed(m + "/initstate");
        if (state.empty())
            continue;
        Module mod;
        mod.name = name;
        mod.size = figure<uint64_t>(trimmed(m + "/coresize"));
        mod.refcount = figure<int64_t>(trimmed(m + "/refcnt"));
        mod.users = list(m + "/holders");
        mod.state = state == "live" ? "Live" : state == "coming" ? "Loading" : "Unloading";
        mod.address = address(trimmed(m + "/sections/.text")); // readable by root only
        out.push_back(std::move(mod));
    }
    return true;
}

// The modules built into the kernel: the folders of /sys/module without an initstate (they
// show because they have parameters, a version or drivers), after the loadable ones.
void builtIns(std::vector<Module>& out) {
    std::string dir = ns::Settings::shared().sysRoot() + "/module";
    std::set<std::string> loaded;
    for (const Module& m : out)
        loaded.insert(m.name);
    for (const std::string& name : list(dir)) {
        if (loaded.count(name) || ::access((dir + "/" + name + "/initstate").c_str(), F_OK) == 0)
            continue;
        Module mod;
        mod.name = name;
        mod.state = "Live";
        mod.builtIn = true;
        out.push_back(std::move(mod));
    }
}

// The build identifier of a loaded module: the descriptor of the GNU build-id note among
// the module's notes, of whatever length the note gives; none when there is none.
std::optional<ns::Bytes> buildId(const std::string& moduleDir) {
    std::string notes;
    if (!kern::procfs::readFilePrefix(moduleDir + "/notes/.note.gnu.build-id", notes, 4096))
        return std::nullopt;
    auto word = [&notes](size_t at) {
        uint32_t v;
        std::memcpy(&v, notes.data() + at, 4);
        return v;
    };
    auto aligned = [](uint64_t n) { return (n + 3) & ~uint64_t(3); };
    constexpr uint32_t kBuildIdType = 3;
    for (uint64_t at = 0; at + 12 <= notes.size();) {
        uint64_t nameSize = word(size_t(at)), descSize = word(size_t(at + 4));
        uint32_t type = word(size_t(at + 8));
        uint64_t name = at + 12, desc = name + aligned(nameSize);
        if (desc > notes.size() || descSize > notes.size() - desc)
            return std::nullopt;
        if (type == kBuildIdType && nameSize == 4 && std::memcmp(notes.data() + name, "GNU", 4) == 0 &&
            descSize > 0)
            return ns::Bytes(notes.begin() + long(desc), notes.begin() + long(desc + descSize));
        at = desc + aligned(descSize);
    }
    return std::nullopt;
}

// Module name to the path of its file, from the kernel's modules.dep.
std::map<std::string, std::string> modulePaths() {
    std::map<std::string, std::string> r;
    struct utsname u;
    if (::uname(&u) != 0)
        return r;
    std::string base = std::string("/lib/modules/") + u.release + "/";
    std::string text;
    if (!kern::procfs::readFile(base + "modules.dep", text))
        return r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string rel = line.substr(0, colon);
        std::string file = rel.substr(rel.rfind('/') + 1);
        std::string name = file.substr(0, file.find(".ko"));
        std::replace(name.begin(), name.end(), '-', '_');
        r.emplace(name, rel[0] == '/' ? rel : base + rel);
    }
    return r;
}

} // namespace

std::optional<ns::Value::Dict> KextManagerCopyLoadedKextInfo() {
    std::vector<Module> mods;
    if (!fromProcModules(mods) && !fromSysModule(mods))
        return std::nullopt;
    // Load tags in load order: the kernel's own modules first (in name order), then the
    // loadable ones, of which /proc/modules lists the newest first.
    size_t loadable = mods.size();
    builtIns(mods);
    std::map<std::string, int64_t> tags;
    for (size_t i = loadable; i < mods.size(); ++i)
        tags[mods[i].name] = int64_t(i - loadable + 1);
    for (size_t i = 0; i < loadable; ++i)
        tags[mods[i].name] = int64_t(mods.size() - i);
    // The users of a module depend on it.
    std::map<std::string, std::vector<int64_t>> deps;
    for (const Module& m : mods)
        for (const std::string& u : m.users)
            deps[u].push_back(tags[m.name]);
    std::map<std::string, std::string> paths = modulePaths();
    std::string sysModule = ns::Settings::shared().sysRoot() + "/module/";
    std::string sysBus = ns::Settings::shared().sysRoot() + "/bus/";

    ns::Value::Dict all;
    for (const Module& m : mods) {
        ns::Value::Dict d;
        std::string dir = sysModule + m.name;
        std::string version = trimmed(dir + "/version");
        if (version.empty())
            version = trimmed(dir + "/srcversion");
        d["CFBundleIdentifier"] = ns::Value(m.name);
        d["CFBundleVersion"] = ns::Value(version);
        d["OSBundleCompatibleVersion"] = ns::Value(version);
        d["OSBundleIsInterface"] = ns::Value(false);
        d["OSKernelResource"] = ns::Value(m.builtIn);
        d["OSBundlePath"] = ns::Value(dir);
        if (auto it = paths.find(m.name); !m.builtIn && it != paths.end())
            d["OSBundleExecutablePath"] = ns::Value(it->second);
        if (auto id = buildId(dir))
            d["OSBundleUUID"] = ns::Value(std::move(*id));
        d["OSBundleStarted"] = ns::Value(m.state == "Live");
        d["OSBundlePrelinked"] = ns::Value(m.builtIn);
        d["OSBundleLoadTag"] = ns::Value(tags[m.name]);
        // An unknown figure is left out, never given as a number it is not.
        if (m.address)
            d["OSBundleLoadAddress"] = ns::Value(*m.address);
        if (m.size) {
            d["OSBundleLoadSize"] = ns::Value(*m.size);
            d["OSBundleWiredSize"] = ns::Value(*m.size);
        }
        ns::Value::Array dep;
        auto& dl = deps[m.name];
        std::sort(dl.begin(), dl.end());
        for (int64_t t : dl)
            dep.push_back(ns::Value(t));
        d["OSBundleDependencies"] = ns::Value(dep);
        if (m.refcount)
            d["OSBundleRetainCount"] = ns::Value(*m.refcount);
        // The drivers that the module provides are its classes: "bus:driver" entries.
        ns::Value::Array classes;
        for (const std::string& entry : list(dir + "/drivers")) {
            size_t colon = entry.find(':');
            if (colon == std::string::npos)
                continue;
            std::string bus = entry.substr(0, colon), driver = entry.substr(colon + 1);
            int64_t bound = 0;
            std::string ddir = sysBus + bus + "/drivers/" + driver + "/";
            for (const std::string& n : list(ddir))
                if (auto t = kern::procfs::readLink(ddir + n); t && t->find("/devices/") != std::string::npos)
                    ++bound;
            classes.push_back(ns::Value(ns::Value::Dict{{"OSMetaClassName", ns::Value(driver)},
                                                        {"OSMetaClassSuperclassName", ns::Value(bus)},
                                                        {"OSMetaClassTrackingCount", ns::Value(bound)}}));
        }
        d["OSBundleClasses"] = ns::Value(classes);
        all[m.name] = ns::Value(d);
    }
    return all;
}

} // namespace iokit
