#include "LinuxEsBackend.h"
#include "LinuxProcInfo.h"

#include "kernel/Translate.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <linux/capability.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_set>

namespace {

constexpr size_t kForkParentsLimit = 65536;

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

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

uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// What the library may lose first when the queue is full: the records of these types are not
// marked never-drop there either. Exits are kept: the process table needs every one.
bool mayDropFirst(es_event_type_t type) {
    switch (type) {
    case ES_EVENT_TYPE_NOTIFY_OPEN:
    case ES_EVENT_TYPE_NOTIFY_READDIR:
    case ES_EVENT_TYPE_NOTIFY_CLOSE:
    case ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN:
    case ES_EVENT_TYPE_NOTIFY_KEXTUNLOAD:
        return true;
    default:
        return false;
    }
}

// The type of a process's executable, from the file it runs (no path is looked up) and as its
// filesystem last told it: a user-space filesystem is not asked, for it may never answer.
uint32_t executableMode(pid_t pid) {
    struct statx stx {};
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (::statx(AT_FDCWD, exe.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MODE, &stx) != 0 ||
        !(stx.stx_mask & STATX_TYPE))
        return kern::mode::IFREG;
    return kern::fileModeFromLinux(stx.stx_mode);
}

} // namespace

LinuxEsBackend& LinuxEsBackend::shared() {
    static LinuxEsBackend* backend = [] {
        auto* b = new LinuxEsBackend();
        // Like the other roots of the platform layers, the watched roots can be redirected for tests
        // (folders separated by ":"); by default every local filesystem is watched.
        if (const char* roots = std::getenv("TARVEX_WATCH_ROOTS")) {
            std::vector<std::string> folders;
            std::string all(roots);
            size_t start = 0;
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

bool LinuxEsBackend::privileged() {
    return hasEffectiveCapability(CAP_SYS_ADMIN) && hasEffectiveCapability(CAP_NET_ADMIN);
}

void LinuxEsBackend::setWatchedFolders(std::vector<std::string> folders) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    folders_ = std::move(folders);
    if (running_)
        applyMarks();
}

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

size_t LinuxEsBackend::pendingAuthCount() const {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return pending_.size();
}

size_t LinuxEsBackend::queuedMessages() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queue_.size();
}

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
    clients_[client];
    return ES_NEW_CLIENT_RESULT_SUCCESS;
}

void LinuxEsBackend::detach(es_client_t* client) {
    std::lock_guard<std::mutex> life(lifecycleMutex_);
    bool last = false;
    {
        std::lock_guard<std::mutex> delivery(deliveryMutex_);
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!clients_.erase(client))
            return;
        uint64_t bits[2] = {0, 0};
        for (const auto& [c, state] : clients_)
            for (es_event_type_t t : state.events)
                bits[t / 64] |= uint64_t(1) << (t % 64);
        wantedBits_[0] = bits[0];
        wantedBits_[1] = bits[1];
        if (clients_.empty()) {
            last = running_;
            running_ = false;
        } else if (running_) {
            applyMarks();
        }
    }
    // Messages held for the client that went are answered by the others or at their deadline.
    if (last)
        stop();
}

es_return_t LinuxEsBackend::subscribe(es_client_t* client, const std::set<es_event_type_t>& events) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = clients_.find(client);
    if (it == clients_.end())
        return ES_RETURN_ERROR;
    it->second.events = events;
    uint64_t bits[2] = {0, 0};
    for (const auto& [c, state] : clients_)
        for (es_event_type_t t : state.events)
            bits[t / 64] |= uint64_t(1) << (t % 64);
    wantedBits_[0] = bits[0];
    wantedBits_[1] = bits[1];
    if (!running_)
        return ES_RETURN_ERROR;
    return applyMarks() ? ES_RETURN_SUCCESS : ES_RETURN_ERROR;
}

bool LinuxEsBackend::applyMarks() {
    std::set<es_event_type_t> all;
    for (const auto& [c, state] : clients_)
        all.insert(state.events.begin(), state.events.end());
    std::set<es_event_type_t> forFanotify;
    applyTracing(all, forFanotify);
    std::lock_guard<std::mutex> lock(fanotifyMutex_);
    return fanotify_.apply(forFanotify, folders_);
}

