/*
 * Feeds Endpoint Security clients on Linux from kernel event sources. onProcEvent and onPerm build
 * messages and put them in queue_, from which the delivery thread takes runs and hands each
 * message to the clients that want it; permission requests also wait in pending_ until a client
 * answers or their deadline passes. The first attach starts the reader and delivery threads, and
 * the last detach stops them, both under lifecycleMutex_. Clients, their subscriptions and loss
 * counts are guarded by stateMutex_, which is taken after deliveryMutex_ and before fanotifyMutex_
 * wherever they nest.
 */
#include "LinuxEsBackend.h"
#include "LinuxProcInfo.h"

#include "kernel/Translate.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Exit events remove their entries from forkParents_, so this bounds the map when exits go unseen.
constexpr size_t kForkParentsLimit = 65536;

// Version 3 of the call reports capabilities in 32-bit words, and pid 0 means the calling thread.
// CAP_SYS_ADMIN is 21, so it is bit 21 of word 0; a capability numbered 38 would be bit 6 of word
// 1. A failed call counts as not having the capability.
bool hasEffectiveCapability(int cap) {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

es_new_client_result_t fromErrno(int err) {
    return err == EPERM || err == EACCES ? ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED
                                         : ES_NEW_CLIENT_RESULT_ERR_INTERNAL;
}

// The type of a process's executable, from the file it runs (no path is looked up) and as its
// filesystem last told it: a user-space filesystem is not asked, for it may never answer.
uint32_t executableMode(pid_t pid) {
    struct statx stx {};
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    // A process that is already gone, or an answer without the file type, counts as a regular
    // file, so the caller gets a usable type either way.
    if (::statx(AT_FDCWD, exe.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MODE, &stx) != 0 ||
        !(stx.stx_mask & STATX_TYPE))
        return kern::mode::IFREG;
    return kern::fileModeFromLinux(stx.stx_mode);
}

} // namespace

// The static is a pointer, so process exit does not run the destructor on the shared backend. Its
// setup runs once even when several threads come here first.
LinuxEsBackend& LinuxEsBackend::shared() {
    static LinuxEsBackend* backend = [] {
        auto* b = new LinuxEsBackend();
        // Like the other roots of the platform layers, the watched roots can be redirected for tests
        // (folders separated by ":"); by default every local filesystem is watched.
        if (const char* roots = std::getenv("TARVEX_WATCH_ROOTS")) {
            std::vector<std::string> folders;
            std::string all(roots);
            size_t start = 0;
            // The bound is inclusive so that the part after the last separator is handled too.
            // "/a::/b" gives "/a" at 0 to 2, skips the empty part at 3, takes "/b" at 4 to 6, then
            // start becomes 7 and the loop ends.
            while (start <= all.size()) {
                size_t end = all.find(':', start);
                if (end == std::string::npos)
                    end = all.size();
                if (end > start)
                    folders.push_back(all.substr(start, end - start));
                start = end + 1;
            }
            b->setWatchedFolders(std::move(folders));
        }
        return b;
    }();
    return *backend;
}

// The stop comes after stateMutex_ is released: it joins the delivery thread, which takes that
// mutex for each message, so joining with it held could block forever.
LinuxEsBackend::~LinuxEsBackend() {
    std::lock_guard<std::mutex> life(lifecycleMutex_);
    bool wasRunning;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        clients_.clear();
        wasRunning = running_;
        running_ = false;
    }
    if (wasRunning)
        stop();
}

// Fanotify permission events need CAP_SYS_ADMIN, and listening to the kernel's process connector
// needs CAP_NET_ADMIN.
bool LinuxEsBackend::privileged() {
    return hasEffectiveCapability(CAP_SYS_ADMIN) && hasEffectiveCapability(CAP_NET_ADMIN);
}

// While the backend runs, the new folders are marked at once; before that they are only stored,
// and the first applyMarks uses them.
void LinuxEsBackend::setWatchedFolders(std::vector<std::string> folders) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    folders_ = std::move(folders);
    if (running_)
        applyMarks();
}

// Applies to requests that onPerm takes from now on. Those already held keep the point in time
// worked out when they came.
void LinuxEsBackend::setAuthDeadline(std::chrono::milliseconds deadline) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    authDeadline_ = deadline;
}

void LinuxEsBackend::setRingBufferBytes(size_t bytes) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ringBytes_ = bytes;
}

