#pragma once
// A log that a long-running program writes through its standard output and error (a file when the program was
// started in the background) stays within a size: the file is rotated once it has grown too large.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace ns {

// When the regular file behind `fd` holds more than `maxBytes`, renames it to "<name>.1" (replacing the one
// kept before), opens a new empty file under its name (mode 0600, appending) and puts it behind `fd` and
// behind each of `others` that wrote to the same file. True when it rotated. A descriptor that is no regular
// file (a terminal, a pipe) is left alone.
bool rotateLogIfLarger(int fd, uint64_t maxBytes, std::initializer_list<int> others = {});

// The path of the regular file behind `fd`, as the kernel names it now; empty for anything else (a terminal, a
// pipe) or when it cannot be told.
std::string logFilePath(int fd);

} // namespace ns
