// The live backend's AUTH opens and execs (deny, allow, the deadline, the last client going, a flood
// waiting for room) and its delivery queue (a burst beyond it, runs of messages).

#include "LinuxEsBackend.h"
#include "LiveBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace estest;
using namespace std::chrono_literals;

TEST_F(LiveBackend, AuthOpenIsDeniedAllowedOrLetThroughAtTheDeadline) {
    constexpr auto kDeadline = 600ms;
    backend_->setAuthDeadline(kDeadline);
    recorder_.decide = [](es_client_t* client, const es_message_t* msg) {
        const std::string& path = msg->event.open.file.path;
        if (path.size() >= 6 && path.compare(path.size() - 6, 6, "denied") == 0)
            es_respond_flags_result(client, msg, 0, false);
        else if (path.size() < 4 || path.compare(path.size() - 4, 4, "held") != 0)
            es_respond_flags_result(client, msg, static_cast<uint32_t>(msg->event.open.fflag), false);
        // "held": never answered here
    };
    for (const char* name : {"denied", "allowed", "held"})
        std::ofstream(folder_.file(name)) << "content";
    connect({ES_EVENT_TYPE_AUTH_OPEN});

    ChildResult denied = run({"/usr/bin/head", "-c", "0", folder_.file("denied")});
    EXPECT_NE(denied.status, 0);
    EXPECT_NE(denied.output.find("Operation not permitted"), std::string::npos) << denied.output;

    ChildResult allowed = run({"/usr/bin/head", "-c", "0", folder_.file("allowed")});
    EXPECT_EQ(allowed.status, 0) << allowed.output;

    auto before = std::chrono::steady_clock::now();
    ChildResult held = run({"/usr/bin/head", "-c", "0", folder_.file("held")});
    auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(held.status, 0) << held.output;
    EXPECT_GE(waited, kDeadline / 2); // it was held, and then let through
    es_message_t m;
    ASSERT_TRUE(recorder_.waitFor(
        [&](const es_message_t& x) {
            return x.event.open.file.path == folder_.file("held") && pidOf(x) == held.pid;
        },
        &m));
    EXPECT_EQ(m.action_type, ES_ACTION_TYPE_AUTH);
    EXPECT_EQ(m.event.open.file.stat.st_mode & 0xF000u, 0x8000u);
    EXPECT_EQ(backend_->pendingAuthCount(), 0u);

    // This process's own opens are never held, and never reach the handler.
    before = std::chrono::steady_clock::now();
    int fd = ::open(folder_.file("held").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        ::close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - before, kDeadline / 2);
    for (const es_message_t& x : recorder_.messages())
        EXPECT_NE(pidOf(x), getpid());
}

TEST_F(LiveBackend, HeldOpensAreLetThroughWhenTheLastClientGoes) {
    backend_->setAuthDeadline(std::chrono::minutes(5));
    std::ofstream(folder_.file("held")) << "content";
    connect({ES_EVENT_TYPE_AUTH_OPEN});
    int out = -1;
    pid_t child = start({"/usr/bin/head", "-c", "0", folder_.file("held")}, &out);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(recorder_.waitFor([&](const es_message_t& x) { return pidOf(x) == child; }));
    EXPECT_EQ(backend_->pendingAuthCount(), 1u);
    es_delete_client(client_);
    client_ = nullptr;
    ChildResult r = finish(child, out);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(backend_->pendingAuthCount(), 0u);
}