bool LinuxEsBackend::tracing() const {
    std::lock_guard<std::mutex> lock(tracerMutex_);
    return tracer_.isOpen();
}

std::vector<uint32_t> LinuxEsBackend::tracingProgramIds() const {
    std::lock_guard<std::mutex> lock(tracerMutex_);
    return tracer_.programIds();
}

std::vector<uint32_t> LinuxEsBackend::tracingLinkIds() const {
    std::lock_guard<std::mutex> lock(tracerMutex_);
    return tracer_.linkIds();
}

void LinuxEsBackend::refuseTracingPrograms(std::set<std::string> programs) {
    std::lock_guard<std::mutex> lock(tracerMutex_);
    tracer_.refuseAttach(std::move(programs));
}

// Holding returns once the reader has reported in waitWhileHeld that it is parked, so the caller
// can then rely on it reading nothing. The wake gets it out of a wait for events, and waiting on
// holdChanged_ gives up holdMutex_, which the reader needs to report.
void LinuxEsBackend::holdReader(bool held) {
    std::unique_lock<std::mutex> lock(holdMutex_);
    readerHeld_ = held;
    holdChanged_.notify_all();
    if (!held)
        return;
    wake();
    // The short timeout is needed because stop() sets stopping_ without notifying holdChanged_; a
    // plain wait could miss the end.
    while (!readerWaits_ && !stopping_) // the reader runs while a client is attached
        holdChanged_.wait_for(lock, std::chrono::milliseconds(10));
}

// When no hold is asked, readerWaits_ is set and cleared under one lock, so holdReader cannot
// mistake a passing reader for a parked one.
void LinuxEsBackend::waitWhileHeld() {
    std::unique_lock<std::mutex> lock(holdMutex_);
    readerWaits_ = true;
    holdChanged_.notify_all();
    while (readerHeld_ && !stopping_)
        holdChanged_.wait_for(lock, std::chrono::milliseconds(10));
    readerWaits_ = false;
}

size_t LinuxEsBackend::pendingAuthCount() const {
    return pending_.count();
}

size_t LinuxEsBackend::queuedMessages() const {
    return queue_.size();
}

// running_ can be read, acted on and set in separate steps because lifecycleMutex_ keeps other
// attaches and detaches out. A failed start leaves the client unregistered.
es_new_client_result_t LinuxEsBackend::attach(es_client_t* client) {
    std::lock_guard<std::mutex> life(lifecycleMutex_);
    if (!privileged())
        return ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED;
    bool needStart;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        needStart = !running_;
    }
    if (needStart) {
        es_new_client_result_t result = start();
        if (result != ES_NEW_CLIENT_RESULT_SUCCESS)
            return result;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    running_ = true;
    // Creates an entry with no events, so the client gets nothing until it subscribes. Attaching a
    // known client again keeps its state.
    clients_[client];
    return ES_NEW_CLIENT_RESULT_SUCCESS;
}

// Once this returns, the delivery thread no longer uses the client, so the caller may free it. It
// must not be called from inside the client's deliver(), which runs with deliveryMutex_ held.
void LinuxEsBackend::detach(es_client_t* client) {
    std::lock_guard<std::mutex> life(lifecycleMutex_);
    bool last = false;
    {
        std::lock_guard<std::mutex> delivery(deliveryMutex_);
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!clients_.erase(client))
            return;
        setWanted();
        if (clients_.empty()) {
            last = running_;
            // Cleared before stateMutex_ is released, so that subscribe and flush turn back at
            // once while stop() is still taking things down.
            running_ = false;
        } else if (running_) {
            applyMarks();
        }
    }
    // Messages held for the client that went are answered by the others or at their deadline.
    if (last)
        stop();
}

// The given set replaces the earlier one instead of adding to it, and it stays stored even when
// applying the marks fails.
es_return_t LinuxEsBackend::subscribe(es_client_t* client, const std::set<es_event_type_t>& events) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = clients_.find(client);
    if (it == clients_.end())
        return ES_RETURN_ERROR;
    it->second.events = events;
    setWanted();
    if (!running_)
        return ES_RETURN_ERROR;
    return applyMarks() ? ES_RETURN_SUCCESS : ES_RETURN_ERROR;
}

