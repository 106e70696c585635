#pragma once
// Access to the startup-item folders without following links: a folder is opened component by component
// from "/" with O_NOFOLLOW, and everything inside it is read and changed relative to that descriptor, so
// that a link put in place of a folder or a file, before or during a request, never leads out of it.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace folders {

// An open descriptor, closed with the object.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd();
    // Hands the descriptor over; the object no longer closes it.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// The components of an absolute path; none for a relative path or one with "." or "..".
std::optional<std::vector<std::string>> components(const std::string& path);

// Opens the folder named by the first `count` components, starting at "/", following no link on the way.
// errno tells why it failed (ENOENT for a missing part, ELOOP or ENOTDIR for a link).
Fd openFolder(const std::vector<std::string>& parts, size_t count);
// The same for a whole absolute path.
Fd openFolder(const std::string& path);

// The text of a link in an open folder; none when the entry is not a link.
std::optional<std::string> readLink(int dirFd, const char* name);

} // namespace folders
