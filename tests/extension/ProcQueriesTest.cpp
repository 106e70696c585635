// The per-process requests in this process: records, signals and memory reads.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <elf.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "../xpc/E2EService.h"
#include "OCUtil.h"
#include "ProcQueries.h"
#include "ProcessBuilder.h"
#include "QXKProcess.h"
#include "foundation/NotificationCenter.h"
#include "kernel/Translate.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

char procState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    size_t p = s.rfind(')');
    return p == std::string::npos || p + 2 >= s.size() ? '?' : s[p + 2];
}

// A generous deadline: a forked child of a sanitized process on a busy machine takes its time.
bool waitFor(const std::function<bool()>& f) {
    for (int i = 0; i < 3000; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

// Ends a child that a test forked.
struct Reap {
    pid_t pid;
    ~Reap() {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

struct Child {
    pid_t pid = fork();
    Child() {
        if (pid == 0) {
            for (;;)
                pause();
        }
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(ProcQueries, SignalsArriveInOurNumbersAndPauseThenResume) {
    Child c;
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(waitFor([&] { return procState(c.pid) == 'S'; }));
    std::atomic<int> updates{0};
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        "ProcessManager_updated", nullptr, [&](const ns::Notification&) { ++updates; });
    EXPECT_TRUE(ProcQueries::proc_kill(c.pid, kern::sig::STOP));
    EXPECT_EQ(updates.load(), 1); // posted before the answer
    EXPECT_TRUE(waitFor([&] { return procState(c.pid) == 'T'; }));
    EXPECT_TRUE(ProcQueries::proc_kill(c.pid, kern::sig::CONT));
    EXPECT_TRUE(waitFor([&] { return procState(c.pid) == 'S' || procState(c.pid) == 'R'; }));
    EXPECT_EQ(updates.load(), 2);
    // A signal Linux has no number for is not sent.
    EXPECT_FALSE(ProcQueries::proc_kill(c.pid, kern::sig::INFO));
    EXPECT_EQ(updates.load(), 2);
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(ProcQueries::proc_terminate(c.pid), 0);
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    c.pid = -1;
}

TEST(ProcQueries, RefusesPidsThatAddressGroupsOrTheServiceItself) {
    // Signal 0 only probes: a pid that slipped through would answer YES, and nothing
    // would be stopped or ended (-1 addresses every process of the machine).
    std::atomic<bool> stop{false};
    std::atomic<pid_t> tid{0};
    std::thread t([&] {
        tid = pid_t(syscall(SYS_gettid));
        while (!stop)
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(waitFor([&] { return tid != 0; }));
    // Init too: ending it ends the machine.
    for (int32_t pid : {0, -1, -2, 1, int32_t(getpid()), int32_t(tid.load())}) {
        EXPECT_FALSE(ProcQueries::mayActOn(pid)) << pid;
        EXPECT_FALSE(ProcQueries::proc_kill(pid, 0)) << pid;
    }
    // The service's own memory (here the test's) holds what other peers were sent.
    static const char secret[] = "tarvex-service-memory";
    EXPECT_FALSE(ProcQueries::memDataForPid(getpid(), uint64_t(uintptr_t(secret)), sizeof secret));
    EXPECT_FALSE(ProcQueries::memDataForPid(tid.load(), uint64_t(uintptr_t(secret)), sizeof secret));
    stop = true;
    t.join();
    // Refused before anything is sent: ending our own group or ourselves would end the test.
    EXPECT_EQ(ProcQueries::proc_terminate(0), EINVAL);
    EXPECT_EQ(ProcQueries::proc_terminate(1), EPERM);
    EXPECT_EQ(ProcQueries::proc_terminate(getpid()), EPERM);
    EXPECT_TRUE(ProcQueries::mayActOn(getppid()));
}

TEST(ProcQueries, MemoryReadsAreCappedAndWhole) {
    // The memory is read from a child, which has the same mappings as we had when it forked.
    static const char marker[] = "tarvex-memory-marker-7c1e";
    // Two pages of which the second is gone: a read over both is refused.
    long page = sysconf(_SC_PAGESIZE);
    auto* base = static_cast<char*>(
        mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    std::memset(base, 'z', size_t(page));
    munmap(base + page, size_t(page));
    std::vector<char> big(ProcQueries::kMaxMemoryRead + 4096, 1);
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t child = fork();
    if (child == 0) {
        char c;
        close(hold[1]);
        (void)!read(hold[0], &c, 1);
        _exit(0);
    }
    close(hold[0]);
    auto d = ProcQueries::memDataForPid(child, uint64_t(uintptr_t(marker)), sizeof marker);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->data())), marker);

    const uint64_t a = uint64_t(uintptr_t(base));
    EXPECT_TRUE(ProcQueries::memDataForPid(child, a, uint32_t(page)));
    EXPECT_FALSE(ProcQueries::memDataForPid(child, a, uint32_t(page) * 2));
    EXPECT_FALSE(ProcQueries::memDataForPid(child, a + uint64_t(page) - 8, 16));

    // The size cap, nothing, and pids that name no single process.
    const uint64_t b = uint64_t(uintptr_t(big.data()));
    EXPECT_TRUE(ProcQueries::memDataForPid(child, b, ProcQueries::kMaxMemoryRead));
    EXPECT_FALSE(ProcQueries::memDataForPid(child, b, ProcQueries::kMaxMemoryRead + 1));
    EXPECT_FALSE(ProcQueries::memDataForPid(child, b, 0xFFFFFFFFu));
    EXPECT_FALSE(ProcQueries::memDataForPid(child, b, 0));
    EXPECT_FALSE(ProcQueries::memDataForPid(0, b, 16));
    EXPECT_FALSE(ProcQueries::memDataForPid(-1, b, 16));
    close(hold[1]);
    int status = 0;
    waitpid(child, &status, 0);
    munmap(base, size_t(page));
}

TEST(ProcQueries, AnswersForAPidThatDoesNotExist) {
    const int32_t gone = 0x3FFFFFF0;
    EXPECT_FALSE(ProcQueries::procInfo(gone));
    EXPECT_TRUE(ProcQueries::reload(gone).isNull());
    EXPECT_EQ(ProcQueries::procTaskInfo(gone), ns::Bytes(96, 0));
    EXPECT_TRUE(ProcQueries::threadsForPid(gone).empty());
    EXPECT_TRUE(ProcQueries::mmblkInfoForPid(gone).empty());
    EXPECT_TRUE(ProcQueries::fdsInfo(gone).empty());
    EXPECT_TRUE(ProcQueries::sockfdInfo(gone).empty());
    EXPECT_EQ(ProcQueries::cpu_usage(gone), 0);
    EXPECT_EQ(ProcQueries::cpu_time(gone), -1);
    EXPECT_FALSE(ProcQueries::proc_kill(gone, kern::sig::CONT));
    EXPECT_EQ(ProcQueries::proc_terminate(gone), ESRCH);
}

TEST(ProcQueries, OwnRecordIsComplete) {
    auto v = ProcQueries::reload(getpid());
    auto p = QXKProcess::fromEncoded(v);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pid(), getpid());
    EXPECT_EQ(p->ppid(), getppid());
    EXPECT_EQ(p->path(), fs::read_symlink("/proc/self/exe").string());
    if (e2e::runningFromBundle()) { // run as root, the program runs from inside a bundle
        EXPECT_EQ(p->showName(), "Tarvex.app");
        EXPECT_EQ(p->iconPath(), e2e::bundlePath());
        EXPECT_EQ(p->bundle(), e2e::bundlePath());
    } else {
        EXPECT_EQ(p->showName(), fs::read_symlink("/proc/self/exe").filename().string());
        EXPECT_EQ(p->iconPath(), p->path());
        EXPECT_EQ(p->bundle(), std::string());
    }
    EXPECT_GE(p->threadnum(), 1);
    EXPECT_GT(p->startTime(), 1.6e9);
    EXPECT_EQ(p->pgid(), getpgrp());
    EXPECT_TRUE(p->uname().has_value());
    EXPECT_TRUE(p->gname().has_value());
    EXPECT_GT(p->mem_phys(), 0u);
    EXPECT_GT(p->mem_special(), 0u);
    EXPECT_GT(p->machPort(), 2u);
    EXPECT_GT(ProcQueries::cpu_time(getpid()), 0.0);
    auto all = ProcQueries::allPids();
    ASSERT_EQ(all.size() % 4, 0u);
    bool found = false;
    for (size_t i = 0; i < all.size(); i += 4) {
        int32_t pid;
        std::memcpy(&pid, all.data() + i, 4);
        found = found || pid == getpid();
    }
    EXPECT_TRUE(found);
}

// A process's footprint shows at every record what it touched; the figures of the costly walk of its pages
// are kept between listings for a while and show it at the next walk.
TEST(ProcQueries, MemoryFiguresFollowWhatTheProcessTouches) {
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    constexpr size_t kGrowth = 32u << 20;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ready once past what runs in a new child (a sanitizer's own work after the fork): the figures taken
        // from here on change only by what the test asks of it.
        char c = 0;
        (void)!write(toParent[1], &c, 1);
        if (read(toChild[0], &c, 1) == 1) {
            void* m = mmap(nullptr, kGrowth, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m != MAP_FAILED)
                std::memset(m, 0x5a, kGrowth);
            (void)!write(toParent[1], &c, 1);
        }
        for (;;)
            pause();
    }
    Reap reap{pid};
    char ready = 0;
    ASSERT_EQ(read(toParent[0], &ready, 1), 1);

    auto before = ProcessBuilder::build(pid);
    ASSERT_TRUE(before);
    EXPECT_EQ(ProcessBuilder::build(pid)->mem_phys(), before->mem_phys()); // nothing touched between
    char c = 1;
    ASSERT_EQ(write(toChild[1], &c, 1), 1);
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    auto after = ProcessBuilder::build(pid);
    ASSERT_TRUE(after);
    EXPECT_GE(after->mem_phys(), before->mem_phys() + kGrowth);
    ProcessBuilder::forgetMemoryFigures();
    EXPECT_GE(ProcessBuilder::build(pid)->mem_special(), before->mem_special() + kGrowth);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        close(fd);
}

TEST(ProcQueries, ListsOfThisProcessHoldEveryRecord) {
    std::atomic<bool> stop{false}, named{false};
    std::thread t([&] {
        pthread_setname_np(pthread_self(), "tarvex-lists");
        named = true;
        while (!stop)
            std::this_thread::sleep_for(1ms);
    });
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    auto count = [](const char* dir) {
        size_t n = 0;
        for (auto& e : fs::directory_iterator(dir)) {
            (void)e;
            ++n;
        }
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return named.load(); }));
    // Threads and descriptors of earlier tests' queues and connections may still be ending: a list taken
    // while this process's own count changed is taken again.
    ProcQueries::DataList threads, fdList;
    size_t threadsBefore = 0, threadsAfter = 0, fdsBefore = 0, fdsAfter = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        threadsBefore = count("/proc/self/task");
        threads = ProcQueries::threadsForPid(getpid());
        threadsAfter = count("/proc/self/task");
        fdsBefore = count("/proc/self/fd"); // both counts see their own folder descriptor
        fdList = ProcQueries::fdsInfo(getpid());
        fdsAfter = count("/proc/self/fd");
        if (threadsBefore == threadsAfter && fdsBefore == fdsAfter && threads.size() == threadsAfter &&
            fdList.size() == fdsAfter)
            break;
    }
    EXPECT_EQ(threadsBefore, threadsAfter) << "this process's threads never stood still";
    EXPECT_EQ(threads.size(), threadsAfter);
    bool found = false;
    for (auto& d : threads) {
        auto th = OCUtil::ulumex_thrd_infoFromData(d);
        ASSERT_TRUE(th);
        found = found || std::string(th->name) == "tarvex-lists";
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(fdsBefore, fdsAfter) << "this process's descriptors never stood still";
    EXPECT_EQ(fdList.size(), fdsAfter);
    auto socks = ProcQueries::sockfdInfo(getpid());
    ASSERT_EQ(socks.size(), 1u);
    EXPECT_EQ(socks[0].size(), sizeof(ulumex_sockfd_info));
    close(l);
    stop = true;
    t.join();
}

// The region list against the walk with ulumex_info_mmblock, byte for byte, and against the process's map,
// while the process changes its map between two lists: a second list written into the blocks of the first,
// over records whose long paths are gone now, must show none of them. On a short map, and on one long
// enough to be read on by another thread while its lines are parsed.
TEST(ProcQueries, RegionListsEqualTheWalkAndTheMapWhileTheMapChanges) {
    const fs::path file = fs::temp_directory_path() /
                          ("tarvex-regions-" + std::to_string(getpid()) + "-" + std::string(180, 'x'));
    std::ofstream(file) << std::string(4096, 'r');
    const long page = sysconf(_SC_PAGESIZE);
    for (const int pages : {16, 2000}) {
        SCOPED_TRACE(std::to_string(pages) + " pages");
        int toChild[2], fromChild[2];
        ASSERT_EQ(pipe(toChild), 0);
        ASSERT_EQ(pipe(fromChild), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The file mapped read-only on every other page, with no access between them.
            const size_t span = size_t(page) * size_t(pages);
            char* area =
                static_cast<char*>(mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            const int fd = open(file.c_str(), O_RDONLY);
            for (int i = 0; i < pages && area != MAP_FAILED && fd >= 0; i += 2)
                mmap(area + size_t(i) * size_t(page), size_t(page), PROT_READ, MAP_PRIVATE | MAP_FIXED, fd,
                     0);
            char c = 'a';
            (void)!write(fromChild[1], &c, 1);
            (void)!read(toChild[0], &c, 1);
            // The file pages become part of one region without a path.
            mmap(area, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            (void)!write(fromChild[1], &c, 1);
            for (;;)
                pause();
        }
        Reap reap{pid};
        char c = 0;
        ASSERT_EQ(read(fromChild[0], &c, 1), 1);

        auto walk = [pid] {
            std::vector<ulumex_mmblock_info> out;
            ulumex_mmblock_info m;
            for (uint64_t address = 0;;) {
                std::memset(&m, 0, sizeof m);
                if (ulumex_info_mmblock(pid, address, &m) < 0 || m.size == 0)
                    break;
                out.push_back(m);
                address = m.address + m.size;
            }
            return out;
        };
        // Every line of the map is covered by records back to back, each with the line's path.
        auto coversMap = [pid](const ProcQueries::DataList& list) {
            std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
            std::string line;
            size_t i = 0, lines = 0;
            while (std::getline(maps, line)) {
                ++lines;
                const uint64_t start = std::stoull(line, nullptr, 16);
                const uint64_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
                std::istringstream fields(line);
                std::string skip, path;
                for (int f = 0; f < 5; ++f)
                    fields >> skip;
                std::getline(fields >> std::ws, path);
                for (uint64_t at = start; at < end; ++i) {
                    if (i == list.size())
                        return testing::AssertionFailure() << "no record for " << line;
                    auto r = OCUtil::ulumex_mmblock_infoFromData(list[i]);
                    if (!r || r->address != at || std::string(r->path) != path)
                        return testing::AssertionFailure() << "record " << i << " does not match " << line;
                    at += r->size;
                }
            }
            if (i != list.size() || lines == 0)
                return testing::AssertionFailure() << list.size() << " records, " << i << " matched";
            return testing::AssertionSuccess();
        };
        auto sameAsWalk = [&](const ProcQueries::DataList& list) {
            const auto w = walk();
            if (w.size() != list.size())
                return testing::AssertionFailure() << list.size() << " records, the walk gave " << w.size();
            for (size_t i = 0; i < w.size(); ++i)
                if (list[i].size() != sizeof w[i] || std::memcmp(list[i].data(), &w[i], sizeof w[i]) != 0)
                    return testing::AssertionFailure() << "record " << i << " differs from the walk's";
            return testing::AssertionSuccess();
        };
        auto longPaths = [&](const ProcQueries::DataList& list) {
            return std::count_if(list.begin(), list.end(), [&](const ns::Bytes& d) {
                return std::string(OCUtil::ulumex_mmblock_infoFromData(d)->path) == file.string();
            });
        };

        auto first = ProcQueries::mmblkInfoForPid(pid);
        EXPECT_TRUE(sameAsWalk(first));
        EXPECT_TRUE(coversMap(first));
        EXPECT_EQ(longPaths(first), pages / 2);
        const size_t before = first.size();

        ASSERT_EQ(write(toChild[1], &c, 1), 1);
        ASSERT_EQ(read(fromChild[0], &c, 1), 1);
        auto second = ProcQueries::mmblkInfoForPid(pid);
        EXPECT_TRUE(sameAsWalk(second));
        EXPECT_TRUE(coversMap(second));
        EXPECT_EQ(longPaths(second), 0);
        EXPECT_EQ(second.size(), before - size_t(pages - 1));
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            close(fd);
    }
    fs::remove(file);
}

// What a listing keeps from earlier ones gives the record that a fresh computation gives: a listing with
// everything kept beside one after the memory figures are forgotten, of processes that change nothing
// between them, and the thread count and address mode beside the system's own answers.
TEST(ProcQueries, ListedRecordsEqualFreshOnes) {
    Child a, b;
    ASSERT_GT(a.pid, 0);
    ASSERT_GT(b.pid, 0);
    ASSERT_TRUE(waitFor([&] { return procState(a.pid) == 'S' && procState(b.pid) == 'S'; }));
    const std::set<int32_t> pids = {a.pid, b.pid, getpid()};
    auto listed = [&] {
        std::map<int32_t, ns::Value::Dict> out;
        for (const auto& v : ProcQueries::getAllProcs())
            if (pids.count(int32_t(v["pid"].toInt())))
                out[int32_t(v["pid"].toInt())] = v.dict();
        return out;
    };
    ProcessBuilder::forgetMemoryFigures();
    const auto fresh = listed();
    const auto kept = listed();
    ASSERT_EQ(fresh.size(), 3u);
    ASSERT_EQ(kept.size(), 3u);
    for (int32_t pid : {a.pid, b.pid}) {
        const auto& f = fresh.at(pid);
        const auto& k = kept.at(pid);
        EXPECT_EQ(f.size(), k.size()) << pid;
        for (const auto& [key, value] : f) {
            // The only-own memory depends on how pages are shared with other processes (this one breaks
            // the sharing of the copies the children started with as it runs): a kept figure may differ
            // from a fresh one until it is taken again.
            if (key == "mem_special")
                continue;
            auto it = k.find(key);
            ASSERT_NE(it, k.end()) << pid << " " << key;
            EXPECT_TRUE(it->second == value) << pid << " " << key;
        }
    }
    // The thread count as /proc and the thread listing give it, and the address mode of the program's header.
    for (int32_t pid : {a.pid, b.pid}) {
        int32_t count = 0;
        ulumex_free(ulumex_list_threads(pid, &count));
        EXPECT_EQ(kept.at(pid).at("threadnum").toInt(), e2e::taskCount(pid));
        EXPECT_EQ(kept.at(pid).at("threadnum").toInt(), count);
    }
    unsigned char h[EI_NIDENT] = {};
    std::ifstream("/proc/self/exe", std::ios::binary).read(reinterpret_cast<char*>(h), sizeof h);
    ASSERT_EQ(std::memcmp(h, ELFMAG, SELFMAG), 0);
    for (int32_t pid : pids)
        EXPECT_EQ(kept.at(pid).at("am").toInt(), h[EI_CLASS] == ELFCLASS64 ? ULUMEX_AM_64 : ULUMEX_AM_32)
            << pid;
}

TEST(ProcQueries, BundleDisplayNameAndStartTime) {
    char t[] = "/tmp/tarvex-bundle-XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    const std::string root = t;
    fs::create_directories(root + "/Applications/X.app/Contents/MacOS");
    std::ofstream(root + "/Applications/X.app/Contents/MacOS/X") << "x";
    QXKProcess a;
    a.setPath(root + "/Applications/X.app/Contents/MacOS/X");
    ProcessBuilder::fillBundleInfo(a);
    EXPECT_EQ(a.bundle(), root + "/Applications/X.app");
    EXPECT_EQ(a.iconPath(), root + "/Applications/X.app");
    EXPECT_EQ(a.showName(), "X.app");
    QXKProcess b;
    b.setPath("/usr/bin/env");
    ProcessBuilder::fillBundleInfo(b);
    EXPECT_EQ(b.showName(), "env");
    EXPECT_EQ(b.bundle(), std::string());
    EXPECT_EQ(b.iconPath(), "/usr/bin/env");
    QXKProcess c;
    ProcessBuilder::fillBundleInfo(c);
    EXPECT_FALSE(c.showName().has_value());
    EXPECT_EQ(c.bundle(), std::string());
    fs::remove_all(root);

    // A record that already has a start time keeps it and gets no process group.
    QXKProcess d;
    d.setPid(getpid());
    d.setStartTime(100.25);
    ProcessBuilder::fillStartTime(d);
    EXPECT_EQ(d.startTime(), 100.25);
    EXPECT_EQ(d.pgid(), 0);
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    return clock_gettime(clock, &t) == 0 ? double(t.tv_sec) + double(t.tv_nsec) / 1e9 : -1;
}

// A process whose threads each burn a known amount of CPU: every live thread, the main thread and one thread
// that has already ended count once. The answer is the process's own CPU clock, read just before and after:
// what it burned besides (starting, a sanitizer's runtime) depends on the build and the machine's load.
TEST(ProcQueries, CpuTimeCountsEachThreadOnce) {
    constexpr int kLive = 7, kMs = 60;
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        execl(e2e::originalProgram().c_str(), "burner", "--cpu-burner", std::to_string(kLive).c_str(),
              std::to_string(kMs).c_str(), nullptr);
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    char ready = 0;
    const bool started = read(fromChild[0], &ready, 1) == 1;
    clockid_t clock = 0;
    const bool haveClock = clock_getcpuclockid(child, &clock) == 0;
    const double before = cpuSeconds(clock);
    const double cpu = started ? ProcQueries::cpu_time(child) : -9;
    const double after = cpuSeconds(clock);
    const int threads = e2e::taskCount(child);
    close(toChild[1]); // the burner ends when its input does
    close(fromChild[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(haveClock);
    // Every thread burned (the live ones, the ended one and the main thread): counting one twice shows.
    EXPECT_GE(before, (kLive + 2) * kMs / 1000.0);
    // The kernel reports each thread's user and system time in whole clock ticks, rounded down: the process's
    // two, and for each thread that ran between the reads of the whole and of the threads, one tick more
    // each.
    const double tick = 1.0 / double(sysconf(_SC_CLK_TCK));
    EXPECT_GE(cpu, before - 2 * tick);
    EXPECT_LE(cpu, after + 2 * tick * threads) << "threads counted with the whole process's time";
}

} // namespace

namespace {
void burnThreadTime(int ms) {
    timespec t{};
    do
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    while (t.tv_sec * 1000 + t.tv_nsec / 1000000 < ms);
}
} // namespace

// The burner of CpuTimeCountsEachThreadOnce: one thread burns and ends, `live` threads and the main thread
// burn and stay; then it says so on its output and waits for the end of its input.
int cpuBurner(int live, int ms) {
    std::thread([ms] { burnThreadTime(ms); }).join();
    std::atomic<int> burned{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < live; ++i)
        threads.emplace_back([&] {
            burnThreadTime(ms);
            ++burned;
            char c;
            while (read(0, &c, 1) > 0) {
            }
        });
    burnThreadTime(ms);
    while (burned < live)
        std::this_thread::sleep_for(1ms);
    if (write(1, "r", 1) != 1)
        return 1;
    for (auto& t : threads)
        t.join();
    return 0;
}
