// The diagnostics library on a live child process.

#include "ulumex.h"

#include "OCUtil.h"
#include "SocketKindsChild.h"
#include "kernel/ProcFs.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Runs the library against real forked processes and compares its answers with facts that the
// child reported itself or that the parent can observe. The fixture's SetUp forks a child that
// opens a file, a pipe and a listening socket, starts a named thread, and sends its addresses,
// descriptors and port back over a pipe as the raw bytes of this struct; fork without exec keeps
// the layout the same at both ends. The child then sleeps until TearDown kills and reaps it. Tests
// outside the fixture that need a child fork their own and end it before their final assertions.
struct ChildReport {
    uint64_t markerAddress;
    uint64_t stackAddress;
    int fileFd, pipeFd, socketFd;
    uint16_t port;
};

const char kMarker[] = "tarvex-live-marker-6d1f";

// A handled signal makes pause return, so the loop is what keeps the thread alive to be listed.
void* namedThread(void*) {
    for (;;)
        pause();
    return nullptr;
}

class LiveChild : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("TARVEX_PROC_ROOT");
        // Built before fork, so the child creates the same path that the parent later compares and
        // unlinks.
        snprintf(filePath, sizeof filePath, "/tmp/tarvex-live-%d.txt", getpid());
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            // Static and writable: the address stays valid while the child sleeps, and
            // RegionWalkCoversTheStack expects its region to be readable and writable.
            static char marker[64];
            std::strcpy(marker, kMarker);
            volatile char onStack[32] = "stack";
            ChildReport r{};
            r.markerAddress = reinterpret_cast<uint64_t>(marker);
            r.stackAddress = reinterpret_cast<uint64_t>(&onStack[0]);
            r.fileFd = open(filePath, O_CREAT | O_RDWR | O_TRUNC, 0600);
            int p[2];
            if (pipe(p) != 0)
                _exit(2);
            r.pipeFd = p[0];
            r.socketFd = socket(AF_INET6, SOCK_STREAM, 0);
            // The port stays zero, so the kernel picks a free one at bind and getsockname has to
            // read it back.
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            if (bind(r.socketFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                listen(r.socketFd, 1) != 0)
                _exit(3);
            socklen_t len = sizeof a;
            getsockname(r.socketFd, reinterpret_cast<sockaddr*>(&a), &len);
            r.port = ntohs(a.sin6_port);
            pthread_t th;
            pthread_create(&th, nullptr, namedThread, nullptr);
            pthread_setname_np(th, "tvx-worker"); // done before the report goes out
            if (write(report[1], &r, sizeof r) != sizeof r)
                _exit(4);
            for (;;)
                pause();
        }
        // With the parent's copy of the write end closed, a child that exits early with 2, 3 or 4
        // gives end of file and a failed assertion instead of a read that blocks forever.
        close(report[1]);
        ASSERT_EQ(read(report[0], &rep, sizeof rep), ssize_t(sizeof rep));
        close(report[0]);
    }
    // GoogleTest runs this even when an assertion in SetUp failed. The check on child matters,
    // since kill with -1 would signal every process the user may signal. SIGKILL also ends a child
    // that is still stopped.
    void TearDown() override {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        unlink(filePath);
    }

    pid_t child = -1;
    ChildReport rep{};
    char filePath[128];
};

// The child is forked without exec, so the test's own path and command line are what the library
// must report for it. readlink adds no terminator, hence the explicit length.
std::string selfExe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The kernel separates arguments with NUL bytes: "a\0b\0" loses its last NUL and then becomes "a
// b".
std::string selfCmdline() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    for (char& c : s)
        if (c == '\0')
            c = ' ';
    return s;
}

} // namespace

