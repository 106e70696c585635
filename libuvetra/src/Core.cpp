#include "Core.h"
#include "Blob.h"
#include "EventTables.h"
#include "Interceptor.h"
#include "PolicyDomain.h"
#include "ProcessTable.h"
#include "Tralloc.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <utility>

namespace {

struct Queue {
    std::mutex lock; // held only to link or unlink blocks
    list_head head{&head, &head};
    std::atomic<int64_t> queued{0};
    // Blocks ever queued (raised under `lock` as each is linked), and of those the ones delivered or
    // discarded, in the same order: a flush waits for the second to reach what the first was.
    std::atomic<uint64_t> linked{0};
    std::atomic<uint64_t> done{0};
};

Queue& uvetra_msghead_list = *new Queue;

// The worker may still run when the process exits (hosts need not finalise), so what it waits on
// is never destroyed.
std::mutex& worker_mutex = *new std::mutex;
std::condition_variable& worker_cond = *new std::condition_variable;
std::atomic<bool> uvetra_asyncmsg_suicide{false};
pthread_t worker;
bool worker_running = false;

std::mutex lifecycle_mutex;
std::atomic<bool> uvetra_initialized{false};
bool uvetra_stopped = false;

// Set by the worker (under worker_mutex) before it checks the queue for the last time and sleeps.
std::atomic<bool> worker_sleeping{false};
constexpr int kSpinPauses = 64;

std::atomic<uint64_t> lost_source{0};
std::atomic<uint64_t> lost_queue{0};
std::atomic<uint64_t> lost_reported{0};
std::atomic<int64_t> loss_logged_ns{0};
constexpr int64_t kLossLogInterval = 1000000000; // ns

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool loss_unreported() {
    return lost_source.load() + lost_queue.load() != lost_reported.load();
}

// One line with the totals, when something was lost since the last line and that line is a
// second old (or `now` says the worker has waited that second already).
void log_loss(bool now) {
    uint64_t source = lost_source.load(), queue = lost_queue.load();
    uint64_t reported = lost_reported.load();
    if (source + queue == reported)
        return;
    int64_t t = monotonic_ns();
    int64_t last = loss_logged_ns.load();
    if (!now && last && t - last < kLossLogInterval)
        return;
    if (!loss_logged_ns.compare_exchange_strong(last, t))
        return; // another thread reports
    lost_reported.store(source + queue);
    std::fprintf(stderr,
                 "libuvetra: %llu events lost since the last report (in all: %llu not delivered by the event "
                 "source, %llu dropped at the full queue)\n",
                 static_cast<unsigned long long>(source + queue - reported),
                 static_cast<unsigned long long>(source), static_cast<unsigned long long>(queue));
}

// Wakes the worker when it sleeps; of several threads that find it sleeping, one wakes it.
void wakeWorker() {
    if (!worker_sleeping.exchange(false))
        return;
    std::lock_guard<std::mutex> lock(worker_mutex);
    worker_cond.notify_one();
}

// Inside a run of events from its source, a thread queues records without waking the worker, and
// wakes it once at the end of the run, or sooner when this many wait (well below the threshold at
// which records are dropped). Held messages wake it at once: a process waits on each.
constexpr int64_t kRunWakeAt = 64;
thread_local int run_depth = 0;
thread_local bool wake_owed = false;

// A source that delivers a run may wait for the worker: rather than dropping records at the full
// queue while the worker is merely behind, the run pauses (for a bounded time) once this many
// records wait, and goes on once the worker has taken them down to kRunResumeAt (with work still
// queued, so that the worker never runs dry while the run waits). Events then wait in the source's
// own, larger queues; what still does not fit is dropped as before.
constexpr int64_t kRunPauseAt = kQueueThreshold * 3 / 4;
constexpr int64_t kRunResumeAt = kQueueThreshold / 2;
// A worker that a loaded machine keeps off its processor for a while is only behind: the run waits for
// it up to a second. Only a callback that does not return holds it longer.
constexpr auto kRunPauseLimit = std::chrono::seconds(1);
std::mutex& drained_mutex = *new std::mutex;
std::condition_variable& drained_cond = *new std::condition_variable;
std::atomic<int> runs_paused{0};

// Set when a pause found the worker stuck (a host's callback that does not return): runs then go
// on without pausing, as a run without a worker would, until the worker moves again.
std::atomic<bool> worker_stuck{false};

void pauseRunForWorker() {
    if (worker_stuck.load())
        return;
    wakeWorker();
    std::unique_lock<std::mutex> lock(drained_mutex);
    runs_paused.fetch_add(1);
    bool drained = drained_cond.wait_for(lock, kRunPauseLimit, [] {
        return uvetra_msghead_list.queued.load() < kRunResumeAt || uvetra_asyncmsg_suicide.load();
    });
    runs_paused.fetch_sub(1);
    if (!drained)
        worker_stuck.store(true);
}

// Flushes waiting for blocks to be delivered (uvetra_flush).
std::mutex& flush_mutex = *new std::mutex;
std::condition_variable& flush_cond = *new std::condition_variable;
std::atomic<int> flush_waiters{0};

// Blocks delivered or discarded: a flush that waits for them is told.
void blocksDone(uint64_t count) {
    uvetra_msghead_list.done.fetch_add(count);
    if (flush_waiters.load() == 0)
        return;
    std::lock_guard<std::mutex> lock(flush_mutex);
    flush_cond.notify_all();
}

// Called by the worker as it takes records off: a paused run goes on once the queue is short.
void tellDrained() {
    // Ordered after the worker's lowering of the count, so that a run that paused meanwhile is seen.
    if (runs_paused.load() == 0 || uvetra_msghead_list.queued.load(std::memory_order_relaxed) >= kRunResumeAt)
        return;
    std::lock_guard<std::mutex> lock(drained_mutex);
    drained_cond.notify_all();
}

void enqueue(uvetra_msghead* head) {
    // Read before the block is queued: the worker may take and free it at once.
    const bool held = head->held != 0;
    int64_t queued;
    {
        std::lock_guard<std::mutex> lock(uvetra_msghead_list.lock);
        list_add_tail(&head->link, &uvetra_msghead_list.head);
        queued = uvetra_msghead_list.queued.fetch_add(1) + 1;
        uvetra_msghead_list.linked.fetch_add(1);
    }
    if (run_depth > 0 && !held && queued < kRunWakeAt) {
        wake_owed = true;
        return;
    }
    wake_owed = false;
    // The count is raised before the flag is read and the worker raises the flag before it reads the
    // count, so either it sees this block or it is woken (under the mutex it waits with).
    wakeWorker();
}

// Takes every queued block off the queue at once, in order, into batch.
bool dequeueAll(list_head* batch) {
    std::lock_guard<std::mutex> lock(uvetra_msghead_list.lock);
    list_head* head = &uvetra_msghead_list.head;
    if (list_empty(head))
        return false;
    batch->next = head->next;
    batch->prev = head->prev;
    batch->next->prev = batch;
    batch->prev->next = batch;
    list_init(head);
    return true;
}

// Puts blocks that were taken but not delivered back in front of the queue.
void requeueFront(list_head* batch) {
    if (list_empty(batch))
        return;
    std::lock_guard<std::mutex> lock(uvetra_msghead_list.lock);
    list_head* head = &uvetra_msghead_list.head;
    batch->prev->next = head->next;
    head->next->prev = batch->prev;
    head->next = batch->next;
    batch->next->prev = head;
    list_init(batch);
}

void deliver(uvetra_msghead* head) {
    uvetra_moninfo* info = msghead_record(head);
    if (head->held) {
        auto* ctx = static_cast<uvetra_delayed_context*>(head->target);
        uint32_t verdict = __uvetra_query_verdict(ctx);
        delayed_context_free(ctx);
        head->target = nullptr;
        syncmsg_set_verdict(head, verdict);
        uvetra_free_msghead(head);
        return;
    }
    clients_deliver(info, static_cast<uvetra_amclnt*>(head->target));
    uvetra_free_msghead(head);
}

// Waits a moment for the next block before sleeping, in case a source is between two records;
// records mostly come in runs whose end wakes the worker once, so the wait is kept short.
void spinForWork() {
    for (int i = 0; i < kSpinPauses && uvetra_msghead_list.queued.load(std::memory_order_relaxed) == 0 &&
                    !uvetra_asyncmsg_suicide.load(std::memory_order_relaxed);
         ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

void* uvetra_asyncmsg_thread(void*) {
    for (;;) {
        spinForWork();
        {
            std::unique_lock<std::mutex> lock(worker_mutex);
            auto ready = [] {
                return uvetra_asyncmsg_suicide.load() || uvetra_msghead_list.queued.load() > 0;
            };
            // A loss not logged yet is logged once the worker has been idle for the interval. The flag
            // is raised before each wait, since a thread that wakes the worker lowers it.
            for (worker_sleeping.store(true); !ready(); worker_sleeping.store(true)) {
                if (!loss_unreported()) {
                    worker_cond.wait(lock);
                } else if (!worker_cond.wait_for(lock, std::chrono::nanoseconds(kLossLogInterval), ready)) {
                    lock.unlock();
                    log_loss(true);
                    lock.lock();
                }
            }
            worker_sleeping.store(false);
            if (uvetra_asyncmsg_suicide.load())
                return nullptr;
        }
        list_head batch;
        list_init(&batch);
        while (dequeueAll(&batch)) {
            while (!list_empty(&batch)) {
                if (uvetra_asyncmsg_suicide.load()) {
                    requeueFront(&batch);
                    return nullptr;
                }
                list_head* first = batch.next;
                list_del(first);
                uvetra_msghead_list.queued.fetch_sub(1);
                if (worker_stuck.load(std::memory_order_relaxed))
                    worker_stuck.store(false);
                tellDrained();
                deliver(list_entry(first, uvetra_msghead, link));
                blocksDone(1);
            }
        }
    }
}

void stopWorker() {
    {
        std::lock_guard<std::mutex> lock(worker_mutex);
        uvetra_asyncmsg_suicide.store(true);
        worker_cond.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(drained_mutex);
        drained_cond.notify_all();
    }
    if (worker_running)
        pthread_join(worker, nullptr);
    worker_running = false;
}

// Takes everything off the queue and frees it; held messages are first allowed when asked for.
void discardQueued(bool allowHeld) {
    list_head pending;
    list_init(&pending);
    {
        std::lock_guard<std::mutex> lock(uvetra_msghead_list.lock);
        if (!list_empty(&uvetra_msghead_list.head)) {
            pending.next = uvetra_msghead_list.head.next;
            pending.prev = uvetra_msghead_list.head.prev;
            pending.next->prev = &pending;
            pending.prev->next = &pending;
            list_init(&uvetra_msghead_list.head);
        }
        uvetra_msghead_list.queued.store(0);
    }
    uint64_t discarded = 0;
    while (!list_empty(&pending)) {
        list_head* first = pending.next;
        list_del(first);
        uvetra_msghead* head = list_entry(first, uvetra_msghead, link);
        if (allowHeld && head->held)
            syncmsg_set_verdict(head, 0);
        uvetra_free_msghead(head);
        ++discarded;
    }
    blocksDone(discarded);
}

// Seeds the process table from the diagnostics library. Exec and exit are subscribed already, so a
// record the table holds came from an exec seen since then and is at least as fresh as the listing:
// seeding only adds records for pids the table does not know.
void seedProcesses() {
    if (!ulumex_available())
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    int32_t count = 0;
    int32_t* pids = ulumex_list_processes(&count);
    if (!pids)
        return;
    for (int32_t i = 0; i < count; ++i)
        learn_process(pids[i], now);
    ulumex_free(pids);
}

} // namespace

void uvetra_note_lost(uint64_t count) {
    if (!count)
        return;
    lost_source.fetch_add(count);
    log_loss(false);
}

uvetra_loss uvetra_lost_events() {
    return uvetra_loss{lost_source.load(), lost_queue.load()};
}

void uvetra_event_run(bool begins) {
    if (begins) {
        ++run_depth;
        return;
    }
    if (run_depth > 0 && --run_depth == 0 && std::exchange(wake_owed, false))
        wakeWorker();
}

int64_t uvetra_queued_count() {
    return uvetra_msghead_list.queued.load();
}

int uvetra_vnotify_user(uint32_t mon_type, uint32_t act, int32_t pid, va_list values) {
    if (mon_type >= MT_maximum || act >= UVETRA_TYPES_PER_CLASS)
        return UVETRA_ENOMEM;
    if (run_depth > 0 && uvetra_msghead_list.queued.load() >= kRunPauseAt)
        pauseRunForWorker();
    if (uvetra_msghead_list.queued.load() >= kQueueThreshold &&
        !(evtdsc_table[mon_type][act].flags & EVT_NEVER_DROP)) {
        lost_queue.fetch_add(1);
        log_loss(false);
        return UVETRA_DROPPED;
    }
    uvetra_msghead* head = valloc_fill_infobuf(mon_type, act, pid, values);
    if (!head)
        return UVETRA_ENOMEM;
    head->held = 0;
    head->target = nullptr;
    enqueue(head);
    return UVETRA_OK;
}

int uvetra_notify_user(uint32_t mon_type, uint32_t act, int32_t pid, ...) {
    va_list ap;
    va_start(ap, pid);
    int result = uvetra_vnotify_user(mon_type, act, pid, ap);
    va_end(ap);
    return result;
}

int uvetra_queue_for_client(uvetra_msghead* head, uvetra_amclnt* client) {
    if (!amclnt_addref_safe(client)) {
        uvetra_free_msghead(head);
        return UVETRA_EFAULT;
    }
    head->held = 0;
    head->target = client;
    enqueue(head);
    return UVETRA_OK;
}

int uvetra_queue_syncmsg(uvetra_delayed_context* ctx, blob* b, uint32_t open_flags, void* esclnt,
                         void* esmsg) {
    uvetra_msghead* head = uvetra_delayed_context_to_msghead(ctx);
    head->held = 1;
    head->target = ctx;
    head->blob = b;
    head->open_flags = open_flags;
    head->esclnt = esclnt;
    head->esmsg = esmsg;
    enqueue(head);
    return UVETRA_OK;
}

void uvetra_free_msghead(uvetra_msghead* head) {
    if (!head)
        return;
    if (head->held) {
        if (head->target)
            delayed_context_free(static_cast<uvetra_delayed_context*>(head->target));
        if (head->blob)
            deref_blob(static_cast<blob*>(head->blob));
        syncmsg_spec_free(head);
    } else if (head->target) {
        amclnt_release(static_cast<uvetra_amclnt*>(head->target));
    }
    msghead_release(head);
}

extern "C" {

UVETRA_EXPORT int32_t uvetra_init(void) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    if (uvetra_initialized.load())
        return UVETRA_ALREADY;
    poldom_init();
    {
        std::lock_guard<std::mutex> lock(worker_mutex);
        uvetra_asyncmsg_suicide.store(false);
    }
    if (pthread_create(&worker, nullptr, uvetra_asyncmsg_thread, nullptr) != 0)
        return UVETRA_EFAULT;
    worker_running = true;
    if (interceptor_init() != 0) {
        stopWorker();
        return UVETRA_EFAULT;
    }
    size_t len = 0;
    if (char* own = get_procpath_alloc(&len)) {
        if (char* bundle = strstr(own, ".app/Contents/MacOS/")) {
            bundle[5] = '\0';
            interceptor_mute_path_prefix(own);
        }
        tralloc_free(own);
    }
    interceptor_restart_watchpoints();
    seedProcesses();
    uvetra_initialized.store(true);
    return UVETRA_OK;
}

UVETRA_EXPORT void uvetra_finalize(void) {
    if (clients_in_callback()) {
        // The call this thread is in holds what finalize would wait for (its domain, its client).
        std::fprintf(stderr, "uvetra: finalize called from a client's callback is ignored\n");
        return;
    }
    std::unique_lock<std::mutex> lifecycle(lifecycle_mutex);
    if (!uvetra_initialized.load() || uvetra_stopped)
        return;
    uvetra_stopped = true;
    // The worker stops before the EndpointSecurity client goes, since it answers held messages
    // through that client; messages that arrive meanwhile stay queued and are discarded below.
    stopWorker();
    // Held messages still queued are allowed now, while their client exists: a process waiting on
    // one must not wait for ever. What arrives until the client is gone is answered by its backend.
    discardQueued(true);
    interceptor_finalize();
    // Discard what is still queued: records aimed at a client give back their reference, held
    // messages their delayed context and its matched entries.
    discardQueued(false);
    poldom_finalize();
    lifecycle.unlock();
    // The domains go before the clients: freeing a domain drops its reference on its owner. A query
    // on a filter thread may still hold a domain while it is in an owner's callback.
    poldom_wait_freed();
    // (A callback that ends meanwhile may still create or destroy clients, or call init; finalize from a
    // callback is ignored above.)
    clients_retire_all();
}

UVETRA_EXPORT uint64_t uvetra_lost_count(void) {
    return lost_source.load() + lost_queue.load();
}

UVETRA_EXPORT int32_t uvetra_flush(int32_t timeout_ms) {
    if (clients_in_callback())
        return UVETRA_EINVAL; // it would wait for the very callback it is called from
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    {
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
        if (!uvetra_initialized.load() || uvetra_stopped)
            return UVETRA_OK;
    }
    // The source's events are queued as records now, and what it lost is counted.
    bool complete = interceptor_flush(deadline);
    const uint64_t upTo = uvetra_msghead_list.linked.load();
    wakeWorker(); // records queued in a run whose end has not woken it yet
    {
        std::unique_lock<std::mutex> lock(flush_mutex);
        flush_waiters.fetch_add(1);
        flush_cond.wait_until(lock, deadline, [&] {
            return uvetra_msghead_list.done.load() >= upTo || uvetra_asyncmsg_suicide.load();
        });
        flush_waiters.fetch_sub(1);
    }
    complete = complete && uvetra_msghead_list.done.load() >= upTo;
    return complete ? UVETRA_OK : UVETRA_ETIMEDOUT;
}

UVETRA_EXPORT void uvetra_free(void* ptr) {
    tralloc_free(ptr);
}

} // extern "C"
