#pragma once
// The app's store of the activity records received while recording: every record in a
// slot of the memory-mapped page files of its folder, in order of arrival.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "LineData.h"
#include "MapArrayFile.h"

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

    // Copies the record into the next slot while `save` is on; a record that cannot be
    // stored is dropped (with a message when space or a page file is missing).
    void append(const qxk_uvetra_moninfo& record);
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

  private:
    mutable std::mutex listenerMutex_;
    std::weak_ptr<DataUpdate> nextUpdate_;
};