TEST_F(LiveChild, ListedWithPidParentPathAndCommandLine) {
    int32_t count = 0;
    int32_t* pids = ulumex_list_processes(&count);
    ASSERT_NE(pids, nullptr);
    EXPECT_NE(std::find(pids, pids + count, child), pids + count);
    ulumex_free(pids);
    ulumex_proc_info* p = ulumex_info_process(child);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pid, child);
    EXPECT_EQ(p->ppid, getpid());
    EXPECT_EQ(std::string(p->pathname), selfExe());
    EXPECT_EQ(std::string(p->cmdln), selfCmdline());
    EXPECT_EQ(p->ruid, getuid());
    EXPECT_EQ(p->am, uint32_t(ULUMEX_AM_64));
    EXPECT_EQ(p->flags & 0x10u, 0x10u); // 64-bit
    EXPECT_GT(p->mem_virtual, 0u);
    ulumex_free(p);
}

TEST_F(LiveChild, NamedThread) {
    int32_t count = 0;
    ulumex_thrd_info* th = ulumex_list_threads(child, &count);
    ASSERT_NE(th, nullptr);
    ASSERT_GE(count, 2); // sanitizers add threads of their own
    bool found = false;
    for (int i = 0; i < count; ++i)
        found |= std::string(th[i].name) == "tvx-worker";
    EXPECT_TRUE(found);
    ulumex_free(th);
}

TEST_F(LiveChild, FilePipeAndSocket) {
    int32_t count = 0;
    ulumex_fd_info* fds = ulumex_list_fds(child, 1, &count);
    ASSERT_NE(fds, nullptr);
    bool file = false, pipe = false, sock = false;
    for (int i = 0; i < count; ++i) {
        if (fds[i].fd == rep.fileFd) {
            file = std::string(fds[i].path) == filePath &&
                   OCUtil::descriptionForSt_mode(fds[i].st.st_mode) == "file" &&
                   (fds[i].st.st_mode & 0777) == 0600;
        } else if (fds[i].fd == rep.pipeFd) {
            pipe = OCUtil::descriptionForSt_mode(fds[i].st.st_mode) == "fifo";
        } else if (fds[i].fd == rep.socketFd) {
            sock = OCUtil::descriptionForSt_mode(fds[i].st.st_mode) == "socket";
        }
    }
    EXPECT_TRUE(file);
    EXPECT_TRUE(pipe);
    EXPECT_TRUE(sock);
    ulumex_free(fds);

    count = 0;
    ulumex_sockfd_info* s = ulumex_list_sockfds(child, &count);
    ASSERT_NE(s, nullptr);
    // Exactly one, so the file and pipe must not be counted as sockets. A socket inherited from
    // the test process would be the child's too and would upset this count.
    ASSERT_EQ(count, 1);
    EXPECT_EQ(s[0].fd, rep.socketFd);
    EXPECT_EQ(s[0].protocol, 6);
    EXPECT_EQ(s[0].tcp_stat, 1); // LISTEN
    // lport is expected in network byte order, while the child reported its port already converted
    // to host order.
    EXPECT_EQ(ntohs(s[0].lport), rep.port);
    EXPECT_EQ(ipAddrText(s[0].laddr), "[::1]");
    ulumex_free(s);
}

TEST_F(LiveChild, MarkerReadFromItsMemory) {
    // The size includes the terminating NUL, so a full read leaves a proper string; the search
    // pattern below uses strlen and leaves the NUL out.
    char buf[sizeof kMarker] = {};
    int32_t r = ulumex_vmread(child, rep.markerAddress, buf, sizeof buf);
    if (r <= 0)
        GTEST_SKIP() << "reading another process's memory is not permitted here";
    EXPECT_STREQ(buf, kMarker);
    // Clearing the low twelve bits gives the start of the page: 0x5040 becomes 0x5000.
    auto data = OCUtil::memDataForPid(child, rep.markerAddress & ~uint64_t(4095), 4096); // its whole page
    ASSERT_TRUE(data);
    ns::Bytes pattern(kMarker, kMarker + std::strlen(kMarker));
    EXPECT_TRUE(OCUtil::findata(pattern, *data));
    // A read that runs past the mapped memory fails as a whole.
    EXPECT_LE(ulumex_vmread(child, 0x10, buf, 8), 0);
}