void LinuxEsBackend::applyTracing(const std::set<es_event_type_t>& all, std::set<es_event_type_t>& forFanotify) {
    const std::set<es_event_type_t>& traceable = LinuxBpfTracer::traceableTypes();
    auto isProcess = [](es_event_type_t t) { return t == ES_EVENT_TYPE_NOTIFY_EXEC || t == ES_EVENT_TYPE_NOTIFY_EXIT; };
    // Types that only tracing gives; process events alone stay with the process connector.
    std::set<es_event_type_t> onlyTraced;
    for (es_event_type_t t : all)
        if (traceable.count(t) && !isProcess(t))
            onlyTraced.insert(t);
    // Muted for every client: those processes are left out in the kernel already.
    std::vector<std::string> muted;
    if (!clients_.empty()) {
        muted = clients_.begin()->second.muted;
        for (const auto& [c, state] : clients_)
            muted.erase(std::remove_if(muted.begin(), muted.end(),
                                       [&](const std::string& p) {
                                           return std::find(state.muted.begin(), state.muted.end(), p) ==
                                                  state.muted.end();
                                       }),
                        muted.end());
    }

    std::lock_guard<std::mutex> lock(tracerMutex_);
    bool wasOpen = tracer_.isOpen();
    if (!onlyTraced.empty() && !wasOpen) {
        tracer_.setScope(folders_);
        tracer_.setMutedPrefixes(muted);
        if (tracer_.open(ringBytes_) != 0 && !tracerFailureLogged_) {
            std::set<es_event_type_t> missing = traceable;
            missing.erase(ES_EVENT_TYPE_NOTIFY_EXIT);
            std::fprintf(stderr, "TarvexEx: kernel tracing unavailable (%s); not recorded: %s\n",
                         tracer_.failure().c_str(), LinuxBpfTracer::describe(missing).c_str());
            tracerFailureLogged_ = true;
        } else if (tracer_.isOpen() && !tracer_.notice().empty() && !tracerNoticeLogged_) {
            std::fprintf(stderr, "TarvexEx: kernel tracing: %s\n", tracer_.notice().c_str());
            tracerNoticeLogged_ = true;
        }
    } else if (wasOpen) {
        tracer_.setScope(folders_);
        tracer_.setMutedPrefixes(muted);
    }
    // Process events of each type come from one source at a time, switched at a moment after which
    // the other's are left out, and from tracing only while its program for that type is attached.
    // The connector listens again before tracing stops giving a type, and goes quiet only once
    // tracing gives every process type wanted: while quiet the kernel sends it nothing at all.
    std::set<es_event_type_t> traced;
    if (tracer_.isOpen() && !onlyTraced.empty()) {
        traced = onlyTraced;
        for (es_event_type_t t : all)
            if (isProcess(t))
                traced.insert(t);
    }
    const es_event_type_t processTypes[] = {ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT};
    auto setSource = [&](es_event_type_t t, bool fromTracer) {
        std::atomic<uint64_t>& source = processSource_[processSourceIndex(t)];
        if (bool(source.load() & 1) != fromTracer)
            source.store((monotonicNs() & ~uint64_t(1)) | (fromTracer ? 1 : 0));
    };
    for (es_event_type_t t : processTypes) {
        if (!(processSource_[processSourceIndex(t)].load() & 1) || traced.count(t))
            continue;
        if (all.count(t))
            proc_.setListening(true);
        setSource(t, false);
    }
    if (!traced.empty()) {
        if (!tracer_.apply(traced) && !tracerFailureLogged_) {
            std::set<es_event_type_t> missing;
            std::set_difference(traced.begin(), traced.end(), tracer_.applied().begin(), tracer_.applied().end(),
                                std::inserter(missing, missing.end()));
            std::fprintf(stderr, "TarvexEx: kernel tracing could not attach every program; not traced: %s\n",
                         LinuxBpfTracer::describe(missing).c_str());
            tracerFailureLogged_ = true;
        }
    } else if (tracer_.isOpen()) {
        // Nothing left to trace: what is still in the buffer goes out, then the programs go.
        const std::set<es_event_type_t> given = tracer_.applied();
        tracer_.apply({});
        std::vector<std::unique_ptr<es_message_t>> rest;
        std::set<es_event_type_t> lostTypes;
        uint64_t lost = tracer_.drain(
            [&](std::unique_ptr<es_message_t> msg, uint64_t ns) {
                es_event_type_t t = msg->event_type;
                bool fromHere = isProcess(t) ? processEventFromTracer(t, true, ns) : given.count(t) != 0;
                if (fromHere && wanted(t))
                    rest.push_back(std::move(msg));
            },
            &lostTypes);
        tracer_.close();
        for (auto& [c, state] : clients_)
            if (std::any_of(lostTypes.begin(), lostTypes.end(), [&](es_event_type_t t) { return state.events.count(t); }))
                state.lost += lost;
        dropped_ += lost;
        enqueueAll(rest);
    }
    // A type whose program could not attach stays with the connector.
    bool anyProcess = false, allTraced = true;
    for (es_event_type_t t : processTypes) {
        bool fromTracer = tracer_.applied().count(t) != 0;
        setSource(t, fromTracer);
        if (all.count(t)) {
            anyProcess = true;
            allTraced = allTraced && fromTracer;
        }
    }
    proc_.setListening(!(anyProcess && allTraced));
    if (tracer_.isOpen() != wasOpen)
        wake(); // the reader polls the new ring buffer, or stops polling the old one
    // What tracing does not give (its program refused, say) comes from file events where they have it.
    // A type that only tracing could have given is given by no source: the tracer's log line names it,
    // and the subscription stands for the rest, as on a kernel without tracing.
    for (es_event_type_t t : all)
        if (!tracer_.applied().count(t))
            forFanotify.insert(t);
}

bool LinuxEsBackend::processEventFromTracer(es_event_type_t type, bool fromTracer, uint64_t ns) const {
    uint64_t source = processSource_[processSourceIndex(type)].load();
    bool tracerNow = source & 1;
    uint64_t since = source & ~uint64_t(1);
    bool after = ns >= since;
    return fromTracer == tracerNow ? after : !after;
}

