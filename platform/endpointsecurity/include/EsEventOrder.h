#pragma once
// The order in which one pass of the live backend's reader tells what it read: the traced records,
// the file events and the ends of processes.
//
// An open that makes a file is traced as the call returns, while the making of the file is a file
// event read after the traced records: the pass's file events are read before its traced records are
// passed on, so that a making is told right before its open (a hard link's new name is told by the
// link alone). A making whose link was traced too late for the pass goes to the next pass with it.
// Ends read in a pass wait for the file events that the same pass reads: those of an ended process
// were made before it ended, though they come later to the reader.
//
// Traced records carry the kernel's moment of their call's return; file events carry none, but come in the
// order the kernel made them, every one made before a read began is read by it, and the calls behind the
// renames, removals and makings that they report are stamped by tracing as they return. A file event whose
// stamp came in the pass is dated by it, and so is every file event before it (the kernel made them
// earlier): it goes before the traced records of later moments. So a rename is told before what the same
// process does next to the new name, and a removal after what it did to the name before. A file event without
// a stamp goes after the pass's traced records, as they all returned before the pass read the file events.
//
// That holds where the pass read the trace buffer up to the moment its last read of file events began. A pass
// that leaves records in the buffer (a burst came faster than it reads them) reads the file events only when
// its records have some to be told among them (makings, stamped ones), and tells those that its records date:
// up to the last one whose stamp it read, and an ended process's. The others may have been made after records
// still in the buffer (a rename whose stamp is there, before the chmod of the new name): they wait, before
// what the next pass reads, for the pass that reads their stamps or the buffer to its end. So they wait no
// longer than the buffer stays behind, as the file events not read meanwhile do, and never once tracing
// stops.
//
// Reader thread only. What a pass tells goes to the sink given, batch by batch, in its order.

#include "EndpointSecurity.h"
#include "TraceDecoder.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

class EsEventOrder {
  public:
    using Messages = std::vector<std::unique_ptr<es_message_t>>;
    using Sink = std::function<void(Messages&)>;
    // The traced opens that made a file and the traced links of the batch, by pid and the path they made
    // or named, each with its indices in the batch in their order.
    using Makers = std::unordered_map<std::string, std::vector<size_t>>;

    explicit EsEventOrder(Sink passOn) : passOn_(std::move(passOn)) {}

    // Traced records, in the order read: a record of the pass, one traced after the pass's last read of
    // file events began (for the next pass), and those carried to this pass, which come first.
    // Each with the moment its call returned (CLOCK_MONOTONIC ns).
    void addTraced(std::unique_ptr<es_message_t> msg, uint64_t ns);
    void carryTraced(std::unique_ptr<es_message_t> msg, uint64_t ns);
    std::vector<std::pair<std::unique_ptr<es_message_t>, uint64_t>> takeCarriedTraced();
    bool hasCarriedTraced() const { return !carriedTraced_.empty(); }
    // Stamps of the pass's file events, read with the traced records; those of a later moment than the pass's
    // last read of file events began wait for the next pass, which takes them first.
    void addStamp(const TraceStamp& stamp);
    void carryStamp(const TraceStamp& stamp) { carriedStamps_.push_back(stamp); }
    void takeCarriedStamps();
    // Traced records and held ends of the pass, so far.
    size_t told() const { return tracedBatch_.size() + heldExits_.size(); }
    size_t tracedCount() const { return tracedBatch_.size(); }
    // An open of the pass made a file, or a link gave one a name.
    bool madeFiles() const { return tracedMadeFiles_; }
    // The records read so far have file events to be told among them: makings of their opens and links,
    // or file events that their stamps date.
    bool placesFileEvents() const { return tracedMadeFiles_ || !stamps_.empty(); }
    // File events that wait for a later pass, and how many.
    bool hasCarriedFiles() const { return !carriedFiles_.empty(); }
    size_t carriedFileCount() const { return carriedFiles_.size(); }

    // An end that the process connector told (no traced record dates it among the others).
    void holdExit(std::unique_ptr<es_message_t> msg);
    bool hasHeldExits() const { return !heldExits_.empty(); }
    // The held ends, when one of them is the end of `pid`'s last process: they go first.
    bool takeExitsBeforeExecOf(pid_t pid, Messages& into);