TEST_F(LiveChild, RegionWalkCoversTheStack) {
    uint64_t address = 0;
    bool stackCovered = false, markerCovered = false;
    int regions = 0;
    ulumex_mmblock_info m;
    for (; regions < 100000; ++regions) {
        std::memset(&m, 0, sizeof m);
        if (ulumex_info_mmblock(child, address, &m) < 0 || m.size == 0)
            break;
        // A region must start at or after the address asked for. Together with the nonzero size
        // this makes each step move forward, for example from a region at 0x1000 of size 0x2000 to
        // a query at 0x3000.
        ASSERT_GE(m.address, address);
        if (rep.stackAddress >= m.address && rep.stackAddress < m.address + m.size)
            stackCovered = std::string(m.path) == "[stack]";
        if (rep.markerAddress >= m.address && rep.markerAddress < m.address + m.size)
            markerCovered = (m.prot & 3u) == 3u;
        address = m.address + m.size;
    }
    EXPECT_GT(regions, 5);
    EXPECT_TRUE(stackCovered);
    EXPECT_TRUE(markerCovered);
}

TEST_F(LiveChild, SignalsAndTermination) {
    // OCUtil::kill takes BSD signal numbers, where 17 stops and 19 continues. On x86 Linux those
    // numbers mean SIGCHLD and SIGSTOP, so the constants from csignal must not be passed here.
    EXPECT_TRUE(OCUtil::kill(child, 17)); // stop
    int status = 0;
    // Waiting with WUNTRACED returns once the stop has taken effect, so the state read next does
    // not race with the signal.
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(WIFSTOPPED(status));
    ulumex_proc_info* p = ulumex_info_process(child);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->stat, 4u); // SSTOP
    ulumex_free(p);
    EXPECT_TRUE(OCUtil::kill(child, 19)); // continue
    ASSERT_EQ(waitpid(child, &status, WCONTINUED), child);
    EXPECT_TRUE(WIFCONTINUED(status));
    // The child has to be running again by now: a stopped process does not act on SIGTERM until it
    // is continued.
    EXPECT_EQ(OCUtil::proc_terminate(child), 0);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // Already reaped, so its pid may be reused; this keeps TearDown from killing a stranger.
    child = -1;
}

TEST(Signals, RefuseGroupAndBroadcastPids) {
    // To the system call, 0 means the caller's own group, -1 every process it may signal, and
    // other negative values a process group.
    for (int32_t pid : {0, -1, -12345}) {
        EXPECT_FALSE(OCUtil::kill(pid, 0)) << pid;
        EXPECT_NE(OCUtil::proc_terminate(pid), 0) << pid;
    }
    EXPECT_FALSE(OCUtil::kill(getpid(), 7)); // no such signal here
    EXPECT_TRUE(OCUtil::kill(getpid(), 0));  // existence probe
}

// A process's start, as the listings give it, is when it started by the wall clock: to the kernel's tick, not
// to the second in which the machine booted (which put every start up to a second early).
TEST(LiveStart, AProcessStartsWhenTheWallClockSaysItDid) {
    auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    // At 100 ticks a second this is 0.01, so a start may lie up to 0.012 seconds before the fork.
    // The upper bound needs no tick, because rounding down only makes a start earlier.
    const double tick = 1.0 / double(sysconf(_SC_CLK_TCK));
    for (int i = 0; i < 3; ++i) {
        const double before = now();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            pause();
            _exit(0);
        }
        const double after = now();
        const kern::proc_bsdinfo bi = OCUtil::proc_bsdinfo(child);
        // The child is ended before the assertions, so a failure leaves no process behind; its
        // details had to be read first, while it was alive.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        ASSERT_EQ(int32_t(bi.pbi_pid), child);
        const double start = double(bi.pbi_start_tvsec) + double(bi.pbi_start_tvusec) / 1e6;
        // The kernel counts a start in whole ticks since boot, rounded down.
        EXPECT_GE(start, before - tick - 0.002) << std::fixed << start << " started in [" << before << ", " << after
                                                << "]";
        EXPECT_LE(start, after + 0.002) << std::fixed << start << " started in [" << before << ", " << after << "]";
        usleep(100000);
    }
}

