// The keeper of a started service: a stand-in service started as the activation starts one, ended in the ways a
// service can end.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "kernel/ProcFs.h"
#include "systemextensions/SystemExtensionManager.h"

namespace {

std::string makeTempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/tarvex-keeper-XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitFor(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The process's stat line, while the process exists.
std::optional<kern::procfs::StatLine> statOf(pid_t pid) {
    std::string line;
    if (!kern::procfs::readFile("/proc/" + std::to_string(pid) + "/stat", line))
        return std::nullopt;
    return kern::procfs::parseStat(line);
}

// A process that exists and has not ended (a zombie has).
bool alive(pid_t pid) {
    auto st = statOf(pid);
    return st && st->state != 'Z';
}

// The parent of a process, or 0 when it is gone.
pid_t parentOf(pid_t pid) {
    auto st = statOf(pid);
    return st ? pid_t(st->ppid) : 0;
}

struct Start {
    pid_t pid;
    int64_t ns;
};

// How a service ends: by a signal, or (0) by exiting with the status its mode says.
struct Ending {
    const char* name;
    int signal;
};

class Keeper : public ::testing::Test {
  protected:
    void SetUp() override {
        root = makeTempDir();
        ASSERT_FALSE(root.empty());
        program = root + "/service";
        std::filesystem::copy_file(TARVEX_KEPT_SERVICE, program);
        ::chmod(program.c_str(), 0755);
        std::ofstream(root + "/throttle") << throttle;
    }
    void TearDown() override {
        stopAll();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // Every process this test started (the keeper and each service), ended by force.
    void stopAll() {
        std::vector<pid_t> all{keeper};
        for (const Start& s : starts())
            all.push_back(s.pid);
        for (pid_t pid : all)
            if (pid > 0 && alive(pid))
                ::kill(pid, SIGKILL);
        for (pid_t pid : all) {
            if (pid > 0) {
                EXPECT_TRUE(waitFor([&] { return !alive(pid); }, 10000)) << pid;
            }
        }
        keeper = -1;
        std::filesystem::remove(root + "/pids");
    }
    // Starts the service as the activation does and waits for its first start.
    void start(const std::string& mode) {
        std::ofstream(root + "/mode", std::ios::trunc) << mode;
        keeper = sysext::SystemExtensionManager::launchDetached(program, root + "/log");
        ASSERT_GT(keeper, 0);
        ASSERT_TRUE(waitFor([&] { return !starts().empty(); }, 10000));
    }
    // Starts the service to end as `c` says (in `exitMode` when it exits by itself); its first pid.
    pid_t startToEnd(const Ending& c, const char* exitMode) {
        start(c.signal ? "wait" : exitMode);
        return service();
    }
    std::vector<Start> starts() const {
        std::vector<Start> out;
        std::istringstream in(readText(root + "/pids"));
        Start s{};
        while (in >> s.pid >> s.ns)
            out.push_back(s);
        return out;
    }
    pid_t service() const {
        auto s = starts();
        return s.empty() ? -1 : s.back().pid;
    }

    static constexpr double throttle = 0.3;
    std::string root, program;
    pid_t keeper = -1;
};

TEST_F(Keeper, AServiceThatEndsOtherThanAskedIsStartedAgain) {
    const Ending cases[] = {{"crash", SIGSEGV}, {"abort", SIGABRT}, {"killed", SIGKILL}, {"exit 1", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t first = startToEnd(c, "exit1");
        ASSERT_GT(first, 0);
        if (c.signal) {
            EXPECT_EQ(parentOf(first), keeper);
            // A peer's request cannot end the service through its keeper.
            EXPECT_NE(readText(root + "/log").find("acts on its keeper " + std::to_string(keeper) + ": no"),
                      std::string::npos)
                << readText(root + "/log");
            ::kill(first, c.signal);
        }
        ASSERT_TRUE(waitFor([&] { return starts().size() >= 2; }, 10000));
        const pid_t second = starts()[1].pid;
        EXPECT_NE(second, first);
        EXPECT_TRUE(alive(keeper));
        if (c.signal) {
            EXPECT_TRUE(alive(second));
            EXPECT_EQ(parentOf(second), keeper);
        }
        EXPECT_NE(readText(root + "/log").find("keeper: the service (pid " + std::to_string(first) + ") ended with " +
                                               // (a sanitizer ends a crashed program in a way of its own)
                                               (c.signal ? "" : "status 1")),
                  std::string::npos)
            << readText(root + "/log");
        stopAll();
    }
}

// A service that fails at once is started again no sooner than the throttle after its last start.
TEST_F(Keeper, StartsAreThrottled) {
    const double slow = 1.0;
    std::ofstream(root + "/throttle", std::ios::trunc) << slow;
    start("exit1");
    ASSERT_TRUE(waitFor([&] { return starts().size() >= 3; }, 10000));
    // Each service notes its start a moment after the keeper started it, and on a busy machine that moment
    // varies by more than a few milliseconds; without the throttle the starts would follow each other at once.
    const auto s = starts();
    for (size_t i = 1; i < s.size(); ++i)
        EXPECT_GE(s[i].ns - s[i - 1].ns, int64_t((slow - 0.5) * 1e9)) << i;
}

TEST_F(Keeper, AServiceThatEndsAsAskedEndsItsKeeper) {
    const Ending cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"exit 0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t first = startToEnd(c, "exit0");
        ASSERT_GT(first, 0);
        if (c.signal)
            ::kill(first, c.signal);
        EXPECT_TRUE(waitFor([&] { return !alive(keeper) && !alive(first); }, 10000));
        std::this_thread::sleep_for(std::chrono::duration<double>(throttle * 2));
        EXPECT_EQ(starts().size(), 1u);
        stopAll();
    }
}

TEST_F(Keeper, EndingTheKeeperEndsTheService) {
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        start("wait");
        const pid_t first = service();
        ASSERT_GT(first, 0);
        ::kill(keeper, sig);
        EXPECT_TRUE(waitFor([&] { return !alive(keeper) && !alive(first); }, 10000));
        std::this_thread::sleep_for(std::chrono::duration<double>(throttle * 2));
        EXPECT_EQ(starts().size(), 1u);
        stopAll();
    }
}

// The service rotates its log by renaming it; the next service writes into the log of that name again.
TEST_F(Keeper, EachStartWritesTheCurrentLog) {
    start("wait");
    const pid_t first = service();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitFor([&] { return readText(root + "/log").find("started") != std::string::npos; }, 10000));
    std::filesystem::rename(root + "/log", root + "/log.1");
    ::kill(first, SIGSEGV);
    ASSERT_TRUE(waitFor([&] { return starts().size() >= 2; }, 10000));
    const std::string second = "started " + std::to_string(starts()[1].pid);
    ASSERT_TRUE(waitFor([&] { return readText(root + "/log").find(second) != std::string::npos; }, 10000));
    EXPECT_NE(readText(root + "/log").find("keeper: the service (pid " + std::to_string(first) + ") ended with"),
              std::string::npos);
    EXPECT_EQ(readText(root + "/log.1").find(second), std::string::npos);
}

// Started otherwise (a test, an administrator by hand), the program is the service itself, without a keeper.
TEST_F(Keeper, NotKeptWhenStartedOtherwise) {
    std::ofstream(root + "/mode", std::ios::trunc) << "wait";
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([&] { return !starts().empty(); }, 10000));
    EXPECT_EQ(service(), pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace
