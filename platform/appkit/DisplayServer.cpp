/*
 * Finds the process serving a display by connecting to its Unix socket and asking the kernel who
 * is at the other end. The Wayland socket is tried first, then the X socket on disk, then the
 * abstract one; the first answer wins. No data is sent, and the connection is closed at once.
 */
#include "DisplayServer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The pid of the peer of a Unix stream socket at `path` (abstract when `abstract`).
std::optional<pid_t> peerOf(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    // On Linux sun_path has 108 bytes, which allows 107 characters on disk, with the terminator,
    // or 106 after the leading NUL of an abstract name.
    if (path.empty() || path.size() + offset >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // Every counted byte is part of an abstract name, so no terminator is included.
    // "/tmp/.X11-unix/X0" has 17 characters and gives 2 + 17 + 1 = 20 either way.
    const socklen_t length =
        socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<pid_t> out;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0)
            out = credentials.pid;
    }
    ::close(fd);
    return out;
}

// The display number of an X display name of this machine (":1", ":1.0", "unix:1"); -1 for others.
int localDisplayNumber(const std::string& name) {
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos)
        return -1;
    const std::string host = name.substr(0, colon);
    if (!host.empty() && host != "unix")
        return -1;
    const std::string number = name.substr(colon + 1);
    size_t digits = 0;
    while (digits < number.size() && number[digits] >= '0' && number[digits] <= '9')
        ++digits;
    // Six digits at most keep the number within an int. ":1.0" yields 1, while ":1a" and
    // "localhost:10.0" yield -1.
    if (digits == 0 || digits > 6 || (digits < number.size() && number[digits] != '.'))
        return -1;
    return std::atoi(number.substr(0, digits).c_str());
}

} // namespace

std::optional<pid_t> DisplayServer::pidOf(const char* waylandDisplay, const char* xDisplay,
                                          const char* runtimeDir) {
    if (waylandDisplay && *waylandDisplay) {
        std::string path = waylandDisplay;
        // "wayland-0" with "/run/user/1000" becomes "/run/user/1000/wayland-0"; without a runtime
        // directory a relative name is skipped.
        if (path.front() != '/' && runtimeDir && *runtimeDir)
            path = std::string(runtimeDir) + "/" + path;
        if (path.front() == '/')
            if (auto pid = peerOf(path, false))
                return pid;
    }
    if (xDisplay && *xDisplay) {
        const int number = localDisplayNumber(xDisplay);
        if (number >= 0) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
            if (auto pid = peerOf(path, false))
                return pid;
            return peerOf(path, true);
        }
    }
    return std::nullopt;
}

std::optional<pid_t> DisplayServer::pid() {
    // Unset variables arrive as null, which pidOf treats like empty ones.
    return pidOf(std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"), std::getenv("XDG_RUNTIME_DIR"));
}
