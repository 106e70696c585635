/*
 * Collects helpers that query devices, processes, memory and login items and turn the answers into
 * plain values; many report a failed call as an empty or zero result. getLoginItems() merges the
 * user's and the system's autostart folders, and the "DesktopFile" path it gives is the form
 * deleteAppFromLoginItem() accepts. The record functions copy structures to bytes and back,
 * dropping pointers and terminating paths where a record has them. The dark mode provider is the
 * only state kept here between calls, and a mutex guards it.
 */
#include "OCUtil.h"

#include "foundation/Settings.h"
#include "foundation/Utf8.h"
#include "iokit/IOKit.h"
#include "kernel/CodeSigning.h"
#include "kernel/ProcFs.h"
#include "kernel/Sysctl.h"
#include "kernel/Translate.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

// ---------------------------------------------------------------------------------------
// Device registry and loaded modules

std::string OCUtil::IORegistryEntryGetNameInPlane(uint32_t entry, const char* plane) {
    char name[128] = {0};
    if (iokit::IORegistryEntryGetNameInPlane(entry, plane, name) != iokit::kIOReturnSuccess)
        return std::string();
    // A name that is not valid UTF-8 comes back empty, just like a failed lookup.
    return String(name).value_or(std::string());
}

// Starts with the class itself and adds parents until there is none, so an unknown class still
// gives a chain of one. The limit of 64 ends the walk should the lookups ever run in a circle.
std::vector<std::string> OCUtil::IOObjectClassInherit(const std::string& className) {
    std::vector<std::string> chain{className};
    std::optional<std::string> c = iokit::IOObjectCopySuperclassForClass(className);
    while (c && chain.size() < 64) {
        chain.push_back(*c);
        c = iokit::IOObjectCopySuperclassForClass(*c);
    }
    return chain;
}

// Joins the chain from the object's own class upwards, as in "A : B : C".
std::string OCUtil::IOObjectGetClasses(uint32_t object) {
    auto cls = iokit::IOObjectCopyClass(object);
    if (!cls)
        return std::string();
    std::string out;
    for (const std::string& c : IOObjectClassInherit(*cls)) {
        if (!out.empty())
            out += " : ";
        out += c;
    }
    return out;
}

// The object's own class counts too, since the chain begins with it.
bool OCUtil::isInherit(uint32_t object, const std::string& className) {
    auto cls = iokit::IOObjectCopyClass(object);
    if (!cls)
        return false;
    for (const std::string& c : IOObjectClassInherit(*cls))
        if (c == className)
            return true;
    return false;
}

std::string OCUtil::BundleIdentifierForEntry(uint32_t entry) {
    auto cls = iokit::IOObjectCopyClass(entry);
    if (!cls)
        return std::string();
    return iokit::IOObjectCopyBundleIdentifierForClass(*cls).value_or(std::string());
}

ns::Value::Dict OCUtil::properties(uint32_t entry) {
    return iokit::IORegistryEntryCreateCFProperties(entry).value_or(ns::Value::Dict());
}

// 0 also stands for an entry that is no service and for a failed query, so it does not prove that
// the entry is idle.
uint32_t OCUtil::busyState(uint32_t entry) {
    if (!iokit::IOObjectConformsTo(entry, "IOService"))
        return 0;
    uint32_t state = 0;
    if (iokit::IOServiceGetBusyState(entry, &state) != iokit::kIOReturnSuccess)
        return 0;
    return state;
}

// Asks for the services of the entry's class and looks for the entry among them. They are compared
// by registry ID, not by handle number.
bool OCUtil::matched(uint32_t entry) {
    uint64_t id = 0;
    if (iokit::IORegistryEntryGetRegistryEntryID(entry, &id) != iokit::kIOReturnSuccess)
        return false;
    auto cls = iokit::IOObjectCopyClass(entry);
    if (!cls)
        return false;
    auto services = iokit::IOServiceGetMatchingServices(*cls);
    if (!services)
        return false;
    bool found = false;
    for (uint32_t s : *services) {
        uint64_t sid = 0;
        if (iokit::IORegistryEntryGetRegistryEntryID(s, &sid) == iokit::kIOReturnSuccess && sid == id)
            found = true;
        // Each handle in the list has to be released, which is why the loop does not stop at a
        // match.
        iokit::IOObjectRelease(s);
    }
    return found;
}

