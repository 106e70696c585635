// The live backend's kernel tracing: which types tracing gives, from which source the process events
// come, and the reading of its records into the reader's pass.

#include "LinuxEsBackend.h"
#include "MonotonicTime.h"
#include "TracerSyscalls.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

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
        // The file events' renames, removals and makings are dated by stamps of their calls, so that they
        // take their place among the traced records.
        std::set<es_event_type_t> stamped;
        for (const tracing::SyscallGroup& g : tracing::stampGroups())
            if (all.count(g.type))
                stamped.insert(g.type);
        if (!tracer_.apply(traced, stamped) && !tracerFailureLogged_) {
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
        queue_.push(rest);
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
    const size_t toldBefore = order_.told();
    std::set<es_event_type_t> lostTypes;
    uint64_t lost;
    {
        std::lock_guard<std::mutex> lock(tracerMutex_);
        if (until == UINT64_MAX) { // a new pass: what the last one left for it comes first
            for (auto& [msg, ns] : order_.takeCarriedTraced())
                takeTraced(std::move(msg), ns);
            order_.takeCarriedStamps();
        }
        // A stamp goes with the records of its moment: its file event was made before it.
        const LinuxBpfTracer::StampSink stamps = [&](const TraceStamp& stamp) {
            if (stamp.ns > until)
                order_.carryStamp(stamp);
            else
                order_.addStamp(stamp);
        };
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
                    order_.carryTraced(std::move(msg), ns);
                else
                    takeTraced(std::move(msg), ns);
            },
            &lostTypes, kTracerRun, more, &stamps);
    }
    if (lost) {
        dropped_ += lost;
        reportLost(lost, lostTypes);
    }
    return order_.told() - toldBefore;
}

void LinuxEsBackend::takeTraced(std::unique_ptr<es_message_t> msg, uint64_t ns) {
    const es_event_type_t t = msg->event_type;
    const bool process = t == ES_EVENT_TYPE_NOTIFY_EXEC || t == ES_EVENT_TYPE_NOTIFY_EXIT;
    // A type tracing gives only in part (some of its programs did not attach) comes from file events: what
    // its attached programs report would be told twice.
    const bool given = process ? processEventFromTracer(t, true, ns) : tracer_.applied().count(t) != 0;
    if (!given || !wanted(t))
        return;
    order_.addTraced(std::move(msg), ns);
}
