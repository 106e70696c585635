/*
 * Lists, switches and deletes startup items kept as property lists, and adds the systemd units to
 * the same lists. For listing, items opens each folder, walk collects files by path, and
 * itemFromData and itemFor turn each one into a map of texts. For changes, resolve checks the path
 * against the launch folders and returns an open parent folder, in which the rename or unlink is
 * then done. An item is disabled by its file name, which gets ".disable" at the end.
 */
#include "Launchd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include "FolderAccess.h"
#include "OCUtil.h"
#include "SystemdUnits.h"
#include "Util.h"
#include "foundation/FileIO.h"
#include "foundation/Settings.h"

namespace {

using folders::components;
using folders::Fd;
using folders::openFolder;

constexpr const char* kPlist = ".plist";
constexpr const char* kDisabled = ".plist.disable";
constexpr size_t kDisableLength = 8; // ".disable"
constexpr int kMaxDepth = 32;

std::string root() {
    return ns::Settings::shared().launchdRoot();
}

StartupRefusal errorText(int error) {
    return {StartupRefusal::failed, {}, std::strerror(error)};
}

bool validText(const std::string& s) {
    return OCUtil::String(s.c_str()).has_value();
}

// Parses one property list into an item; gives none when the data is empty, too large, not a
// dictionary, or names no program.
std::optional<Launchd::Item> itemFromData(const std::string& data, const std::string& path,
                                          const std::string& launchType) {
    if (data.empty() || data.size() > Launchd::kMaxPlistSize)
        return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(data.data(), uint32_t(data.size()), &raw);
    std::unique_ptr<void, void (*)(plist_t)> root(raw, plist_free);
    if (!raw || plist_get_node_type(raw) != PLIST_DICT)
        return std::nullopt;
    auto stringOf = [](plist_t node) -> std::optional<std::string> {
        if (!node || plist_get_node_type(node) != PLIST_STRING)
            return std::nullopt;
        uint64_t len = 0;
        const char* p = plist_get_string_ptr(node, &len);
        return p ? std::optional<std::string>(std::string(p, size_t(len))) : std::nullopt;
    };
    std::optional<std::vector<std::string>> args;
    if (plist_t a = plist_dict_get_item(raw, "ProgramArguments");
        a && plist_get_node_type(a) == PLIST_ARRAY) {
        std::vector<std::string> list;
        uint32_t n = plist_array_get_size(a);
        // One element that is not a string discards the whole list, so a command with a gap in it
        // is not shown.
        bool allText = true;
        for (uint32_t i = 0; i < n && allText; ++i) {
            auto s = stringOf(plist_array_get_item(a, i));
            if (s)
                list.push_back(*s);
            else
                allText = false;
        }
        if (allText)
            args = std::move(list);
    }
    std::string program;
    std::optional<std::vector<std::string>> arguments;
    // With a Program key the argument list is kept whole. Without it the first element is the
    // program: ["/bin/sh", "-c", "x"] gives program "/bin/sh" and arguments "-c x". A list of one
    // element then leaves the arguments unset.
    if (auto prog = stringOf(plist_dict_get_item(raw, "Program"))) {
        program = *prog;
        arguments = args;
    } else {
        if (!args || args->empty())
            return std::nullopt;
        program = (*args)[0];
        if (args->size() > 1)
            arguments = std::vector<std::string>(args->begin() + 1, args->end());
    }
    return Launchd::itemFor(program, arguments, path, launchType);
}

// Takes over dirFd and closes it on every path: directly when fdopendir fails, otherwise through
// closedir.
void walk(int dirFd, const std::string& prefix, int depth, const std::string& launchType,
          std::map<std::string, Launchd::Item>& found, std::map<std::string, std::string>& disabled) {
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
        ::close(dirFd);
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(d, ::closedir);
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        // The entry itself is examined, not what a link points to, so links fail both type tests
        // below and are skipped. An entry that vanished since readdir is skipped too.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        std::string path = prefix + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            // Each level keeps its folder open during the recursion, so the depth limit also
            // bounds the descriptors in use. The starting folder is depth 0, and folders below
            // depth 32 are not entered.
            if (depth < kMaxDepth) {
                int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0)
                    walk(sub, path, depth + 1, launchType, found, disabled);
            }
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        bool off = name.ends_with(kDisabled);
        if (!off && !name.ends_with(kPlist))
            continue;
        auto data = ns::readFileAt(::dirfd(d), e->d_name, Launchd::kMaxPlistSize);
        if (!data)
            continue;
        auto item = itemFromData(*data, path, launchType);
        if (!item)
            continue;
        if (off) {
            (*item)["disable"] = "disable";
            // Maps the enabled name to the disabled file: "/d/a.plist.disable" is stored under
            // "/d/a.plist". The caller uses this to find pairs.
            disabled[path.substr(0, path.size() - kDisableLength)] = path;
        }
        found[path] = std::move(*item);
    }
}

// A change request's file: the folder it lies in (opened without following links) and
// its name there. `missing` is set when the path lies inside a folder but is not there.
struct Target {
    Fd dir;
    std::string name;
    bool missing = false;
};

// Has three outcomes: none with why filled in, a target marked missing, or a target whose file was
// found to be a regular file in the open folder.
std::optional<Target> resolve(const std::string& path, const std::string& home, StartupRefusal& why) {
    auto parts = components(path);
    const StartupRefusal outside{
        StartupRefusal::notAnItem, {}, "is not a property list inside the launch folders"};
    if (!parts || parts->empty() || path.back() == '/') {
        why = outside;
        return std::nullopt;
    }
    const std::string& name = parts->back();
    if (!name.ends_with(kPlist) && !name.ends_with(kDisabled)) {
        why = outside;
        return std::nullopt;
    }
    for (const std::string& folder : Launchd::folders(home)) {
        auto fparts = components(folder);
        // The path must have at least one component more than the folder; this also keeps the
        // comparison below from reading past the end of parts.
        if (!fparts || fparts->size() >= parts->size())
            continue;
        // Whole components are compared, so "/Library/LaunchDaemonsX/a.plist" does not count as
        // inside "/Library/LaunchDaemons".
        if (!std::equal(fparts->begin(), fparts->end(), parts->begin()))
            continue;
        Target t;
        t.name = name;
        // The parent may be a subfolder of the launch folder. Its descriptor stays in the target,
        // so the later change happens in the very folder examined here, even if the path is
        // renamed in between.
        t.dir = openFolder(*parts, parts->size() - 1);
        if (t.dir.fd < 0) {
            // A missing folder means a missing file, which the callers judge for themselves; any
            // other error is a refusal.
            if (errno != ENOENT) {
                why = {StartupRefusal::notAnItem,
                       {},
                       "its folder cannot be opened without following a link: " +
                           std::string(std::strerror(errno))};
                return std::nullopt;
            }
            t.missing = true;
            return t;
        }
        struct stat st;
        if (::fstatat(t.dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                why = errorText(errno);
                return std::nullopt;
            }
            t.missing = true;
            return t;
        }
        if (!S_ISREG(st.st_mode)) {
            why = {StartupRefusal::notAnItem, {}, "is not a regular file"};
            return std::nullopt;
        }
        return t;
    }
    why = outside;
    return std::nullopt;
}

} // namespace

// These are the folders in which resolve accepts a change. The home path is appended to the root
// as it is: root "/r" and home "/home/u" give "/r/home/u/Library/LaunchAgents". An empty home adds
// nothing.
std::vector<std::string> Launchd::folders(const std::string& home) {
    const std::string r = root();
    std::vector<std::string> out = {r + "/Library/LaunchDaemons", r + "/System/Library/LaunchDaemons",
                                    r + "/Library/LaunchAgents", r + "/System/Library/LaunchAgents"};
    if (!home.empty()) {
        out.push_back(r + home + "/Library/LaunchDaemons");
        out.push_back(r + home + "/Library/LaunchAgents");
    }
    return out;
}

std::optional<Launchd::Item> Launchd::itemFor(const std::string& program,
                                              const std::optional<std::vector<std::string>>& arguments,
                                              const std::string& file, const std::string& launchType) {
    Item item;
    auto bundle = Util::appBundlePath(program);
    std::string shown = bundle ? *bundle : program;
    // Trailing slashes would leave an empty name after the last slash; "/Applications/A.app/" is
    // shown as "A.app". A lone "/" is kept.
    while (shown.size() > 1 && shown.back() == '/')
        shown.pop_back();
    if (bundle)
        item["Bundle"] = *bundle;
    size_t slash = shown.rfind('/');
    item["启动项"] = slash == std::string::npos ? shown : shown.substr(slash + 1);
    item["配置文件"] = file;
    item["路径"] = program;
    if (arguments) {
        std::string joined;
        // The arguments are joined by single spaces for display, and the borders between them are
        // lost: "-c" and "a b" become "-c a b".
        for (size_t i = 0; i < arguments->size(); ++i)
            joined += (i ? " " : "") + (*arguments)[i];
        item["参数"] = joined;
    }
    item["launchType"] = launchType;
    // Texts that are not UTF-8 cannot be shown or sent back; such an item is left out.
    for (const auto& [k, v] : item)
        if (!validText(v))
            return std::nullopt;
    return item;
}

// Reads one file through its parent folder, opened without following links; a failure at any step
// gives none.
std::optional<Launchd::Item> Launchd::item(const std::string& plist, const std::string& launchType) {
    auto parts = components(plist);
    if (!parts || parts->empty())
        return std::nullopt;
    Fd dir = openFolder(*parts, parts->size() - 1);
    if (dir.fd < 0)
        return std::nullopt;
    auto data = ns::readFileAt(dir.fd, parts->back().c_str(), kMaxPlistSize);
    if (!data)
        return std::nullopt;
    return itemFromData(*data, plist, launchType);
}

