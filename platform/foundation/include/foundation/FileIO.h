#pragma once
// Whole transfers at an offset of a file: tried again after a signal and after a short transfer, until all
// went or the file took (or gave) no more. They return how much went; on a shortfall `*error` (when given)
// says why: the call's errno, ENOSPC for a write that the file took nothing of, 0 for a read that met the
// file's end.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace ns {

size_t pwriteAll(int fd, const void* data, size_t size, off_t offset, int* error = nullptr);
size_t preadAll(int fd, void* data, size_t size, off_t offset, int* error = nullptr);

// The whole content of the regular file `name` in the open folder `dirFd` (a link is not followed), when it
// holds at most `maxSize` bytes; none otherwise, with `*error` (when given) the errno of the open, the
// status or the read, EINVAL for anything but a regular file and EFBIG for a larger one.
std::optional<std::string> readFileAt(int dirFd, const char* name, size_t maxSize, int* error = nullptr);

} // namespace ns
