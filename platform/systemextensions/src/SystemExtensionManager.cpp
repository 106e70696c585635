/*
 * Installs, starts and watches a background service that ships inside the application bundle. A
 * submitted request runs on its own queue, reads the bundled Info.plist, asks the delegate about
 * any installed version, then either installs directly with privileges or polls until a privileged
 * helper has done so. The JSON record in the state folder links the two processes: it is written
 * without a pid before the launch and again with pid and start time after it. The request being
 * polled for is held in waiting_ under m_, and a poll ends once another request takes that place.
 */
#include "systemextensions/SystemExtensionManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/Settings.h"
#include "foundation/Task.h"
#include "kernel/ProcFs.h"
#include "systemextensions/KeepAlive.h"

namespace sysext {

namespace {

ns::Error makeError(int64_t code, const std::string& what) {
    ns::Error e;
    e.domain = kErrorDomain;
    e.code = code;
    e.userInfo["NSLocalizedDescription"] = ns::Value(what);
    return e;
}

// A file that cannot be opened gives an empty string, just like an empty file. Both callers treat
// that as no content: readExtension returns none, and readRecord fails to parse it.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The node must be a dictionary; readExtension checks that first. A missing key or a value of
// another type gives an empty string. The text libplist hands out belongs to the caller, so it is
// copied and freed here.
std::string plistString(plist_t dict, const char* key) {
    plist_t item = plist_dict_get_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING)
        return {};
    char* value = nullptr;
    plist_get_string_val(item, &value);
    std::string out = value ? value : "";
    free(value);
    return out;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The temporary lies in the same folder because rename works only within one filesystem. On
// failure the earlier file at the path stays as it was.
bool writeAtomically(const std::string& path, const std::string& text) {
    // A name of this write's own beside the file: two writers at once (the app and the helper) each rename a
    // whole document into place, never one the other is still writing.
    std::string tmp = path + ".new.XXXXXX";
    // mkostemp writes the chosen name over the six X characters, so tmp afterwards holds the real
    // name for rename and unlink. It creates the file with mode 0600; the fchmod opens it for
    // reading, since an unprivileged app must be able to read the record that root wrote.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0644);
    size_t done = 0;
    bool ok = true;
    // A write may take fewer bytes than asked. With 300 bytes and a first write of 200, the next
    // round starts at offset 200 with 100 left. An interrupted call is simply repeated.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete document.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // unlink may change errno, and installAndStart puts strerror(errno) into its message, so
        // the first cause is kept across the cleanup.
        const int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        return false;
    }
    return true;
}

// Makes the folder and the missing folders above it (0755, for root-owned state).
bool makeFolders(const std::string& path) {
    // The recursion ends at the first folder that exists. For "/a/b/c" with only "/a" present, the
    // calls go up to "/a", then create "/a/b" and "/a/b/c" on the way back.
    if (path.empty() || isDirectory(path))
        return true;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash)))
        return false;
    // Another process may create the folder between the check above and this call, so EEXIST
    // counts as success if the name is a directory.
    return ::mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && isDirectory(path));
}

std::string recordPath(const SystemExtensionManager::Environment& env, const std::string& identifier) {
    return env.stateDir + "/" + identifier + ".json";
}

// Tries fixed absolute paths in order and does not consult PATH. An empty result makes approve and
// runPrivilegedHelper offer a sudo command instead.
std::string findPkexec() {
    for (const char* p : {"/usr/bin/pkexec", "/bin/pkexec", "/usr/local/bin/pkexec"})
        if (::access(p, X_OK) == 0)
            return p;
    return {};
}

// The program of a process as /proc/<pid>/exe shows it (a deleted file included); empty when it cannot be
// read, as for another user's process without privileges.
std::string programOf(const std::string& procRoot, const char* pid) {
    char buf[PATH_MAX];
    const std::string link = procRoot + "/" + pid + "/exe";
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string exe(buf, static_cast<size_t>(n));
    static const std::string deleted = " (deleted)";
    // Linux appends this suffix once the program file has been removed or replaced. Without the
    // cut, a service still running after an update would no longer match its path: "/a/b
    // (deleted)" becomes "/a/b".
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return exe;
}

