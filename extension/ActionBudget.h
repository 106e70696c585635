#pragma once
// The activity records that the registered app has not taken yet wait here, in order, within a
// budget bounded in bytes: kMemoryBytes of memory for records as they are, then records packed (their
// zero runs written short, as the link sends them) in the SpillFile: kPackedBytes of them in memory and
// the rest, up to kFileBytes waiting in all, in a file of the service's own temporary folder. The
// library's delivery thread puts each record in and never waits, nor makes a file call: a sender
// thread of the budget's own hands the records to the app's connection as fast as the app reads them,
// oldest first. An app that pauses gets time: its records wait here, and its connection ends only when
// it reads nothing for the link's stall limit (a minute), when the budget is spent while it reads nothing
// (the budget asks for its end), or when another app takes its place.
//
// Every record that does not reach the app is counted. A record that finds the budget spent is lost;
// while recording, the app is told the running total of the records lost since recording started, its
// own and the library's (what the kernel's queues or the library's queue could not keep): 0 at the start,
// then whenever it changes, at most once every kTellEvery. A stop ends a recording in order: the records
// put before it go to the app, then the final total, then the stop's answer, within the stop's deadline
// (what has not gone by then is lost, and in that total). When the app's connection ends, what waited
// for it goes, and the total of its recording that never reached it (those lost, those that waited, and
// those the link had taken but could not send) is kept for its owner: the owner's next app is told it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SpillFile.h"
#include "foundation/Value.h"

class ActionBudget {
  public:
    using Clock = std::chrono::steady_clock;
    // A deadline of the sends to the app: Clock nanoseconds since its epoch, kNever for none. It may move
    // while a send waits (a stop comes).
    using SendBy = std::shared_ptr<const std::atomic<int64_t>>;
    static constexpr int64_t kNever = INT64_MAX;

    // Records as they are; then packed, in memory up to kPackedBytes, and in the file.
    static constexpr size_t kMemoryBytes = size_t(4) << 20;
    static constexpr size_t kPackedBytes = size_t(16) << 20;
    static constexpr uint64_t kFileBytes = uint64_t(1) << 30;
    static constexpr std::chrono::milliseconds kTellEvery{250};
    // A spent budget asks for the end of the app's connection at most this often.
    static constexpr std::chrono::seconds kSpentEvery{1};

    // What the budget calls on the registered app.
    class App {
      public:
        virtual ~App() = default;
        // Takes the record; waits while the link is full, until `until` at the latest. False when `until`
        // passed first: the record did not go, and it is the budget's to count.
        virtual bool monAction(ns::Bytes&& data, const SendBy& until) = 0;
        // The records lost since recording started; `final`: the recording's last word, told before the
        // answer to its stop.
        virtual void lostActions(uint64_t total, bool final) = 0;
        // The records of its owner's last recording that never reached that app, told on a later
        // connection (again, should the total still grow).
        virtual void droppedActions(uint64_t total) = 0;
        // Whose app it is (its user).
        virtual uid_t owner() const = 0;
    };
    // The registered app, looked up for each run of records; null when none is.
    using AppLookup = std::function<std::shared_ptr<App>()>;
    // Records lost elsewhere, as a running count (the library's).
    using LossCount = std::function<uint64_t()>;
    // A record was lost for want of room; called on the putting thread, at most once every kSpentEvery.
    using Spent = std::function<void()>;
    // Calls of the app that its link took but never sent, as a running count (Connection::unsentCalls()).
    using Unsent = std::shared_ptr<const std::atomic<uint64_t>>;

    // The service's budget, sending to its registered app.
    static ActionBudget& shared();

    // The file goes in `folder` ("" for the service's temporary folder).
    explicit ActionBudget(AppLookup app, LossCount others, size_t memoryBytes = kMemoryBytes,
                          size_t packedBytes = kPackedBytes, uint64_t fileBytes = kFileBytes,
                          std::string folder = "", Spent spent = nullptr);
    ~ActionBudget();
    ActionBudget(const ActionBudget&) = delete;
    ActionBudget& operator=(const ActionBudget&) = delete;

    // A record for the app; never waits. False when it was not kept: the budget is spent (the record is
    // lost), or the recording has stopped.
    bool put(ns::Bytes record);
    // Recording starts. Losses count from the start, and the app is told them while it records. A start
    // names whose recording it is and the running count of the records its link could not send; it ends what
    // was kept of that owner's last recording.
    void start(uid_t owner = 0, Unsent unsent = nullptr);
    // Recording stops, in two steps. stopping(): from now on a record waits for the app until `deadline`
    // at the latest; answers the stop's token. stopped(): every record of the recording has been put; or,
    // `late`, those still to come are late, and each is counted as lost as it comes until lateOver(). The
    // records put before it go to the app, then the recording's final count of lost records, then `done`
    // runs (on the budget's sender); what has not gone by the deadline is lost, and in that count. A record
    // put after it is of no recording: it is not sent. When the app's connection ended since stopping(),
    // `done` runs at once.
    uint64_t stopping(Clock::time_point deadline);
    void stopped(uint64_t stop, bool late, std::function<void()> done);
    void lateOver();
    // Both steps at once.
    void stop(Clock::time_point deadline, std::function<void()> done);
    // The app's connection went: what waited for it goes, and it is told nothing more. The records of its
    // recording that never reached it are kept for its owner; answers how many (so far).
    uint64_t discard();

