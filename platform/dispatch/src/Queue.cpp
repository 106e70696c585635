#include "dispatch/Queue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace dispatch {

namespace {

using Clock = std::chrono::steady_clock;

thread_local const Queue* tCurrent = nullptr;

struct CurrentGuard {
    const Queue* saved;
    explicit CurrentGuard(const Queue* q) : saved(tCurrent) { tCurrent = q; }
    ~CurrentGuard() { tCurrent = saved; }
};

// Takes the first work of `work` (the caller holds its lock in `lk`) and runs it as `queue`'s current
// work with the lock released; the work is destroyed before the lock is taken again.
void runFirst(const Queue* queue, std::deque<Work>& work, std::unique_lock<std::mutex>& lk) {
    Work w = std::move(work.front());
    work.pop_front();
    lk.unlock();
    {
        CurrentGuard g(queue);
        w();
    }
    w = nullptr;
    lk.lock();
}

// One thread that fires delayed work onto its queue at its time.
class TimerThread {
public:
    static TimerThread& shared() {
        static TimerThread* t = new TimerThread; // lives for the process; never joined at exit
        return *t;
    }
    void schedule(Clock::time_point when, std::weak_ptr<Queue> q, Work w) {
        std::lock_guard<std::mutex> lk(m_);
        items_.push(Item{when, seq_++, std::move(q), std::move(w)});
        cv_.notify_one();
    }

private:
    struct Item {
        Clock::time_point when;
        uint64_t seq;
        std::weak_ptr<Queue> q;
        Work w;
        bool operator>(const Item& o) const { return when != o.when ? when > o.when : seq > o.seq; }
    };
    TimerThread() {
        std::thread([this] { loop(); }).detach();
    }
    void loop() {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            if (items_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto when = items_.top().when;
            if (Clock::now() < when) {
                cv_.wait_until(lk, when);
                continue;
            }
            Item it = std::move(const_cast<Item&>(items_.top()));
            items_.pop();
            lk.unlock();
            if (auto q = it.q.lock()) q->async(std::move(it.w));
            lk.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> items_;
    uint64_t seq_ = 0;
};

// State shared by a serial queue and its thread, so that the thread can finish
// the queued work even when the last reference to the queue is dropped by a work item.
struct SerialState {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Work> work;
    bool stopping = false;
    bool busy = false; // work of the queue is running (on its thread or inline)
    bool done = false; // the thread has left its loop and touches nothing of the queue
    std::condition_variable doneCv;
};

// The state of the serial queue whose thread this is.
thread_local const SerialState* tThreadState = nullptr;

class SerialQueue final : public Queue {
public:
    explicit SerialQueue(std::string label) : label_(std::move(label)), st_(std::make_shared<SerialState>()) {
        auto st = st_;
        // The thread is detached and the destructor waits for it through `done`: a process
        // that ends while another thread is destroying a queue then has no thread that ended
        // without anybody joining it.
        std::thread([st, self = static_cast<const Queue*>(this)] { run(st, self); }).detach();
    }
    ~SerialQueue() override {
        {
            std::lock_guard<std::mutex> lk(st_->m);
            st_->stopping = true;
        }
        st_->cv.notify_all();
        // Destroyed by its own work: the thread finishes the queued work and ends by itself.
        if (tThreadState == st_.get()) return;
        std::unique_lock<std::mutex> lk(st_->m);
        st_->doneCv.wait(lk, [&] { return st_->done; });
    }
    void async(Work w) override {
        {
            std::lock_guard<std::mutex> lk(st_->m);
            st_->work.push_back(std::move(w));
        }
        st_->cv.notify_one();
    }
    void runOrAsync(Work w) override {
        {
            std::unique_lock<std::mutex> lk(st_->m);
            if (!st_->work.empty() || st_->busy || tCurrent == this) {
                st_->work.push_back(std::move(w));
                st_->cv.notify_one();
                return;
            }
            st_->busy = true;
        }
        {
            CurrentGuard g(this);
            w();
        }
        w = nullptr;
        std::lock_guard<std::mutex> lk(st_->m);
        st_->busy = false;
        if (!st_->work.empty()) st_->cv.notify_one();
    }
    bool isCurrent() const override { return tCurrent == this; }
    const std::string& label() const override { return label_; }

private:
    static void run(std::shared_ptr<SerialState> st, const Queue* self) {
        tThreadState = st.get();
        std::unique_lock<std::mutex> lk(st->m);
        for (;;) {
            if (st->work.empty() || st->busy) {
                if (st->work.empty() && st->stopping) {
                    st->done = true;
                    st->doneCv.notify_all();
                    return;
                }
                st->cv.wait(lk);
                continue;
            }
            Work w = std::move(st->work.front());
            st->work.pop_front();
            st->busy = true;
            bool stopping = st->stopping;
            lk.unlock();
            {
                // After the queue object is gone, `self` must not be compared as current.
                CurrentGuard g(stopping ? nullptr : self);
                w();
            }
            w = nullptr;
            lk.lock();
            st->busy = false;
        }
    }
    std::string label_;
    std::shared_ptr<SerialState> st_;
};

class GlobalQueue final : public Queue {
public:
    GlobalQueue() {
        unsigned n = std::max(4u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) std::thread([this] { loop(); }).detach();
    }
    void async(Work w) override {
        {
            std::lock_guard<std::mutex> lk(m_);
            work_.push_back(std::move(w));
        }
        cv_.notify_one();
    }
    bool isCurrent() const override { return tCurrent == this; }
    const std::string& label() const override { return label_; }

private:
    void loop() {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            if (work_.empty()) {
                cv_.wait(lk);
                continue;
            }
            runFirst(this, work_, lk);
        }
    }
    std::string label_ = "global";
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Work> work_;
};

class MainQueue final : public Queue {
public:
    void async(Work w) override {
        std::function<void(Work)> driver;
        {
            std::lock_guard<std::mutex> lk(m_);
            driver = driver_;
            if (!driver) {
                work_.push_back(std::move(w));
                cv_.notify_all();
                return;
            }
        }
        driver([this, w = std::move(w)] {
            CurrentGuard g(this);
            w();
        });
    }
    bool isCurrent() const override { return tCurrent == this; }
    const std::string& label() const override { return label_; }

