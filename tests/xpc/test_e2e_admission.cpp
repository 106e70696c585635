// Which programs the service admits: one that fails the peer check, code preloaded from outside the bundle,
// a program mounted over the bundle's, a connection handed on around an exec, and an admitted app that runs
// another program.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "E2EPeers.h"
#include "ServiceLinkFixture.h"

using namespace std::chrono_literals;
using namespace servicelink;
using ns::Value;

TEST_F(ServiceLink, APeerThatFailsTheCheckIsRefused) {
    // The same program, run from outside the trusted bundle.
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TARVEX_SOCKET_DIR", (dir + "/sock").c_str(), 1);
        unsetenv("TARVEX_E2E_BUNDLE");
        execl(e2e::originalProgram().c_str(), "probe", "--peer-probe", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "0 = refused, 1 = admitted, other = probe failed";
    EXPECT_NE(service->log().find("refused peer"), std::string::npos);
}

// The app with code preloaded from outside the bundle and the system's library folders is refused;
// the same program without it is admitted.
TEST_F(ServiceLink, AnAppWithPreloadedCodeIsRefused) {
    const struct {
        const char* preload;
        int exit;
    } cases[] = {{nullptr, 1}, {TARVEX_TEST_PRELOAD, 0}};
    for (const auto& c : cases) {
        const int rc = runChild([&] {
            setenv("TARVEX_SOCKET_DIR", (dir + "/sock").c_str(), 1);
            if (c.preload) {
                setenv("LD_PRELOAD", c.preload, 1);
                // The address sanitizer wants to be loaded first; here it is not.
                std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
                setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
            }
            execl(trustedProgram().c_str(), "probe", "--peer-probe", nullptr);
        });
        EXPECT_EQ(rc, c.exit) << (c.preload ? c.preload : "no preload") << ": 0 = refused, 1 = admitted";
    }
    EXPECT_NE(service->log().find("is neither in the bundle nor in a system library folder"), std::string::npos);
}

namespace {

bool copyProgram(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    return bool(out) && chmod(to.c_str(), 0755) == 0;
}

// The C library this program runs, as its memory map names it.
std::string ownCLibrary() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos && line.find("/libc.so") != std::string::npos) return line.substr(slash);
    }
    return {};
}

} // namespace

// In a mount namespace of its own, a process puts its own files where the bundle's program or a
// system library is: the paths the service reads for it name the installed files, yet the process
// runs others. It is refused; the trusted program as installed is still admitted. The mounts are
// made in the child's private namespace and go with it.
TEST_F(ServiceLink, AProgramMountedOverTheBundleInAnotherNamespaceIsRefused) {
    const std::string libc = ownCLibrary();
    ASSERT_FALSE(libc.empty());
    const std::string libcCopy = dir + "/libc-copy.so";
    ASSERT_TRUE(copyProgram(libc, libcCopy));
    enum class Over { nothing, program, library };
    const struct {
        Over over;
        int exit;
    } cases[] = {{Over::nothing, 1}, {Over::program, 0}, {Over::library, 0}};
    for (const auto& c : cases) {
        const int rc = runChild([&] {
            setenv("TARVEX_SOCKET_DIR", (dir + "/sock").c_str(), 1);
            if (c.over != Over::nothing) {
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    _exit(10);
                if (c.over == Over::program) {
                    const std::string folder = e2e::bundlePath() + "/Contents/MacOS";
                    if (mount("none", folder.c_str(), "tmpfs", 0, "mode=0755") != 0) _exit(11);
                    if (!copyProgram(e2e::originalProgram(), trustedProgram())) _exit(12);
                } else if (mount(libcCopy.c_str(), libc.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                    _exit(13);
                }
            }
            execl(trustedProgram().c_str(), "probe", "--peer-probe", nullptr);
        });
        EXPECT_EQ(rc, c.exit) << "case " << int(c.over) << ": 0 = refused, 1 = admitted, other = probe failed";
    }
    const std::string log = service->log();
    EXPECT_NE(log.find("is not the file at its path"), std::string::npos);
    EXPECT_NE(log.find("is in another mount namespace"), std::string::npos);
}

// A process connects, hands the connection to a child and becomes the trusted app by an exec: the
// child, still holding the connection, gets nothing from the service, whenever the service looked.
TEST_F(ServiceLink, AConnectionHandedToAChildAroundAnExecOfTheAppIsRefused) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto attacker = startForResult(e2e::originalProgram(),
                                             {"attacker", "--exec-race", socketFile(dir), trustedProgram()}, 20000, 9);
        ASSERT_GT(attacker.pid, 0);
        waitpid(attacker.pid, nullptr, 0);
        EXPECT_EQ(attacker.result, 0) << "attempt " << attempt << ": 1 = the child was admitted, other = no result";
    }
}

// The admitted app runs an exec, keeping its connection: another program, or its own again (which could
// come back with code preloaded). The next request on the connection, of any kind, is refused and the
// connection ends; a program that asks nothing loses it all the same. The app that runs no exec is
// answered.
TEST_F(ServiceLink, AnAppThatRunsAnotherProgramLosesItsConnection) {
    const struct {
        std::string program;
        const char* mode;
        char result;
    } cases[] = {
        {"", "ask", 1},
        {e2e::originalProgram(), "ask", 0},
        {trustedProgram(), "ask", 0},
        {e2e::originalProgram(), "silent", 0},
    };
    for (const auto& c : cases) {
        const std::string what = (c.program.empty() ? std::string("no exec") : c.program) + ", " + c.mode;
        const size_t released = appsReleased(service->log());
        const auto app =
            startForResult(trustedProgram(), {"Tarvex", "--exec-app", socketFile(dir), c.program, c.mode}, 60000, 8);
        ASSERT_GT(app.pid, 0);
        waitpid(app.pid, nullptr, 0);
        const char r = app.result;
        EXPECT_EQ(r, c.result) << what << ": 1 = answered, 0 = the connection ended, 2 = not registered, "
                                         "9 = neither, 8 = no result";
        // The place of the registered app is free again for the next case.
        if (r != 2) {
            ASSERT_TRUE(e2e::waitUntil([&] { return appsReleased(service->log()) > released; }, 30)) << what;
        }
    }
    // The service ends the connection at the app's next request, or when it next looks at the admitted programs
    // if the exec'd program takes longer than that to ask (a sanitized program on a busy machine): for its exec.
    const std::string log = service->log();
    EXPECT_TRUE(log.find("refused a call of isFilterRuning: from peer") != std::string::npos ||
                log.find("ended the connection of peer") != std::string::npos)
        << log;
    EXPECT_NE(log.find("has run an exec"), std::string::npos) << log;
}
