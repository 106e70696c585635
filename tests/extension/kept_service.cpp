// Stands in for a kept service in the keeper tests. Beside its program: "throttle" (seconds between starts),
// "mode" ("wait" until a signal, "exit0", "exit1"); each start of the service appends "<pid> <monotonic ns>" to
// "pids" and says "started <pid>" on its standard output, and whether the service's requests may act on its
// keeper.
#include <sys/resource.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ProcQueries.h"
#include "systemextensions/KeepAlive.h"

namespace {
std::string dir() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path(buf, n > 0 ? size_t(n) : 0);
    return path.substr(0, path.rfind('/'));
}
std::string read(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}
} // namespace

int main() {
    const std::string here = dir();
    const std::string throttle = read(here + "/throttle");
    sysext::keepServiceAlive(throttle.empty() ? 10.0 : std::stod(throttle));
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    std::printf("started %d\n", int(::getpid()));
    if (sysext::keeperPid() > 0)
        std::printf("acts on its keeper %d: %s\n", sysext::keeperPid(),
                    ProcQueries::mayActOn(sysext::keeperPid()) ? "yes" : "no");
    std::fflush(stdout);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::ostringstream line;
    line << ::getpid() << ' ' << (int64_t(now.tv_sec) * 1000000000 + now.tv_nsec) << '\n';
    const int fd = ::open((here + "/pids").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0 && ::write(fd, line.str().data(), line.str().size()) < 0)
        return 3;
    ::close(fd);
    const std::string mode = read(here + "/mode");
    if (mode == "exit0")
        return 0;
    if (mode == "exit1")
        return 1;
    for (;;)
        ::pause();
}
