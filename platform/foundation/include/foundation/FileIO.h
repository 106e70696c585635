#pragma once
// Whole transfers at an offset of a file: tried again after a signal and after a short transfer, until all
// went or the file took (or gave) no more. They return how much went; on a shortfall `*error` (when given)
// says why: the call's errno, ENOSPC for a write that the file took nothing of, 0 for a read that met the
// file's end.

#include <sys/types.h>

#include <cstddef>

namespace ns {

size_t pwriteAll(int fd, const void* data, size_t size, off_t offset, int* error = nullptr);
size_t preadAll(int fd, void* data, size_t size, off_t offset, int* error = nullptr);

} // namespace ns