// Puts the union of the clients' types into two 64-bit words, which wanted() can read without a
// lock: type 70 is bit 6 of word 1. Callers hold stateMutex_ and must call this after each change
// of clients or their events, or events would be dropped or built for nobody.
void LinuxEsBackend::setWanted() {
    uint64_t bits[2] = {0, 0};
    for (const auto& [c, state] : clients_)
        for (es_event_type_t t : state.events)
            bits[t / 64] |= uint64_t(1) << (t % 64);
    wantedBits_[0] = bits[0];
    wantedBits_[1] = bits[1];
}

// Callers hold stateMutex_. Tracing is offered the union of types first and fills forFanotify,
// which is what fanotify is then asked to watch; the result returned is that of fanotify alone.
bool LinuxEsBackend::applyMarks() {
    std::set<es_event_type_t> all;
    for (const auto& [c, state] : clients_)
        all.insert(state.events.begin(), state.events.end());
    std::set<es_event_type_t> forFanotify;
    applyTracing(all, forFanotify);
    std::lock_guard<std::mutex> lock(fanotifyMutex_);
    return fanotify_.apply(forFanotify, folders_);
}

// No types means the kind of loss is unknown, so each client is charged. A client is charged once
// however many of the types it wants: 5 lost among two types adds 5, not 10.
void LinuxEsBackend::reportLost(uint64_t count, const std::set<es_event_type_t>& types) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (auto& [c, state] : clients_) {
        bool wants = types.empty() || std::any_of(types.begin(), types.end(),
                                                  [&](es_event_type_t t) { return state.events.count(t) != 0; });
        if (wants)
            state.lost += count;
    }
}

void LinuxEsBackend::mutePathPrefix(es_client_t* client, const std::string& prefix) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = clients_.find(client);
    if (it == clients_.end())
        return;
    it->second.muted.push_back(prefix);
    if (running_)
        applyMarks();
}

// A held request has one yes-or-no answer, so a flags response with at least one bit set allows it
// whole. The request is found by seq_num, which delivery leaves unchanged, unlike global_seq_num.
es_respond_result_t LinuxEsBackend::respond(es_client_t* client, const es_message_t* message,
                                            const EsResponse& response) {
    if (message->action_type != ES_ACTION_TYPE_AUTH)
        return ES_RESPOND_RESULT_ERR_EVENT_TYPE;
    bool allow = response.isFlags ? response.flags != 0 : response.result == ES_AUTH_RESULT_ALLOW;
    return pending_.respond(client, message->seq_num, allow);
}

// The caller owns the copy. Delivered messages are freed right after their delivery, so a client
// that keeps one needs this.
es_message_t* LinuxEsBackend::copy(const es_message_t* message) {
    return new es_message_t(*message);
}

// Each call draws a number and waits until flushedAsk_ reaches it, then until the queue has
// delivered up to flushedKept_. With calls numbered 4 and 5 waiting, a flushedAsk_ of 5 releases
// both. The deadline is a point in time shared by both waits, not a span for each.
bool LinuxEsBackend::flush(es_client_t* client, std::chrono::steady_clock::time_point deadline,
                           uint64_t* lost) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!running_ || !clients_.count(client))
            return true; // nothing reads for it
    }
    const uint64_t asked = flushAsked_.fetch_add(1) + 1;
    wake();
    uint64_t kept;
    {
        std::unique_lock<std::mutex> lock(flushMutex_);
        flushPassed_.wait_until(lock, deadline, [&] { return flushedAsk_ >= asked || stopping_; });
        if (flushedAsk_ < asked)
            return false;
        kept = flushedKept_;
    }
    if (!queue_.waitDelivered(kept, deadline, stopping_))
        return false;
    // Losses told before the flush and not yet shown by a gap: the client counts them now.
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = clients_.find(client);
    // The losses move to the caller and are zeroed, so they will not also show as a gap. Without a
    // place to put them, they stay for the next message.
    if (it != clients_.end() && lost) {
        *lost += it->second.lost;
        it->second.lost = 0;
    }
    return true;
}