std::vector<uint32_t> OCUtil::children(uint32_t entry, const char* plane) {
    return iokit::IORegistryEntryGetChildren(entry, plane).value_or(std::vector<uint32_t>());
}

ns::Value::Array OCUtil::kextInfoArray() {
    ns::Value::Array out;
    auto info = iokit::KextManagerCopyLoadedKextInfo();
    if (!info)
        return out;
    for (const auto& [id, v] : *info)
        if (v.type() == ns::Value::Type::Dict)
            out.push_back(v);
    return out;
}

// ---------------------------------------------------------------------------------------
// Login items: XDG autostart entries, the user's and the system's

namespace {

std::string userAutostartDir() {
    return ns::Settings::shared().xdgConfigHome() + "/autostart";
}

std::string systemAutostartDir() {
    return ns::Settings::shared().launchdRoot() + "/etc/xdg/autostart";
}

// A system entry larger than this is not copied when it is hidden; hideSystemEntry() then writes a
// minimal one.
constexpr size_t kMaxDesktopEntrySize = 1u << 16;
constexpr const char* kDesktopSuffix = ".desktop";

// Depends only on the bytes of the string, so a path keeps its id from one run to the next. The
// multiplication wraps at 32 bits, and different paths can share an id. unsigned char keeps bytes
// above 127 from being sign-extended.
uint32_t stableId(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

struct DesktopEntry {
    std::string name;
    std::string exec;
    bool hidden = false;
    std::vector<std::string> onlyShowIn, notShowIn;
};

// Empty items are dropped, so "A;;B;" gives A and B.
std::vector<std::string> splitList(const std::string& value, char separator) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(value);
    while (std::getline(in, item, separator))
        if (!item.empty())
            out.push_back(item);
    return out;
}

// Fills e from the main group and returns false only when the file cannot be opened. Fields whose
// key is absent keep their value, so e should be fresh; of a repeated key the last one counts.
bool readDesktopEntry(const std::string& path, DesktopEntry& e) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    bool inMain = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // Other groups can have a Name and an Exec of their own, which must not replace those
            // of the entry.
            inMain = line == "[Desktop Entry]";
            continue;
        }
        if (!inMain)
            continue;
        // Split at the first '=', so "Exec=app --x=1" keeps "app --x=1" as its value.
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // Spaces around the '=' are dropped; those at the end of the value stay.
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        if (key == "Name")
            e.name = value;
        else if (key == "Exec")
            e.exec = value;
        else if (key == "Hidden")
            e.hidden = value == "true";
        else if (key == "OnlyShowIn")
            e.onlyShowIn = splitList(value, ';');
        else if (key == "NotShowIn")
            e.notShowIn = splitList(value, ';');
    }
    return true;
}

// Whether the entry starts on the current desktop ($XDG_CURRENT_DESKTOP, names joined by ":").
bool startsOnThisDesktop(const DesktopEntry& e) {
    // Without the variable the list is empty: an entry with OnlyShowIn then does not start, while
    // one with only NotShowIn does.
    const char* env = std::getenv("XDG_CURRENT_DESKTOP");
    const std::vector<std::string> desktops = splitList(env ? env : "", ':');
    auto current = [&desktops](const std::string& d) {
        return std::find(desktops.begin(), desktops.end(), d) != desktops.end();
    };
    if (!e.onlyShowIn.empty() && std::none_of(e.onlyShowIn.begin(), e.onlyShowIn.end(), current))
        return false;
    return std::none_of(e.notShowIn.begin(), e.notShowIn.end(), current);
}

