#include "ProcessIdentity.h"

#include "DisplayServer.h"
#include "LocalProcManager.h"
#include "XPCClient.h"

#include <unistd.h>

#include <climits>

std::string ProcessIdentity::executableOf(pid_t pid) {
    if (pid <= 0)
        return {};
    char target[PATH_MAX];
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

namespace {

// The service of the current connection, when there is one. Its program is the one its own record gives (the
// service reads it as root): an app without root cannot read where a root process's program lies.
std::optional<ProcessIdentity::Identity> serviceProcess() {
    if (auto connection = XPCClient::shared()->trustedConnection()) {
        const pid_t service = connection->processIdentifier();
        if (service <= 0)
            return std::nullopt;
        if (auto record = LocalProcManager::shared()->find(service, 0, 0, true); record && record->path())
            return ProcessIdentity::Identity{service, *record->path()};
        return ProcessIdentity::Identity{service, ProcessIdentity::executableOf(service)};
    }
    return std::nullopt;
}

// Whether a process (its pid, the executable its record gives, the one it runs now) is the one identified.
bool isProcess(const ProcessIdentity::Identity& identity, pid_t pid,
               const std::optional<std::string>& executable, const std::string& running) {
    if (identity.pid == pid)
        return true;
    if (identity.executable.empty())
        return false;
    return (executable && *executable == identity.executable) || running == identity.executable;
}

} // namespace

std::vector<ProcessIdentity::Identity> ProcessIdentity::protectedProcesses() {
    std::vector<Identity> out;
    const pid_t self = ::getpid();
    out.push_back({self, executableOf(self)});
    if (auto service = serviceProcess())
        out.push_back(*service);
    if (auto display = DisplayServer::pid())
        out.push_back({*display, executableOf(*display)});
    return out;
}

bool ProcessIdentity::isProtected(pid_t pid, const std::optional<std::string>& executable) {
    const std::string running = executableOf(pid);
    for (const Identity& identity : protectedProcesses())
        if (isProcess(identity, pid, executable, running))
            return true;
    return false;
}

bool ProcessIdentity::serviceRefuses(pid_t pid, const std::optional<std::string>& executable) {
    if (pid == 1)
        return true;
    const auto service = serviceProcess();
    return service && isProcess(*service, pid, executable, executableOf(pid));
}