// Called with lifecycleMutex_ held. Each failure closes what was opened before it, so a later
// attach can start from nothing.
es_new_client_result_t LinuxEsBackend::start() {
    int err;
    {
        std::lock_guard<std::mutex> lock(fanotifyMutex_);
        err = fanotify_.open();
    }
    if (err)
        return fromErrno(err);
    err = proc_.open();
    if (err) {
        std::lock_guard<std::mutex> lock(fanotifyMutex_);
        fanotify_.close();
        return fromErrno(err);
    }
    // Module events are a bonus: without them the rest still works.
    uevent_.open();
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        proc_.close();
        uevent_.close();
        std::lock_guard<std::mutex> lock(fanotifyMutex_);
        fanotify_.close();
        return ES_NEW_CLIENT_RESULT_ERR_INTERNAL;
    }
    // Still true after an earlier stop, so it must be cleared before the threads exist, or they
    // would leave at once.
    stopping_ = false;
    reader_ = std::thread([this] { readerLoop(); });
    delivery_ = std::thread([this] { deliveryLoop(); });
    return ES_NEW_CLIENT_RESULT_SUCCESS;
}

// Called with lifecycleMutex_ held, but without stateMutex_ or deliveryMutex_, which the joined
// threads may need to finish. The flag is set before the wakes, so that whoever wakes sees it.
void LinuxEsBackend::stop() {
    stopping_ = true;
    wake();
    queue_.wakeAll();
    {
        // Notifying under flushMutex_ keeps a flush from missing it between checking stopping_ and
        // going to sleep.
        std::lock_guard<std::mutex> lock(flushMutex_);
        flushPassed_.notify_all();
    }
    if (reader_.joinable())
        reader_.join();
    if (delivery_.joinable())
        delivery_.join();
    // With both threads joined, no further request can be held. Fanotify answers are written to
    // its own descriptor, so the waiting processes are let go before that is closed.
    pending_.allowAll();
    queue_.clear();
    proc_.close();
    uevent_.close();
    {
        std::lock_guard<std::mutex> lock(fanotifyMutex_);
        fanotify_.close();
    }
    {
        std::lock_guard<std::mutex> lock(tracerMutex_);
        tracer_.close();
    }
    for (auto& source : processSource_)
        source = 0;
    // Closed only after the joins, because deliveryLoop calls wake() as well.
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    wakeFd_ = -1;
    forkParents_.clear();
    wantedBits_[0] = 0;
    wantedBits_[1] = 0;
}

// Writes add up in the eventfd, so several wakes before a read become one. The result can be
// ignored: a write refused because the counter is full means the descriptor is already readable.
void LinuxEsBackend::wake() {
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t rc = ::write(wakeFd_, &one, sizeof one);
        (void)rc;
    }
}

// Relaxed order is enough, since this only spares needless work; wantedBy decides under
// stateMutex_ who gets a message.
bool LinuxEsBackend::wanted(es_event_type_t type) const {
    return (wantedBits_[type / 64].load(std::memory_order_relaxed) >> (type % 64)) & 1;
}

// Muting looks at the acting process's program, not at the file it touches. The prefix is compared
// as plain text: "/usr/bin" also mutes "/usr/bin2/x". An empty prefix is skipped because it would
// match everything, and a process whose path is unknown is not muted.
bool LinuxEsBackend::wantedBy(const ClientState& state, const es_message_t& msg) const {
    if (!state.events.count(msg.event_type))
        return false;
    const std::string& exe = msg.process.executable.path;
    return std::none_of(state.muted.begin(), state.muted.end(), [&](const std::string& prefix) {
        return !prefix.empty() && exe.compare(0, prefix.size(), prefix) == 0;
    });
}

void LinuxEsBackend::enqueue(std::unique_ptr<es_message_t> msg) {
    std::vector<std::unique_ptr<es_message_t>> one;
    one.push_back(std::move(msg));
    queue_.push(one);
}

void LinuxEsBackend::noteParent(pid_t pid, pid_t parent) {
    if (pid <= 0)
        return;
    // The whole map is dropped rather than its oldest entries. Parents forgotten this way are
    // looked up in /proc instead.
    if (forkParents_.size() >= kForkParentsLimit)
        forkParents_.clear();
    forkParents_[pid] = parent;
}

// An empty name is not stored, so a failed read cannot replace a good one.
void LinuxEsBackend::rememberProgram(pid_t pid, const std::string& program) {
    if (pid > 0 && !program.empty())
        knownPrograms_.put(pid, program);
}

std::string LinuxEsBackend::programOf(pid_t pid) const {
    std::string program = LinuxProcInfo::executable(pid);
    if (program.empty()) {
        // Gone by now: the program it was last known to run.
        if (const std::string* known = knownPrograms_.find(pid))
            program = *known;
    }
    return program;
}

