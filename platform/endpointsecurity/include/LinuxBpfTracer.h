#pragma once
// Kernel tracing for the live backend: BPF programs on the kernel's tracepoints (exec and exit of
// processes, signals, and the end of the system calls that map, open, truncate, link, change
// modes, owners, extended attributes, times and flags, and bind or connect local sockets).
//
// The programs are loaded while some event type needs them and unloaded when none does; each
// program is attached only while a type it serves is wanted. Records come through a ring buffer;
// what does not fit is counted per kind and told as lost.

#include "EndpointSecurity.h"
#include "TraceDecoder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class LinuxBpfTracer {
  public:
    // Room for a burst: the records that may be lost first (opens) stop at half of it, some 250,000
    // opens of short paths; every other record has the whole of it.
    static constexpr size_t kDefaultRingBytes = size_t(64) << 20;
    // One message and the monotonic time (ns) at which the kernel saw it.
    using MessageSink = std::function<void(std::unique_ptr<es_message_t>, uint64_t)>;
    // The stamps of calls whose changes the file events report.
    using StampSink = std::function<void(const TraceStamp&)>;

    LinuxBpfTracer();
    ~LinuxBpfTracer();
    LinuxBpfTracer(const LinuxBpfTracer&) = delete;
    LinuxBpfTracer& operator=(const LinuxBpfTracer&) = delete;

    // Every event type the programs can give.
    static const std::set<es_event_type_t>& traceableTypes();
    // Short names of event types, for the log.
    static std::string describe(const std::set<es_event_type_t>& types);

    // Loads the programs: 0, or an errno value with failure() telling why (no BTF, no BPF, not
    // permitted, built without tracing). The ring buffer's size is a power of two in bytes.
    int open(size_t ringBytes = kDefaultRingBytes);
    void close();
    bool isOpen() const { return state_ != nullptr; }
    const std::string& failure() const { return failure_; }
    // What the open tracer goes without, and why (empty: nothing).
    const std::string& notice() const { return notice_; }

    // Attaches the programs for exactly these event types (those not traceable are ignored), and those that
    // stamp the calls of the `stamped` file event types; false when a wanted program of `events` could not be
    // attached (a stamp that cannot be had only leaves its file events dated by when they were read).
    bool apply(const std::set<es_event_type_t>& events, const std::set<es_event_type_t>& stamped = {});
    // The types whose programs are attached now: those asked for less those whose program failed.
    const std::set<es_event_type_t>& applied() const { return applied_; }
    // For tests: attaching these programs (by name, e.g. "tvx_exec") fails as if the kernel had
    // refused them.
    void refuseAttach(std::set<std::string> programs) { refused_ = std::move(programs); }
    // For tests: the kernel refuses the ring buffer's warm-up program as an older kernel does.
    void refuseWarmUp(bool refuse) { refuseWarmUp_ = refuse; }
    // Watched folders (each with its direct entries); empty: every local filesystem.
    void setScope(const std::vector<std::string>& folders);
    // Processes whose executable lies under one of these prefixes are not traced.
    void setMutedPrefixes(const std::vector<std::string>& prefixes);

    // The ring buffer's descriptor to poll; -1 when closed.
    int fd() const;
    // The reader promises to look at the buffer by `monotonicNs` (CLOCK_MONOTONIC): records written
    // before then do not wake it. A promise it may not keep must not be made: such records wait
    // for the next wake-up.
    void quietUntil(uint64_t monotonicNs);
    // Reads the waiting records, at most `most` of them (0: all, however fast they come); `more`
    // tells whether it stopped there. Answers the records the kernel could not keep since the last
    // call, and sets `lostTypes` to the event types they were of.
    // Stamps go to `stamps` (left out without it).
    uint64_t drain(const MessageSink& sink, std::set<es_event_type_t>* lostTypes = nullptr, size_t most = 0,
                   bool* more = nullptr, const StampSink* stamps = nullptr);
    // Records refused as malformed.
    uint64_t rejected() const { return decoder_.rejected(); }

    // The kernel's ids of the loaded programs and of the attached links.
    std::vector<uint32_t> programIds() const;
    std::vector<uint32_t> linkIds() const;

  private:
    struct State;
    void muteExecutable(uint32_t dev, uint64_t ino);
    void applyScope();
    // Writes every page of the new ring buffer once (see the programs).
    void warmRing(State& state);
    // Adds the calls whose program the kernel skipped since the last look to those the next drain
    // tells; looks at most a few times a second unless `now`.
    void skippedRuns(bool now);

    std::unique_ptr<State> state_;
    std::string failure_;
    std::string notice_;
    std::set<es_event_type_t> applied_;
    std::set<std::string> refused_;
    bool refuseWarmUp_ = false;
    std::vector<std::string> folders_;
    std::vector<std::string> mutedPrefixes_;
    bool mutesApplied_ = false; // the prefixes are in the kernel's map
    TraceDecoder decoder_;
};
