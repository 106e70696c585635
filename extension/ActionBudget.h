#pragma once
// The activity records that the registered app has not taken yet wait here, in order, within a
// budget bounded in bytes: kMemoryBytes of memory for records as they are, then records packed (their
// zero runs written short, as the link sends them), kPackedBytes of them in memory and the rest, up to
// kFileBytes in all, in a file of the service's own temporary folder. The library's delivery thread
// puts each record in and never waits, nor makes a file call: a sender thread of the budget's own
// hands the records to the app's connection as fast as the app reads them, oldest first, and a writer
// thread writes the newest packed blocks to the file once those in memory take half their share. An app that
// reads nothing for the link's stall limit loses its connection (the link ends it), and what waited for it
// goes with it.
//
// A record that finds the budget spent is lost and counted. While recording, the app is told the
// running total of the records lost since recording started, its own and the library's (what the
// kernel's queues or the library's queue could not keep): 0 at the start, then whenever it
// changes, at most once every kTellEvery.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Value.h"

class ActionBudget {
  public:
    // Records as they are; then packed, in memory up to kPackedBytes, and in the file.
    static constexpr size_t kMemoryBytes = size_t(4) << 20;
    static constexpr size_t kPackedBytes = size_t(16) << 20;
    static constexpr uint64_t kFileBytes = uint64_t(1) << 30;
    static constexpr std::chrono::milliseconds kTellEvery{250};

    // What the budget calls on the registered app.
    class App {
      public:
        virtual ~App() = default;
        // Takes the record; waits while the link is full.
        virtual void monAction(ns::Bytes&& data) = 0;
        virtual void lostActions(uint64_t total) = 0;
    };
    // The registered app, looked up for each run of records; null when none is.
    using AppLookup = std::function<std::shared_ptr<App>()>;
    // Records lost elsewhere, as a running count (the library's).
    using LossCount = std::function<uint64_t()>;

    // The service's budget, sending to its registered app.
    static ActionBudget& shared();

    // The file goes in `folder` ("" for the service's temporary folder).
    explicit ActionBudget(AppLookup app, LossCount others, size_t memoryBytes = kMemoryBytes,
                          size_t packedBytes = kPackedBytes, uint64_t fileBytes = kFileBytes,
                          std::string folder = "");
    ~ActionBudget();
    ActionBudget(const ActionBudget&) = delete;
    ActionBudget& operator=(const ActionBudget&) = delete;

    // A record for the app; never waits. False when it was lost: the budget is spent.
    bool put(ns::Bytes record);
    // Recording starts (true) or stops: losses count from the start, and the app is told them
    // while it records.
    void recording(bool on);
    // The app's connection went: what waited for it goes, and it is told nothing more.
    void discard();

    // Records lost here since the budget was made.
    uint64_t lost() const;
    // What waits, and of it what lies in the file (bytes as stored there).
    size_t waiting() const;
    uint64_t fileBytes() const;

  private:
    // Packed records in the file's turn, written whole by the writer thread; the sender takes it
    // from memory when it gets there first.
    struct Block {
        std::shared_ptr<const ns::Bytes> packed; // while in memory
        uint64_t offset = 0;                     // in the file, once written
        size_t bytes = 0;
        size_t count = 0; // records
        bool writing = false, written = false, taken = false;
    };
    using BlockPtr = std::shared_ptr<Block>;
    // A run of records in order: in memory, or packed in blocks (the last one filling).
    struct Segment {
        bool inFile = false;
        std::deque<ns::Bytes> records; // in memory
        std::deque<BlockPtr> blocks;   // packed, oldest first
        ns::Bytes filling;             // the packed records of the block not yet full
        size_t fillingCount = 0;
    };
    // What the sender took at once: records, or a block to restore (from the file when it has no
    // bytes in memory any more).
    struct Taken {
        std::vector<ns::Bytes> records;
        std::shared_ptr<const ns::Bytes> packed;
        size_t count = 0;
        uint64_t offset = 0;
        size_t bytes = 0;
    };

    void senderLoop();
    void writerLoop();
    bool takeLocked(Taken& taken);
    bool spillLocked(ns::Bytes& record);
    void sealLocked(Segment& s);
    bool openFile();
    int read(Taken& t); // 0, or why the records could not be read back
    static bool unpackRecords(const ns::Bytes& packed, std::vector<ns::Bytes>& out);
    void tellLost(std::shared_ptr<App> app);

    const AppLookup app_;
    const LossCount others_;
    const size_t memoryLimit_, packedLimit_;
    const uint64_t fileLimit_;
    const std::string folder_;

    mutable std::mutex m_;
    std::condition_variable work_;  // the sender: records wait, or a count to tell
    std::condition_variable write_; // the writer: a block to write, or a file to empty
    std::deque<Segment> segments_;
    size_t waiting_ = 0;       // records
    size_t memoryBytes_ = 0;   // held by records in memory
    uint64_t fileLive_ = 0;    // packed bytes not yet taken by the sender, in memory or in the file
    uint64_t fileEnd_ = 0;     // where the next block goes in the file
    uint64_t unwritten_ = 0;   // packed bytes in memory, neither written nor taken (up to packedLimit_)
    uint64_t writtenLive_ = 0; // bytes of the file that the sender has yet to read
    std::deque<BlockPtr> toWrite_;
    bool writing_ = false;   // the writer writes a block now
    bool emptyFile_ = false; // the file holds nothing needed: the writer empties it
    int fd_ = -1;            // made by the writer thread
    bool fileFailed_ = false;
    uint64_t lost_ = 0;
    bool spilling_ = false; // logged that records go to the file
    bool lostLogged_ = false;
    std::atomic<uint64_t> generation_{0}; // each discard begins a new one (changed under m_)
    bool recording_ = false;
    bool tellNow_ = false;
    uint64_t lostBase_ = 0, othersBase_ = 0;
    uint64_t told_ = 0;
    std::chrono::steady_clock::time_point toldAt_{};
    bool stop_ = false;
    std::thread sender_, writer_;
};