size_t LinuxEsBackend::drainTracer(bool* more, uint64_t until) {
    const size_t toldBefore = tracedBatch_.size() + heldExits_.size();
    std::set<es_event_type_t> lostTypes;
    uint64_t lost;
    {
        std::lock_guard<std::mutex> lock(tracerMutex_);
        if (until == UINT64_MAX) { // a new pass: what the last one left for it comes first
            for (auto& [msg, ns] : carriedTraced_)
                takeTraced(std::move(msg), ns);
            carriedTraced_.clear();
        }
        lost = tracer_.drain(
            [&](std::unique_ptr<es_message_t> msg, uint64_t ns) {
                const es_event_type_t t = msg->event_type;
                const pid_t pid = audit_token_to_pid(msg->process.audit_token);
                if (t == ES_EVENT_TYPE_NOTIFY_EXEC) {
                    const es_process_t& target = msg->event.exec.target;
                    noteParent(audit_token_to_pid(target.audit_token), target.ppid);
                    rememberProgram(audit_token_to_pid(target.audit_token), target.executable.path);
                } else if (t == ES_EVENT_TYPE_NOTIFY_EXIT) {
                    if (processEventFromTracer(t, true, ns))
                        forkParents_.erase(pid);
                    rememberProgram(pid, msg->process.executable.path);
                }
                if (ns > until)
                    carriedTraced_.emplace_back(std::move(msg), ns);
                else
                    takeTraced(std::move(msg), ns);
            },
            &lostTypes, kTracerRun, more);
    }
    if (lost) {
        dropped_ += lost;
        reportLost(lost, lostTypes);
    }
    return tracedBatch_.size() + heldExits_.size() - toldBefore;
}

void LinuxEsBackend::takeTraced(std::unique_ptr<es_message_t> msg, uint64_t ns) {
    const es_event_type_t t = msg->event_type;
    const bool process = t == ES_EVENT_TYPE_NOTIFY_EXEC || t == ES_EVENT_TYPE_NOTIFY_EXIT;
    // A type tracing gives only in part (some of its programs did not attach) comes from file events: what
    // its attached programs report would be told twice.
    const bool given = process ? processEventFromTracer(t, true, ns) : tracer_.applied().count(t) != 0;
    if (!given || !wanted(t))
        return;
    if (t == ES_EVENT_TYPE_NOTIFY_EXIT) {
        holdExit(std::move(msg), tracedPassedOn_ + tracedBatch_.size());
        return;
    }
    if (t == ES_EVENT_TYPE_NOTIFY_EXEC)
        takeExitsBeforeExecOf(audit_token_to_pid(msg->event.exec.target.audit_token), tracedBatch_);
    if ((t == ES_EVENT_TYPE_NOTIFY_OPEN && msg->event.open.created) || t == ES_EVENT_TYPE_NOTIFY_LINK)
        tracedMadeFiles_ = true;
    tracedBatch_.push_back(std::move(msg));
}

namespace {

std::string creationKey(pid_t pid, const std::string& path) {
    std::string key = path;
    key.push_back('\0');
    key.append(std::to_string(pid));
    return key;
}

std::string createdPath(const es_event_create_t& c) {
    return c.destination_type == ES_DESTINATION_TYPE_NEW_PATH
               ? LinuxFanotify::joinPath(c.new_path.dir.path, c.new_path.filename)
               : c.existing_file.path;
}

// The file that a traced record made (an open) or named (a link), by process; empty for other records.
std::string madeKey(const es_message_t& m) {
    const pid_t pid = audit_token_to_pid(m.process.audit_token);
    if (m.event_type == ES_EVENT_TYPE_NOTIFY_OPEN && m.event.open.created)
        return creationKey(pid, m.event.open.file.path);
    if (m.event_type == ES_EVENT_TYPE_NOTIFY_LINK)
        return creationKey(pid, LinuxFanotify::joinPath(m.event.link.target_dir.path, m.event.link.target_filename));
    return {};
}

// The file that a file event made, by process.
std::string createdKey(const es_message_t& m) {
    return creationKey(audit_token_to_pid(m.process.audit_token), createdPath(m.event.create));
}

} // namespace

LinuxEsBackend::Makers LinuxEsBackend::makersOf() const {
    Makers makers;
    if (!tracedMadeFiles_)
        return makers;
    for (size_t i = 0; i < tracedBatch_.size(); ++i)
        if (std::string key = madeKey(*tracedBatch_[i]); !key.empty())
            makers[std::move(key)].push_back(i);
    return makers;
}

void LinuxEsBackend::placeCreations(std::vector<std::unique_ptr<es_message_t>>& fileEvents, Makers& makers) {
    if (makers.empty())
        return;
    createdBefore_.resize(tracedBatch_.size());
    size_t kept = 0;
    for (auto& msg : fileEvents) {
        if (msg->event_type == ES_EVENT_TYPE_NOTIFY_CREATE) {
            const es_event_create_t& c = msg->event.create;
            auto waiting = makers.find(createdKey(*msg));
            if (waiting != makers.end() && !waiting->second.empty()) {
                // The first such maker of the file that is left (a file made, removed and made again).
                const size_t maker = waiting->second.front();
                waiting->second.erase(waiting->second.begin());
                // A new name for a file that was there already: the link tells it, and nothing was made.
                if (tracedBatch_[maker]->event_type == ES_EVENT_TYPE_NOTIFY_LINK)
                    continue;
                // Made before the open returned, whenever it was read.
                if (later(msg->time, tracedBatch_[maker]->time))
                    msg->time = tracedBatch_[maker]->time;
                // And with the mode the open saw: a file gone (or moved) by the time its making was read
                // could not be looked at.
                const uint32_t made = tracedBatch_[maker]->event.open.file.stat.st_mode;
                if (c.destination_type == ES_DESTINATION_TYPE_NEW_PATH && (made & ~kern::mode::IFMT) != 0)
                    msg->event.create.new_path.mode = made;
                createdBefore_[maker] = std::move(msg);
                creationsAt_.emplace_back(kept, maker);
                continue;
            }
        }
        fileEvents[kept++] = std::move(msg);
    }
    fileEvents.resize(kept);
}

