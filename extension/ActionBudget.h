#pragma once
// The activity records that the registered app has not taken yet wait here, in order, within a
// budget bounded in bytes: kMemoryBytes of memory, then up to kFileBytes in a file of the service's
// own temporary folder (its zero runs packed, as the link sends them). The library's delivery
// thread puts each record in and never waits; a sender thread of the budget's own hands them to the
// app's connection as fast as the app reads them. An app that reads nothing for the link's stall
// limit loses its connection (the link ends it), and what waited for it goes with it.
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
    static constexpr size_t kMemoryBytes = size_t(16) << 20;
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
                          uint64_t fileBytes = kFileBytes, std::string folder = "");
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
    // A run of records in order: in memory, or in the file as blocks written whole and the packed
    // records not written yet.
    struct Block {
        uint64_t offset = 0;
        size_t bytes = 0;
        size_t count = 0; // records
    };
    struct Segment {
        bool inFile = false;
        std::deque<ns::Bytes> records; // in memory
        std::deque<Block> blocks;      // in the file, oldest first
        ns::Bytes packed;              // in the file's turn, not written yet
        size_t packedCount = 0;        // records in `packed`
    };
    // What the sender took at once: records, or packed records to restore.
    struct Taken {
        std::vector<ns::Bytes> records;
        ns::Bytes packed;
        size_t packedCount = 0;
        Block block; // to be read from the file first, when its bytes are not 0
    };

    void senderLoop();
    bool takeLocked(Taken& taken);
    bool spillLocked(ns::Bytes& record);
    bool writeBlockLocked(Segment& s);
    void fileConsumedLocked();
    bool openFileLocked();
    void clearLocked();
    static bool unpackRecords(const ns::Bytes& packed, std::vector<ns::Bytes>& out);
    void tellLost(std::shared_ptr<App> app);

    const AppLookup app_;
    const LossCount others_;
    const size_t memoryLimit_;
    const uint64_t fileLimit_;
    const std::string folder_;

    mutable std::mutex m_;
    std::condition_variable work_;
    std::deque<Segment> segments_;
    size_t waiting_ = 0;     // records
    size_t memoryBytes_ = 0; // held by records in memory
    uint64_t fileLive_ = 0;  // bytes of the file and of packed records not yet taken
    uint64_t fileEnd_ = 0;   // where the next block is written
    int fd_ = -1;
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
    std::thread sender_;
};
