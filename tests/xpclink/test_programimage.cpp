// The program image of a process, as the service compares it before each request of a connection: it
// holds while the process runs what it ran, and not once it has run an exec (of another program or of the
// same one) or ended.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "security/ExecCounter.h"
#include "security/ProgramImage.h"

using security::ProgramImage;

namespace {

// /bin/sh, which runs `script` with its standard input from a pipe the test writes lines to.
struct Shell {
    pid_t pid = -1;
    int in = -1;
    explicit Shell(const char* script) {
        int p[2];
        if (pipe(p) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(p[0], 0);
            close(p[0]);
            close(p[1]);
            execl("/bin/sh", "sh", "-c", script, nullptr);
            _exit(127);
        }
        close(p[0]);
        in = p[1];
    }
    ~Shell() {
        if (in >= 0) close(in);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void line() { (void)!write(in, "\n", 1); }
};

// Waits until the image no longer holds; false after 5 s.
bool changes(const ProgramImage& image, std::string* why) {
    for (int i = 0; i < 500; ++i) {
        if (!image.unchanged(why)) return true;
        usleep(10000);
    }
    return false;
}

} // namespace

TEST(ProgramImage, ReadsTheLayoutAfterTheCommandName) {
    // pid (comm) state, then fields 4 to 52; field n holds n * 10, so that each is told by its value.
    auto line = [](const std::string& comm, int last) {
        std::string s = "42 (" + comm + ") S";
        for (int f = 4; f <= last; ++f) s += " " + std::to_string(f * 10);
        return s + "\n";
    };
    const ProgramImage::Layout expected{260, 270, 280, 450, 460, 470, 480, 490, 500, 510};
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {line("Tarvex", 52), true},
        {line("a) b (c", 52), true}, // a name with spaces and parentheses
        {line("Tarvex", 51), true},
        {line("Tarvex", 50), false}, // cut short
        {"42 Tarvex S 1 2 3", false},
    };
    for (const auto& c : cases) {
        ProgramImage::Layout got{};
        EXPECT_EQ(ProgramImage::parseLayout(c.text.data(), c.text.size(), got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, expected) << c.text;
        }
    }
}

// The image is compared with the marks of execs when they can be had (root, kernel tracing), and by
// looking at the process without them: both ways are tried.
class ProgramImageWays : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!GetParam()) return;
        std::string why;
        if (!counter.start(&why)) GTEST_SKIP() << "no exec marks: " << why;
    }
    const security::ExecCounter* execs() const { return GetParam() ? &counter : nullptr; }
    security::ExecCounter counter;
};

INSTANTIATE_TEST_SUITE_P(Marks, ProgramImageWays, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithExecMarks" : "ByLooking"; });

TEST_P(ProgramImageWays, HoldsUntilTheProcessRunsAnExecOrEnds) {
    // Which part of the look tells depends on how far the exec (or the end) has come when it looks.
    const std::vector<std::string> exec = {"has run an exec", "ran another program", "runs another executable"};
    const std::vector<std::string> end = {"has run an exec or ended", "has ended"};
    const struct {
        const char* what;
        const char* script; // runs its exec, or ends, on the first line it reads
        const std::vector<std::string>& reasons;
        bool byLookingOnly; // the marks tell execs, not ends
    } cases[] = {
        {"another program", "read x; exec /bin/sleep 30", exec, false},
        {"the same program", "read x; exec /bin/sh -c 'read y'", exec, false},
        {"the end", "read x", end, true},
    };
    for (const auto& c : cases) {
        if (c.byLookingOnly && GetParam()) continue;
        SCOPED_TRACE(c.what);
        Shell shell(c.script);
        ASSERT_GT(shell.pid, 0);
        std::string why;
        std::unique_ptr<ProgramImage> image;
        for (int i = 0; i < 500 && !image; ++i) {
            // Once the shell runs its script (not the test's copy between fork and exec).
            char exe[64] = {};
            if (readlink(("/proc/" + std::to_string(shell.pid) + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
                std::strstr(exe, "sh") != nullptr)
                image = ProgramImage::of(shell.pid, &why, execs());
            if (!image) usleep(10000);
        }
        ASSERT_TRUE(image) << why;
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(image->unchanged(&why)) << why;
        shell.line();
        why.clear();
        EXPECT_TRUE(changes(*image, &why));
        EXPECT_TRUE(std::any_of(c.reasons.begin(), c.reasons.end(),
                                [&](const std::string& r) { return why.find(r) != std::string::npos; }))
            << why;
        EXPECT_NE(why.find("pid " + std::to_string(shell.pid)), std::string::npos) << why;
    }
}

// A clone that shares the process's address space keeps it after the process's exec: the layout of the new
// image (or its executable) tells all the same.
TEST_P(ProgramImageWays, HoldsNotWhenAnotherProcessKeepsTheOldAddressSpace) {
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        execl(TARVEX_TEST_KEEPER, "keeper", nullptr);
        _exit(127);
    }
    ASSERT_GT(child, 0);
    pid_t keeper = -1;
    ASSERT_EQ(read(fromChild[0], &keeper, sizeof keeper), ssize_t(sizeof keeper));
    std::string why;
    auto image = ProgramImage::of(child, &why, execs());
    EXPECT_TRUE(image) << why;
    if (image) {
        EXPECT_TRUE(image->unchanged(&why)) << why;
        (void)!write(toChild[1], "x", 1);
        why.clear();
        EXPECT_TRUE(changes(*image, &why));
        // The layout tells: another one, or none while the exec lays the new program out.
        EXPECT_TRUE(why.find("ran another program") != std::string::npos ||
                    why.find("no program laid out") != std::string::npos ||
                    why.find("runs another executable") != std::string::npos)
            << why;
    }
    for (pid_t p : {keeper, child})
        if (p > 0) kill(p, SIGKILL);
    waitpid(child, nullptr, 0);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
}

TEST(ProgramImage, NothingForAProcessThatIsNotThere) {
    std::string why;
    EXPECT_FALSE(ProgramImage::of(0x3FFFFFF0, &why));
    EXPECT_NE(why.find("cannot read the program image"), std::string::npos) << why;
}