std::vector<Launchd::Item> Launchd::items(const std::vector<std::string>& folders,
                                          const std::string& launchType) {
    std::map<std::string, Item> found;
    std::map<std::string, std::string> disabled;
    for (const std::string& folder : folders) {
        auto parts = components(folder);
        if (!parts)
            continue;
        Fd dir = openFolder(*parts, parts->size());
        if (dir.fd < 0)
            continue;
        // walk closes the descriptor itself, so leaving it in dir would close it a second time.
        int fd = dir.fd;
        dir.fd = -1; // the walk owns it now
        walk(fd, folder, 0, launchType, found, disabled);
    }
    // When "a.plist" and "a.plist.disable" both gave an item, the enabled one stands for the pair.
    // This runs after all folders are walked, because readdir returns names in no fixed order.
    for (const auto& [enabledPath, disabledPath] : disabled)
        if (found.count(enabledPath))
            found.erase(disabledPath);
    std::vector<Item> out;
    out.reserve(found.size());
    // The map is ordered by path, so the list comes out sorted and each path appears once.
    for (auto& [path, item] : found)
        out.push_back(std::move(item));
    return out;
}

std::vector<Launchd::Item> Launchd::daemons(const std::string& home) {
    const std::string r = root();
    // With an empty home both folders are the same; its files still appear once, since items
    // collects them by path.
    auto out = items({r + "/Library/LaunchDaemons", r + home + "/Library/LaunchDaemons"}, "LaunchDaemons");
    auto sys = items({r + "/System/Library/LaunchDaemons"}, "SystemLaunchDaemons");
    out.insert(out.end(), std::make_move_iterator(sys.begin()), std::make_move_iterator(sys.end()));
    auto units = SystemdUnits::daemons();
    out.insert(out.end(), std::make_move_iterator(units.begin()), std::make_move_iterator(units.end()));
    return out;
}

// Builds the list in the same order as daemons: local and user folders, system folders, then
// units. Here the unit lookup also needs the home folder.
std::vector<Launchd::Item> Launchd::agents(const std::string& home) {
    const std::string r = root();
    auto out = items({r + "/Library/LaunchAgents", r + home + "/Library/LaunchAgents"}, "LaunchAgents");
    auto sys = items({r + "/System/Library/LaunchAgents"}, "SystemLaunchAgents");
    out.insert(out.end(), std::make_move_iterator(sys.begin()), std::make_move_iterator(sys.end()));
    auto units = SystemdUnits::agents(home);
    out.insert(out.end(), std::make_move_iterator(units.begin()), std::make_move_iterator(units.end()));
    return out;
}

// Succeeds without touching the disk when the file is already in the wanted state. A caller may
// pass null for why; the reason then goes to a local.
bool Launchd::setEnabled(const std::string& path, bool enable, const std::string& home, StartupRefusal* why) {
    StartupRefusal reason;
    if (!why)
        why = &reason;
    // Unit files are handled before resolve, which would refuse their names for not ending in a
    // property list suffix.
    if (SystemdUnits::isUnitPath(path, home))
        return SystemdUnits::setEnabled(path, enable, home, why);
    auto t = resolve(path, home, *why);
    if (!t)
        return false;
    // A missing file is a failure here, while deleteItem counts it as done.
    if (t->missing) {
        *why = {StartupRefusal::missing, {}, "does not exist"};
        return false;
    }
    std::string target;
    // Enabling "a.plist.disable" renames it to "a.plist", and disabling "a.plist" renames it to
    // "a.plist.disable". The other two combinations already hold and return true.
    if (t->name.ends_with(kDisabled) && enable)
        target = t->name.substr(0, t->name.size() - kDisableLength);
    else if (!t->name.ends_with(kPlist) || enable)
        return true;
    else
        target = t->name + ".disable";
    // The rename replaces a file of the target's name, never a folder.
    if (::renameat(t->dir.fd, t->name.c_str(), t->dir.fd, target.c_str()) == 0)
        return true;
    *why = errorText(errno);
    return false;
}

bool Launchd::deleteItem(const std::string& path, const std::string& home, StartupRefusal* why) {
    StartupRefusal reason;
    if (!why)
        why = &reason;
    if (SystemdUnits::isUnitPath(path, home))
        return SystemdUnits::deleteUnit(path, home, why);
    auto t = resolve(path, home, *why);
    if (!t)
        return false;
    // The wanted result is already there, so repeating a delete succeeds.
    if (t->missing)
        return true;
    // Without AT_REMOVEDIR a folder that took the file's place is not removed, and the call fails
    // instead.
    if (::unlinkat(t->dir.fd, t->name.c_str(), 0) == 0)
        return true;
    *why = errorText(errno);
    return false;
}

std::optional<std::string> Launchd::json(const std::vector<Item>& items) {
    // dump throws on text that is not UTF-8; the caller then gets none instead of an exception. An
    // empty list gives an empty array, not none.
    try {
        nlohmann::json a = nlohmann::json::array();
        for (const Item& i : items) {
            nlohmann::json o = nlohmann::json::object();
            for (const auto& [k, v] : i)
                o[k] = v;
            a.push_back(std::move(o));
        }
        return a.dump(2);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
