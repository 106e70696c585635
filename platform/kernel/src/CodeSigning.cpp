/*
 * Answers code-signing and sandbox queries about a process from its folder under the configured
 * proc root. The status word comes from the mode bits of the program file, and no signature is
 * checked; the sandbox answer comes from the seccomp mode in the status file.
 */
#include "kernel/CodeSigning.h"

#include "foundation/Settings.h"
#include "kernel/ProcFs.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace kern {

namespace {
std::string pidDir(int32_t pid) {
    return ns::Settings::shared().procRoot() + "/" + std::to_string(pid);
}
} // namespace

uint32_t codeSigningStatus(const struct stat& program) {
    return CS_VALID | ((program.st_mode & (S_ISUID | S_ISGID)) ? CS_RESTRICT : 0);
}

int csops(int32_t pid, unsigned ops, void* useraddr, size_t usersize) {
    if (pid <= 0 || ops != CS_OPS_STATUS || !useraddr || usersize < sizeof(uint32_t)) {
        errno = EINVAL;
        return -1;
    }
    std::string dir = pidDir(pid);
    struct stat pst;
    if (::stat(dir.c_str(), &pst) != 0) {
        errno = ESRCH;
        return -1;
    }
    struct stat est {};
    // stat() follows the exe link to the program itself. When that fails, as for a kernel thread,
    // the process still gets CS_VALID.
    const uint32_t status = ::stat((dir + "/exe").c_str(), &est) == 0 ? codeSigningStatus(est) : CS_VALID;
    std::memcpy(useraddr, &status, sizeof status);
    return 0;
}

int sandbox_check(int32_t pid, const char*, int) {
    if (pid <= 0)
        return -1;
    std::string text;
    if (!procfs::readFile(pidDir(pid) + "/status", text))
        return -1;
    auto s = procfs::parseStatus(text);
    if (!s)
        return -1;
    // Mode 2 is seccomp's filter mode; strict mode (1) counts as not sandboxed.
    return s->seccomp == 2 ? 1 : 0;
}

} // namespace kern
