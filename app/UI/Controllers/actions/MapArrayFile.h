#pragma once
// Activity records in fixed-size slots of memory-mapped page files "0", "1", ... inside one
// private folder. Each page file is a 24-byte header {fileCount, capacity, count} followed by
// `capacity` slots of 3152 bytes; only page 0's header describes the store.
//
// Writers (appends, page additions, clearing) run under their owner's lock. Readers on other
// threads use count() and existingPointer(), which take no lock: the page table's entries never
// move, and the count is published only after a record's bytes are in their slot.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxk_uvetra_moninfo.h"

class MapArrayFile {
  public:
    struct Header {
        int64_t fileCount;
        int64_t capacity;
        int64_t count;
    };
    static_assert(sizeof(Header) == 24, "page header");

    static constexpr int64_t kStride = sizeof(qxk_uvetra_moninfo);
    // The largest slot count whose header and slots fit in 1 GiB.
    static constexpr int64_t kDefaultCapacity = 340654;
    // Disk space is reserved ahead of the writes in steps of this many bytes.
    static constexpr int64_t kReserveChunk = 4 << 20;
    // How far ahead of the writes the helper thread keeps space reserved and mapped, a step at a time: a
    // burst of records finds its pages ready even while the disk is slow to give them for a moment.
    static constexpr int64_t kPrepareAhead = 16 * kReserveChunk;
    // Upper bound of the page table (4 TiB of records at the default capacity).
    static constexpr size_t kMaxPages = 4096;

    // One mapped page file.
    class ConstArray {
      public:
        // Opens an existing page file; null when it is missing, not a private regular file
        // of ours, shorter than its header says, or cannot be mapped.
        static std::unique_ptr<ConstArray> open(int dirfd, const std::string& folder,
                                                const std::string& name);
        // Creates the page file (or creates an existing one over) with the given capacity.
        static std::unique_ptr<ConstArray> create(int dirfd, const std::string& folder,
                                                  const std::string& name, int64_t capacity);
        ~ConstArray();
        ConstArray(const ConstArray&) = delete;
        ConstArray& operator=(const ConstArray&) = delete;

        // Gives the bytes [0, end) of the file disk blocks, so that writes through the mapping
        // cannot fail for want of space.
        int reserve(int64_t end) { return end <= reserved_ ? 0 : reserveMore(end); } // 0, or the error number

        std::string file;
        Header* header = nullptr;
        uint8_t* memory = nullptr;
        int64_t size = 0; // mapped length: 24 + capacity x 3152
        bool auto_delete = false;

      private:
        ConstArray() = default;
        int reserveMore(int64_t end);
        // Asks the helper thread to reserve and map the file up to `to` ahead of the writer: the kernel
        // fills every new page of the file before it is mapped, which would otherwise hold up the writer
        // (and, behind it, the connection its records come from) for every step.
        void prepareAhead(int64_t to);
        void prepareLoop();
        // Maps `need` bytes of the open file `fd` (closed when that fails) and reserves its header;
        // with `autoDelete` the file goes with the array, a failed one too.
        static std::unique_ptr<ConstArray> map(int dirfd, const std::string& folder, const std::string& name,
                                               int fd, int64_t need, bool autoDelete);
        int dirfd_ = -1;
        std::string name_;
        friend class MapArrayFile;
        int fd_ = -1;                      // kept to reserve space and to write records as the page fills
        int64_t reserved_ = 0;             // the writer's: [0, reserved_) is reserved and mapped
        std::atomic<int64_t> prepared_{0}; // the helper's: [0, prepared_) is reserved and mapped
        std::mutex prepareLock_;
        std::condition_variable prepareWake_;
        int64_t prepareFrom_ = 0, prepareTo_ = 0; // the helper's next step; under prepareLock_
        bool stopping_ = false;                   // under prepareLock_
        std::thread preparer_;                    // started with the first step asked of it
    };

    // Opens the store in `path` (created with its intermediate folders when missing; it must
    // be a private folder of the calling user). Page 0 is reused or created, and its header is
    // reset to {1, capacity, 0}. Null when there is no usable page 0.
    static std::unique_ptr<MapArrayFile> make(const std::string& path, int64_t capacity = kDefaultCapacity);
    ~MapArrayFile();
    MapArrayFile(const MapArrayFile&) = delete;
    MapArrayFile& operator=(const MapArrayFile&) = delete;

    // The page holding an index, opening or creating missing pages on the way (prints
    // "创建新文件失败" when one can be neither). Caller holds the owner's lock.
    ConstArray* page(int64_t index);
    // The slot of an index, adding its page when needed; null when there is none. Caller
    // holds the owner's lock.
    uint8_t* pointer(int64_t index);
    // The slot of an index whose page exists; never adds pages. Any thread.
    const uint8_t* existingPointer(int64_t index) const;
    // The slot of an index with its disk space reserved, adding its page when needed; null
    // when there is none (`error` then holds the error number of a failed reservation, or 0).
    // Caller holds the owner's lock.
    uint8_t* writableSlot(int64_t index, int* error);
    // Writes `n` whole records from `bytes` into the slots from `index` on with the files' own writes, adding
    // pages when needed: the page cache takes the bytes as they are, with no mapping to fill first. The
    // number of records written, from the first on; `error` holds the error number of a failed write, or 0
    // (a page that can be neither opened nor created stops the writing too). Caller holds the owner's lock.
    int64_t writeRecords(int64_t index, const uint8_t* bytes, int64_t n, int* error);

    // Page 0's count: read atomically, written with release order after a record's bytes.
    int64_t count() const;
    void setCount(int64_t value);
    int64_t capacity() const { return capacity_; }
    size_t mapsCount() const { return mapsCount_.load(std::memory_order_acquire); }

    std::string path;
    Header* header = nullptr; // page 0's header
    bool newFile = true;

  private:
    MapArrayFile() = default;
    ConstArray* pageAt(size_t n) const;
    ConstArray* pageNumber(int64_t n);

    int dirfd_ = -1;
    int64_t capacity_ = kDefaultCapacity;
    std::unique_ptr<std::atomic<ConstArray*>[]> maps_;
    std::atomic<size_t> mapsCount_{0};
};
