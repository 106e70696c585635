#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/Queue.h"

using namespace std::chrono_literals;

TEST(Dispatch, SerialQueueRunsInOrderOneAtATime) {
    auto q = dispatch::makeSerialQueue("t");
    std::vector<int> order;
    std::atomic<int> running{0}, maxRunning{0};
    for (int i = 0; i < 200; ++i)
        q->async([&, i] {
            int r = ++running;
            maxRunning = std::max(maxRunning.load(), r);
            order.push_back(i);
            --running;
        });
    q->sync([] {});
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[size_t(i)], i);
    EXPECT_EQ(maxRunning.load(), 1);
}

TEST(Dispatch, SyncOnItsOwnQueueRunsInline) {
    auto q = dispatch::makeSerialQueue("t");
    bool inner = false;
    q->sync([&] {
        EXPECT_TRUE(q->isCurrent());
        q->sync([&] { inner = true; });
    });
    EXPECT_TRUE(inner);
    EXPECT_FALSE(q->isCurrent());
}

TEST(Dispatch, AfterFiresInDeadlineOrderAndNotEarly) {
    // What the work items use outlives the queue, which is dropped first at the end.
    std::mutex m;
    std::vector<int> order;
    std::promise<void> done;
    auto q = dispatch::makeSerialQueue("t");
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstAt{};
    // Deadlines far enough apart that a slow machine between the two calls does not swap them.
    auto ran = [&](int which) {
        order.push_back(which);
        if (order.size() == 2)
            done.set_value();
    };
    q->after(0.8, [&] {
        std::lock_guard<std::mutex> lk(m);
        ran(2);
    });
    q->after(0.05, [&] {
        std::lock_guard<std::mutex> lk(m);
        firstAt = std::chrono::steady_clock::now() - start;
        ran(1);
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_GE(firstAt, 50ms);
}

TEST(Dispatch, AfterOnAQueueThatIsGoneDoesNothing) {
    std::atomic<bool> ran{false};
    {
        auto q = dispatch::makeSerialQueue("gone");
        q->after(0.05, [&] { ran = true; });
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(ran);
}

TEST(Dispatch, GlobalQueueRunsConcurrently) {
    auto g = dispatch::globalQueue();
    std::promise<void> a, b;
    auto fb = b.get_future();
    // The first item waits for the second: only a concurrent queue finishes both.
    g->async([&] {
        fb.wait();
        a.set_value();
    });
    g->async([&] { b.set_value(); });
    EXPECT_EQ(a.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Dispatch, MainQueueRunsWhenDrainedOnTheMainThread) {
    std::thread::id ran;
    dispatch::mainQueue()->async([&] { ran = std::this_thread::get_id(); });
    EXPECT_GE(dispatch::drainMain(0.5), 1);
    EXPECT_EQ(ran, std::this_thread::get_id());
}

TEST(Dispatch, RunOrAsyncRunsInlineWhenIdleAndKeepsOrderWhenBusy) {
    auto q = dispatch::makeSerialQueue("t");
    std::thread::id ranOn;
    bool wasCurrent = false;
    q->runOrAsync([&] {
        ranOn = std::this_thread::get_id();
        wasCurrent = q->isCurrent();
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(wasCurrent);

    // While the queue is busy, later work waits behind it, from any thread.
    std::vector<int> order;
    std::promise<void> release;
    auto gate = release.get_future().share();
    q->async([&, gate] {
        gate.wait();
        order.push_back(1);
    });
    std::thread other([&] { q->runOrAsync([&] { order.push_back(2); }); });
    other.join();
    q->runOrAsync([&] { order.push_back(3); });
    release.set_value();
    q->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A serial queue dropped by another thread returns only when its queued work has run; one
// dropped by its own work still runs the work queued behind it.
TEST(Dispatch, ADroppedSerialQueueFinishesItsWorkWhoeverDropsIt) {
    std::atomic<int> ran{0};
    {
        auto q = dispatch::makeSerialQueue("t");
        for (int i = 0; i < 50; ++i)
            q->async([&] {
                std::this_thread::sleep_for(100us);
                ++ran;
            });
    }
    EXPECT_EQ(ran.load(), 50);

    std::promise<void> last;
    auto lastRan = last.get_future();
    {
        auto q = dispatch::makeSerialQueue("t");
        auto held = std::make_shared<dispatch::QueuePtr>(q);
        q->async([held] { held->reset(); }); // the last reference goes inside the queue's own work
        q->async([&] { last.set_value(); });
        q.reset();
    }
    EXPECT_EQ(lastRan.wait_for(5s), std::future_status::ready);
}
