// The process records of the real service, end to end, held against /proc: a sleeping process that makes one
// change in one short wake (far shorter than a clock tick) shows it in the next listing and in the details
// after it, every field the app shows as /proc gives it then; its resident memory is what ps shows. And what
// the service keeps of processes between their records goes as the processes end, however many come and go.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../extension/ServiceSession.h"
#include "QXKProcess.h"

namespace fs = std::filesystem;
using Fields = std::map<std::string, std::string>;

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string linkText(const std::string& path) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

// The "Key:\tvalue" line of a /proc file, its value as text.
std::string keyed(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) {
            std::istringstream v(line.substr(key.size() + 1));
            std::string first;
            v >> first;
            return first;
        }
    return {};
}

// The fields of a record that the app shows, and the others that tell what the process did, as texts.
Fields fieldsOf(const QXKProcess& p) {
    auto text = [](const std::optional<std::string>& s) { return s.value_or(std::string()); };
    return {{"path", text(p.path())},
            {"cmdln", text(p.cmdln())},
            {"curdir", text(p.curdir())},
            {"rootdir", text(p.rootdir())},
            {"descriptors", std::to_string(p.machPort())},
            {"threads", std::to_string(p.threadnum())},
            {"uid", std::to_string(p.uid())},
            {"user", text(p.uname())},
            {"ppid", std::to_string(p.ppid())},
            {"state", std::to_string(p.stat())},
            {"resident", std::to_string(p.mem_resident())},
            {"virtual", std::to_string(p.mem_virtual())},
            {"read", std::to_string(p.diskio_bytesread())},
            {"written", std::to_string(p.diskio_byteswritten())},
            {"sandbox", p.sandBox() ? "1" : "0"}};
}

// The same fields as /proc gives them now.
Fields fieldsFromProc(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string cmdline = readText(dir + "/cmdline");
    while (!cmdline.empty() && cmdline.back() == '\0')
        cmdline.pop_back();
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    const std::string status = readText(dir + "/status"), io = readText(dir + "/io"),
                      stat = readText(dir + "/stat");
    std::istringstream after(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(after), {}}; // from the state on
    const char state = f.at(0).at(0);
    const std::map<char, int> states = {{'R', 2}, {'S', 3}, {'D', 3}, {'I', 3}, {'T', 4}, {'t', 4}, {'Z', 5}};
    size_t descriptors = 0;
    for (auto& e : fs::directory_iterator(dir + "/fd")) {
        (void)e;
        ++descriptors;
    }
    std::istringstream uids(status.substr(status.find("Uid:") + 4));
    unsigned real = 0, effective = 0;
    uids >> real >> effective;
    const passwd* pw = getpwuid(effective);
    return {{"path", linkText(dir + "/exe")},
            {"cmdln", cmdline},
            {"curdir", linkText(dir + "/cwd")},
            {"rootdir", linkText(dir + "/root")},
            {"descriptors", std::to_string(descriptors)},
            {"threads", f.at(17)},
            {"uid", std::to_string(effective)},
            {"user", pw ? pw->pw_name : ""},
            {"ppid", f.at(1)},
            {"state", std::to_string(states.count(state) ? states.at(state) : 0)},
            {"resident", std::to_string(std::stoull(keyed(status, "VmRSS")) * 1024)},
            {"virtual", f.at(20)},
            {"read", keyed(io, "read_bytes")},
            {"written", keyed(io, "write_bytes")},
            {"sandbox", keyed(status, "Seccomp") == "2" ? "1" : "0"}};
}

char procState(pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() ? '?' : stat[p + 2];
}