// While the delivery stalls and a flood of traced records waits in the kernel's buffer for room in
// the queue, held execs are still read and let through at their deadline: a process that runs a
// watched program is never held for as long as someone else's flood lasts.
TEST_F(LiveBackend, HeldExecsAreAnsweredWhileTracedRecordsWaitForRoom) {
    constexpr auto kDeadline = 500ms;
    backend_->setAuthDeadline(kDeadline);
    // The flood: opens of a file in the watched folder, which the tracing programs see for this
    // backend only (others trace their own folders). The held event: the run of a program there.
    const std::string busy = folder_.file("busy"), program = folder_.file("true");
    std::ofstream(busy) << "content";
    std::filesystem::copy_file("/bin/true", program);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_EQ(es_new_client(&client_,
                            [released, first = std::make_shared<std::atomic<bool>>(true)](es_client_t*,
                                                                                         const es_message_t*) {
                                if (first->exchange(false))
                                    released.wait(); // the delivery stalls at its first message
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    es_event_type_t types[] = {ES_EVENT_TYPE_AUTH_EXEC, ES_EVENT_TYPE_NOTIFY_OPEN};
    ASSERT_EQ(es_subscribe(client_, types, 2), ES_RETURN_SUCCESS);
    if (!backend_->tracing()) {
        release.set_value();
        GTEST_SKIP() << "kernel tracing unavailable here";
    }
    // A child that opens the file without pause until it is stopped.
    pid_t flood = fork();
    if (flood == 0) {
        for (;;) {
            int fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    }
    ASSERT_GT(flood, 0);
    auto stopFlood = [&] {
        ::kill(flood, SIGKILL);
        int status = 0;
        while (waitpid(flood, &status, 0) < 0 && errno == EINTR) {
        }
    };
    // The queue fills up to where the next run of records no longer fits (slowly in a sanitized build on
    // a busy machine).
    bool full = false;
    for (int i = 0; i < 6000 && !full; ++i) {
        full = backend_->queuedMessages() + LinuxEsBackend::kTracerRun > LinuxEsBackend::kQueueLimit;
        if (!full)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(full) << backend_->queuedMessages() << " messages queued";

    auto before = std::chrono::steady_clock::now();
    ChildResult r = run({program});
    auto waited = std::chrono::steady_clock::now() - before;

    stopFlood();
    release.set_value();
    // The client goes before the test does (the queued messages are not waited for).
    es_delete_client(client_);
    client_ = nullptr;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_GE(waited, kDeadline / 2); // it was held, and then let through
    EXPECT_LT(waited, kDeadline + 4s) << "the held exec waited for the flood";
}

// A burst of file events larger than the queue while the delivery stalls: what the queue has no room
// for waits in the kernel's queue, which has no limit, and every event arrives once the delivery goes on.
TEST_F(LiveBackend, FileEventsBeyondTheQueueWaitInTheKernelAndNoneIsLost) {
    constexpr int kFiles = int(LinuxEsBackend::kQueueLimit) + 5000;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> closes{0};
    ASSERT_EQ(es_new_client(&client_,
                            [&closes, released, first = std::make_shared<std::atomic<bool>>(true)](
                                es_client_t*, const es_message_t* m) {
                                if (first->exchange(false))
                                    released.wait(); // the delivery stalls at its first message
                                if (m->event_type == ES_EVENT_TYPE_NOTIFY_CLOSE)
                                    closes.fetch_add(1);
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    es_event_type_t types[] = {ES_EVENT_TYPE_NOTIFY_CLOSE}; // closes are among what a full queue drops first
    ASSERT_EQ(es_subscribe(client_, types, 1), ES_RETURN_SUCCESS);
    size_t most = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = folder_.file("c" + std::to_string(i));
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
        if (i % 1000 == 0)
            most = std::max(most, backend_->queuedMessages());
    }
    std::this_thread::sleep_for(500ms); // the reader reads what it has room for
    most = std::max(most, backend_->queuedMessages());
    release.set_value();
    for (int i = 0; i < 6000 && closes.load() < kFiles; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(closes.load(), kFiles);
    EXPECT_EQ(backend_->droppedEvents(), 0u);
    EXPECT_LE(most, LinuxEsBackend::kQueueLimit);
}

// Messages come in runs: each message inside a run that began and ends on the thread that
// delivers it, every run ended (a client may put off waking its worker until then), and none lost.
TEST_F(LiveBackend, MessagesComeInRunsThatAlwaysEnd) {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id runThread;
    int open = 0, runs = 0, outside = 0, otherThread = 0, creates = 0;
    es_handler_block_t record = recorder_.handler();
    ASSERT_EQ(es_new_client(&client_,
                            [&](es_client_t* c, const es_message_t* m) {
                                {
                                    std::lock_guard<std::mutex> lock(mutex);
                                    outside += open == 1 ? 0 : 1;
                                    otherThread += std::this_thread::get_id() == runThread ? 0 : 1;
                                    creates += m->event_type == ES_EVENT_TYPE_NOTIFY_CREATE ? 1 : 0;
                                }
                                record(c, m);
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    ASSERT_EQ(es_set_burst_handler(client_,
                                   [&](es_client_t*, bool begins) {
                                       std::lock_guard<std::mutex> lock(mutex);
                                       if (begins)
                                           runThread = std::this_thread::get_id();
                                       else
                                           ++runs;
                                       open += begins ? 1 : -1;
                                       changed.notify_all();
                                   }),
              ES_RETURN_SUCCESS);
    es_event_type_t types[] = {ES_EVENT_TYPE_NOTIFY_CREATE, ES_EVENT_TYPE_NOTIFY_UNLINK};
    ASSERT_EQ(es_subscribe(client_, types, 2), ES_RETURN_SUCCESS);
    constexpr int kFiles = 600; // more than one run takes
    for (int i = 0; i < kFiles; ++i) {
        std::string path = folder_.file("r" + std::to_string(i));
        ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ::unlink(path.c_str());
    }
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return creates == kFiles && open == 0; }))
        << creates << " creates, " << open << " runs open";
    EXPECT_GE(runs, 2);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(otherThread, 0);
    EXPECT_EQ(backend_->droppedEvents(), 0u);
}
