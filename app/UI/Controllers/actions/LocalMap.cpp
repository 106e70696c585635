/*
 * Stores activity records in an indexed array and tells one listener when the count changes.
 * append() writes a record at once, while receive() gathers records in memory and lets a serial
 * queue write them in batches. Two mutexes are used: lock guards changes to the array and the
 * listener, batchLock_ the gathered records, and where both are held lock is taken first. The
 * listener is called after lock is released, so its update may call back into methods that take
 * it. Records that cannot be stored are counted as dropped, and lostCount() includes them.
 */
#include "LocalMap.h"

#include <cstdio>
#include <cstring>

#include "foundation/Paths.h"

namespace {
void printLine(const std::string& s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}
} // namespace

std::string LocalMap::folder() {
    std::string tmp = ns::diskTemporaryDirectory();
    if (tmp.empty())
        return {};
    return tmp + "cn.morvane.Tarvex";
}

std::shared_ptr<LocalMap> LocalMap::shared() {
    static auto* instance = new std::shared_ptr<LocalMap>(std::make_shared<LocalMap>(folder()));
    return *instance;
}

LocalMap::LocalMap(const std::string& path, int64_t capacity) {
    // Without a path actionArray stays null: records are then counted as dropped, count() is 0,
    // line() gives null and clear() reports false.
    if (path.empty()) {
        printLine("no private temporary folder for the activity records");
        return;
    }
    actionArray = MapArrayFile::make(path, capacity);
}

LocalMap::~LocalMap() {
    // A batch on its way is written before the pages go.
    if (writer_)
        writer_->sync([] {});
}

// Saving switched off is no loss and is not counted; a missing array is, one per record.
bool LocalMap::taking() {
    if (!save.load(std::memory_order_acquire))
        return false;
    if (!actionArray) {
        noteDropped(1, 0);
        return false;
    }
    return true;
}

void LocalMap::append(const qxk_uvetra_moninfo& record) {
    if (!taking())
        return;
    std::shared_ptr<DataUpdate> listener;
    {
        std::lock_guard<std::mutex> lk(lock);
        // Records received before this one go first.
        if (gathered_.load(std::memory_order_relaxed) != 0)
            listener = writeBatchLocked();
        const int64_t index = actionArray->count();
        int error = 0;
        uint8_t* dst = actionArray->writableSlot(index, &error);
        if (dst) {
            std::memcpy(dst, &record, sizeof record);
            actionArray->setCount(index + 1);
            // One update covers both writes; if this record fails, the listener returned for the
            // batch is still told.
            if (auto l = noticeLocked(index + 1))
                listener = std::move(l);
        } else {
            noteDropped(1, error);
        }
    }
    if (listener)
        listener->update();
}

void LocalMap::receive(const uint8_t* record, size_t size) {
    if (!taking())
        return;
    if (size != size_t(MapArrayFile::kStride)) {
        noteDropped(1, 0);
        return;
    }
    std::unique_lock<std::mutex> bl(batchLock_);
    // A full buffer holds the sender back until writeBatchLocked() or clear() makes room. The wait
    // ends because a write is already queued whenever records are gathered.
    batchSpace_.wait(bl, [&] { return gathered_ < kBatchRecords; });
    // Looked at again under the lock: once saving went off, afterReceived() waits for no record that gets
    // here later.
    if (!save.load(std::memory_order_acquire))
        return;
    // The two buffers swap places, so each is sized when it first arrives here empty.
    if (gathering_.empty())
        gathering_.resize(size_t(kBatchRecords * MapArrayFile::kStride));
    std::memcpy(gathering_.data() + gathered_ * MapArrayFile::kStride, record, size_t(MapArrayFile::kStride));
    gathered_.fetch_add(1, std::memory_order_relaxed);
    if (writePending_)
        return;
    writePending_ = true;
    if (!writer_)
        writer_ = dispatch::makeSerialQueue("cn.morvane.Tarvex.LocalMap");
    // Everything gathered until the writer takes the batch goes with it.
    writer_->async([this] {
        std::shared_ptr<DataUpdate> listener;
        {
            std::lock_guard<std::mutex> lk(lock);
            listener = writeBatchLocked();
        }
        if (listener)
            listener->update();
    });
}

