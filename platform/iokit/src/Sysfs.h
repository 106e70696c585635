#pragma once
// Reads below the sysfs root that follow no symbolic link on the way and read a bounded amount, so that a
// crafted or racing tree cannot lead a read elsewhere and no read can grow without end.

#include <optional>
#include <string>
#include <vector>

namespace iokit::sysfs {

// A descriptor (read-only) of the folder at `path`, which must lie below `root` and be reached without
// following a link; -1 otherwise. The caller closes it.
int openFolderBeneath(const std::string& root, const std::string& path);

// The content of the regular file `name` in the folder `dirFd`, not following a link, without blocking:
// none when it cannot be read or holds more than `cap` bytes.
std::optional<std::string> readFile(int dirFd, const char* name, size_t cap);

// The names in the folder `dirFd` (without "." and ".."), in no particular order.
std::vector<std::string> names(int dirFd);

// The last component of the target of the link `name` in the folder `dirFd`; empty when there is none.
std::string linkBase(int dirFd, const char* name);

} // namespace iokit::sysfs