std::vector<std::string> LinuxEsBackend::linksUnderWay(const std::vector<std::unique_ptr<es_message_t>>& fileEvents,
                                                       const Makers& makers) const {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(tracerMutex_);
        if (!tracer_.applied().count(ES_EVENT_TYPE_NOTIFY_LINK))
            return names;
    }
    for (const auto& msg : fileEvents) {
        if (msg->event_type != ES_EVENT_TYPE_NOTIFY_CREATE ||
            msg->event.create.destination_type != ES_DESTINATION_TYPE_NEW_PATH)
            continue;
        const uint32_t type = msg->event.create.new_path.mode & kern::mode::IFMT;
        if (type == 0 || type == kern::mode::IFDIR || type == kern::mode::IFLNK)
            continue; // gone, or never a link's name
        std::string key = createdKey(*msg);
        if (makers.count(key))
            continue;
        // A new name of a file that has another one: a link's, unless the file was linked since.
        struct stat st {};
        if (::fstatat(AT_FDCWD, createdPath(msg->event.create).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_nlink >= 2)
            names.push_back(std::move(key));
    }
    return names;
}

std::unordered_map<std::string, size_t> LinuxEsBackend::carriedLinks() const {
    std::unordered_map<std::string, size_t> links;
    for (const auto& [m, ns] : carriedTraced_)
        if (m->event_type == ES_EVENT_TYPE_NOTIFY_LINK)
            ++links[madeKey(*m)];
    return links;
}

void LinuxEsBackend::carryLateMakings(std::vector<std::unique_ptr<es_message_t>>& fileEvents, const Makers& makers) {
    // The names given by links that the next pass tells, and how many each.
    std::unordered_map<std::string, size_t> late = carriedLinks();
    if (late.empty())
        return;
    // A process's file events keep their order: those after a carried making go with it.
    std::unordered_set<pid_t> carrying;
    std::unordered_map<std::string, size_t> paired; // makings of a name left to this pass's makers
    size_t kept = 0;
    for (auto& msg : fileEvents) {
        const pid_t pid = audit_token_to_pid(msg->process.audit_token);
        bool carry = carrying.count(pid) != 0;
        if (!carry && msg->event_type == ES_EVENT_TYPE_NOTIFY_CREATE) {
            const std::string key = createdKey(*msg);
            auto found = late.find(key);
            if (found != late.end() && found->second > 0) {
                // The first makings of the name go to this pass's makers, the rest to the later links.
                auto mine = makers.find(key);
                size_t& taken = paired[key];
                if (mine != makers.end() && taken < mine->second.size()) {
                    ++taken;
                } else {
                    --found->second;
                    carry = true;
                    carrying.insert(pid);
                }
            }
        }
        if (carry)
            carriedFiles_.push_back(std::move(msg));
        else
            fileEvents[kept++] = std::move(msg);
    }
    fileEvents.resize(kept);
}

void LinuxEsBackend::passOnTraced() {
    if (!createdBefore_.empty()) {
        std::vector<std::unique_ptr<es_message_t>> ordered;
        ordered.reserve(tracedBatch_.size() + createdBefore_.size());
        for (size_t i = 0; i < tracedBatch_.size(); ++i) {
            if (createdBefore_[i])
                ordered.push_back(std::move(createdBefore_[i]));
            ordered.push_back(std::move(tracedBatch_[i]));
        }
        tracedBatch_.swap(ordered);
        createdBefore_.clear();
    }
    tracedMadeFiles_ = false;
    creationsAt_.clear();
    tracedPassedOn_ += tracedBatch_.size();
    enqueueAll(tracedBatch_);
}