// The program of an Exec line: its first word, quotes removed, looked up in the system
// folders when it has no slash. None when it does not exist.
std::optional<std::string> resolveProgram(const std::string& exec) {
    std::string word;
    size_t i = 0;
    while (i < exec.size() && exec[i] == ' ')
        ++i;
    // A quoted program may contain spaces: "/opt/my app/run" followed by options gives /opt/my
    // app/run. A backslash inside the quotes takes the next character as it is.
    if (i < exec.size() && exec[i] == '"') {
        for (++i; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size())
                ++i;
            word += exec[i];
        }
    } else {
        while (i < exec.size() && exec[i] != ' ')
            word += exec[i++];
    }
    if (word.empty())
        return std::nullopt;
    std::vector<std::string> candidates;
    if (word.find('/') != std::string::npos) {
        candidates.push_back(word);
    } else {
        // A fixed list instead of PATH, so the answer does not depend on this process's
        // environment. The first folder that has the name wins.
        for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
            candidates.push_back(std::string(dir) + "/" + word);
    }
    for (const std::string& c : candidates) {
        struct stat st;
        // A relative path such as bin/run is passed over, since it would depend on the working
        // directory.
        if (c[0] == '/' && ::stat(c.c_str(), &st) == 0)
            return c;
    }
    return std::nullopt;
}

std::vector<std::string> desktopFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // A bare ".desktop" does not count: a name must have something before the suffix.
        if (n.size() > 8 && n.compare(n.size() - 8, 8, kDesktopSuffix) == 0)
            names.push_back(n);
    }
    ::closedir(d);
    // getLoginItems() searches these lists with binary_search, which needs them sorted.
    std::sort(names.begin(), names.end());
    return names;
}

// A folder opened without following a link at its last component.
int openAutostartDir(const std::string& dir) {
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The text of a system entry hidden for the user, as the XDG autostart specification has it: the entry with
// Hidden=true, so that a desktop that reads the whole entry finds it complete.
std::string hiddenCopy(const std::string& entry) {
    std::istringstream in(entry);
    std::string line, out;
    bool inMain = false, marked = false;
    while (std::getline(in, line)) {
        // Tests use the line without its carriage return, while the copy gets the line as it was.
        std::string bare = line;
        if (!bare.empty() && bare.back() == '\r')
            bare.pop_back();
        if (!bare.empty() && bare[0] == '[') {
            inMain = bare == "[Desktop Entry]";
            out += line + "\n";
            // The mark goes right below the first main header, and once only if that group appears
            // again.
            if (inMain && !marked) {
                out += "Hidden=true\n";
                marked = true;
            }
            continue;
        }
        const size_t eq = bare.find('=');
        // Old Hidden lines of the main group are left out. A later "Hidden=false" would otherwise
        // win, since readDesktopEntry() keeps the last value. Spaces before the '=' are ignored,
        // so "Hidden =false" goes too.
        if (inMain && eq != std::string::npos &&
            bare.substr(0, bare.find_last_not_of(' ', eq - 1) + 1) == "Hidden")
            continue;
        out += line + "\n";
    }
    // Text without a main group, including the empty text of an oversized entry, gives this
    // minimal entry.
    return marked ? out : "[Desktop Entry]\nHidden=true\n";
}

// Hides a system entry for the user: a file of the same name in the user's folder.
bool hideSystemEntry(const std::string& name) {
    std::string entry;
    {
        std::ifstream in(systemAutostartDir() + "/" + name, std::ios::binary);
        if (!in)
            return false;
        entry.assign(std::istreambuf_iterator<char>(in), {});
        // Emptied rather than cut, as a cut copy would be an incomplete entry; hiddenCopy() turns
        // the empty text into its two-line form.
        if (entry.size() > kMaxDesktopEntrySize)
            entry.clear();
    }
    // The results of mkdir are not looked at because the folders usually exist already; whether
    // the folder can be used shows when it is opened.
    const std::string home = ns::Settings::shared().xdgConfigHome(), dir = userAutostartDir();
    ::mkdir(home.c_str(), 0700);
    ::mkdir(dir.c_str(), 0755);
    const int dfd = openAutostartDir(dir);
    if (dfd < 0)
        return false;
    DesktopEntry already;
    struct stat st;
    // A regular file that already hides the entry is left as it is and counts as success. A link
    // of that name does not count and is replaced below.
    bool ok = ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
              readDesktopEntry(dir + "/" + name, already) && already.hidden;
    if (!ok) {
        // Written aside and moved into place: a link of that name is replaced, never followed.
        const std::string text = hiddenCopy(entry), temporary = "." + name + "." + std::to_string(::getpid());
        // O_EXCL makes the call fail if the temporary name is taken, instead of writing into that
        // file. The name ends in the process id, not in ".desktop", so desktopFiles() never lists
        // a half-written entry.
        const int fd =
            ::openat(dfd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // A short write counts as failure.
            ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
            // close() comes first in the expression so that it runs even after a failed write. Its
            // own result counts as well, since a write error may be reported only then.
            ok = ::close(fd) == 0 && ok;
            // The rename stays within one folder and is atomic: a reader sees the old entry or the
            // complete new one.
            ok = ok && ::renameat(dfd, temporary.c_str(), dfd, name.c_str()) == 0;
            if (!ok)
                ::unlinkat(dfd, temporary.c_str(), 0);
        }
    }
    ::close(dfd);
    return ok;
}

} // namespace