    // File events of the pass: those the last pass carried to this one come first.
    void takeCarriedFiles(Messages& into);
    // A file event read in a pass that began at `passBegan`: dated no later than that, nor than its
    // process's end read in the pass.
    void dateFileEvent(es_message_t& msg, const timespec& passBegan) const;

    Makers makersOf() const;
    // Takes out of `fileEvents` each making of a file that an open of the traced batch made, to be told
    // right before that open (a link's new name is told by the link alone). Uses up `makers`.
    void placeCreations(Messages& fileEvents, Makers& makers);
    // The hard links' new names (by process) among the file events whose links the pass did not trace: the
    // calls had not returned when the file events were read. Only while links are traced.
    std::vector<std::string> linksUnderWay(const Messages& fileEvents, const Makers& makers) const;
    // The names (by process) that the links carried to the next pass gave, and how many links gave each.
    std::unordered_map<std::string, size_t> carriedLinks() const;
    // Moves each making of a name whose link is among the records carried to the next pass, with the later
    // file events of the same process, to that pass.
    void carryLateMakings(Messages& fileEvents, const Makers& makers);

    // Passes on the traced batch, each creation placed before its open.
    void passOnTraced();
    // Passes on the traced batch and the pass's file events together: the traced records in their order,
    // each creation before its open, and the file events in theirs, each one before the open of every
    // file made after it (which the order of the file events tells); the rest of the file events follow
    // the traced records. Ends that tracing read go among the traced records where it read them, but never
    // before a file event of the same process. `readToEnd`: the pass read the trace buffer up to the moment
    // its last read of file events began; where it did not, the file events that nothing dates before its
    // last record wait for a later pass (see waitForTheirRecords()).
    void passOnTracedAmong(Messages& fileEvents, bool readToEnd);
    // Ends the pass: what is left of it is passed on (file events carried on to a pass that read none go as
    // they are when no traced record waits with them, and the buffer was read to its end).
    void endPass(bool readFiles, bool readToEnd);

  private:
    void holdExit(std::unique_ptr<es_message_t> msg, size_t tracedBefore);
    // The latest moment of each file event, from the stamps of the pass (each used once): its own, or that of
    // a file event after it; UINT64_MAX without one. Empty when no file event of the pass has a stamp. Where
    // the pass did not read the buffer to its end, the file events after the last one with a stamp of its
    // own wait for a later pass first.
    std::vector<uint64_t> stampedMoments(Messages& fileEvents, bool readToEnd);
    // Moves the file events after the first `dated` ones (with their moments) to the next pass, but those of
    // a process whose end the pass read.
    void waitForTheirRecords(Messages& fileEvents, std::vector<uint64_t>& moments, size_t dated);

    Sink passOn_;
    // The traced records of a pass.
    Messages tracedBatch_;
    std::vector<uint64_t> tracedNs_; // the moment of each, as the batch's
    // The stamps of the pass by process, type and name, each in the order read; those for the next pass.
    std::unordered_map<std::string, std::deque<uint64_t>> stamps_;
    std::vector<TraceStamp> carriedStamps_;
    Messages createdBefore_; // by the index of the open
    // Each placed creation: how many of the remaining file events came before it, and its open's index.
    std::vector<std::pair<size_t, size_t>> creationsAt_;
    size_t tracedPassedOn_ = 0;    // traced records of this pass passed on so far
    bool tracedMadeFiles_ = false; // an open in the batch made a file, or a link gave one a name
    std::vector<std::pair<std::unique_ptr<es_message_t>, uint64_t>> carriedTraced_;
    // File events that wait for the next pass, where the traced call that made their file is, or for a pass
    // that reads the records of their moments: they come before the file events that pass reads.
    Messages carriedFiles_;
    // Ends read in the pass, and for each how many traced records of the pass were read before it
    // (kUntold: not traced).
    Messages heldExits_;
    std::vector<size_t> heldExitsAfter_;
    static constexpr size_t kUntold = SIZE_MAX;
    std::unordered_map<pid_t, timespec> heldExitTimes_;
};
