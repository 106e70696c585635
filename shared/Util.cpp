/*
 * Turns raw kernel numbers into readable text, splits paths, and runs a program while collecting
 * what it prints. The formatters rest on shared static tables, searched in one of two ways: flag
 * words collect the entries that share a bit with them, while plain values take the first entry
 * that equals them. The tables are built on first use and handed out by reference, and their order
 * is the order of the names in the text.
 */
#include "Util.h"

#include "kernel/Translate.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Util {

const NameTable& mmapFlagsTable() {
    static const NameTable t{{1, "MAP_SHARED"},
                             {2, "MAP_PRIVATE"},
                             {16, "MAP_FIXED"},
                             {32, "MAP_RENAME"},
                             {64, "MAP_NORESERVE"},
                             {128, "MAP_RESERVED0080"},
                             {256, "MAP_NOEXTEND"},
                             {512, "MAP_HASSEMAPHORE"},
                             {1024, "MAP_NOCACHE"},
                             {2048, "MAP_JIT"},
                             {4096, "MAP_ANONYMOUS"},
                             {8192, "MAP_RESILIENT_CODESIGN"},
                             {16384, "MAP_RESILIENT_MEDIA"}};
    return t;
}

// Value 4 stands here twice, so flags of 4 read "FNONBLOCK|FNDELAY".
const NameTable& openFlagsTable() {
    static const NameTable t{{1, "FREAD"},    {2, "FWRITE"},         {8, "FAPPEND"},   {64, "FASYNC"},
                             {128, "FFSYNC"}, {0x400000, "FFDSYNC"}, {4, "FNONBLOCK"}, {4, "FNDELAY"}};
    return t;
}

// Some entries cover several bits, and one shared bit is enough to list them. A protection of 1
// therefore reads "VM_PROT_READ|VM_PROT_DEFAULT", as 3 & 1 is 1, and 4 brings in
// VM_PROT_EXECUTE_ONLY, as 132 & 4 is 4.
const NameTable& vmProtTable() {
    static const NameTable t{
        {1, "VM_PROT_READ"},     {2, "VM_PROT_WRITE"},        {4, "VM_PROT_EXECUTE"},
        {3, "VM_PROT_DEFAULT"},  {8, "VM_PROT_NO_CHANGE"},    {16, "VM_PROT_COPY"},
        {64, "VM_PROT_IS_MASK"}, {128, "VM_PROT_STRIP_READ"}, {132, "VM_PROT_EXECUTE_ONLY"}};
    return t;
}

const NameTable& guardFlagsTable() {
    static const NameTable t{{1, "PROC_FI_GUARD_CLOSE"},
                             {2, "PROC_FI_GUARD_DUP"},
                             {4, "PROC_FI_GUARD_SOCKET_IPC"},
                             {8, "PROC_FI_GUARD_FILEPORT"}};
    return t;
}

// Uses the BSD numbering, in which 10 is SIGBUS, whereas Linux on common machines has SIGUSR1
// there. A number taken from Linux must go through kern::signalFromLinux() first, as run() does.
const NameTable& signalTable() {
    static const NameTable t{{1, "SIGHUP"},   {2, "SIGINT"},     {3, "SIGQUIT"},  {4, "SIGILL"},
                             {5, "SIGTRAP"},  {6, "SIGABRT"},    {7, "SIGEMT"},   {8, "SIGFPE"},
                             {9, "SIGKILL"},  {10, "SIGBUS"},    {11, "SIGSEGV"}, {12, "SIGSYS"},
                             {13, "SIGPIPE"}, {14, "SIGALRM"},   {15, "SIGTERM"}, {16, "SIGURG"},
                             {17, "SIGSTOP"}, {18, "SIGTSTP"},   {19, "SIGCONT"}, {20, "SIGCHLD"},
                             {21, "SIGTTIN"}, {22, "SIGTTOU"},   {23, "SIGIO"},   {24, "SIGXCPU"},
                             {25, "SIGXFSZ"}, {26, "SIGVTALRM"}, {27, "SIGPROF"}, {28, "SIGWINCH"},
                             {29, "SIGINFO"}, {30, "SIGUSR1"},   {31, "SIGUSR2"}, {32, "NSIG"}};
    return t;
}

const NameTable& shareModeTable() {
    static const NameTable t{
        {1, "SM_COW"},        {2, "SM_PRIVATE"},         {3, "SM_EMPTY"},          {4, "SM_SHARED"},
        {5, "SM_TRUESHARED"}, {6, "SM_PRIVATE_ALIASED"}, {7, "SM_SHARED_ALIASED"}, {8, "SM_LARGE_PAGE"}};
    return t;
}

const NameTable& procStateTable() {
    static const NameTable t{{1, "SIDL"}, {2, "SRUN"}, {3, "SSLEEP"}, {4, "SSTOP"}, {5, "SZOMB"}};
    return t;
}

namespace {
// Bits that no entry knows leave no trace in the text. An empty result means that nothing matched,
// which the callers replace with their own fallback.
std::string flagNames(int64_t flags, const NameTable& table) {
    std::string out;
    for (const auto& [value, n] : table) {
        if ((value & flags) != 0) {
            if (!out.empty())
                out += '|';
            out += n;
        }
    }
    return out;
}
} // namespace

std::string mmapFlagsText(int32_t flags) {
    std::string s = flagNames(flags, mmapFlagsTable());
    return s.empty() ? "MAP_FILE" : s;
}