ns::Value::Array OCUtil::getLoginItems() {
    ns::Value::Array out;
    const std::string userDir = userAutostartDir(), systemDir = systemAutostartDir();
    const std::vector<std::string> own = desktopFiles(userDir), system = desktopFiles(systemDir);
    std::vector<std::string> names = own;
    names.insert(names.end(), system.begin(), system.end());
    std::sort(names.begin(), names.end());
    // A name found in both folders becomes one item.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
        DesktopEntry u, s;
        // An own entry that cannot be read counts as absent, and the system's entry of that name
        // is used.
        const bool hasOwn =
            std::binary_search(own.begin(), own.end(), name) && readDesktopEntry(userDir + "/" + name, u);
        const bool hasSystem = std::binary_search(system.begin(), system.end(), name) &&
                               readDesktopEntry(systemDir + "/" + name, s);
        if (!hasOwn && !hasSystem)
            continue;
        // The user's entry takes the place of the system's of the same name; a hidden one is the system's
        // entry removed for this user, which stays its item.
        DesktopEntry e = hasOwn ? u : s;
        std::string file = (hasOwn ? userDir : systemDir) + "/" + name;
        // The item keeps the system file's path, and so its id, before and after it is hidden.
        // Name and Exec are filled in from the system entry when the user's file lacks them, as
        // the minimal hidden entry does.
        if (hasOwn && hasSystem && u.hidden) {
            file = systemDir + "/" + name;
            if (e.exec.empty())
                e.exec = s.exec;
            if (e.name.empty())
                e.name = s.name;
        }
        ns::Value::Dict item;
        item["GetID"] = ns::Value(stableId(file));
        auto program = resolveProgram(e.exec);
        std::string shown = e.name;
        // Without a Name the program's file name is shown, or else the entry's own name without
        // its 8-character suffix: mail.desktop becomes mail.
        if (shown.empty())
            shown = program ? program->substr(program->rfind('/') + 1) : name.substr(0, name.size() - 8);
        item["DisplayName"] = ns::Value(shown);
        if (program)
            item["url"] = ns::Value(*program);
        item["DesktopFile"] = ns::Value(file);
        // An entry that is not hidden but does not start on the current desktop is reported as
        // disabled too.
        item["Disabled"] = ns::Value(e.hidden || !startsOnThisDesktop(e));
        out.push_back(ns::Value(item));
    }
    return out;
}

