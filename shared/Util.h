#pragma once
// Name tables and text formatters for raw kernel values, the application-bundle path of
// an executable, and a runner that starts a program and captures its output.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Util {

using NameTable = std::vector<std::pair<int64_t, const char*>>;

const NameTable& mmapFlagsTable();
const NameTable& openFlagsTable();
const NameTable& vmProtTable();
const NameTable& guardFlagsTable();
const NameTable& signalTable();
const NameTable& shareModeTable();
const NameTable& procStateTable();

// Names whose value shares a bit with `flags`, joined by "|"; the fallback when none.
std::string mmapFlagsText(int32_t flags); // fallback "MAP_FILE"
std::string openFlagsText(int32_t flags); // fallback: the value in decimal
std::string vmProtText(int32_t prot);     // fallback "VM_PROT_NONE"
std::string signalName(int32_t signal);   // fallback: the value in decimal
std::string shareModeName(int32_t mode);  // fallback: the value in decimal
std::string name(int32_t value, const NameTable& table);

// The components of a path between its slashes, in order, empty ones left out ("/a//b/" gives a, b); "." and
// ".." are kept as they stand.
std::vector<std::string> pathComponents(const std::string& path);

// The application bundle holding an executable (…/X.app/Contents/MacOS/X gives …/X.app),
// the path itself for a file ending in ".app"; none for a missing path or a folder.
std::optional<std::string> appBundlePath(const std::string& path);

// Runs the program (no shell) with PATH set to the system folders, its standard output
// on a pipe; returns its termination status and its output. Blocks until it ends.
// A program that cannot be started gives status -1 and no output.
std::pair<int32_t, std::string> run(const std::string& program,
                                    const std::optional<std::vector<std::string>>& arguments = std::nullopt);

} // namespace Util

std::string guardFlagsText(uint32_t flags); // fallback ""
std::string procStateText(uint32_t state);  // fallback ""
std::string byteSizeText(double bytes);
// "%d:%d:%d:%d": local hour, minute, second, and `nsec` / 1,000,000; "" when the time
// cannot be turned into local time.
std::string formatTime(int64_t sec, int64_t nsec);
std::string formatTime(double seconds);
