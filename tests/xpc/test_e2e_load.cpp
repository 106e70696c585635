// The service under load: replies a peer leaves unread, floods of connections by another user and by the
// app's own, and an app killed while the service works for it.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "E2EPeers.h"
#include "ServiceLinkFixture.h"
#include "security/PeerCheck.h"

using namespace std::chrono_literals;
using namespace servicelink;
using ns::Value;

// Replies that the peer does not read wait for it by their size, not their count, and a peer that
// reads nothing loses its connection. (Forty unread 64 MiB memory reads once held 2.5 GB.)
TEST_F(ServiceLink, UnreadLargeRepliesAreBoundedByBytes) {
    // Memory freed under the address sanitizer is kept a while; keep that small here.
    service->stop();
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=16").c_str(), 1);
    ASSERT_TRUE(service->start());
    setenv("ASAN_OPTIONS", asan.c_str(), 1);

    constexpr uint32_t kBlock = 64u << 20;
    std::vector<uint8_t> block(kBlock, 0x33);
    int fd = connectRaw(socketFile(dir));
    ASSERT_GE(fd, 0);
    auto welcome = readMessage(fd, 30000);
    ASSERT_TRUE(welcome && welcome->kind == xpc::Message::Welcome);
    ASSERT_TRUE(sendMessage(fd, {xpc::Message::Call, "registWithType:cb:", 1, {Value(int64_t(1))}}));
    auto registered = readReply(fd, 1, 30s);
    ASSERT_TRUE(registered && !registered->arguments.empty() && registered->arguments.at(0).toBool())
        << (registered ? "refused" : "no reply");

    const long before = e2e::residentKb(service->pid());
    for (uint64_t i = 0; i < 40; ++i)
        ASSERT_TRUE(sendMessage(fd, {xpc::Message::Call, "memDataForPid:address:size:cb:", 2 + i,
                                     {Value(int32_t(getpid())), Value(uint64_t(uintptr_t(block.data()))),
                                      Value(kBlock)}}));
    long peak = before;
    bool dropped = false;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!dropped && std::chrono::steady_clock::now() < end) {
        peak = std::max(peak, e2e::residentKb(service->pid()));
        std::this_thread::sleep_for(20ms);
        pollfd p{fd, POLLRDHUP, 0};
        dropped = poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
    }
    close(fd);
    EXPECT_TRUE(dropped) << "the peer that read nothing kept its connection";
#if !defined(__SANITIZE_THREAD__) // its shadow memory grows with what the service touches
    EXPECT_LT(peak - before, 512 * 1024) << "kB held for the unread replies";
#endif
}

// Waits until the number of threads of `pid` has not changed for half a second (up to 30 s).
static void settleThreads(pid_t pid) {
    int last = e2e::taskCount(pid);
    auto stable = std::chrono::steady_clock::now();
    for (const auto end = stable + 30s; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
        const int now = e2e::taskCount(pid);
        if (now != last) {
            last = now;
            stable = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stable >= 500ms) {
            return;
        }
    }
}