// forkParents_ is used here without a lock, so these events must be handled on one thread; stop()
// clears the map only after joining it.
void LinuxEsBackend::onProcEvent(const LinuxProcConnector::Event& ev) {
    switch (ev.kind) {
    case LinuxProcConnector::Event::Fork:
        noteParent(ev.pid, ev.parent);
        return;
    case LinuxProcConnector::Event::Exec: {
        if (!wanted(ES_EVENT_TYPE_NOTIFY_EXEC) || !processEventFromTracer(ES_EVENT_TYPE_NOTIFY_EXEC, false, ev.timeNs))
            return;
        // Read at once: a short-lived process is gone a moment later.
        std::unique_ptr<es_message_t> msg(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_EXEC, ev.pid));
        es_process_t& target = msg->event.exec.target;
        target.audit_token = audit_token_for_pid(ev.pid);
        target.executable.path = LinuxProcInfo::executable(ev.pid);
        target.executable.stat.st_mode = executableMode(ev.pid);
        target.ppid = LinuxProcInfo::parent(ev.pid);
        // Zero is what remains when /proc can no longer tell the parent; the one noted at the fork
        // then stands in.
        if (!target.ppid) {
            auto parent = forkParents_.find(ev.pid);
            if (parent != forkParents_.end())
                target.ppid = parent->second;
        }
        msg->event.exec.args = LinuxProcInfo::arguments(ev.pid);
        // After an exec the acting process is the target itself. The copy must follow the lines
        // that fill in path and parent, and it makes muting go by the new program.
        msg->process = target;
        rememberProgram(ev.pid, target.executable.path);
        std::vector<std::unique_ptr<es_message_t>> before;
        // Exits held back in order_ that belong before this exec are queued ahead of it, since the
        // queue hands messages on in the order they were pushed.
        if (order_.takeExitsBeforeExecOf(ev.pid, before))
            queue_.push(before);
        enqueue(std::move(msg));
        return;
    }
    case LinuxProcConnector::Event::Exit: {
        // Done before asking whether the exit is wanted: the entry must go in either case, or a
        // reused pid would inherit a stale parent.
        auto parent = forkParents_.find(ev.pid);
        pid_t ppid = 0;
        if (parent != forkParents_.end()) {
            ppid = parent->second;
            forkParents_.erase(parent);
        } else {
            // Forked while the connector was quiet, or before the backend started: the process is
            // most often not yet waited for.
            ppid = LinuxProcInfo::parent(ev.pid);
        }
        if (!wanted(ES_EVENT_TYPE_NOTIFY_EXIT) || !processEventFromTracer(ES_EVENT_TYPE_NOTIFY_EXIT, false, ev.timeNs))
            return;
        std::unique_ptr<es_message_t> msg(es_new_notify_message(ES_EVENT_TYPE_NOTIFY_EXIT, ev.pid));
        msg->process.ppid = ppid;
        msg->process.executable.path = LinuxProcInfo::executable(ev.pid);
        msg->event.exit.stat = kern::exitStatusFromLinux(static_cast<int>(ev.status));
        rememberProgram(ev.pid, msg->process.executable.path);
        // Held instead of queued, so that an exec handled later can still draw it out ahead of
        // itself.
        order_.holdExit(std::move(msg));
        return;
    }
    }
}