// Pids of the processes whose program `matches`.
std::vector<pid_t> processesWhere(const std::string& procRoot,
                                  const std::function<bool(const std::string&)>& matches) {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir)
        return pids;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // The whole name must be a positive number, which drops entries such as "self" and "sys"
        // that are not processes.
        if (!end || *end != '\0' || pid <= 0)
            continue;
        const std::string exe = programOf(procRoot, e->d_name);
        if (!exe.empty() && matches(exe))
            pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return pids;
}

// Pids of processes whose program lies directly in a folder whose path ends in `marker`.
std::vector<pid_t> processesWithProgramSuffix(const std::string& procRoot, const std::string& marker) {
    // The marker ends in a slash, and exactly a file name must follow its last occurrence.
    // "/x/id.systemextension/Contents/MacOS/svc" matches, while ".../MacOS/sub/svc" does not.
    return processesWhere(procRoot, [&](const std::string& exe) {
        const size_t at = exe.rfind(marker);
        return at != std::string::npos && exe.find('/', at + marker.size()) == std::string::npos &&
               at + marker.size() != exe.size();
    });
}

// When a live process started, in clock ticks after boot: with the pid, what tells it from a later process
// that was given the same pid. None when there is no such process (or only its exit status is left). Any user
// may read it, also of root's processes.
std::optional<uint64_t> startTicks(const std::string& procRoot, pid_t pid) {
    std::string text;
    // The check on pid lets writeRecord pass -1 for a service that has not been started yet.
    if (pid <= 0 || !kern::procfs::readFile(procRoot + "/" + std::to_string(pid) + "/stat", text))
        return std::nullopt;
    auto st = kern::procfs::parseStat(text);
    if (!st || st->state == 'Z' || st->state == 'X')
        return std::nullopt;
    return st->starttime;
}