void LinuxEsBackend::passOnTracedAmong(std::vector<std::unique_ptr<es_message_t>>& fileEvents) {
    if (creationsAt_.empty() && heldExits_.empty()) { // nothing orders them: the traced records come first
        passOnTraced();
        enqueueAll(fileEvents);
        return;
    }
    const size_t traced = tracedBatch_.size(), files = fileEvents.size();
    auto pidOf = [](const es_message_t& m) { return audit_token_to_pid(m.process.audit_token); };
    // The file events that each traced record follows: those before a creation happened before its open,
    // and so before every record traced after that open.
    std::vector<size_t> filesBefore(traced, 0);
    for (const auto& [at, open] : creationsAt_)
        filesBefore[open] = std::max(filesBefore[open], at);
    for (size_t r = 1; r < traced; ++r)
        filesBefore[r] = std::max(filesBefore[r], filesBefore[r - 1]);
    // Nor are they dated later than the first such open.
    std::vector<std::pair<size_t, timespec>> datedBy; // by position, each with the earliest open after it
    for (auto it = creationsAt_.rbegin(); it != creationsAt_.rend(); ++it) {
        const timespec& opened = tracedBatch_[it->second]->time;
        if (datedBy.empty() || later(datedBy.back().second, opened))
            datedBy.emplace_back(it->first, opened);
        else
            datedBy.emplace_back(it->first, datedBy.back().second);
    }
    std::unordered_map<pid_t, size_t> lastFileEvent;
    for (size_t k = 0; k < files; ++k)
        lastFileEvent[pidOf(*fileEvents[k])] = k;

    std::vector<std::unique_ptr<es_message_t>> ordered;
    ordered.reserve(traced + files + creationsAt_.size() + heldExits_.size());
    std::unordered_map<pid_t, std::vector<std::unique_ptr<es_message_t>>> endsWaiting;
    size_t next = 0;
    auto passFilesUpTo = [&](size_t upTo) {
        for (; next < upTo && next < files; ++next) {
            auto& msg = fileEvents[next];
            while (!datedBy.empty() && datedBy.back().first <= next)
                datedBy.pop_back();
            if (!datedBy.empty() && later(msg->time, datedBy.back().second))
                msg->time = datedBy.back().second;
            const pid_t pid = pidOf(*msg);
            ordered.push_back(std::move(msg));
            if (lastFileEvent[pid] == next) {
                auto waiting = endsWaiting.find(pid);
                if (waiting != endsWaiting.end()) {
                    for (auto& ended : waiting->second)
                        ordered.push_back(std::move(ended));
                    endsWaiting.erase(waiting);
                }
            }
        }
    };
    // A held end read by tracing goes where it was read among the traced records, but after its own
    // process's file events, which were all made before it ended. (Other processes' file events are not
    // waited for: a script's next step comes after the end of the program it ran, and its first step on a
    // file, the open, is traced.)
    std::vector<std::unique_ptr<es_message_t>> untold;
    std::vector<size_t> untoldAfter;
    size_t held = 0;
    auto passEndsBefore = [&](size_t r) {
        for (; held < heldExits_.size(); ++held) {
            if (heldExitsAfter_[held] == kUntold) {
                untold.push_back(std::move(heldExits_[held]));
                untoldAfter.push_back(kUntold);
                continue;
            }
            const size_t after = heldExitsAfter_[held] > tracedPassedOn_ ? heldExitsAfter_[held] - tracedPassedOn_ : 0;
            if (after > r)
                break;
            const pid_t pid = pidOf(*heldExits_[held]);
            auto last = lastFileEvent.find(pid);
            if (last != lastFileEvent.end() && last->second >= next)
                endsWaiting[pid].push_back(std::move(heldExits_[held]));
            else
                ordered.push_back(std::move(heldExits_[held]));
        }
    };
    for (size_t r = 0; r < traced; ++r) {
        passEndsBefore(r);
        passFilesUpTo(filesBefore[r]);
        if (r < createdBefore_.size() && createdBefore_[r])
            ordered.push_back(std::move(createdBefore_[r]));
        ordered.push_back(std::move(tracedBatch_[r]));
    }
    passEndsBefore(SIZE_MAX); // the ends read after every traced record
    passFilesUpTo(files);
    for (auto& [pid, ends] : endsWaiting) // none: every file event is passed on by now
        for (auto& ended : ends)
            ordered.push_back(std::move(ended));
    heldExits_.swap(untold);
    heldExitsAfter_.swap(untoldAfter);
    tracedBatch_.clear();
    createdBefore_.clear();
    creationsAt_.clear();
    tracedMadeFiles_ = false;
    tracedPassedOn_ += traced;
    fileEvents.clear();
    enqueueAll(ordered);
}

void LinuxEsBackend::holdExit(std::unique_ptr<es_message_t> msg, size_t tracedBefore) {
    heldExitTimes_[audit_token_to_pid(msg->process.audit_token)] = msg->time;
    heldExits_.push_back(std::move(msg));
    heldExitsAfter_.push_back(tracedBefore);
}

bool LinuxEsBackend::takeExitsBeforeExecOf(pid_t pid, std::vector<std::unique_ptr<es_message_t>>& into) {
    // A pid used again within one pass: what the new process does is not the ended one's, so that end goes
    // now. The other ends held keep their place, after their own processes' file events.
    if (heldExitTimes_.erase(pid) == 0)
        return false;
    size_t kept = 0;
    for (size_t i = 0; i < heldExits_.size(); ++i) {
        if (audit_token_to_pid(heldExits_[i]->process.audit_token) == pid) {
            into.push_back(std::move(heldExits_[i]));
            continue;
        }
        heldExits_[kept] = std::move(heldExits_[i]);
        heldExitsAfter_[kept] = heldExitsAfter_[i];
        ++kept;
    }
    heldExits_.resize(kept);
    heldExitsAfter_.resize(kept);
    return true;
}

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

es_respond_result_t LinuxEsBackend::respond(es_client_t* client, const es_message_t* message,
                                            const EsResponse& response) {
    if (message->action_type != ES_ACTION_TYPE_AUTH)
        return ES_RESPOND_RESULT_ERR_EVENT_TYPE;
    std::lock_guard<std::mutex> lock(pendingMutex_);
    auto it = pending_.find(message->seq_num);
    if (it == pending_.end())
        return ES_RESPOND_RESULT_NOT_FOUND;
    if (!it->second.answered.insert(client).second)
        return ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE;
    bool allow = response.isFlags ? response.flags != 0 : response.result == ES_AUTH_RESULT_ALLOW;
    if (!allow) {
        answerLocked(it, false);
        return ES_RESPOND_RESULT_SUCCESS;
    }
    if (it->second.waiting > 0 && --it->second.waiting == 0)
        answerLocked(it, true);
    return ES_RESPOND_RESULT_SUCCESS;
}