// Removes a user's entry from disk but only hides a system entry for this user. The folder part
// must equal one of the two autostart folders as text, so another spelling of the same folder is
// refused.
bool OCUtil::deleteAppFromLoginItem(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    bool ok = false;
    // The name is what follows the last slash, so it cannot lead out of the folder. Names
    // beginning with a dot are refused.
    if (name.size() > 8 && name.compare(name.size() - 8, 8, kDesktopSuffix) == 0 && name[0] != '.') {
        if (dir == userAutostartDir()) {
            // The user's own entry: that file only (a link itself, never what it leads to).
            const int dfd = openAutostartDir(dir);
            struct stat st;
            if (dfd < 0) {
                ok = errno == ENOENT; // no folder, no entry
            } else {
                // An entry that is already gone counts as removed. Of what is there, only a link
                // or a regular file owned by this user is unlinked; a folder, for example, is left
                // and reported as a failure.
                if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    ok = errno == ENOENT;
                else if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()))
                    ok = ::unlinkat(dfd, name.c_str(), 0) == 0;
                ::close(dfd);
            }
        } else if (dir == systemAutostartDir()) {
            ok = hideSystemEntry(name);
        }
    }
    if (!ok)
        std::fprintf(stderr, "失败\n");
    return ok;
}

// ---------------------------------------------------------------------------------------
// Text from C memory


std::optional<std::string> OCUtil::String(const char* cString) {
    // Null and invalid UTF-8 both give no value, while an empty C string gives an empty string.
    if (!cString)
        return std::nullopt;
    size_t n = std::strlen(cString);
    if (!ns::isValidUtf8(std::string_view(cString, n)))
        return std::nullopt;
    return std::string(cString, n);
}