    void setDriver(std::function<void(Work)> d) {
        std::deque<Work> pending;
        {
            std::lock_guard<std::mutex> lk(m_);
            driver_ = std::move(d);
            pending.swap(work_);
        }
        for (auto& w : pending) async(std::move(w));
    }
    void run() {
        std::unique_lock<std::mutex> lk(m_);
        stop_ = false;
        while (!stop_) {
            if (work_.empty()) {
                cv_.wait(lk);
                continue;
            }
            runFirst(this, work_, lk);
        }
    }
    void stop() {
        std::lock_guard<std::mutex> lk(m_);
        stop_ = true;
        cv_.notify_all();
    }
    int drain(double seconds) {
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        int n = 0;
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            if (!work_.empty()) {
                runFirst(this, work_, lk);
                ++n;
                continue;
            }
            if (Clock::now() >= deadline) return n;
            cv_.wait_until(lk, deadline);
        }
    }

private:
    std::string label_ = "main";
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Work> work_;
    std::function<void(Work)> driver_;
    bool stop_ = false;
};

std::shared_ptr<MainQueue> mainQueueImpl() {
    static auto* q = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
    return *q;
}

} // namespace

void Queue::sync(Work work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    async([&] {
        work();
        done.set_value();
    });
    fut.wait();
}

void Queue::after(double seconds, Work work) {
    auto when = Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    TimerThread::shared().schedule(when, weak_from_this(), std::move(work));
}

QueuePtr makeSerialQueue(std::string label) { return std::make_shared<SerialQueue>(std::move(label)); }

QueuePtr globalQueue() {
    static auto* q = new std::shared_ptr<Queue>(std::make_shared<GlobalQueue>());
    return *q;
}

QueuePtr mainQueue() { return mainQueueImpl(); }

void setMainDriver(std::function<void(Work)> poster) { mainQueueImpl()->setDriver(std::move(poster)); }
void runMain() { mainQueueImpl()->run(); }
void stopMain() { mainQueueImpl()->stop(); }
int drainMain(double seconds) { return mainQueueImpl()->drain(seconds); }

} // namespace dispatch