// The helper process (ChangeHelper.cpp), asleep on its input between the changes it is asked for.
class Helper {
  public:
    bool start(const std::string& dir) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        const std::string file = dir + "/opened", folder = dir + "/elsewhere";
        mkdir(folder.c_str(), 0755);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(TARVEX_CHANGE_HELPER, "helper", file.c_str(), folder.c_str(), "before", nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        char ready = 0;
        return pid_ > 0 && read(from_, &ready, 1) == 1 && ready == 'r' && asleep();
    }
    // Asks for one change; true once it is made and the helper sleeps again.
    bool change(char command) {
        char answer = 0;
        return write(to_, &command, 1) == 1 && read(from_, &answer, 1) == 1 && answer == command && asleep();
    }
    pid_t pid() const { return pid_; }
    ~Helper() {
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

  private:
    bool asleep() const {
        return e2e::waitUntil([&] { return procState(pid_) == 'S'; }, 30);
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// The service's descriptors that lead into the /proc folder of one of these processes.
size_t heldInto(pid_t service, const std::set<pid_t>& pids) {
    size_t n = 0;
    const std::string fds = "/proc/" + std::to_string(service) + "/fd";
    std::error_code ec;
    for (auto& e : fs::directory_iterator(fds, ec)) {
        const std::string target = linkText(e.path().string());
        if (target.rfind("/proc/", 0) != 0)
            continue;
        if (pids.count(pid_t(std::atoi(target.c_str() + 6))))
            ++n;
    }
    return n;
}

class Records : public ServiceSession {};

} // namespace

TEST_F(Records, AChangeInOneShortWakeShowsInTheNextListingAndTheDetails) {
    Helper helper;
    ASSERT_TRUE(helper.start(dir));
    const pid_t pid = helper.pid();
    auto listed = [&] {
        for (const auto& v : listing())
            if (v["pid"].toInt() == pid)
                return QXKProcess::fromDictionary(v.dict());
        return std::shared_ptr<QXKProcess>();
    };
    // The service has a record of the helper, as a tab that is open has.
    ASSERT_TRUE(listed());
    ASSERT_TRUE(details(pid));

    struct Change {
        char command;
        const char* what;
        const char* field; // what /proc shows differently after it
    };
    const Change changes[] = {
        {'f', "opens a file", "descriptors"},
        {'s', "opens a socket", "descriptors"},
        {'c', "changes its folder", "curdir"},
        {'a', "rewrites its command line", "cmdln"},
        {'w', "writes a file", "written"},
        {'t', "starts a thread", "threads"},
        {'u', "takes another user's rights", "user"},
        {'x', "runs sandboxed", "sandbox"},
    };
    Fields before = fieldsFromProc(pid);
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(helper.change(c.command));
        const auto inListing = listed();
        const auto inDetails = details(pid);
        const Fields now = fieldsFromProc(pid);
        EXPECT_NE(now.at(c.field), before.at(c.field)) << "the helper changed nothing the test can see";
        ASSERT_TRUE(inListing);
        ASSERT_TRUE(inDetails);
        EXPECT_EQ(fieldsOf(*inListing), now);
        EXPECT_EQ(fieldsOf(*inDetails), now);
        before = now;
    }

    // Its memory held still: the resident size is what ps shows (in kB).
    std::string rss;
    if (FILE* ps = popen(("ps -o rss= -p " + std::to_string(pid)).c_str(), "r")) {
        char line[64] = {};
        if (fgets(line, sizeof line, ps))
            rss = line;
        pclose(ps);
    }
    ASSERT_FALSE(rss.empty()) << "ps gave nothing";
    EXPECT_EQ(details(pid)->mem_resident(), std::stoull(rss) * 1024);
}

// Processes come and go while the service lists them. The service lets go of what it keeps of a program's
// process as the process ends, not at its next listing; of a process that never ran a program of its own (a
// fork), at the listing that no longer holds it. Either way nothing stays open of ended processes, however
// many came and went.
TEST_F(Records, WhatIsKeptOfProcessesGoesAsTheyEnd) {
    constexpr int kRounds = 4, kEach = 20;
    for (int round = 0; round < kRounds; ++round) {
        std::set<pid_t> programs, forks;
        for (int i = 0; i < kEach; ++i) {
            pid_t child = -1;
            char sleep[] = "sleep", forever[] = "3600";
            char* args[] = {sleep, forever, nullptr};
            if (posix_spawnp(&child, "sleep", nullptr, nullptr, args, environ) == 0)
                programs.insert(child);
            child = fork();
            if (child == 0) {
                for (;;)
                    pause();
            }
            if (child > 0)
                forks.insert(child);
        }
        std::set<pid_t> all = programs;
        all.insert(forks.begin(), forks.end());
        ASSERT_TRUE(e2e::waitUntil(
            [&] {
                for (pid_t c : all)
                    if (procState(c) != 'S' || linkText("/proc/" + std::to_string(c) + "/exe").empty())
                        return false;
                return true;
            },
            30));
        const auto listed = listing();
        // What a failure needs to be understood: what the service holds, and what the listing held.
        auto held = [&] {
            size_t fds = 0, procs = 0, ours = 0;
            std::error_code ec;
            for (auto& e : fs::directory_iterator("/proc/" + std::to_string(service->pid()) + "/fd", ec)) {
                ++fds;
                procs += linkText(e.path().string()).rfind("/proc/", 0) == 0;
            }
            for (const auto& v : listed)
                ours += all.count(v["pid"].toInt());
            return std::to_string(fds) + " descriptors open, " + std::to_string(procs) + " into /proc; " +
                   std::to_string(ours) + " of ours among " + std::to_string(listed.size()) + " listed";
        };
        EXPECT_GT(heldInto(service->pid(), programs), 0u)
            << "the service keeps the processes' files open: " << held();
        EXPECT_GT(heldInto(service->pid(), forks), 0u)
            << "the service keeps the processes' files open: " << held();
        for (pid_t c : all)
            ::kill(c, SIGKILL);
        for (pid_t c : all)
            waitpid(c, nullptr, 0);
        EXPECT_TRUE(e2e::waitUntil([&] { return heldInto(service->pid(), programs) == 0; }, 30))
            << heldInto(service->pid(), programs) << " descriptors of ended processes are still held";
        ask<ns::Bytes>(*app, [](QXKXpcPSProxy& p, auto cb) { p.allPids(cb); });
        EXPECT_EQ(heldInto(service->pid(), all), 0u) << "after a listing";
    }
}

int main(int argc, char** argv) {
    const int rc = e2e::prepare(argc, argv);
    if (rc >= 0)
        return rc;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
