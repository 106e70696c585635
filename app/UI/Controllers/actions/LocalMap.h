#pragma once
// The app's store of the activity records received while recording: every record in a
// slot of the memory-mapped page files of its folder, in order of arrival.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LineData.h"
#include "MapArrayFile.h"
#include "dispatch/Queue.h"

class LocalMap : public LineData {
  public:
    // The single instance, over the folder of folder().
    static std::shared_ptr<LocalMap> shared();
    // The user's private folder for large temporary files (on disk: a long recording takes
    // gigabytes) followed by "cn.morvane.Tarvex"; "" when that folder is unusable. The app
    // removes it when it quits.
    static std::string folder();

    // A store over any folder, with a chosen page capacity (the shared one uses the default).
    explicit LocalMap(const std::string& folder, int64_t capacity = MapArrayFile::kDefaultCapacity);
    ~LocalMap() override;

    // Copies the record into the next slot while `save` is on; a record that cannot be
    // stored is dropped (with a message when space or a page file is missing) and counted.
    void append(const qxk_uvetra_moninfo& record);
    // The records from the service (the connection's queue), one whole record of 3152 bytes each (data of
    // any other size is dropped and counted): while `save` is on the record joins the batch being
    // gathered, and the store's writer thread stores each batch with one write and raises the count once
    // for it. A record waits only while a full batch is still being written. Records keep their order of
    // arrival, appended ones too.
    void receive(const uint8_t* record, size_t size);
    // Waits until every record received so far is stored or dropped.
    void flushReceived();
    // Runs `then` on the store's writer once every record received so far is stored or dropped and the
    // listener has been told of the stored ones; at once when nothing was ever received. A record received
    // after `save` went off before this call is not waited for: it is not taken.
    void afterReceived(std::function<void()> then);
    // Tells the listener when the count changed since the last notice (outside the lock).
    void notifyUpdate();

    int64_t count() override;
    const qxk_uvetra_moninfo* line(int64_t index) override;
    void clear(std::function<void(bool)> completion) override;
    std::weak_ptr<DataUpdate> nextUpdate() const override;
    void setNextUpdate(std::weak_ptr<DataUpdate> listener) override;

    mutable std::mutex lock; // the count, the slot being written, the page list and the listener
    std::atomic<bool> save{true};
    std::unique_ptr<MapArrayFile> actionArray;
    std::map<std::string, uint64_t> actionCounter;
    int64_t lastCount = 0;
    // Records lost on their way here since recording started, as the service last told it.
    std::atomic<uint64_t> lost{0};
    // Records that came while saving and could not be stored (no page, no space, not a whole record).
    std::atomic<uint64_t> dropped{0};
    // The records missing from the list: those the service lost since recording started or the list was
    // last cleared, whichever came later, and those this store dropped since.
    uint64_t lostCount() const;
    // Recording starts: nothing is lost yet (the service's total starts again from 0).
    void resetLost();

    // Records gathered into one write.
    static constexpr int64_t kBatchRecords = 1024;

  private:
    // Stores the gathered batch, ahead of anything the caller then writes (holding `lock`); the listener to
    // tell, if any.
    std::shared_ptr<DataUpdate> writeBatchLocked();
    // After a change of the count (holding `lock`): the listener when the count differs from its last notice.
    std::shared_ptr<DataUpdate> noticeLocked(int64_t count);
    void noteDropped(int64_t n, int error);
    // Whether a record coming now is to be stored: `save` is on and there is a page file (a record that
    // comes without one is counted as dropped).
    bool taking();

    mutable std::mutex listenerMutex_;
    std::weak_ptr<DataUpdate> nextUpdate_;
    // The service's total at the last clear.
    std::atomic<uint64_t> lostBase_{0};

    // The batch being gathered, the one being written and the writer; taken under `batchLock_`, always
    // after `lock` when both are held.
    std::mutex batchLock_;
    std::condition_variable batchSpace_;
    std::vector<uint8_t> gathering_, writing_;
    std::atomic<int64_t> gathered_{0}; // written under batchLock_; an append looks without it
    bool writePending_ = false;
    dispatch::QueuePtr writer_;
};