// length counts 16-bit units, not characters, and a zero unit does not end the text.
std::string OCUtil::String(const uint16_t* units, size_t length) {
    std::string out;
    if (!units)
        return out;
    for (size_t i = 0; i < length; ++i) {
        uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // A pair carries 10 bits in each half: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600. The extra step of i skips the second half.
            ns::appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            ns::appendUtf8(out, 0xFFFD); // a lone surrogate
        } else {
            ns::appendUtf8(out, u);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Kernel records, hardware values, signals

kern::proc_taskinfo OCUtil::procTaskinfo(int32_t pid) {
    kern::proc_taskinfo r;
    // The result of the call below is not looked at, so a process that cannot be read has to show
    // as a record of zeros.
    std::memset(&r, 0, sizeof r);
    kern::proc_pidinfo(pid, kern::PROC_PIDTASKINFO, 0, &r, int(sizeof r));
    return r;
}

kern::proc_bsdinfo OCUtil::proc_bsdinfo(int32_t pid) {
    kern::proc_bsdinfo r;
    // Cleared for the same reason as in procTaskinfo(): a failed query leaves zeros.
    std::memset(&r, 0, sizeof r);
    kern::proc_pidinfo(pid, kern::PROC_PIDTBSDINFO, 0, &r, int(sizeof r));
    return r;
}

uint64_t OCUtil::startTimeBaseMicros() {
    return kern::procfs::startTimeBaseMicros(ns::Settings::shared().procRoot());
}

kern::rusage_info_v4 OCUtil::rusage_info_v4(int32_t pid) {
    kern::rusage_info_v4 r;
    std::memset(&r, 0, sizeof r);
    kern::proc_pid_rusage(pid, kern::RUSAGE_INFO_V4, &r);
    return r;
}

std::string OCUtil::descriptionForSt_mode(uint16_t mode) {
    // Only the type bits are compared, so permissions do not matter. An unknown type gives an
    // empty string.
    switch (mode & kern::mode::IFMT) {
    case kern::mode::IFREG:
        return "file";
    case kern::mode::IFLNK:
        return "link";
    case kern::mode::IFSOCK:
        return "socket";
    case kern::mode::IFWHT:
        return "OBSOLETE";
    case kern::mode::IFIFO:
        return "fifo";
    case kern::mode::IFCHR:
        return "char";
    case kern::mode::IFDIR:
        return "directory";
    case kern::mode::IFBLK:
        return "block";
    default:
        return "";
    }
}

int64_t OCUtil::hw_memorySize() {
    int mib[2] = {kern::CTL_HW, kern::HW_MEMSIZE};
    int64_t v = 0;
    size_t len = sizeof v;
    // 0 means that the value could not be read.
    if (kern::sysctl(mib, 2, &v, &len, nullptr, 0) != 0)
        return 0;
    return v;
}

int32_t OCUtil::hw_ncpu() {
    int mib[2] = {kern::CTL_HW, kern::HW_NCPU};
    int32_t v = 0;
    size_t len = sizeof v;
    if (kern::sysctl(mib, 2, &v, &len, nullptr, 0) != 0)
        return 0;
    return v;
}

namespace {
std::mutex gDarkModeLock;
std::function<bool()> gDarkModeProvider;
} // namespace

bool OCUtil::isDarkMode() {
    std::function<bool()> p;
    {
        std::lock_guard<std::mutex> lock(gDarkModeLock);
        // The provider is copied under the lock and called after it is released. It may therefore
        // take its time, or call setDarkModeProvider() itself, without a deadlock.
        p = gDarkModeProvider;
    }
    return p ? p() : false;
}

// An empty function removes the provider, and isDarkMode() then answers false.
void OCUtil::setDarkModeProvider(std::function<bool()> provider) {
    std::lock_guard<std::mutex> lock(gDarkModeLock);
    gDarkModeProvider = std::move(provider);
}

int32_t OCUtil::proc_terminate(int32_t pid) {
    int sig = 0;
    return kern::proc_terminate(pid, &sig);
}

bool OCUtil::kill(int32_t pid, int32_t signal) {
    return kern::sendSignal(pid, signal);
}

// Opens the two kernel event sources in turn and closes them again, so the answer only tells
// whether they can be had at this moment. The first failure decides: EPERM gives 4, EMFILE gives
// 6, any other cause outside those two groups 2.
int32_t OCUtil::tryNewEsClient() {
    constexpr int32_t kSuccess = 0, kInternal = 2, kNotPermitted = 4, kTooManyClients = 6;
    auto result = [](int err) {
        if (err == EPERM || err == EACCES)
            return kNotPermitted;
        if (err == EMFILE || err == ENFILE)
            return kTooManyClients;
        return kInternal;
    };
    // File events with permission decisions.
    int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fan < 0)
        return result(errno);
    ::close(fan);
    // Process events from the proc connector.
    int nl = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (nl < 0)
        return result(errno);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    addr.nl_pid = 0;
    // Opening the socket needs no special right, but joining the process event group does, so it
    // is bind() that shows whether events may be received.
    int rc = ::bind(nl, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved at once, because close() may change errno.
    int err = errno;
    ::close(nl);
    if (rc != 0)
        return result(err);
    return kSuccess;
}

// ---------------------------------------------------------------------------------------
// Records as data

namespace {
// The bytes are the record as it lies in memory, padding included, so only a reader with the same
// structure layout can use them.
template <typename T> ns::Bytes toBytes(const T* rec) {
    if (!rec)
        return ns::Bytes();
    const auto* p = reinterpret_cast<const uint8_t*>(rec);
    return ns::Bytes(p, p + sizeof(T));
}

template <typename T> std::optional<T> fromBytes(const ns::Bytes& data) {
    // The size must match exactly, which refuses cut data and records of another size before
    // anything is copied.
    if (data.size() != sizeof(T))
        return std::nullopt;
    T rec;
    // Copied rather than cast, since the bytes need not be aligned for T.
    std::memcpy(&rec, data.data(), sizeof(T));
    return rec;
}
} // namespace

ns::Bytes OCUtil::dataWithUlumex_proc_info(const ulumex_proc_info* info) {
    if (!info)
        return ns::Bytes();
    // The text pointers are addresses of this process: they never leave it.
    ulumex_proc_info copy = *info;
    copy.pathname = copy.cmdln = copy.curdir = copy.rootdir = nullptr;
    return toBytes(&copy);
}

std::optional<ulumex_proc_info> OCUtil::ulumex_proc_infoFromData(const ns::Bytes& data) {
    auto r = fromBytes<ulumex_proc_info>(data);
    if (r) // never hand out a pointer that came from elsewhere
        r->pathname = r->cmdln = r->curdir = r->rootdir = nullptr;
    return r;
}

ns::Bytes OCUtil::dataWithUlumex_thrd_info(const ulumex_thrd_info* info) {
    return toBytes(info);
}

std::optional<ulumex_thrd_info> OCUtil::ulumex_thrd_infoFromData(const ns::Bytes& data) {
    return fromBytes<ulumex_thrd_info>(data);
}

ns::Bytes OCUtil::dataWithUlumex_fd_info(const ulumex_fd_info* info) {
    return toBytes(info);
}

std::optional<ulumex_fd_info> OCUtil::ulumex_fd_infoFromData(const ns::Bytes& data) {
    auto r = fromBytes<ulumex_fd_info>(data);
    // Received bytes may lack a terminator. Forcing the last one to null lets path be read as a C
    // string; a path that fills the whole array loses its last character.
    if (r)
        r->path[sizeof r->path - 1] = '\0';
    return r;
}

ns::Bytes OCUtil::dataWithUlumex_mmblock_info(const ulumex_mmblock_info* info) {
    return toBytes(info);
}

std::optional<ulumex_mmblock_info> OCUtil::ulumex_mmblock_infoFromData(const ns::Bytes& data) {
    auto r = fromBytes<ulumex_mmblock_info>(data);
    // Terminated as in ulumex_fd_infoFromData(), since these bytes may also come without a null.
    if (r)
        r->path[sizeof r->path - 1] = '\0';
    return r;
}

ns::Bytes OCUtil::dataWithUlumex_sockfd_info(const ulumex_sockfd_info* info) {
    return toBytes(info);
}

#ifdef OCUTIL_HAS_QXK_UVETRA_MONINFO
ns::Bytes OCUtil::dataWithQxk_uvetra_moninfo(const qxk_uvetra_moninfo* info) {
    return toBytes(info);
}

std::optional<qxk_uvetra_moninfo> OCUtil::qxk_uvetra_moninfoFromData(const ns::Bytes& data) {
    auto r = fromBytes<qxk_uvetra_moninfo>(data);
    // The same guard for procPath, which later readers may treat as a C string.
    if (r)
        r->procPath[sizeof r->procPath - 1] = '\0';
    return r;
}
#endif

// ---------------------------------------------------------------------------------------
// Memory reads, byte search, addresses

std::optional<ns::Bytes> OCUtil::memDataForPid(int32_t pid, uint64_t address, uint32_t size) {
    // Checked before the allocation, so a huge size cannot cost any memory.
    if (size == 0 || size > kMaxMemoryRead)
        return std::nullopt;
    ns::Bytes buffer;
    try {
        buffer.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    // Any positive result counts as success. The buffer keeps the size asked for, and bytes the
    // call did not fill stay zero.
    if (ulumex_vmread(pid, address, buffer.data(), size) <= 0)
        return std::nullopt;
    return buffer;
}

std::vector<ulumex_mmblock_info> OCUtil::walkMmblocks(int32_t pid, const MmblockSource& source) {
    std::vector<ulumex_mmblock_info> out;
    // With a source, the records are collected through forEachMmblock().
    if (source) {
        forEachMmblock(pid, source, [&out](const ulumex_mmblock_info& rec) { out.push_back(rec); });
        return out;
    }
    // The library writes the records straight into the list, made of cleared records once their number is known.
    ulumex_mmblock_visit visit{};
    visit.context = &out;
    visit.slot = [](void* context, int32_t index, int32_t count) -> ulumex_mmblock_info* {
        auto& list = *static_cast<std::vector<ulumex_mmblock_info>*>(context);
        // The list gets its full size with index 0, so that index has to be asked for first. It is
        // not resized while the library writes, which keeps the returned pointers valid.
        if (index == 0)
            list.assign(size_t(count), ulumex_mmblock_info{});
        return &list[size_t(index)];
    };
    const int32_t n = ulumex_visit_mmblocks(pid, &visit);
    // Cuts off records that were made but not counted in the result; a negative result leaves the
    // list empty.
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

// Both ways use one record for all regions, so the visitor must copy what it wants to keep after
// it returns.
void OCUtil::forEachMmblock(int32_t pid, const MmblockSource& source,
                            const std::function<void(const ulumex_mmblock_info&)>& visit) {
    if (!source) {
        // One pass over the map, each record filled over the last one.
        struct Context {
            const std::function<void(const ulumex_mmblock_info&)>* visit;
            ulumex_mmblock_info rec{};
        } context{&visit};
        ulumex_mmblock_visit v{};
        v.context = &context;
        v.slot = [](void* c, int32_t, int32_t) { return &static_cast<Context*>(c)->rec; };
        v.filled = [](void* c, const ulumex_mmblock_info* info, int32_t) {
            (*static_cast<Context*>(c)->visit)(*info);
            return int32_t(0);
        };
        ulumex_visit_mmblocks(pid, &v);
        return;
    }
    uint64_t address = 0;
    ulumex_mmblock_info rec;
    for (;;) {
        // Cleared before each call, so values of the last region cannot linger; a source that
        // leaves size alone ends the loop.
        std::memset(&rec, 0, sizeof rec);
        const int32_t r = source(pid, address, &rec);
        if (r < 0 || rec.size == 0)
            break;
        visit(rec);
        // The next query starts where this region ends: 0x1000 with size 0x2000 leads to 0x3000.
        const uint64_t next = rec.address + rec.size;
        // Stops when the address does not advance, which would loop forever, or when the sum
        // wraps: a last page at 0xFFFFFFFFFFFFF000 gives 0.
        if (next <= address || next < rec.address)
            break;
        address = next;
    }
}

bool OCUtil::FindBytes(const void* pattern, uint64_t patternLength, const void* data, uint64_t dataLength) {
    if (patternLength > dataLength)
        return false;
    // An empty pattern is found in any data. This comes before the null test because a null
    // pointer is allowed when the length is 0.
    if (patternLength == 0)
        return true;
    if (!pattern || !data)
        return false;
    return ::memmem(data, size_t(dataLength), pattern, size_t(patternLength)) != nullptr;
}

bool OCUtil::findata(const ns::Bytes& pattern, const ns::Bytes& data) {
    if (data.size() < pattern.size())
        return false;
    // An empty vector may return a null pointer, which FindBytes() accepts together with length 0.
    return FindBytes(pattern.data(), pattern.size(), data.data(), data.size());
}

std::string OCUtil::ipAddress(const void* address, int32_t family) {
    // family uses the numbering of kern::af, which can differ from that of Linux, so it is
    // translated before inet_ntop() sees it. An unknown family gives an empty string.
    auto linuxFamily = kern::addressFamilyToLinux(family);
    if (!address || !linuxFamily)
        return std::string();
    // Room for the longest plain IPv6 text: 32 digits, 7 colons and the null make 40. address must
    // point to 4 bytes for IPv4 or 16 for IPv6, in network order.
    char buf[40] = {0};
    if (!::inet_ntop(*linuxFamily, address, buf, sizeof buf))
        return std::string();
    return buf;
}

std::string ipAddrText(const ip_addr& a) {
    // Type 1 is read as IPv6 and put in brackets, as in [::1], so that a port can follow without
    // confusion. Every other type is read as IPv4.
    if (a.type == 1)
        return "[" + OCUtil::ipAddress(a.u.ipv6.addr, kern::af::INET6) + "]";
    return OCUtil::ipAddress(a.u.ipv4, kern::af::INET);
}