std::string openFlagsText(int32_t flags) {
    std::string s = flagNames(flags, openFlagsTable());
    return s.empty() ? std::to_string(flags) : s;
}

std::string vmProtText(int32_t prot) {
    std::string s = flagNames(prot, vmProtTable());
    return s.empty() ? "VM_PROT_NONE" : s;
}

// Needs the whole value to match, unlike flagNames(), so it suits enumerations and not flag words.
std::string name(int32_t value, const NameTable& table) {
    for (const auto& [v, n] : table)
        if (v == value)
            return n;
    return std::to_string(value);
}

std::string signalName(int32_t signal) {
    return name(signal, signalTable());
}

std::string shareModeName(int32_t mode) {
    return name(mode, shareModeTable());
}

std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > pos)
            parts.push_back(path.substr(pos, slash - pos));
        // Steps over the slash just found. At the last component this puts pos one past the size,
        // which ends the loop.
        pos = slash + 1;
    }
    return parts;
}

// stat() follows links, so a link to a folder counts as a folder and gives none.
std::optional<std::string> appBundlePath(const std::string& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return std::nullopt;
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".app") == 0)
        return path;
    const std::vector<std::string> parts = pathComponents(path);
    size_t n = parts.size();
    // More than three components are required so that something remains in front of "Contents".
    // For /Applications/X.app/Contents/MacOS/X, n is 5 and the loop keeps the first two, giving
    // /Applications/X.app. The folder's own name is not checked for ".app".
    if (n > 3 && parts[n - 2] == "MacOS" && parts[n - 3] == "Contents") {
        std::string out;
        for (size_t i = 0; i + 3 < n; ++i)
            out += "/" + parts[i];
        return out;
    }
    return std::nullopt;
}

// The program is started by posix_spawn(), which does not search PATH, so it must be given as a
// path. The PATH set here serves the lookups of the program itself. Standard error is not captured
// and goes where the caller's goes.
std::pair<int32_t, std::string> run(const std::string& program,
                                    const std::optional<std::vector<std::string>>& arguments) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "PATH=", 5) != 0)
            env.emplace_back(*e);
    env.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    // The pointers lead into the strings of env, so env must not grow or change from here until
    // the spawn. The same holds for args and argv below.
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args{program};
    if (arguments)
        args.insert(args.end(), arguments->begin(), arguments->end());
    std::vector<char*> argv;
    for (auto& s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps both pipe ends from leaking into the child. The copy that adddup2 makes
    // on its standard output does not inherit that flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {-1, std::string()};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return {-1, std::string()};
    }
    std::string output;
    char buf[8192];
    // Reads until the end of the pipe before waiting: a child that fills the pipe would block, and
    // waiting for it first would never end. The end comes once no process holds the write end,
    // which is why the parent has closed its own copy; a descendant that keeps the output open
    // prolongs the read.
    while (true) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(buf, size_t(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    // The exit code, or the number of the signal that ended it.
    int32_t code = -1;
    if (WIFEXITED(status))
        code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        code = kern::signalFromLinux(WTERMSIG(status)).value_or(-1);
    return {code, output};
}

} // namespace Util

std::string guardFlagsText(uint32_t flags) {
    return Util::flagNames(flags, Util::guardFlagsTable());
}

// Does not go through Util::name(), whose fallback is the number: an unknown state gives empty
// text here.
std::string procStateText(uint32_t state) {
    for (const auto& [v, n] : Util::procStateTable())
        if (uint32_t(v) == state)
            return n;
    return std::string();
}

// Below 1024 the value is cut to whole bytes. Above, the unit grows by 1024 until the value fits
// under the next one: 1536 gives "1.50k" and 3145728 gives "3.00M". From 2 to the power of 60 on,
// "E" is used without an upper limit. Infinity and NaN give empty text.
std::string byteSizeText(double bytes) {
    char buf[64];
    if (!std::isfinite(bytes))
        return std::string();
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%dbyte", int(bytes));
        return buf;
    }
    static const char* const units[] = {"k", "M", "G", "T", "P"};
    double unit = 1024.0;
    for (int i = 0; i < 5; ++i, unit *= 1024.0) {
        if (bytes < unit * 1024.0) {
            std::snprintf(buf, sizeof buf, "%.2f%s", bytes / unit, units[i]);
            return buf;
        }
    }
    std::snprintf(buf, sizeof buf, "%.02f%s", bytes / std::ldexp(1.0, 60), "E");
    return buf;
}

// The fields are not padded with zeros: 9:05:03 with 7,000,000 ns reads "9:5:3:7".
std::string formatTime(int64_t sec, int64_t nsec) {
    time_t t = time_t(sec);
    struct tm tm;
    if (!::localtime_r(&t, &tm))
        return std::string();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d:%d:%d:%d", tm.tm_hour, tm.tm_min, tm.tm_sec, int(nsec / 1000000));
    return buf;
}

std::string formatTime(double seconds) {
    // The bounds lie just inside the range of int64_t, about 9.22e18, because converting a double
    // beyond it is undefined. For 1.5 the parts become 1 second and 500,000,000 ns, shown as 500
    // in the last field.
    if (!std::isfinite(seconds) || seconds >= 9.2e18 || seconds <= -9.2e18)
        return std::string();
    double whole = std::trunc(seconds);
    return formatTime(int64_t(whole), int64_t((seconds - whole) * 1e9));
}
