#pragma once

#include "OCUtil.h"
#include "foundation/Value.h"
#include "ulumex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// A region's bytes as kept by its row. Large buffers are anonymous memory of their own, aligned to 2 MiB and
// marked for huge pages where the kernel allows them: filling hundreds of mebibytes then faults in one huge
// page at a time rather than every 4 KiB page on its own, which on a virtual machine costs more than the read.
// Small buffers stay in ordinary memory. The contents are undefined until they are written.
class KeptBytes {
  public:
    // Buffers of at least this size get memory of their own.
    static constexpr size_t kOwnMappingFrom = size_t(2) << 20;
    static constexpr size_t kHugePage = size_t(2) << 20;

    // Null when the memory cannot be had.
    static std::unique_ptr<KeptBytes> make(size_t size);
    // How many buffers were made so far in this process.
    static uint64_t made();
    ~KeptBytes();
    KeptBytes(const KeptBytes&) = delete;
    KeptBytes& operator=(const KeptBytes&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }

  private:
    KeptBytes(uint8_t* data, size_t size, size_t mapped) : data_(data), size_(size), mapped_(mapped) {}
    uint8_t* data_;
    size_t size_;
    size_t mapped_; // the length of the own mapping at data_; 0 for ordinary memory
};

// One memory region of the shown process, the object of its row: the region's record, the process, and the
// region's bytes once they were read. The bytes are read at most once while the row lives and then serve the
// content search and both menu actions; they are kept behind the block's lock and handed out as a shared,
// unchanging buffer, so that a reader never holds the lock while it works.
class MemBlock {
  public:
    using Data = std::shared_ptr<const KeptBytes>;

    // Reads `length` bytes at `address` of process `pid` where the app may not read itself (through the
    // service). It blocks its caller, which is never the service's reply queue.
    using RemoteRead = std::function<bool(int32_t pid, uint64_t address, void* buffer, size_t length)>;

    // Regions larger than this are never kept: they are searched, dumped and scanned window by window
    // straight from the process.
    static constexpr uint64_t kMaxKept = OCUtil::kMaxMemoryRead;
    static constexpr size_t kWindow = size_t(4) << 20;

    // The bytes the rows of one page may still keep, shared by their blocks. A region that does not fit is
    // not kept: it is searched, dumped and scanned window by window as a region too large to keep is.
    using Budget = std::shared_ptr<std::atomic<uint64_t>>;
    static Budget makeBudget(uint64_t bytes) { return std::make_shared<std::atomic<uint64_t>>(bytes); }

    // `remote` serves what the app cannot read itself; without one the block reads only from the app. Without
    // a budget the block keeps any region it can.
    MemBlock(const ulumex_mmblock_info& mmblk, int32_t pid, RemoteRead remote = {}, Budget budget = {});
    ~MemBlock();
    MemBlock(const MemBlock&) = delete;
    MemBlock& operator=(const MemBlock&) = delete;

    const ulumex_mmblock_info mmblk;
    const int32_t pid;

    uint64_t size() const { return mmblk.size; }
    bool keepable() const { return mmblk.size > 0 && mmblk.size <= kMaxKept; }
    // Whether the last attempt to keep the region found no room in the budget.
    bool overBudget() const { return overBudget_; }

    Data data() const;
    // Keeps bytes of exactly the region's size; anything else is ignored.
    void setData(Data bytes);

    // The kept bytes, else the app's own read of the whole region (kept on success). Null when the region
    // cannot be kept (too large, or no room in the budget) or the read fails.
    Data readOwn();
    // The same, and where the app's own read fails, the remote read into the same buffer (kept on success).
    Data readKept();

    // Reads `length` bytes at `offset` of the region: from the kept bytes, else from the process, else
    // through the remote read.
    bool read(uint64_t offset, void* buffer, size_t length) const;

    // Whether the region's bytes contain the pattern (an empty pattern is in every region): in the kept
    // bytes, else, for a region too large to keep or over the budget, in windows read from the process.
    // Nothing when the bytes
    // cannot be had, or when `stop` is set before the next window is read (the search that asked ended).
    // The answer for the last pattern looked for in the kept bytes is remembered.
    std::optional<bool> contains(const ns::Bytes& pattern, const std::atomic<bool>* stop = nullptr) const;
    // The same, and a region that can be kept but has no bytes yet is read first (as readKept does), each
    // window searched as soon as it is read, while it is still in the cache: the first search of a region
    // costs one pass over its bytes, not a read and then a search. Nothing for a region the budget leaves
    // no room for: contains() searches it.
    std::optional<bool> find(const ns::Bytes& pattern);

  private:
    // A region's own read shares its windows among up to kMaxReaders threads, one per kBytesPerReader.
    static constexpr uint64_t kBytesPerReader = uint64_t(16) << 20;
    static constexpr uint64_t kMaxReaders = 4;
    // Reads the region into one new buffer, from the process or else through the remote read, and keeps it.
    // With a pattern, `hit` says whether the bytes hold it.
    Data fill(bool remoteToo, const ns::Bytes* pattern, bool* hit);
    // Reads the whole region from the process into `out`; with a pattern, searches each window once read
    // and sets `hit` when one holds it (or the pattern lies across two).
    bool fillOwn(uint8_t* out, const ns::Bytes* pattern, bool* hit) const;
    // Remembers the answer for a pattern in the kept bytes.
    void remember(const ns::Bytes& pattern, bool hit) const;
    // Takes the region's size from the budget (once while its bytes are kept); false when it does not fit.
    bool charge();
    // Gives it back when no bytes were kept after all.
    void refund();

    const RemoteRead remote_;
    const Budget budget_;
    std::atomic<bool> overBudget_{false};
    mutable std::mutex lock_;
    bool charged_ = false; // the region's size was taken from the budget
    Data data_;
    mutable std::optional<std::pair<ns::Bytes, bool>> lastSearch_;
};

using MemBlockPtr = std::shared_ptr<MemBlock>;