// The record of an installed service, when only its owner can have written it: root, or the calling user
// itself (a private state folder). Anything else is no record.
std::optional<nlohmann::json> readRecord(const SystemExtensionManager::Environment& env,
                                         const std::string& identifier) {
    // lstat does not follow links, so a symbolic link fails the type test. Mode 0644 passes and
    // 0664 does not, because its group write bit is set. The folder has to pass as well, since
    // whoever can write to it could swap the file.
    auto trusted = [](const std::string& path, bool folder) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
               (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    const std::string path = recordPath(env, identifier);
    if (!trusted(env.stateDir, true) || !trusted(path, false))
        return std::nullopt;
    // With exceptions turned off, malformed or empty text gives a discarded value instead of
    // throwing.
    nlohmann::json j = nlohmann::json::parse(readFile(path), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

// Writes the record of the installed service; with the pid and start of its process once it runs.
bool writeRecord(const SystemExtensionManager::Environment& env, const ExtensionProperties& ext, pid_t pid) {
    // installedExtension and recordedProcess read these keys by name, so a renamed key has to
    // change there too.
    nlohmann::json record = {{"bundleIdentifier", ext.bundleIdentifier},
                             {"bundleVersion", ext.bundleVersion},
                             {"bundleShortVersion", ext.bundleShortVersion},
                             {"executable", ext.executable},
                             {"path", ext.path}};
    // Without a live process both keys are left out together, and recordedProcess then reports
    // none even though the service counts as installed.
    if (auto started = startTicks(env.procRoot, pid)) {
        record["pid"] = pid;
        record["started"] = *started;
    }
    return writeAtomically(recordPath(env, ext.bundleIdentifier), record.dump(2) + "\n");
}

// The process of the recorded service when it still runs; found by its recorded pid and start, so that it
// is seen also where its program cannot be read (an app without root looking at root's service).
std::optional<pid_t> recordedProcess(const SystemExtensionManager::Environment& env,
                                     const std::string& identifier) {
    auto record = readRecord(env, identifier);
    if (!record)
        return std::nullopt;
    auto pid = record->find("pid");
    auto started = record->find("started");
    if (pid == record->end() || started == record->end() || !pid->is_number_integer() ||
        !started->is_number_unsigned())
        return std::nullopt;
    // The number is read as 64 bits first, so a value too large for a pid is refused rather than
    // cut down to some other pid.
    const auto p = pid->get<int64_t>();
    // A missing process gives an empty optional, which differs from every number, so one
    // comparison covers both cases. If pid 4321 was recorded with start 90000 and now belongs to a
    // process started at 150000, the result is none.
    if (p <= 0 || p > INT32_MAX || startTicks(env.procRoot, pid_t(p)) != started->get<uint64_t>())
        return std::nullopt;
    return pid_t(p);
}

} // namespace

std::shared_ptr<ActivationRequest>
ActivationRequest::activationRequestForExtension(std::string identifier, dispatch::QueuePtr queue) {
    return std::make_shared<ActivationRequest>(std::move(identifier), std::move(queue));
}

SystemExtensionManager& SystemExtensionManager::sharedManager() {
    // Created on first use and never destroyed, so queued work that captured the manager's pointer
    // does not outlive it during exit.
    static auto* manager = new SystemExtensionManager;
    return *manager;
}

SystemExtensionManager::SystemExtensionManager() = default;

// Takes effect at the next call of resolved(); work already queued keeps the copy it captured.
void SystemExtensionManager::setEnvironment(Environment env) {
    std::lock_guard<std::mutex> hold(m_);
    env_ = std::move(env);
}

SystemExtensionManager::Environment SystemExtensionManager::environment() const {
    return resolved();
}

// Fills the blank fields in a copy, outside the lock. env_ itself stays unfilled, so the defaults
// are worked out afresh on each call.
SystemExtensionManager::Environment SystemExtensionManager::resolved() const {
    Environment env;
    {
        std::lock_guard<std::mutex> hold(m_);
        env = env_;
    }
    if (env.bundlePath.empty())
        env.bundlePath = ownBundlePath();
    if (env.stateDir.empty())
        env.stateDir = ns::Settings::shared().prefsDir() + "/SystemExtensions";
    if (env.procRoot.empty())
        env.procRoot = ns::Settings::shared().procRoot();
    if (!env.privileged)
        env.privileged = [] { return ::geteuid() == 0; };
    // Derived from bundlePath, so it has to come after that field has been filled.
    if (env.privilegedHelper.empty())
        env.privilegedHelper = env.bundlePath + "/Contents/MacOS/tarvex-sysext";
    if (env.pkexec.empty())
        env.pkexec = findPkexec();
    return env;
}

// For a program at "/opt/App/Contents/MacOS/app" the result is "/opt/App". A program that does not
// lie directly in such a folder gives an empty string.
std::string SystemExtensionManager::ownBundlePath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string exe(buf, static_cast<size_t>(n));
    const std::string marker = "/Contents/MacOS/";
    const size_t at = exe.rfind(marker);
    if (at == std::string::npos || exe.find('/', at + marker.size()) != std::string::npos)
        return {};
    return exe.substr(0, at);
}

std::string SystemExtensionManager::extensionPathInBundle(const std::string& bundlePath,
                                                          const std::string& identifier) {
    return bundlePath + "/Contents/Library/SystemExtensions/" + identifier + ".systemextension";
}

std::optional<ExtensionProperties> SystemExtensionManager::readExtension(const std::string& extensionPath) {
    const std::string text = readFile(extensionPath + "/Contents/Info.plist");
    if (text.empty())
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
    if (!root)
        return std::nullopt;
    ExtensionProperties p;
    // A root of another type leaves all fields empty and is refused by the check below, after the
    // tree has been freed.
    if (plist_get_node_type(root) == PLIST_DICT) {
        p.bundleIdentifier = plistString(root, "CFBundleIdentifier");
        p.bundleVersion = plistString(root, "CFBundleVersion");
        p.bundleShortVersion = plistString(root, "CFBundleShortVersionString");
        p.executable = plistString(root, "CFBundleExecutable");
    }
    plist_free(root);
    // The identifier and the executable are required, and the executable must be a bare file name
    // without a slash. The two version texts may be empty.
    if (p.bundleIdentifier.empty() || p.executable.empty() || p.executable.find('/') != std::string::npos)
        return std::nullopt;
    p.path = extensionPath;
    return p;
}

std::optional<ExtensionProperties> SystemExtensionManager::installedExtension(const Environment& env,
                                                                              const std::string& identifier) {
    auto j = readRecord(env, identifier);
    if (!j)
        return std::nullopt;
    ExtensionProperties p;
    // Pairs each key with the member it fills. A missing key or a value that is not a string
    // leaves that member empty.
    for (auto [key, field] : {std::pair{"bundleIdentifier", &p.bundleIdentifier},
                              {"bundleVersion", &p.bundleVersion},
                              {"bundleShortVersion", &p.bundleShortVersion},
                              {"executable", &p.executable},
                              {"path", &p.path}}) {
        auto v = j->find(key);
        if (v != j->end() && v->is_string())
            *field = v->get<std::string>();
    }
    // The record must name the service it was looked up for, so one without an identifier, or
    // copied from another service, does not count.
    if (p.bundleIdentifier != identifier)
        return std::nullopt;
    return p;
}

// Joins two searches: by program path, wherever the bundle lies, and by the recorded pid, which
// works even where the program link cannot be read. A process found by both is listed once.
std::vector<pid_t> SystemExtensionManager::runningProcesses(const std::string& identifier) const {
    const Environment env = resolved();
    std::vector<pid_t> pids =
        processesWithProgramSuffix(env.procRoot, "/" + identifier + ".systemextension/Contents/MacOS/");
    if (auto recorded = recordedProcess(env, identifier);
        recorded && std::find(pids.begin(), pids.end(), *recorded) == pids.end())
        pids.push_back(*recorded);
    return pids;
}

// Forks twice so that the service is detached from the caller, and returns the pid of the second
// child, or -1. A pid means the process was created; if execve then fails, that process exits with
// 127.
pid_t SystemExtensionManager::launchDetached(const std::string& program, const std::string& logPath) {
    if (::access(program.c_str(), X_OK) != 0)
        return -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    // Strings and arrays are all prepared before the fork. In the child of a program with several
    // threads only async-signal-safe calls are allowed, and allocating memory is not one of them.
    const char* prog = program.c_str();
    const char* log = logPath.c_str();
    char* const argv[] = {const_cast<char*>(prog), nullptr};
    // The service is kept running (keepServiceAlive): its environment says it was started here.
    const std::string keep = std::string(kKeepAliveVariable) + "=1";
    // An inherited entry is dropped so that the variable appears once. The prefix includes the
    // equals sign, so variables whose names merely begin the same way are kept.
    const std::string keepPrefix = std::string(kKeepAliveVariable) + "=";
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, keepPrefix.c_str(), keepPrefix.size()) != 0)
            envp.push_back(*e);
    envp.push_back(const_cast<char*>(keep.c_str()));
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    // The middle child opens a new session and exits at once. The service is then adopted by init
    // or a subreaper, does not become a zombie of the caller, and as it does not lead the session
    // it cannot gain a controlling terminal by opening one.
    if (child == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            const int nul = ::open("/dev/null", O_RDONLY);
            if (nul >= 0)
                ::dup2(nul, 0);
            // Output is appended to the log, and O_NOFOLLOW refuses a symbolic link in its place.
            // If the log cannot be opened, the inherited outputs stay. Everything from descriptor
            // 3 up is closed before the program starts.
            const int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::syscall(SYS_close_range, 3U, ~0U, 0U);
            ::execve(prog, argv, envp.data());
            ::_exit(127);
        }
        // The caller knows only the middle child's pid, so the service's pid travels through the
        // pipe. A failed second fork sends -1, which becomes the result.
        ssize_t w = ::write(fds[1], &grandchild, sizeof grandchild);
        ::_exit(w == sizeof grandchild ? 0 : 1);
    }
    ::close(fds[1]);
    int status = 0;
    // Reaps the middle child, repeating the wait when a signal interrupts it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t pid = -1;
    // The caller has closed its own write end, so if nothing was sent the read meets the end of
    // the pipe and the result is -1.
    if (::read(fds[0], &pid, sizeof pid) != sizeof pid)
        pid = -1;
    ::close(fds[0]);
    return pid;
}

