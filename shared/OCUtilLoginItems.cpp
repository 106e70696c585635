// OCUtil's login items: the XDG autostart entries of the user's and of the system's folder, listed, and
// removed for the user.

#include "OCUtil.h"

#include "foundation/Settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string userAutostartDir() {
    return ns::Settings::shared().xdgConfigHome() + "/autostart";
}

std::string systemAutostartDir() {
    return ns::Settings::shared().launchdRoot() + "/etc/xdg/autostart";
}

constexpr size_t kMaxDesktopEntrySize = 1u << 16;
constexpr const char* kDesktopSuffix = ".desktop";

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

std::vector<std::string> splitList(const std::string& value, char separator) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(value);
    while (std::getline(in, item, separator))
        if (!item.empty())
            out.push_back(item);
    return out;
}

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
            inMain = line == "[Desktop Entry]";
            continue;
        }
        if (!inMain)
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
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
        for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
            candidates.push_back(std::string(dir) + "/" + word);
    }
    for (const std::string& c : candidates) {
        struct stat st;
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
        if (n.size() > 8 && n.compare(n.size() - 8, 8, kDesktopSuffix) == 0)
            names.push_back(n);
    }
    ::closedir(d);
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
        std::string bare = line;
        if (!bare.empty() && bare.back() == '\r')
            bare.pop_back();
        if (!bare.empty() && bare[0] == '[') {
            inMain = bare == "[Desktop Entry]";
            out += line + "\n";
            if (inMain && !marked) {
                out += "Hidden=true\n";
                marked = true;
            }
            continue;
        }
        const size_t eq = bare.find('=');
        if (inMain && eq != std::string::npos &&
            bare.substr(0, bare.find_last_not_of(' ', eq - 1) + 1) == "Hidden")
            continue;
        out += line + "\n";
    }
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
        if (entry.size() > kMaxDesktopEntrySize)
            entry.clear();
    }
    const std::string home = ns::Settings::shared().xdgConfigHome(), dir = userAutostartDir();
    ::mkdir(home.c_str(), 0700);
    ::mkdir(dir.c_str(), 0755);
    const int dfd = openAutostartDir(dir);
    if (dfd < 0)
        return false;
    DesktopEntry already;
    struct stat st;
    bool ok = ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
              readDesktopEntry(dir + "/" + name, already) && already.hidden;
    if (!ok) {
        // Written aside and moved into place: a link of that name is replaced, never followed.
        const std::string text = hiddenCopy(entry), temporary = "." + name + "." + std::to_string(::getpid());
        const int fd =
            ::openat(dfd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
            ok = ::close(fd) == 0 && ok;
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
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
        DesktopEntry u, s;
        const bool hasOwn =
            std::binary_search(own.begin(), own.end(), name) && readDesktopEntry(userDir + "/" + name, u);
        const bool hasSystem = std::binary_search(system.begin(), system.end(), name) &&
                               readDesktopEntry(systemDir + "/" + name, s);
        if (!hasOwn && !hasSystem)
            continue;
        // The user's entry takes the place of the system's of the same name; a hidden one is the system's
        // entry removed for this user: it is no item of the user's any more.
        if (hasOwn && hasSystem && u.hidden)
            continue;
        const DesktopEntry& e = hasOwn ? u : s;
        const std::string file = (hasOwn ? userDir : systemDir) + "/" + name;
        ns::Value::Dict item;
        item["GetID"] = ns::Value(stableId(file));
        auto program = resolveProgram(e.exec);
        std::string shown = e.name;
        if (shown.empty())
            shown = program ? program->substr(program->rfind('/') + 1) : name.substr(0, name.size() - 8);
        item["DisplayName"] = ns::Value(shown);
        if (program)
            item["url"] = ns::Value(*program);
        item["DesktopFile"] = ns::Value(file);
        item["Disabled"] = ns::Value(e.hidden || !startsOnThisDesktop(e));
        out.push_back(ns::Value(item));
    }
    return out;
}

bool OCUtil::deleteAppFromLoginItem(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    bool ok = false;
    if (name.size() > 8 && name.compare(name.size() - 8, 8, kDesktopSuffix) == 0 && name[0] != '.') {
        if (dir == userAutostartDir()) {
            // The user's own entry: that file only (a link itself, never what it leads to).
            const int dfd = openAutostartDir(dir);
            struct stat st;
            if (dfd < 0) {
                ok = errno == ENOENT; // no folder, no entry
            } else {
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