// Another user floods the socket with connections while the app registers. As it is, the folder
// keeps that user out; let past the folder, the user is refused as each connection is accepted,
// with its reason and without a thread. The app gets in either way.
TEST_F(ServiceLink, AFloodByAnotherUserDoesNotHoldUpTheApp) {
    struct stat st {};
    ASSERT_EQ(stat((dir + "/sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, security::PeerCheck::administratorsGroup() == gid_t(-1) ? 0700u : 0750u);
    chmod(dir.c_str(), 0711); // the test's folder is no obstacle: the socket's folder is
    int appsEnded = 0;
    for (bool pastTheFolder : {false, true}) {
        // The service is done with the last round's app first: its end, which starts and ends threads of the
        // service, is no part of this round's count.
        ASSERT_TRUE(e2e::waitUntil([&] { return appsReleased(service->log()) >= size_t(appsEnded); }, 30))
            << service->log();
        settleThreads(service->pid());
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t flooder = fork();
        if (flooder == 0) {
            close(report[0]);
            e2e::floodAsNobody(socketFile(dir).c_str(), pastTheFolder, 3000, 2500, report[1]);
            _exit(0);
        }
        close(report[1]);
        // The service's threads while the flood alone is on. The app's connection that follows has threads
        // of its own (more of them when a slow machine makes it try again): they are not the flood's, and are
        // not counted.
        const int threadsBefore = e2e::taskCount(service->pid());
        int threadsPeak = threadsBefore;
        for (const auto floodOnly = std::chrono::steady_clock::now() + 1200ms;
             std::chrono::steady_clock::now() < floodOnly;) {
            threadsPeak = std::max(threadsPeak, e2e::taskCount(service->pid()));
            std::this_thread::sleep_for(5ms);
        }
        auto c = TestClient::make();
        bool connected = false;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!connected && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
            connected = c->connected();
        }
        c->shutdown();
        c.reset();
        appsEnded += connected ? 1 : 0;
        e2e::FloodReport r{};
        EXPECT_EQ(read(report[0], &r, sizeof r), ssize_t(sizeof r));
        close(report[0]);
        waitpid(flooder, nullptr, 0);
        EXPECT_TRUE(connected) << (pastTheFolder ? "past the folder" : "kept out by the folder");
        EXPECT_GT(r.attempts, 500) << "the flood was not on";
        if (!pastTheFolder) {
            EXPECT_EQ(r.refusedByFolder, r.attempts);
        } else {
            EXPECT_GT(r.connected, 500);
            EXPECT_TRUE(r.toldWhy) << "no refusal naming the user";
        }
        EXPECT_LT(threadsPeak, threadsBefore + 8);
    }
}

// The app's own user floods the socket with connections of another program, 5,000 of them open at a
// time, while the app starts: none of them waits in the app's way, and the app is registered at its first
// try, every time. (How long that takes is a figure of bench_flood.)
TEST_F(ServiceLink, AFloodByTheAppsOwnUserDoesNotShutTheAppOut) {
    constexpr int kOpen = 5000, kRounds = 20;
    const auto flooder = startForResult(e2e::originalProgram(),
                                        {"flooder", "--flood", socketFile(dir), std::to_string(kOpen)}, 60000, 0);
    ASSERT_GT(flooder.pid, 0);
    const bool flooding = flooder.result == 1;
    int registered = 0;
    for (int round = 0; flooding && round < kRounds; ++round) {
        const size_t released = appsReleased(service->log());
        xpc::ConnectionPtr app;
        const double took = registerOnce(std::chrono::seconds(30), app);
        EXPECT_GE(took, 0) << "round " << round << ": -1 refused, -2 no answer";
        registered += took >= 0;
        app->invalidate();
        if (took >= 0) {
            ASSERT_TRUE(e2e::waitUntil([&] { return appsReleased(service->log()) > released; }, 30));
        }
    }
    kill(flooder.pid, SIGKILL);
    waitpid(flooder.pid, nullptr, 0);
    ASSERT_TRUE(flooding) << "the flood did not start";
    EXPECT_EQ(registered, kRounds);
    EXPECT_NE(service->log().find("is no program of the installed bundle"), std::string::npos);
}

// An app is killed while the service works on its requests, and the next app registers 100 ms later:
// the one that has ended holds the place of the registered app no longer.
TEST_F(ServiceLink, AnAppRegisteringJustAfterTheLastWasKilledIsRegistered) {
    constexpr int kRounds = 20;
    int registered = 0;
    size_t registrations = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto app = startForResult(trustedProgram(), {"Tarvex", "--busy-app", socketFile(dir)}, 60000, 0);
        ASSERT_GT(app.pid, 0);
        kill(app.pid, SIGKILL);
        waitpid(app.pid, nullptr, 0);
        ASSERT_EQ(app.result, 1) << "round " << round << ": the app was not registered";
        std::this_thread::sleep_for(100ms);
        xpc::ConnectionPtr next;
        const double took = registerOnce(std::chrono::seconds(30), next);
        EXPECT_GE(took, 0) << "round " << round << ": -1 refused, -2 no answer";
        registered += took >= 0;
        registrations += took >= 0 ? 2 : 1;
        next->invalidate();
        // Both apps are let go before the next round.
        ASSERT_TRUE(e2e::waitUntil([&] { return appsReleased(service->log()) >= registrations; }, 60))
            << "round " << round;
    }
    EXPECT_EQ(registered, kRounds);
}