// Blocks the calling thread while it stops the old service, for up to stopTimeout seconds, then
// records and starts the new one. None means success.
std::optional<ns::Error> SystemExtensionManager::installAndStart(const Environment& env,
                                                                 const ExtensionProperties& ext) {
    if (!makeFolders(env.stateDir))
        return makeError(validationFailed, "cannot create " + env.stateDir + ": " + std::strerror(errno));
    // Stop the installed service that runs now, whatever its version: the recorded process, and any other
    // that runs its program or the new one. Services of other bundles and other state folders are not this
    // one's.
    std::vector<std::string> programs{ext.programPath()};
    // The earlier record may name another path or executable. It has to be read here, before
    // writeRecord replaces it.
    if (auto existing = installedExtension(env, ext.bundleIdentifier))
        programs.push_back(existing->programPath());
    std::vector<pid_t> old = processesWhere(env.procRoot, [&](const std::string& exe) {
        return std::find(programs.begin(), programs.end(), exe) != programs.end();
    });
    if (auto recorded = recordedProcess(env, ext.bundleIdentifier);
        recorded && std::find(old.begin(), old.end(), *recorded) == old.end())
        old.push_back(*recorded);
    for (pid_t pid : old)
        ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(env.stopTimeout);
    // Signal 0 delivers nothing and only tests whether the pid exists. The test is repeated after
    // waitpid because reaping a zombie child makes its pid vanish.
    auto alive = [&] {
        for (pid_t pid : old)
            if (::kill(pid, 0) == 0 && isDirectory(env.procRoot + "/" + std::to_string(pid))) {
                // A zombie child of ours counts as gone once reaped.
                ::waitpid(pid, nullptr, WNOHANG);
                if (::kill(pid, 0) == 0)
                    return true;
            }
        return false;
    };
    while (alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (pid_t pid : old)
        ::kill(pid, SIGKILL);
    // Written without a pid before the launch, so a service that cannot be recorded is not
    // started, and a polling app does not mistake the old process for the new one.
    if (!writeRecord(env, ext, -1))
        return makeError(validationFailed,
                         "cannot record the service in " + env.stateDir + ": " + std::strerror(errno));
    const pid_t pid = launchService(env, ext);
    if (pid < 0)
        return makeError(extensionNotFound, "cannot start " + ext.programPath());
    return std::nullopt;
}

// Used both for a fresh installation and for restarting the installed service. When the launch
// fails, the record stays as it was.
pid_t SystemExtensionManager::launchService(const Environment& env, const ExtensionProperties& ext) {
    const pid_t pid = launchDetached(ext.programPath(), env.stateDir + "/" + ext.bundleIdentifier + ".log");
    // The record names the running process, for those who cannot read which program a process runs.
    if (pid > 0)
        writeRecord(env, ext, pid);
    return pid;
}

std::string SystemExtensionManager::commandLine(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty())
            out += ' ';
        // An empty word has to be quoted too; it comes out as two quote marks, since it would
        // otherwise disappear from the command.
        bool plain = !w.empty();
        for (char c : w)
            if (!(isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-=:,+@", c)))
                plain = false;
        if (plain) {
            out += w;
            continue;
        }
        out += '\'';
        for (char c : w) {
            // A single quote cannot stand inside single quotes, so the text is closed, an escaped
            // quote added, and the text reopened: it's becomes 'it'\''s'.
            if (c == '\'')
                out += "'\\''";
            else
                out += c;
        }
        out += '\'';
    }
    return out;
}

std::string SystemExtensionManager::privilegedCommand() const {
    return commandLine({"sudo", resolved().privilegedHelper, "activate"});
}

std::optional<ns::Error> SystemExtensionManager::runPrivilegedHelper(const Environment& env,
                                                                     const std::vector<std::string>& args) {
    std::vector<std::string> words{env.privilegedHelper};
    words.insert(words.end(), args.begin(), args.end());
    // Nothing is run in this case; the error text carries the full sudo command for the user to
    // enter.
    if (env.pkexec.empty()) {
        std::vector<std::string> shown{"sudo"};
        shown.insert(shown.end(), words.begin(), words.end());
        return makeError(authorizationRequired, "需要管理员权限，请运行: " + commandLine(shown));
    }
    const ns::TaskResult r = ns::Task::run(env.pkexec, words, 600.0);
    // pkexec itself ends with 126 or 127 when authorization is not obtained, so a refusal and a
    // failure of the helper both arrive here.
    if (r.status != 0)
        return makeError(authorizationRequired, "the privileged step ended with status " +
                                                    std::to_string(r.status) +
                                                    (r.errorOutput.empty() ? "" : ": " + r.errorOutput));
    return std::nullopt;
}

// A returned text is a command the user has to run by hand. None means the helper was queued
// through pkexec; its success is noticed by waitForApproval through the record, not here.
std::optional<std::string> SystemExtensionManager::approve() {
    const Environment env = resolved();
    if (env.pkexec.empty())
        return privilegedCommand();
    dispatch::globalQueue()->async([env] { runPrivilegedHelper(env, {"activate"}); });
    return std::nullopt;
}

void SystemExtensionManager::submitRequest(const std::shared_ptr<ActivationRequest>& request) {
    if (!request)
        return;
    request->queue()->async([this, request] { run(request); });
}

void SystemExtensionManager::run(const std::shared_ptr<ActivationRequest>& request) {
    const Environment env = resolved();
    // Both callbacks post to the request's queue because they are also called from work on the
    // global queue. The delegate is fetched at delivery, and a null one is skipped.
    auto fail = [request](ns::Error error) {
        request->queue()->async([request, error] {
            if (auto d = request->delegate())
                d->didFailWithError(*request, error);
        });
    };
    auto finish = [request] {
        request->queue()->async([request] {
            if (auto d = request->delegate())
                d->didFinishWithResult(*request, RequestResult::completed);
        });
    };
    const std::string extPath = extensionPathInBundle(env.bundlePath, request->identifier());
    std::optional<ExtensionProperties> ext = readExtension(extPath);
    // The folder name alone is not enough: the identifier inside the plist must agree with the
    // requested one.
    if (!ext || ext->bundleIdentifier != request->identifier()) {
        fail(makeError(extensionNotFound, "no extension " + request->identifier() + " in " + env.bundlePath));
        return;
    }
    const bool privileged = env.privileged();
    if (auto existing = installedExtension(env, request->identifier())) {
        auto delegate = request->delegate();
        // The delegate is asked whenever a record exists, even for an equal version. Without a
        // delegate the installed service is replaced.
        const ReplacementAction action =
            delegate ? delegate->actionForReplacingExtension(*request, *existing, *ext)
                     : ReplacementAction::replace;
        if (action == ReplacementAction::cancel) {
            // The installed service stays. Nothing starts it again after a restart: root starts it here;
            // without root the privileged step has to, and the request waits for it as for an installation.
            dispatch::globalQueue()->async([this, env, request, existing = *existing, privileged, fail] {
                if (runningProcesses(existing.bundleIdentifier).empty()) {
                    if (!privileged) {
                        {
                            std::lock_guard<std::mutex> hold(m_);
                            waiting_ = request;
                        }
                        request->queue()->async([request] {
                            if (auto d = request->delegate())
                                d->requestNeedsUserApproval(*request);
                        });
                        waitForApproval(request, existing, true);
                        return;
                    }
                    launchService(env, existing);
                }
                // Reported as an error even when the installed service was just started again,
                // because the requested replacement did not take place.
                fail(makeError(requestCanceled, "the request was canceled"));
            });
            return;
        }
    }
    if (privileged) {
        // installAndStart sleeps while the old service stops, so it runs on the global queue and
        // leaves the request's queue free.
        dispatch::globalQueue()->async([env, ext = *ext, fail, finish] {
            if (auto error = installAndStart(env, ext))
                fail(*error);
            else
                finish();
        });
        return;
    }
    {
        // Set before the delegate is told and before polling begins, since a poll gives up as soon
        // as waiting_ is not its own request.
        std::lock_guard<std::mutex> hold(m_);
        waiting_ = request;
    }
    if (auto d = request->delegate())
        d->requestNeedsUserApproval(*request);
    waitForApproval(request, *ext, false);
}

// Each round looks once and schedules the next, so no thread is held between rounds. There is no
// time limit: polling goes on until the service runs or another request takes over.
void SystemExtensionManager::waitForApproval(const std::shared_ptr<ActivationRequest>& request,
                                             ExtensionProperties ext, bool canceled) {
    const Environment env = resolved();
    dispatch::globalQueue()->after(env.approvalPollInterval, [this, request, ext, canceled] {
        {
            std::lock_guard<std::mutex> hold(m_);
            if (waiting_ != request)
                return;
        }
        const Environment env = resolved();
        auto installed = installedExtension(env, request->identifier());
        // A canceled request keeps whatever version is installed, so only the running process
        // matters. Otherwise version and path must both match: with "5" recorded and "6"
        // requested, polling continues until the helper has written "6".
        const bool installedNow = canceled || (installed && installed->bundleVersion == ext.bundleVersion &&
                                               installed->path == ext.path);
        // The record appears before the service starts, so a matching record is not enough; the
        // recorded process must be alive as well.
        if (installedNow && recordedProcess(env, request->identifier())) {
            {
                std::lock_guard<std::mutex> hold(m_);
                waiting_.reset();
            }
            request->queue()->async([request, canceled] {
                auto d = request->delegate();
                if (!d)
                    return;
                if (canceled)
                    d->didFailWithError(*request, makeError(requestCanceled, "the request was canceled"));
                else
                    d->didFinishWithResult(*request, RequestResult::completed);
            });
            return;
        }
        waitForApproval(request, ext, canceled);
    });
}

} // namespace sysext
