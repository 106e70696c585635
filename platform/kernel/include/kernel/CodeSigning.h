#pragma once
// Code-signing status and sandbox queries of a process. Linux has no code signatures:
// the status word carries CS_RESTRICT for a set-user-id or set-group-id program
// (the kernel keeps those from being traced and their memory from being read), and a
// process counts as sandboxed when it runs under a seccomp filter.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace kern {

constexpr unsigned CS_OPS_STATUS = 0;
constexpr uint32_t CS_VALID = 0x1;
constexpr uint32_t CS_RESTRICT = 0x800;

// The status word of a process that runs this program file.
uint32_t codeSigningStatus(const struct stat& program);
// 0 on success, -1 with errno set otherwise.
int csops(int32_t pid, unsigned ops, void* useraddr, size_t usersize);
// 1 when the process is sandboxed, 0 when not, -1 on failure.
int sandbox_check(int32_t pid, const char* operation, int type);

} // namespace kern