es_message_t* LinuxEsBackend::copy(const es_message_t* message) {
    return new es_message_t(*message);
}

void LinuxEsBackend::answerLocked(std::map<uint64_t, Pending>::iterator it, bool allow) {
    fanotify_.answer(it->second.fd, allow);
    pending_.erase(it);
}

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
    stopping_ = false;
    reader_ = std::thread([this] { readerLoop(); });
    delivery_ = std::thread([this] { deliveryLoop(); });
    return ES_NEW_CLIENT_RESULT_SUCCESS;
}

void LinuxEsBackend::stop() {
    stopping_ = true;
    wake();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queueCv_.notify_all();
    }
    if (reader_.joinable())
        reader_.join();
    if (delivery_.joinable())
        delivery_.join();
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        while (!pending_.empty())
            answerLocked(pending_.begin(), true);
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.clear();
    }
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
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queueLost_.clear();
    }
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    wakeFd_ = -1;
    forkParents_.clear();
    wantedBits_[0] = 0;
    wantedBits_[1] = 0;
}

void LinuxEsBackend::wake() {
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t rc = ::write(wakeFd_, &one, sizeof one);
        (void)rc;
    }
}

bool LinuxEsBackend::wanted(es_event_type_t type) const {
    return (wantedBits_[type / 64].load(std::memory_order_relaxed) >> (type % 64)) & 1;
}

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
    enqueueAll(one);
}

void LinuxEsBackend::enqueueAll(std::vector<std::unique_ptr<es_message_t>>& batch) {
    if (batch.empty())
        return;
    std::lock_guard<std::mutex> lock(queueMutex_);
    for (auto& msg : batch) {
        // A full queue loses first what the library would lose first; AUTH messages are never lost.
        size_t limit = mayDropFirst(msg->event_type) ? kQueueLimit : 2 * kQueueLimit;
        if (msg->action_type == ES_ACTION_TYPE_NOTIFY && queue_.size() >= limit) {
            dropped_.fetch_add(1);
            queueLost_.push_back(msg->event_type);
            continue;
        }
        if (msg->seq_num == 0)
            msg->seq_num = nextSeq_.fetch_add(1);
        queue_.push_back(std::move(msg));
    }
    batch.clear();
    queueCv_.notify_one();
}

void LinuxEsBackend::noteParent(pid_t pid, pid_t parent) {
    if (pid <= 0)
        return;
    if (forkParents_.size() >= kForkParentsLimit)
        forkParents_.clear();
    forkParents_[pid] = parent;
}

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

void LinuxEsBackend::onProcEvent(const LinuxProcConnector::Event& ev) {
    switch (ev.kind) {
    case LinuxProcConnector::Event::Fork:
        noteParent(ev.pid, ev.parent);
        return;
    case LinuxProcConnector::Event::Exec: {
        if (!wanted(ES_EVENT_TYPE_NOTIFY_EXEC) || !processEventFromTracer(ES_EVENT_TYPE_NOTIFY_EXEC, false, ev.timeNs))
            return;
        // Read at once: a short-lived process is gone a moment later.
        auto msg = std::make_unique<es_message_t>();
        msg->action_type = ES_ACTION_TYPE_NOTIFY;
        msg->event_type = ES_EVENT_TYPE_NOTIFY_EXEC;
        clock_gettime(CLOCK_REALTIME, &msg->time);
        es_process_t& target = msg->event.exec.target;
        target.audit_token = audit_token_for_pid(ev.pid);
        target.executable.path = LinuxProcInfo::executable(ev.pid);
        target.executable.stat.st_mode = executableMode(ev.pid);
        target.ppid = LinuxProcInfo::parent(ev.pid);
        if (!target.ppid) {
            auto parent = forkParents_.find(ev.pid);
            if (parent != forkParents_.end())
                target.ppid = parent->second;
        }
        msg->event.exec.args = LinuxProcInfo::arguments(ev.pid);
        msg->process = target;
        rememberProgram(ev.pid, target.executable.path);
        std::vector<std::unique_ptr<es_message_t>> before;
        if (takeExitsBeforeExecOf(ev.pid, before))
            enqueueAll(before);
        enqueue(std::move(msg));
        return;
    }
    case LinuxProcConnector::Event::Exit: {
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
        auto msg = std::make_unique<es_message_t>();
        msg->action_type = ES_ACTION_TYPE_NOTIFY;
        msg->event_type = ES_EVENT_TYPE_NOTIFY_EXIT;
        clock_gettime(CLOCK_REALTIME, &msg->time);
        msg->process.audit_token = audit_token_for_pid(ev.pid);
        msg->process.ppid = ppid;
        msg->process.executable.path = LinuxProcInfo::executable(ev.pid);
        msg->event.exit.stat = kern::exitStatusFromLinux(static_cast<int>(ev.status));
        rememberProgram(ev.pid, msg->process.executable.path);
        holdExit(std::move(msg), kUntold);
        return;
    }
    }
}

