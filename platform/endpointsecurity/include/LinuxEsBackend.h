#pragma once
// The live backend on Linux: file events and the AUTH opens and execs from fanotify, kernel-module
// loads from uevents, and from kernel tracing (BPF) signals, mappings, truncations, links, opens
// with their mode, device opens, mode, owner, attribute, time and flag changes, and local-socket
// bind and connect. Process events come from kernel tracing while it runs for any of those types
// and its program for the process event attached (exec with its arguments taken at exec time),
// else from the process connector, which is all the library's process table needs. Without tracing (no BTF, no BPF) one log line names what is
// not recorded and the rest goes on as before.
//
// Lost events are never silent: what the kernel or the queue could not keep shows as a gap in the
// global sequence numbers of the messages each client receives next.
//
// Held AUTH messages always get an answer: when every client that received one has answered,
// at once on the first deny, at the deadline (allowed), and when the last client goes (allowed).
// Accesses of this process itself are never held.

#include "EsBackend.h"
#include "EsDeliveryQueue.h"
#include "EsEventOrder.h"
#include "EsPendingAuths.h"
#include "LinuxBpfTracer.h"
#include "LinuxFanotify.h"
#include "LinuxProcConnector.h"
#include "LinuxUevent.h"
#include "kernel/LastKnown.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class LinuxEsBackend : public EsBackend {
  public:
    static constexpr std::chrono::milliseconds kDefaultAuthDeadline{3000};
    // Notifications waiting for the handler beyond this are dropped (AUTH messages never are).
    static constexpr size_t kQueueLimit = 65536;
    // How long the file and tracing sources rest after a read that found events (a burst is then
    // read in batches, not one wake-up per event).
    static constexpr int kGatherMs = 4;
    // The longest the reader waits without looking at the trace buffer (a record written as a
    // quiet spell ends may not wake it).
    static constexpr int kTracerLookMs = 100;
    // How long a pass that read a hard link's new name waits at most for the link's call to return (the
    // process can be held off its processor meanwhile), and how often it looks.
    static constexpr std::chrono::milliseconds kLinkWait{10};
    static constexpr std::chrono::microseconds kLinkLook{100};
    // Messages the delivery thread takes off the queue at once.
    static constexpr size_t kDeliveryRun = 256;
    // How often the delivery thread, with nothing to deliver, lets the memory of past bursts go.
    static constexpr std::chrono::seconds kTrimEvery{2};
    // Trace records the reader reads at once before it passes them on (well within the messages
    // whose memory is kept between bursts).
    static constexpr size_t kTracerRun = 4096;
    // File events one pass reads at most (its reads of the notification group, of the shortest events).
    static constexpr size_t kFileRun = 16384;
    // The longest the reader waits for the delivery thread to make room for the next run of records.
    static constexpr int kRoomWaitMs = 10;

    // The process's backend. TARVEX_WATCH_ROOTS (folders separated by ":") narrows the watched
    // roots to those folders, as setWatchedFolders() does.
    static LinuxEsBackend& shared();

    LinuxEsBackend() = default;
    LinuxEsBackend(const LinuxEsBackend&) = delete;
    LinuxEsBackend& operator=(const LinuxEsBackend&) = delete;
    ~LinuxEsBackend() override;

    // Marks these folders (each with its direct entries) instead of every local filesystem;
    // empty restores whole filesystems. Takes effect at once.
    void setWatchedFolders(std::vector<std::string> folders);
    void setAuthDeadline(std::chrono::milliseconds deadline);
    // Size of the kernel-tracing ring buffer (a power of two), from the next time tracing starts.
    void setRingBufferBytes(size_t bytes);
    // Events lost: by the kernel (queue overflows) and by the full handler queue.
    uint64_t droppedEvents() const { return dropped_.load() + queue_.dropped(); }
    // AUTH messages waiting for an answer.
    size_t pendingAuthCount() const;
    // Messages waiting for the delivery thread.
    size_t queuedMessages() const;
    // Whether kernel tracing runs now, and the kernel's ids of its programs and links.
    bool tracing() const;
    std::vector<uint32_t> tracingProgramIds() const;
    std::vector<uint32_t> tracingLinkIds() const;
    // For tests: kernel tracing's attach of these programs fails as if the kernel had refused them.
    void refuseTracingPrograms(std::set<std::string> programs);
    // For tests: the reader reads nothing while held, as one kept off its processor; holding returns once it
    // waits (between two passes), and letting go lets it read what came meanwhile.
    void holdReader(bool held);

    es_new_client_result_t attach(es_client_t* client) override;
    void detach(es_client_t* client) override;
    es_return_t subscribe(es_client_t* client, const std::set<es_event_type_t>& events) override;
    void mutePathPrefix(es_client_t* client, const std::string& prefix) override;
    es_respond_result_t respond(es_client_t* client, const es_message_t* message,
                                const EsResponse& response) override;
    es_message_t* copy(const es_message_t* message) override;
    // The reader makes passes until one has read everything the kernel's queues held when the flush was
    // asked (the tracing buffer to its end, the file events until none is left) with nothing of it carried to
    // a later pass; then the delivery thread delivers up to the last message that pass kept.
    bool flush(es_client_t* client, std::chrono::steady_clock::time_point deadline, uint64_t* lost) override;

    // Whether this process may watch the system (CAP_SYS_ADMIN and CAP_NET_ADMIN).
    static bool privileged();

  private:
    struct ClientState {
        std::set<es_event_type_t> events;
        std::vector<std::string> muted;
        uint64_t seq = 0;  // global sequence number of the last message delivered
        uint64_t lost = 0; // messages it wanted that were lost since then
    };

    es_new_client_result_t start();
    void stop();
    void readerLoop();
    // Reads the file events of a pass that began at `passBegan` and passes them on with the traced
    // records of the pass; answers how many events were read, and sets `emptied` when the reads left none in
    // the kernel's queue. Reader thread only.
    size_t readFileEvents(const timespec& passBegan, bool behind, bool& backlog, bool& emptied);
    void deliveryLoop();
    void deliverOne(es_message_t& msg); // caller holds deliveryMutex_
    void wake();
    bool wanted(es_event_type_t type) const;
    bool wantedBy(const ClientState& state, const es_message_t& msg) const;
    void setWanted(); // caller holds stateMutex_
    void enqueue(std::unique_ptr<es_message_t> msg);
    void reportLost(uint64_t count, const std::set<es_event_type_t>& types);
    void onProcEvent(const LinuxProcConnector::Event& ev);
    // The parent of each process the reader saw start, for its exit. Kept from the connector's forks
    // and exits, and from traced execs and exits while the connector is quiet. Reader thread only.
    void noteParent(pid_t pid, pid_t parent);
    // Process events of each type come from one source at a time: which one, and from when
    // (monotonic ns).
    bool processEventFromTracer(es_event_type_t type, bool fromTracer, uint64_t monotonicNs) const;
    static size_t processSourceIndex(es_event_type_t type) { return type == ES_EVENT_TYPE_NOTIFY_EXIT ? 1 : 0; }
    // Caller holds stateMutex_.
    void applyTracing(const std::set<es_event_type_t>& all, std::set<es_event_type_t>& forFanotify);
    // Reads at most kTracerRun records into the pass, those traced after `until` (monotonic ns) into the
    // next pass (which takes them first); answers how many are to be passed on, and sets `more` when
    // records were left in the buffer.
    size_t drainTracer(bool* more, uint64_t until = UINT64_MAX);
    void takeTraced(std::unique_ptr<es_message_t> msg, uint64_t ns); // caller holds tracerMutex_
    void onPerm(const LinuxFanotify::PermEvent& ev);
    bool applyMarks(); // caller holds stateMutex_

    std::mutex lifecycleMutex_; // serialises attach and detach, which start and stop the sources
    mutable std::mutex stateMutex_;
    std::map<es_client_t*, ClientState> clients_;
    std::vector<std::string> folders_;
    std::atomic<uint64_t> wantedBits_[2] = {0, 0};
    std::chrono::milliseconds authDeadline_{kDefaultAuthDeadline};

    std::mutex deliveryMutex_; // held while a message is delivered, so detach() waits for it
    EsDeliveryQueue queue_{kQueueLimit};
    std::vector<std::pair<es_client_t*, uint64_t>> deliveryTargets_; // delivery thread only

    std::mutex fanotifyMutex_;
    LinuxFanotify fanotify_;
    EsPendingAuths pending_{fanotify_};
    mutable std::mutex tracerMutex_; // taken after stateMutex_, never before it
    LinuxBpfTracer tracer_;
    size_t ringBytes_ = LinuxBpfTracer::kDefaultRingBytes;
    bool tracerFailureLogged_ = false;
    bool tracerNoticeLogged_ = false;
    // Per process type (exec, exit). Bit 0: from the tracer; the other bits: since when (monotonic ns).
    std::atomic<uint64_t> processSource_[2] = {0, 0};
    LinuxProcConnector proc_;
    LinuxUevent uevent_;
    std::unordered_map<pid_t, pid_t> forkParents_; // reader thread only: see noteParent()
    // The programs the last processes told starting or ending ran (reader thread only). File events
    // are read a moment after they happened: the event of a process that has ended since (a short mv
    // or rm) names its program from here.
    kern::LastKnown<pid_t, std::string> knownPrograms_{4096};
    void rememberProgram(pid_t pid, const std::string& program);
    std::string programOf(pid_t pid) const;
    std::vector<std::unique_ptr<es_message_t>> readerBatch_; // reader thread only: passed on at once
    // How the reader's passes tell what they read (reader thread only).
    EsEventOrder order_{[this](EsEventOrder::Messages& batch) { queue_.push(batch); }};

    std::atomic<uint64_t> dropped_{0}; // lost by the kernel (the queue counts its own)
    // Flushes asked for; the last one that a pass of the reader completed, and how many messages the queue
    // had kept by then (both under flushMutex_).
    std::atomic<uint64_t> flushAsked_{0};
    std::mutex flushMutex_;
    std::condition_variable flushPassed_;
    uint64_t flushedAsk_ = 0;
    uint64_t flushedKept_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> readerHeld_{false}; // see holdReader()
    std::mutex holdMutex_;
    std::condition_variable holdChanged_;
    bool readerWaits_ = false; // under holdMutex_: the reader waits to be let go
    void waitWhileHeld();      // reader thread only
    bool running_ = false; // under stateMutex_
    int wakeFd_ = -1;
    std::thread reader_;
    std::thread delivery_;
};
