#pragma once
// Packed activity records waiting for the app, oldest first, in blocks of about kBlockBytes: each record
// after its size and coded length, its zero runs written short as the link sends them. The blocks stay
// in memory up to the memory share; once those in memory take half of it, a writer thread of this class
// writes the newest of them to a file without a name in the service's temporary folder (the oldest are
// taken first, from memory). Room of the file that has been read back is given back to the disk at once
// (each block starts on a page of its own, and the pages it held are punched out), and the file starts
// again from its beginning once it holds nothing, so that its disk use stays within the packed bytes
// waiting and one block. The limit charges only what waits, in memory and in the file.
//
// A file that cannot be made or written is tried again kRetryAfter later, or at once after reset():
// meanwhile blocks stay in memory, within the share.
//
// put() and seal() are called by one thread (the budget's, under its lock) and never wait on the disk;
// take() is called by one thread (the budget's sender), which reads back what lies in the file.

#include <sys/types.h>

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

#include "foundation/Value.h"

class SpillFile {
  public:
    static constexpr size_t kBlockBytes = size_t(1) << 20;
    static constexpr std::chrono::seconds kRetryAfter{10};
    // The longest record kept (a record is far shorter).
    static constexpr uint32_t kMaxRecord = 1u << 20;

    // The file goes in `folder` ("" for the service's temporary folder).
    SpillFile(std::string folder, size_t memoryShare, uint64_t limit);
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Packs one record after those waiting; false, and nothing kept, when it does not fit: the packed
    // bytes waiting would pass the limit, or those in memory their share.
    bool put(const ns::Bytes& record);
    // What comes next begins a block of its own.
    void seal();

    // The oldest block (the one being filled when no other waits), gone from memory and from the file
    // once it is returned: its packed records, or the error that kept them from being read back.
    struct Block {
        std::shared_ptr<const ns::Bytes> packed;
        size_t count = 0; // records
        int error = 0;
    };
    std::optional<Block> take();
    // Calls `f` for each record of a packed block, in order; false when the block does not unpack whole
    // (the records before the fault were handed on).
    static bool forEachRecord(const ns::Bytes& packed, const std::function<void(ns::Bytes&&)>& f);

    // Drops everything that waits, and tries a failed file again; the records dropped.
    size_t reset();
    void setLimits(size_t memoryShare, uint64_t limit);

    size_t records() const;
    uint64_t waitingBytes() const;
    size_t memoryBytes() const;
    // Bytes of the disk that the file takes.
    uint64_t diskBytes() const;

  private:
    enum class Where { Memory, Writing, File };
    struct Sealed {
        Where where = Where::Memory;
        std::shared_ptr<const ns::Bytes> packed; // while in memory (also while being written)
        uint64_t offset = 0;                     // in the file, once written
        size_t bytes = 0;
        size_t count = 0;
        bool taken = false; // by take() while the writer wrote it
    };
    using SealedPtr = std::shared_ptr<Sealed>;

    // Blocks are sealed at this size: kBlockBytes, less for a small share.
    size_t blockBytesLocked() const;
    void sealLocked();
    void writerLoop();
    SealedPtr newestInMemoryLocked() const;
    bool openFile(int& fd, std::string& why) const;
    void freeRange(int fd, uint64_t offset, size_t bytes);

    const std::string folder_;

    mutable std::mutex m_;
    std::condition_variable write_; // the writer: a block to write, or the end
    size_t memoryShare_;
    uint64_t limit_;
    std::deque<SealedPtr> blocks_; // sealed, oldest first
    ns::Bytes filling_;            // the block not sealed yet
    size_t fillingCount_ = 0;
    // Counters, each with what it always equals:
    size_t records_ = 0;      // records in blocks_ and filling_
    uint64_t waiting_ = 0;    // bytes of blocks_ and filling_ (what the limit charges)
    size_t inMemory_ = 0;     // filling_ and the blocks_ in memory or being written (what the share bounds)
    uint64_t inFile_ = 0;     // bytes of the blocks_ in the file
    uint64_t end_ = 0;        // where the next block goes in the file: past every block in it or being read
    int reading_ = 0;         // take() reads a block of the file now (its range may not be reused)
    bool writing_ = false;    // the writer writes a block now
    uint64_t generation_ = 0; // each reset() begins a new one
    int fd_ = -1;             // opened by the writer
    bool failed_ = false;     // the file could not be made or written, at failedAt_
    std::chrono::steady_clock::time_point failedAt_{};
    bool noHoles_ = false; // the file system does not punch holes (logged once)
    bool stop_ = false;
    std::thread writer_;
};