// The kernel keeps the acting process blocked until it is answered, so each way out must either
// answer ev.fd or hand it to pending_.
void LinuxEsBackend::onPerm(const LinuxFanotify::PermEvent& ev) {
    // Our own accesses are never held: the handler, the worker and this thread must go on.
    if (ev.pid == getpid()) {
        pending_.answer(ev.fd, true);
        return;
    }
    es_event_type_t type = ev.exec ? ES_EVENT_TYPE_AUTH_EXEC : ES_EVENT_TYPE_AUTH_OPEN;
    auto msg = std::make_unique<es_message_t>();
    msg->action_type = ES_ACTION_TYPE_AUTH;
    msg->event_type = type;
    clock_gettime(CLOCK_REALTIME, &msg->time);
    msg->process.audit_token = audit_token_for_pid(ev.pid);
    msg->process.executable.path = LinuxProcInfo::executable(ev.pid);
    msg->process.ppid = LinuxProcInfo::parent(ev.pid);
    es_file_t file;
    // Path and mode are taken from the event's descriptor, so they describe the very file the
    // process is waiting for. If fstat fails, the mode is 0.
    file.path = LinuxProcInfo::descriptorPath(ev.fd);
    struct stat st {};
    file.stat.st_mode = ::fstat(ev.fd, &st) == 0 ? kern::fileModeFromLinux(st.st_mode) : 0;
    if (ev.exec) {
        es_process_t& target = msg->event.exec.target;
        target.audit_token = msg->process.audit_token;
        target.ppid = msg->process.ppid;
        target.executable = file;
        // The new image's arguments are not in place before it runs; its path stands for them.
        msg->event.exec.args = {file.path};
    } else {
        msg->event.open.file = file;
        // How the file is being opened is not told; reading is the least claim.
        msg->event.open.fflag = kern::fflag::READ;
    }
    std::chrono::milliseconds deadline;
    bool anyClient;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        deadline = authDeadline_;
        // Asked before holding, so a request nobody wants is let go without passing through the
        // queue. deliverOne asks again, as clients may change in between.
        anyClient = std::any_of(clients_.begin(), clients_.end(),
                                [&](const auto& entry) { return wantedBy(entry.second, *msg); });
    }
    if (!anyClient) {
        pending_.answer(ev.fd, true);
        return;
    }
    msg->seq_num = queue_.nextSeq();
    // Must come before enqueue: the delivery thread may take the message at once and look for its
    // number in pending_. The deadline counts from here, so time in the queue uses it up: of 5
    // seconds, 2 spent waiting leave the client 3.
    pending_.hold(msg->seq_num, ev.fd, std::chrono::steady_clock::now() + deadline);
    enqueue(std::move(msg));
}

void LinuxEsBackend::deliveryLoop() {
    std::vector<std::unique_ptr<es_message_t>> run;
    std::vector<es_client_t*> told;
    for (;;) {
        bool wakeReader = false;
        const EsDeliveryQueue::Take taken = queue_.take(run, kDeliveryRun, kTrimEvery, stopping_, wakeReader);
        if (taken == EsDeliveryQueue::Take::Idle) {
            // Nothing came for a while: the memory of an earlier burst may go.
            EsBackend::trimMessageMemory();
            continue;
        }
        if (taken == EsDeliveryQueue::Take::Stopped)
            return;
        if (wakeReader)
            wake(); // the reader waits to read the next run of traced records
        std::lock_guard<std::mutex> delivery(deliveryMutex_);
        // Clients are told where the run begins and ends, so that what they do per message can be
        // done once per run. None goes meanwhile (detach waits for this lock); one that comes is told
        // nothing and takes each message as it comes.
        told.clear();
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            for (auto& [client, state] : clients_)
                told.push_back(client);
        }
        {
            // The inner block ends the run for the clients before queue_.delivered counts it, so a
            // flush waiting on that count returns only after they were told.
            EsRun burst(told);
            for (auto& msg : run) {
                if (stopping_)
                    break;
                deliverOne(*msg);
                // Frees each message as soon as it is handled. The emptied slot stays in the
                // vector, so run.size() below still counts it.
                msg.reset();
            }
        }
        queue_.delivered(run.size()); // those left out as the backend stops are not waited for
    }
}

// Receivers are chosen under stateMutex_ but called without it, so a handler may subscribe or mute
// without blocking itself. The pointers stay good because the caller holds deliveryMutex_, which
// detach waits for.
void LinuxEsBackend::deliverOne(es_message_t& msg) {
    std::vector<std::pair<es_client_t*, uint64_t>>& targets = deliveryTargets_;
    targets.clear();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        for (auto& [client, state] : clients_) {
            if (!wantedBy(state, msg))
                continue;
            // Messages lost since the client's last one show as a gap in its numbers.
            state.seq += state.lost + 1;
            // With seq at 7 and 3 lost, this message is number 11, and 8 to 10 are the gap.
            // Zeroing keeps the same loss from being counted again by the next message or a flush.
            state.lost = 0;
            targets.emplace_back(client, state.seq);
        }
    }
    // pending_ learns how many clients will be asked before the first sees the message, so an
    // answer given from inside deliver() finds the request ready.
    if (msg.action_type == ES_ACTION_TYPE_AUTH && !pending_.delivering(msg.seq_num, targets.size()))
        return; // answered already, or now when no client wants it
    for (const auto& [client, seq] : targets) {
        // The receivers share one message object in turn, so this number holds for a client only
        // during its own deliver() call.
        msg.global_seq_num = seq;
        client->deliver(&msg);
    }
}