TEST(LiveCpu, BusyThreadShowsRecentUse) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sleep(1); // idle first, so that its lifetime average stays low
        volatile uint64_t x = 0;
        for (;;)
            x = x + 1;
    }
    auto total = [child] {
        int32_t count = 0, sum = 0;
        ulumex_thrd_info* th = ulumex_list_threads(child, &count);
        for (int i = 0; i < count; ++i)
            sum += th[i].cpu_usage;
        ulumex_free(th);
        return sum;
    };
    usleep(1200000);
    // The result is dropped: this is the earlier reading, taken once the child is spinning, so
    // that the next call can show the use since then.
    total();
    usleep(700000);
    int32_t busy = total();
    // Its average over its whole life, which includes the idle second.
    std::string stat, uptime;
    kern::procfs::readFile("/proc/" + std::to_string(child) + "/stat", stat);
    kern::procfs::readFile("/proc/uptime", uptime);
    auto st = kern::procfs::parseStat(stat);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(st);
    double hz = double(sysconf(_SC_CLK_TCK));
    // CPU ticks over age, both in seconds. At about 1.9 seconds of age with 0.9 of them busy this
    // is near 47, so the test wants more than about 66; a lifetime average would fail and a recent
    // rate near 100 passes.
    double lifetime =
        double(st->utime + st->stime) / hz / (std::stod(uptime) - double(st->starttime) / hz) * 100;
    EXPECT_GT(busy, lifetime * 1.4) << "the recent rate, not the lifetime average";
    // One thread spinning on one processor: 100 is one processor fully used, never ten times that.
    EXPECT_LE(busy, 110);
}

// Raw, ping and UDP-Lite sockets of a child in a network namespace of its own are listed with their types
// and protocols.
TEST(LiveSockets, RawPingAndUdpLiteSocketsAreListed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: a network namespace and raw sockets";
    ::unsetenv("TARVEX_PROC_ROOT");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        sockettest::socketKindsChild(report[1]);
    }
    close(report[1]);
    std::string line;
    char c;
    // Stops at the newline instead of waiting for end of file, which would not come while the
    // child lives and holds its write end open.
    while (read(report[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(report[0]);
    using TypeAndProtocol = std::pair<int32_t, int32_t>;
    std::map<int32_t, TypeAndProtocol> expected, listed; // by descriptor
    const std::vector<int> fds = sockettest::reportedDescriptors(line);
    for (size_t i = 0; i < fds.size() && i < std::size(sockettest::kSocketKinds); ++i)
        expected[fds[i]] = {sockettest::kSocketKinds[i].type, sockettest::kSocketKinds[i].protocol};
    int32_t count = 0;
    ulumex_sockfd_info* s = ulumex_list_sockfds(child, &count);
    for (int32_t i = 0; i < count; ++i) {
        listed[s[i].fd] = {s[i].type, s[i].protocol};
        // These are not TCP sockets, so there is no TCP state to give and -1 is expected.
        EXPECT_EQ(s[i].tcp_stat, -1) << s[i].fd;
    }
    ulumex_free(s);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The child reports a setup it could not make in the same line. This must come before the
    // count check, which such a line would fail.
    if (line.rfind("unavailable:", 0) == 0)
        GTEST_SKIP() << line;
    ASSERT_EQ(fds.size(), std::size(sockettest::kSocketKinds)) << line;
    // Comparing whole maps catches a missing socket, an extra one and a wrong type or protocol
    // alike.
    EXPECT_EQ(listed, expected);
}
