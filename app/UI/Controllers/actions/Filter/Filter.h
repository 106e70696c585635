#pragma once

#include "FilterCongure.h"
#include "LineData.h"
#include "RecordIndex.h"
#include "dispatch/Queue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

class LocalProcManager;

// The record filter between the record store and the activity table. It is a record source itself: while it
// is off it passes the store through; while it is on it answers with the stored records that match its
// configuration (their store indices in `arr`). The store tells it of new records (update()); it examines
// them on its own serial queue and tells its listener: while on, only when one matched; while off, of every
// arrival.
//
// Every record is read once, when it arrives while the filter is on (or, for records that came while it was
// off, at the next pass): its type and action and its target text lower-cased are kept in an index, so that
// passes test those without reading the store again. An off filter reads no arrival and so keeps no copy of
// a long recording. The store must be cleared through the filter (clear()); a store that shrank otherwise
// is read again from its start.
//
// Threads: update() comes from the store's thread; count(), line(), clear(), enable, configure and refilter()
// from the main thread; the passes, the listener calls and the refilter callbacks run on the filter's queue.
class Filter : public LineData, public DataUpdate, public std::enable_shared_from_this<Filter> {
  public:
    // A filter over the source (the shared record store in the app), looking processes up in the registry
    // (the shared one when none is given); it is off and becomes the source's listener.
    static std::shared_ptr<Filter> make(std::shared_ptr<LineData> recorder,
                                        std::shared_ptr<LocalProcManager> registry = nullptr);
    ~Filter() override;

    bool enable() const;
    // Stores the value at once; `realtime` follows on the queue. Neither rebuilds nor notifies.
    void setEnable(bool on);
    std::shared_ptr<FilterCongure> configure() const;
    // Installs a configuration whose update() has run (the page asks isActive() first).
    void setConfigure(std::shared_ptr<FilterCongure> configure);

    // Schedules the full pass on the queue and returns: every stored record is examined again, `progress`
    // receives the fraction done after each one, then `completion` runs (both on the queue). Nothing is
    // called when the filter is gone before the pass starts.
    void refilter(std::function<void(double)> progress, std::function<void()> completion);

    // LineData: while on, the matching records; while off, the source's.
    int64_t count() override;
    // The record at a row, or null for a row outside [0, count()).
    const qxk_uvetra_moninfo* line(int64_t index) override;
    // While on, forgets the matches at once; then empties the source (its result reaches `completion`).
    void clear(std::function<void(bool)> completion) override;
    std::weak_ptr<DataUpdate> nextUpdate() const override;
    void setNextUpdate(std::weak_ptr<DataUpdate> listener) override;

    // DataUpdate: schedules an incremental pass.
    void update() override;
    // Incremental passes begin at least this far apart: one close behind the last waits, so that
    // a fast recording is read in batches, not with a pass (and a wake-up of the queue's thread) per record.
    static constexpr std::chrono::milliseconds kPassSpacing{1};

    // Whether one record passes a configuration (after its update()), the process looked up in the registry
    // at the record's time.
    static bool matches(const qxk_uvetra_moninfo& record, const FilterCongure& configure,
                        LocalProcManager* registry);

    const std::shared_ptr<LineData> recorder;
    const dispatch::QueuePtr queue;

  private:
    Filter(std::shared_ptr<LineData> recorder, std::shared_ptr<LocalProcManager> registry);

    // The test of one record from its kind (RecordIndex), for process filters the stored record (null: no
    // record, so no process), and for path filters whether its target text contains the k-th enabled path
    // model's lower-cased value (`pathContains(k)`).
    template <typename PathContains>
    static bool passes(uint16_t kind, const qxk_uvetra_moninfo* record, const FilterCongure& configure,
                       LocalProcManager* registry, const PathContains& pathContains);
    // The lower-cased value of the k-th enabled process (or path) model.
    static const std::string& needle(const FilterCongure& configure, size_t k, bool process);

    // The incremental pass (queue).
    void filterNew();
    // Examines records from `filterIndex` while it is below the source's count, a chunk at a time; true when
    // one matched. `progress`, when set, is told after every record. A full pass takes larger chunks (whose
    // records, when not in the index yet, are read by several threads).
    bool examine(const std::function<void(double)>* progress, bool fullPass);
    // Reads the records up to `end` into the index, after forgetting it when the store was cleared (queue).
    void indexUpTo(int64_t end);
    // Empties the index when the store was cleared or shrank since it was read; the clear count it is of.
    uint64_t forgetIndexIfCleared();
    void notify();
    // Empties `arr`, sets `filterIndex` to 0 and starts a new generation.
    void resetMatches();

    const std::shared_ptr<LocalProcManager> registry_;

    mutable std::recursive_mutex monitor_; // `_enable`
    bool enable_ = false;

    mutable std::mutex lock_; // arr, filterIndex, generation, clears and the configuration reference
    std::vector<int64_t> arr_;
    int64_t filterIndex_ = 0;
    // Raised by every reset of arr and filterIndex; a record examined under an older generation is dropped.
    uint64_t generation_ = 0;
    // Raised by every clear of the store through the filter; the index of an older count is forgotten.
    uint64_t clears_ = 0;
    std::shared_ptr<FilterCongure> configure_;

    // Queue only.
    bool realtime_ = false;
    RecordIndex index_;
    uint64_t indexClears_ = 0;

    mutable std::mutex listenerMutex_;
    std::weak_ptr<DataUpdate> nextUpdate_;
    // An incremental pass is on the queue and has not begun.
    std::atomic<bool> passPending_{false};
    // When the last incremental pass began reading; the queue's thread only.
    std::chrono::steady_clock::time_point lastPass_{};
};