void LinuxEsBackend::onPerm(const LinuxFanotify::PermEvent& ev) {
    // Our own accesses are never held: the handler, the worker and this thread must go on.
    if (ev.pid == getpid()) {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        fanotify_.answer(ev.fd, true);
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
        anyClient = std::any_of(clients_.begin(), clients_.end(),
                                [&](const auto& entry) { return wantedBy(entry.second, *msg); });
    }
    std::lock_guard<std::mutex> lock(pendingMutex_);
    if (!anyClient) {
        fanotify_.answer(ev.fd, true);
        return;
    }
    msg->seq_num = nextSeq_.fetch_add(1);
    Pending pending;
    pending.fd = ev.fd;
    pending.deadline = std::chrono::steady_clock::now() + deadline;
    pending_.emplace(msg->seq_num, std::move(pending));
    enqueue(std::move(msg));
}

void LinuxEsBackend::expireDeadlines() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(pendingMutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto next = std::next(it);
        if (it->second.deadline <= now)
            answerLocked(it, true);
        it = next;
    }
}

int LinuxEsBackend::msUntilNextDeadline() const {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    if (pending_.empty())
        return -1;
    auto earliest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                        return a.second.deadline < b.second.deadline;
                    })->second.deadline;
    auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(earliest - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

void LinuxEsBackend::readerLoop() {
    // After a read that found file or traced events, those sources rest a moment, so that a burst
    // is read in large batches: the writing processes then do not wake this thread at each event.
    // Held opens and execs, process events and the wake-up are never kept waiting.
    bool gather = false;
    uint64_t promisedUntil = 0; // the reader promised the tracer to look at its buffer by then
    bool backlog = false;       // the trace buffer held records after the last run read
    while (!stopping_) {
        // With records left in the buffer, the next run is read only when the queue has room for
        // it: until then the records wait where they are (the kernel's buffer decides what a flood
        // loses first), not decoded only to be dropped at a full queue.
        // File events likewise wait in the kernel's queue, which has no limit, while the queue has no
        // room for a pass of them: none is read only to be dropped.
        bool room = true, fileRoom = true;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            room = !backlog || queue_.size() + kTracerRun <= kQueueLimit;
            fileRoom = queue_.size() + kFileRun <= kQueueLimit;
            roomWanted_ = !room || !fileRoom;
        }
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
        fds[n++] = {gather || !room ? -1 : tracerFd, POLLIN, 0};
        int permIndex = n;
        fds[n++] = {fanotify_.permFd(), POLLIN, 0};
        int notifyIndex = n;
        fds[n++] = {gather || backlog || !fileRoom ? -1 : fanotify_.notifyFd(), POLLIN, 0};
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
        int timeout = msUntilNextDeadline();
        if (!room || !fileRoom)
            timeout = timeout < 0 ? kRoomWaitMs : std::min(timeout, kRoomWaitMs);
        else if (gather)
            timeout = timeout < 0 ? kGatherMs : std::min(timeout, kGatherMs);
        else if (tracerFd >= 0)
            // Records that came in just as a quiet spell ended may not have woken this thread.
            timeout = timeout < 0 ? kTracerLookMs : std::min(timeout, kTracerLookMs);
        int rc = ::poll(fds, static_cast<nfds_t>(n), timeout);
        gather = false;
        if (stopping_)
            break;
        if (rc < 0 && errno != EINTR)
            break;
        // Records left behind by the last run are read when there is room, whatever woke this thread
        // (a run that ended the records exactly still says more may follow).
        if (rc > 0 || (rc == 0 && (backlog || !carriedTraced_.empty()) && room)) {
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
            if (room && (backlog || !carriedTraced_.empty() || (fds[tracerIndex].revents & POLLIN) ||
                         (fds[permIndex].revents & POLLIN) || (fds[notifyIndex].revents & POLLIN)))
                told += drainTracer(&behind);
            backlog = behind;
            const bool filesWait = behind || !fileRoom;
            if (filesWait)
                fds[notifyIndex].revents = 0;
            if ((fds[procIndex].revents & POLLIN) || (fds[permIndex].revents & POLLIN)) {
                uint64_t lost = proc_.drain([this](const LinuxProcConnector::Event& ev) { onProcEvent(ev); });
                if (lost) {
                    dropped_ += lost;
                    reportLost(lost, {ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT});
                }
            }
            if (fds[permIndex].revents & POLLIN) {
                passOnTraced();
                dropped_ += fanotify_.drainPerm([this](const LinuxFanotify::PermEvent& ev) { onPerm(ev); });
            }
            // Ends held in this pass wait for the file events made before them, which are read now also while
            // the reader gathers (and left out of the poll): those events are there by now. So do traced
            // opens that made a file, for the file's making.
            if ((fds[notifyIndex].revents & POLLIN) ||
                ((!heldExits_.empty() || tracedMadeFiles_) && !filesWait)) {
                std::unique_lock<std::mutex> lock(fanotifyMutex_);
                // A burst from one process looks its executable up once per read, not per event.
                pid_t lastPid = 0;
                std::string lastExecutable;
                std::vector<std::unique_ptr<es_message_t>>& batch = readerBatch_;
                // What the last pass sent on to this one came before what this one reads.
                for (auto& msg : carriedFiles_)
                    batch.push_back(std::move(msg));
                carriedFiles_.clear();
                readFiles = true;
                uint64_t filesRead = 0; // every file event made before is read now
                uint64_t lost = fanotify_.drainNotify(
                    [&](std::unique_ptr<es_message_t> msg) {
                        ++told;
                        if (!wanted(msg->event_type))
                            return;
                        pid_t pid = audit_token_to_pid(msg->process.audit_token);
                        if (pid != lastPid || lastExecutable.empty()) {
                            lastExecutable = programOf(pid);
                            lastPid = pid;
                        }
                        msg->process.executable.path = lastExecutable;
                        if (later(msg->time, passBegan))
                            msg->time = passBegan;
                        if (!heldExitTimes_.empty()) {
                            auto ended = heldExitTimes_.find(pid);
                            if (ended != heldExitTimes_.end() && later(msg->time, ended->second))
                                msg->time = ended->second;
                        }
                        batch.push_back(std::move(msg));
                    },
                    &filesRead);
                lock.unlock();
                // What was traced while this thread read the rest, up to the moment the last read began,
                // joins the pass (an open made meanwhile comes before its close, read just now); the later
                // records wait for the next pass, which reads their file events.
                Makers makers;
                if (!behind && filesRead != 0) {
                    bool more = false;
                    told += drainTracer(&more, filesRead);
                    backlog = more;
                    makers = makersOf();
                    // A hard link's new name can be read while the link's call is still returning, before
                    // its record is written: the pass waits that moment for the record, and a name whose link
                    // was traced after the read began goes to the next pass with it, where the link tells it.
                    const std::vector<std::string> linking =
                        more ? std::vector<std::string>{} : linksUnderWay(batch, makers);
                    if (!linking.empty()) {
                        const size_t traced = tracedBatch_.size();
                        const auto until = std::chrono::steady_clock::now() + kLinkWait;
                        auto carried = [&] {
                            const auto links = carriedLinks();
                            return std::all_of(linking.begin(), linking.end(),
                                               [&](const std::string& n) { return links.count(n) != 0; });
                        };
                        while (!more && !carried() && std::chrono::steady_clock::now() < until) {
                            std::this_thread::sleep_for(kLinkLook);
                            told += drainTracer(&more, filesRead);
                            backlog = more;
                        }
                        if (tracedBatch_.size() != traced)
                            makers = makersOf();
                    }
                    carryLateMakings(batch, makers);
                } else {
                    makers = makersOf();
                }
                placeCreations(batch, makers);
                passOnTracedAmong(batch);
                if (lost) {
                    dropped_ += lost;
                    reportLost(lost, {}); // the kernel does not say of which kind
                }
            }
            // File events sent on to a pass that did not read the file events go as they are, before the
            // records that were carried with them (they would otherwise wait for the next read).
            if (!readFiles && !carriedFiles_.empty() && carriedTraced_.empty())
                enqueueAll(carriedFiles_);
            passOnTraced(); // when the file events were not read
            heldExitTimes_.clear();
            enqueueAll(heldExits_);
            heldExitsAfter_.clear();
            tracedPassedOn_ = 0;
            gather = (told > 0 || !carriedTraced_.empty()) && !behind;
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
                    auto msg = std::make_unique<es_message_t>();
                    msg->action_type = ES_ACTION_TYPE_NOTIFY;
                    msg->event_type = type;
                    clock_gettime(CLOCK_REALTIME, &msg->time);
                    // The kernel does not say who loaded the module.
                    msg->process.audit_token = audit_token_for_pid(0);
                    (ev.loaded ? msg->event.kextload : msg->event.kextunload).identifier = ev.name;
                    enqueue(std::move(msg));
                });
            }
        }
        expireDeadlines();
        std::vector<es_event_type_t> lostToQueue;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            lostToQueue.swap(queueLost_);
        }
        if (!lostToQueue.empty()) {
            std::map<es_event_type_t, uint64_t> byType;
            for (es_event_type_t t : lostToQueue)
                ++byType[t];
            for (const auto& [type, count] : byType)
                reportLost(count, {type});
        }
    }
}

