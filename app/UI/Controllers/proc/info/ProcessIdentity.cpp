#include "ProcessIdentity.h"

#include "DisplayServer.h"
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

std::vector<ProcessIdentity::Identity> ProcessIdentity::protectedProcesses() {
    std::vector<Identity> out;
    const pid_t self = ::getpid();
    out.push_back({self, executableOf(self)});
    if (auto connection = XPCClient::shared()->trustedConnection()) {
        const pid_t service = connection->processIdentifier();
        if (service > 0)
            out.push_back({service, executableOf(service)});
    }
    if (auto display = DisplayServer::pid())
        out.push_back({*display, executableOf(*display)});
    return out;
}

bool ProcessIdentity::isProtected(pid_t pid, const std::optional<std::string>& executable) {
    const std::string running = executableOf(pid);
    for (const Identity& identity : protectedProcesses()) {
        if (identity.pid == pid)
            return true;
        if (identity.executable.empty())
            continue;
        if ((executable && *executable == identity.executable) || running == identity.executable)
            return true;
    }
    return false;
}