    // Records lost here since the budget was made.
    uint64_t lost() const;
    // Records that wait.
    size_t waiting() const;
    // The packed bytes waiting (in memory and in the file): what the file's limit charges.
    uint64_t fileBytes() const;
    // What the spill file takes of the disk.
    uint64_t diskBytes() const;
    // The memory that waiting records hold, as the budget counts it (as they are, and packed): at most
    // the memory bytes and the packed bytes given at its making.
    size_t memoryHeld() const;
    // Records handed to put() since the budget was made, kept or not.
    uint64_t received() const;
    // What is kept for the owner's next app: the records of its last recording that did not reach it.
    uint64_t owedTo(uid_t owner) const;
    // Tests: other limits.
    void setLimits(size_t memoryBytes, size_t packedBytes, uint64_t fileBytes);

  private:
    // A run of records in order: as they are in memory, or packed in the spill file.
    struct Segment {
        bool packed = false;
        std::deque<ns::Bytes> records; // as they are
        size_t inSpill = 0;            // packed: its records in the spill file
    };
    // What is kept of an owner's ended recording.
    struct Owed {
        uid_t owner = 0;
        uint64_t total = 0; // lost, waiting or held when the connection ended, and lost since
        Unsent unsent;      // plus what its link could not send
        uint64_t unsentBase = 0;
        uint64_t told = 0; // the total the owner's app was last told
    };
    // The recording of an app, from its start to the end of its connection.
    struct Session {
        uid_t owner = 0;
        Unsent unsent;
        uint64_t unsentBase = 0;
    };

    void senderLoop();
    // Whether the stop's answer is due: what waits has gone, or its time is up.
    bool stopDueLocked() const;
    // Ends the stop: what still waits is lost; the final count (while recording) and the answer.
    std::function<void()> finishStopLocked(std::optional<uint64_t>& final);
    // Drops every record that waits; answers how many did.
    size_t dropWaitingLocked();
    // The records of the recording lost so far: here, and in the library since it started (until it stopped).
    uint64_t recordingLostLocked() const;
    void setStopBy(std::optional<Clock::time_point> deadline);
    // The stop's deadline has passed: nothing more goes to the app.
    bool sendsOver() const;
    // Takes the oldest records in memory, or learns that the oldest are packed.
    bool takeLocked(std::vector<ns::Bytes>& records, bool& packed);
    // Records that will not reach the app: counted, and owed to the recording that ended when `generation`
    // is the one before the present.
    void countLostLocked(uint64_t n, uint64_t generation);
    // Tells the app the records lost since recording started, when that changed (at most every kTellEvery).
    void tellLost(const std::shared_ptr<App>& app);
    // Tells the registered app what its owner's last recording missed; `app`, when given, was looked up
    // in `generation`.
    void tellOwed(std::shared_ptr<App> app, uint64_t generation);
    static uint64_t owedTotal(const Owed& o);

    const AppLookup app_;
    const LossCount others_;
    const Spent spent_;
    SpillFile spill_;

    mutable std::mutex m_;
    std::condition_variable work_; // the sender: records wait, or something to tell
    size_t memoryLimit_;
    std::deque<Segment> segments_;
    // Counters, each with what it always equals:
    size_t waiting_ = 0;     // records in segments_ (as they are, and packed in the spill file)
    size_t memoryBytes_ = 0; // bytes of the records as they are in segments_, each with its overhead
    uint64_t received_ = 0;  // records put: kept (waiting, sent or held by the sender) and lost
    uint64_t lost_ = 0;      // records lost: no room, unreadable, or no app to take them
    // Discards so far: what the sender holds belongs to the generation it took it in (changed under m_).
    std::atomic<uint64_t> generation_{0};
    bool spilling_ = false; // logged that records go to the spill file
    bool caughtUp_ = false; // the app took the last of a backlog that spilled: its memory goes back
    bool lostLogged_ = false;
    std::chrono::steady_clock::time_point spentAt_{};
    bool recording_ = false; // counting the records lost for the app's recording, and telling it them
    bool tellNow_ = false;
    bool tellLast_ = false;                  // a late stop's last count is to be told
    uint64_t lostBase_ = 0, othersBase_ = 0; // lost_ and the library's count when recording started
    uint64_t othersEnd_ = 0;                 // the library's count when recording stopped
    // The stop, from stopping() until its answer: records wait for the app until stopBy_ at the latest (and
    // sendBy_ tells a send under way so). From stopped() on (closed_) no record is queued: one put is the
    // recording's and lost (late_), or of none.
    std::optional<Clock::time_point> stopBy_;
    const std::shared_ptr<std::atomic<int64_t>> sendBy_ = std::make_shared<std::atomic<int64_t>>(kNever);
    bool othersEnded_ = false; // othersEnd_ is the library's count at the end of the recording
    bool closed_ = false;
    bool late_ = false;
    std::function<void()> stopDone_; // the stop's answer, once what waits has gone
    uint64_t told_ = 0;
    std::chrono::steady_clock::time_point toldAt_{};
    std::optional<Session> session_;
    // The app's connection ended, and no recording has started since: a record put now was sent as it
    // ended, and is counted for the recording that ended (of endedOwner_, when there was one).
    bool ended_ = false;
    std::optional<uid_t> endedOwner_;
    std::vector<Owed> owed_; // one at most for each owner
    bool stop_ = false;
    std::thread sender_;
};