void LinuxEsBackend::deliveryLoop() {
    std::vector<std::unique_ptr<es_message_t>> run;
    std::vector<es_client_t*> told;
    for (;;) {
        {
            // Up to a bounded run is taken at once: one lock and at most one wake-up for all of it.
            std::unique_lock<std::mutex> lock(queueMutex_);
            if (!queueCv_.wait_for(lock, kTrimEvery, [&] { return stopping_ || !queue_.empty(); })) {
                // Nothing came for a while: the memory of an earlier burst may go.
                lock.unlock();
                EsBackend::trimMessageMemory();
                continue;
            }
            if (stopping_)
                return;
            size_t take = std::min(queue_.size(), kDeliveryRun);
            run.clear();
            run.reserve(take);
            for (size_t i = 0; i < take; ++i) {
                run.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            if (roomWanted_ && queue_.size() <= kQueueLimit / 2) {
                // The reader waits to read the next run of traced records.
                roomWanted_ = false;
                wake();
            }
        }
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
        EsRun burst(told);
        for (auto& msg : run) {
            if (stopping_)
                break;
            deliverOne(*msg);
            msg.reset();
        }
    }
}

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
            state.lost = 0;
            targets.emplace_back(client, state.seq);
        }
    }
    if (msg.action_type == ES_ACTION_TYPE_AUTH) {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        auto it = pending_.find(msg.seq_num);
        if (it == pending_.end())
            return; // answered at its deadline already
        if (targets.empty()) {
            answerLocked(it, true);
            return;
        }
        it->second.waiting = static_cast<int>(targets.size());
    }
    for (const auto& [client, seq] : targets) {
        msg.global_seq_num = seq;
        client->deliver(&msg);
    }
}
