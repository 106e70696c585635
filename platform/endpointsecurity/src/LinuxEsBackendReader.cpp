// The live backend's reader thread: one pass at a time it reads the kernel's sources (process events,
// held opens and execs, traced records, file events, module events) and passes what it read on to the
// delivery queue, in the order that the pass's event order gives.

#include "LinuxEsBackend.h"
#include "MonotonicTime.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

void LinuxEsBackend::readerLoop() {
    // After a read that found file or traced events, those sources rest a moment, so that a burst
    // is read in large batches: the writing processes then do not wake this thread at each event.
    // Held opens and execs, process events and the wake-up are never kept waiting.
    bool gather = false;
    uint64_t promisedUntil = 0; // the reader promised the tracer to look at its buffer by then
    bool backlog = false;       // the trace buffer held records after the last run read
    uint64_t flushed = 0;       // the last flush asked for that a pass completed
    while (!stopping_) {
        if (readerHeld_.load(std::memory_order_relaxed))
            waitWhileHeld();
        // A flush asked for before this pass: the pass reads at once whatever the kernel holds, without
        // resting.
        const uint64_t flushAsked = flushAsked_.load();
        const bool flushing = flushAsked != flushed;
        // With records left in the buffer, the next run is read only when the queue has room for
        // it: until then the records wait where they are (the kernel's buffer decides what a flood
        // loses first), not decoded only to be dropped at a full queue.
        // File events likewise wait in the kernel's queue, which has no limit, while the queue has no
        // room for a pass of them: none is read only to be dropped.
        const EsDeliveryQueue::Room queueRoom = queue_.roomFor(backlog, kTracerRun, kFileRun);
        const bool room = queueRoom.traced, fileRoom = queueRoom.files;
        pollfd fds[6];
        int n = 0;
        fds[n++] = {wakeFd_, POLLIN, 0};
        int tracerFd;
        {
            std::lock_guard<std::mutex> lock(tracerMutex_);
            tracerFd = tracer_.fd();
        }
        if (tracerFd < 0)
            backlog = false; // tracing stopped: no records are left to wait for
        int tracerIndex = n;
        // Left out rather than polled for nothing: a waiting poll is woken by every event.
        fds[n++] = {(gather && !flushing) || !room ? -1 : tracerFd, POLLIN, 0};
        int permIndex = n;
        fds[n++] = {fanotify_.permFd(), POLLIN, 0};
        int notifyIndex = n;
        fds[n++] = {(gather && !flushing) || backlog || !fileRoom ? -1 : fanotify_.notifyFd(), POLLIN, 0};
        const bool notifyPolled = fds[notifyIndex].fd >= 0;
        int procIndex = n;
        fds[n++] = {proc_.fd(), POLLIN, 0};
        int ueventIndex = n;
        fds[n++] = {uevent_.fd(), POLLIN, 0};
        if (!gather && promisedUntil) {
            // The rest ended early (or was not taken): the promise to look is void, and records
            // written from now on must wake this thread again.
            if (monotonicNs() < promisedUntil) {
                std::lock_guard<std::mutex> lock(tracerMutex_);
                tracer_.quietUntil(0);
            }
            promisedUntil = 0;
        }
        int timeout = pending_.msUntilNextDeadline();
        if (!room || !fileRoom)
            timeout = timeout < 0 ? kRoomWaitMs : std::min(timeout, kRoomWaitMs);
        else if (flushing)
            timeout = 0;
        else if (gather)
            timeout = timeout < 0 ? kGatherMs : std::min(timeout, kGatherMs);
        else if (tracerFd >= 0 || order_.hasCarriedFiles())
            // Records that came in just as a quiet spell ended may not have woken this thread (nor do file
            // events that wait for a pass).
            timeout = timeout < 0 ? kTracerLookMs : std::min(timeout, kTracerLookMs);
        int rc = ::poll(fds, static_cast<nfds_t>(n), timeout);
        gather = false;
        if (stopping_)
            break;
        if (rc < 0 && errno != EINTR)
            break;
        // Records left behind by the last run are read when there is room, whatever woke this thread
        // (a run that ended the records exactly still says more may follow).
        // Whether this pass leaves nothing in the kernel's queues from before the flush asked for: the
        // tracing buffer read to its end, and the file events read until none was left (or none was there at
        // the poll).
        bool tracerEmptied = false, filesEmptied = false;
        if (rc > 0 ||
            (rc == 0 &&
             (flushing || ((backlog || order_.hasCarriedTraced() || order_.hasCarriedFiles()) && room)))) {
            if (fds[0].revents & POLLIN) {
                uint64_t value;
                ssize_t r = ::read(wakeFd_, &value, sizeof value);
                (void)r;
            }
            size_t told = 0;
            bool readFiles = false;
            // File events carry no time of their own: each is dated when this pass began to read, before the
            // process events. A process whose end the pass does not read ended after that, so its file events
            // are not dated after its end; where the pass reads the end, they are dated no later than it.
            timespec passBegan{};
            clock_gettime(CLOCK_REALTIME, &passBegan);
            // Process events first: an exec is told before the new image can touch a file, so the
            // handler learns of a process before it sees its accesses.
            // Traced records do not always wake this thread: whatever woke it, the buffer is read
            // before the file events, which a traced exec must precede. It is read a bounded run at
            // a time, each passed on before the next is read, so that a flood of records never
            // becomes more messages than the queue keeps; while records are left behind the other
            // file events wait (an exec among those records comes first) and this thread does not
            // rest. Held opens and execs, and process events, never wait for the buffer: the kernel
            // holds the process that opens until it is answered. A run is passed on once the file events
            // of the pass are read, with each creation placed before the open that made it, and before
            // the held opens and execs where there are any (a traced exec comes before them).
            bool behind = !room;
            if (room &&
                (flushing || backlog || order_.hasCarriedTraced() || (fds[tracerIndex].revents & POLLIN) ||
                 (fds[permIndex].revents & POLLIN) || (fds[notifyIndex].revents & POLLIN)))
                told += drainTracer(&behind);
            backlog = behind;
            // While records are left behind, the file events are read only for those read so far that have
            // some to be told among them (makings, or stamped renames, removals and makings): every such file
            // event was made before the run's last record, the rest wait for their records.
            const bool filesWait = !fileRoom || (behind && !order_.placesFileEvents());
            if (filesWait)
                fds[notifyIndex].revents = 0;
            filesEmptied = !filesWait && notifyPolled && !(fds[notifyIndex].revents & POLLIN);
            if ((fds[procIndex].revents & POLLIN) || (fds[permIndex].revents & POLLIN)) {
                uint64_t lost = proc_.drain([this](const LinuxProcConnector::Event& ev) { onProcEvent(ev); });
                if (lost) {
                    dropped_ += lost;
                    reportLost(lost, {ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT});
                }
            }
            if (fds[permIndex].revents & POLLIN) {
                order_.passOnTraced();
                dropped_ += fanotify_.drainPerm([this](const LinuxFanotify::PermEvent& ev) { onPerm(ev); });
            }
            // Ends held in this pass wait for the file events made before them, which are read now also while
            // the reader gathers (and left out of the poll): those events are there by now. So do traced
            // records (those carried from the last pass among them): a rename read after the chmod of its new
            // name would otherwise be told after it.
            if ((fds[notifyIndex].revents & POLLIN) ||
                ((order_.hasHeldExits() || order_.madeFiles() || order_.tracedCount() != 0 ||
                  order_.hasCarriedFiles()) &&
                 !filesWait)) {
                bool emptied = false;
                told += readFileEvents(passBegan, behind, backlog, emptied);
                readFiles = true;
                filesEmptied = filesEmptied || emptied;
            }
            tracerEmptied = room && !backlog;
            order_.endPass(readFiles, !backlog);
            gather = (told > 0 || order_.hasCarriedTraced()) && !behind;
            if (gather) {
                // This thread looks at the buffer again when the rest ends: until shortly before,
                // new records need not wake it.
                promisedUntil = monotonicNs() + uint64_t(kGatherMs - 1) * 1000000u;
                std::lock_guard<std::mutex> lock(tracerMutex_);
                tracer_.quietUntil(promisedUntil);
            }
            if (fds[ueventIndex].revents & POLLIN) {
                uevent_.drain([this](const LinuxUevent::ModuleEvent& ev) {
                    es_event_type_t type =
                        ev.loaded ? ES_EVENT_TYPE_NOTIFY_KEXTLOAD : ES_EVENT_TYPE_NOTIFY_KEXTUNLOAD;
                    if (!wanted(type))
                        return;
                    // The kernel does not say who loaded the module.
                    std::unique_ptr<es_message_t> msg(es_new_notify_message(type, 0));
                    (ev.loaded ? msg->event.kextload : msg->event.kextunload).identifier = ev.name;
                    enqueue(std::move(msg));
                });
            }
        }
        pending_.expire();
        const std::vector<es_event_type_t> lostToQueue = queue_.takeLost();
        if (!lostToQueue.empty()) {
            std::map<es_event_type_t, uint64_t> byType;
            for (es_event_type_t t : lostToQueue)
                ++byType[t];
            for (const auto& [type, count] : byType)
                reportLost(count, {type});
        }
        if (flushing && tracerEmptied && filesEmptied && !order_.hasCarriedFiles()) {
            // Every event of the flush is in the queue, its losses told: it is delivered once the messages
            // kept so far are.
            flushed = flushAsked;
            std::lock_guard<std::mutex> lock(flushMutex_);
            flushedAsk_ = flushAsked;
            flushedKept_ = queue_.kept();
            flushPassed_.notify_all();
        }
    }
}