void LocalMap::afterReceived(std::function<void()> then) {
    {
        std::lock_guard<std::mutex> bl(batchLock_);
        // Behind the write of every batch gathered so far (a batch's write is queued with its first record),
        // whose listener call runs within it.
        if (writer_) {
            writer_->async(std::move(then));
            return;
        }
    }
    then();
}

void LocalMap::flushReceived() {
    dispatch::QueuePtr writer;
    {
        // Only the pointer is taken under the lock: waiting with batchLock_ held would block the
        // writer, which needs it to take the batch.
        std::lock_guard<std::mutex> bl(batchLock_);
        writer = writer_;
    }
    if (writer)
        writer->sync([] {});
}

std::shared_ptr<DataUpdate> LocalMap::writeBatchLocked() {
    int64_t n = 0;
    {
        std::lock_guard<std::mutex> bl(batchLock_);
        // Cleared even for an empty batch, so the next record queues a write again.
        writePending_ = false;
        if (gathered_ == 0)
            return nullptr;
        // Swapping lets receive() go on filling the other buffer during the write; writing_ is
        // guarded by lock alone.
        gathering_.swap(writing_);
        n = gathered_;
        gathered_ = 0;
    }
    batchSpace_.notify_all();
    const int64_t index = actionArray->count();
    int error = 0;
    const int64_t written = actionArray->writeRecords(index, writing_.data(), n, &error);
    // With 100 gathered and 60 written, the count grows by 60 and 40 are counted as dropped.
    if (written < n)
        noteDropped(n - written, error);
    if (written == 0)
        return nullptr;
    actionArray->setCount(index + written);
    return noticeLocked(index + written);
}

std::shared_ptr<DataUpdate> LocalMap::noticeLocked(int64_t count) {
    // Only for a changed count.
    if (count == lastCount)
        return nullptr;
    // Recorded even when no listener is alive, so one set later hears only of the next change.
    lastCount = count;
    return nextUpdate_.lock();
}

void LocalMap::noteDropped(int64_t n, int error) {
    dropped.fetch_add(uint64_t(n), std::memory_order_relaxed);
    if (error)
        printLine(std::string("记录未保存：") + std::strerror(error));
}

uint64_t LocalMap::lostCount() const {
    // Losses count from the base set at the last clear: lost 12, base 10 and dropped 3 give 5,
    // while a total below the base adds nothing.
    const uint64_t total = lost.load(), base = lostBase_.load();
    return (total > base ? total - base : 0) + dropped.load();
}

void LocalMap::resetLost() {
    lostBase_ = 0;
    lost = 0;
    dropped = 0;
}

void LocalMap::notifyUpdate() {
    if (!actionArray)
        return;
    std::shared_ptr<DataUpdate> listener;
    {
        std::lock_guard<std::mutex> lk(lock);
        listener = noticeLocked(actionArray->count());
    }
    if (listener)
        listener->update();
}

int64_t LocalMap::count() {
    return actionArray ? actionArray->count() : 0;
}

const qxk_uvetra_moninfo* LocalMap::line(int64_t index) {
    if (!actionArray)
        return nullptr;
    return reinterpret_cast<const qxk_uvetra_moninfo*>(actionArray->existingPointer(index));
}

void LocalMap::clear(std::function<void(bool)> completion) {
    if (!actionArray) {
        if (completion)
            completion(false);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(lock);
        {
            // Records received before the clear go with the list.
            std::lock_guard<std::mutex> bl(batchLock_);
            // writePending_ stays as it is: a write already queued resets it, whatever it finds.
            gathered_ = 0;
        }
        batchSpace_.notify_all();
        actionArray->setCount(0);
        // The next record must be noticed even when the count returns to the one last told.
        lastCount = 0;
        // An empty list misses nothing.
        lostBase_ = lost.load();
        dropped = 0;
    }
    if (completion)
        completion(true);
}

std::weak_ptr<DataUpdate> LocalMap::nextUpdate() const {
    std::lock_guard<std::mutex> lk(lock);
    return nextUpdate_;
}

void LocalMap::setNextUpdate(std::weak_ptr<DataUpdate> listener) {
    std::lock_guard<std::mutex> lk(lock);
    nextUpdate_ = std::move(listener);
}