size_t LinuxEsBackend::readFileEvents(const timespec& passBegan, bool behind, bool& backlog, bool& emptied) {
    size_t told = 0;
    std::unique_lock<std::mutex> lock(fanotifyMutex_);
    // A burst from one process looks its executable up once per read, not per event.
    pid_t lastPid = 0;
    std::string lastExecutable;
    std::vector<std::unique_ptr<es_message_t>>& batch = readerBatch_;
    // What the last pass sent on to this one came before what this one reads. Behind the buffer, no more are
    // read while a pass's share waits already.
    const bool readMore = !behind || order_.carriedFileCount() < kFileRun;
    order_.takeCarriedFiles(batch);
    uint64_t filesRead = 0; // every file event made before is read now
    const LinuxFanotify::MessageSink take = [&](std::unique_ptr<es_message_t> msg) {
        ++told;
        if (!wanted(msg->event_type))
            return;
        pid_t pid = audit_token_to_pid(msg->process.audit_token);
        if (pid != lastPid || lastExecutable.empty()) {
            lastExecutable = programOf(pid);
            lastPid = pid;
        }
        msg->process.executable.path = lastExecutable;
        order_.dateFileEvent(*msg, passBegan);
        batch.push_back(std::move(msg));
    };
    const uint64_t lost = readMore ? fanotify_.drainNotify(take, &filesRead, &emptied) : 0;
    lock.unlock();
    // What was traced while this thread read the rest, up to the moment the last read began,
    // joins the pass (an open made meanwhile comes before its close, read just now); the later
    // records wait for the next pass, which reads their file events.
    EsEventOrder::Makers makers;
    if (!behind && filesRead != 0) {
        bool more = false;
        told += drainTracer(&more, filesRead);
        backlog = more;
        makers = order_.makersOf();
        // A hard link's new name can be read while the link's call is still returning, before
        // its record is written: the pass waits that moment for the record, and a name whose link
        // was traced after the read began goes to the next pass with it, where the link tells it.
        auto linksTraced = [&] {
            std::lock_guard<std::mutex> tracerLock(tracerMutex_);
            return tracer_.applied().count(ES_EVENT_TYPE_NOTIFY_LINK) != 0;
        };
        const std::vector<std::string> linking =
            more || !linksTraced() ? std::vector<std::string>{} : order_.linksUnderWay(batch, makers);
        if (!linking.empty()) {
            const size_t traced = order_.tracedCount();
            const auto until = std::chrono::steady_clock::now() + kLinkWait;
            auto carried = [&] {
                const auto links = order_.carriedLinks();
                return std::all_of(linking.begin(), linking.end(),
                                   [&](const std::string& n) { return links.count(n) != 0; });
            };
            while (!more && !carried() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(kLinkLook);
                told += drainTracer(&more, filesRead);
                backlog = more;
            }
            if (order_.tracedCount() != traced)
                makers = order_.makersOf();
        }
        order_.carryLateMakings(batch, makers);
    } else {
        makers = order_.makersOf();
    }
    order_.placeCreations(batch, makers);
    order_.passOnTracedAmong(batch, !behind && !backlog);
    if (lost) {
        dropped_ += lost;
        reportLost(lost, {}); // the kernel does not say of which kind
    }
    return told;
}
