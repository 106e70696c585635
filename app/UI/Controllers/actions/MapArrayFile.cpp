#include "MapArrayFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "foundation/FileIO.h"

namespace {

constexpr int64_t kHeaderSize = sizeof(MapArrayFile::Header);

void printLine(const std::string& s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

// A regular file of ours, not reachable by others.
bool ownPrivateFile(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)
        return false;
    return true;
}

// Creates the folder and its missing parents (0700 each).
bool makeFolders(const std::string& path, std::string* error) {
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        part = path.substr(0, next);
        pos = next;
        if (part.empty() || part == "/")
            continue;
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

int64_t roundToPages(int64_t n) {
    const int64_t page = getpagesize();
    return (n + page - 1) / page * page;
}

bool validCapacity(int64_t capacity) {
    return capacity > 0 &&
           capacity <= (std::numeric_limits<int64_t>::max() / 2 - kHeaderSize) / MapArrayFile::kStride;
}

} // namespace

// ---- ConstArray

std::unique_ptr<MapArrayFile::ConstArray> MapArrayFile::ConstArray::open(int dirfd, const std::string& folder,
                                                                         const std::string& name) {
    int fd = openat(dirfd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    Header h{};
    if (!ownPrivateFile(fd) || fstat(fd, &st) != 0 || st.st_size < kHeaderSize ||
        pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h) || !validCapacity(h.capacity) ||
        st.st_size < kHeaderSize + h.capacity * kStride) {
        ::close(fd);
        return nullptr;
    }
    return map(dirfd, folder, name, fd, kHeaderSize + h.capacity * kStride, false);
}

std::unique_ptr<MapArrayFile::ConstArray> MapArrayFile::ConstArray::map(int dirfd, const std::string& folder,
                                                                        const std::string& name, int fd,
                                                                        int64_t need, bool autoDelete) {
    void* m = mmap(nullptr, size_t(need), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<ConstArray> a(new ConstArray);
    a->file = folder + "/" + name;
    a->memory = static_cast<uint8_t*>(m);
    a->header = reinterpret_cast<Header*>(m);
    a->size = need;
    a->auto_delete = autoDelete;
    a->dirfd_ = dirfd;
    a->name_ = name;
    a->fd_ = fd;
    if (a->reserve(kHeaderSize) != 0)
        return nullptr;
    return a;
}

std::unique_ptr<MapArrayFile::ConstArray> MapArrayFile::ConstArray::create(int dirfd,
                                                                           const std::string& folder,
                                                                           const std::string& name,
                                                                           int64_t capacity) {
    if (!validCapacity(capacity))
        return nullptr;
    int fd = openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    const int64_t need = kHeaderSize + capacity * kStride;
    // A leftover file is created over: emptied, then given its length without writing, so
    // that it occupies disk space only where records are written.
    if (!ownPrivateFile(fd) || ftruncate(fd, 0) != 0 || ftruncate(fd, off_t(roundToPages(need))) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto a = map(dirfd, folder, name, fd, need, true);
    if (!a)
        return nullptr;
    a->header->fileCount = 0;
    a->header->count = 0;
    a->header->capacity = capacity;
    return a;
}

MapArrayFile::ConstArray::~ConstArray() {
    if (preparer_.joinable()) {
        {
            std::lock_guard<std::mutex> lk(prepareLock_);
            stopping_ = true;
        }
        prepareWake_.notify_one();
        preparer_.join();
    }
    if (memory)
        munmap(memory, size_t(size));
    if (fd_ >= 0)
        ::close(fd_);
    if (auto_delete && unlinkat(dirfd_, name_.c_str(), 0) != 0 && errno != ENOENT)
        printLine(file + ": " + std::strerror(errno));
}

int MapArrayFile::ConstArray::reserveMore(int64_t end) {
    if (end > size)
        return ERANGE;
    const int64_t ready = prepared_.load(std::memory_order_acquire);
    bool wholeStep = true;
    if (end <= ready) {
        reserved_ = ready;
    } else {
        // The helper is not there yet (or could not reserve its step): this write reserves for itself.
        int64_t ahead = std::min(size, std::max(end, reserved_ + kReserveChunk));
        int err = posix_fallocate(fd_, off_t(reserved_), off_t(ahead - reserved_));
        if (err != 0 && ahead > end) {
            // Not room for a whole step: take what this write needs.
            ahead = end;
            wholeStep = false;
            err = posix_fallocate(fd_, off_t(reserved_), off_t(ahead - reserved_));
        }
        if (err != 0)
            return err;
        // Map the reserved pages writable in one go rather than one fault at a time; a kernel
        // without this leaves them to the faults.
        const int64_t page = getpagesize();
        const int64_t from = reserved_ / page * page;
        madvise(memory + from, size_t(ahead - from), MADV_POPULATE_WRITE);
        reserved_ = ahead;
    }
    // The next step is prepared while records are written (not for the header alone, which every page
    // reserves when it is mapped, written to or not; nor while the disk has no room for whole steps).
    if (wholeStep && end > kHeaderSize && reserved_ < size)
        prepareAhead(std::min(size, reserved_ + kPrepareAhead));
    return 0;
}

void MapArrayFile::ConstArray::prepareAhead(int64_t to) {
    {
        std::lock_guard<std::mutex> lk(prepareLock_);
        if (to <= prepareTo_)
            return;
        prepareFrom_ = std::max(prepareFrom_, reserved_);
        prepareTo_ = to;
        if (!preparer_.joinable()) {
            try {
                preparer_ = std::thread([this] { prepareLoop(); });
            } catch (const std::system_error&) {
                return; // no thread: every write reserves for itself, as before
            }
        }
    }
    prepareWake_.notify_one();
}

void MapArrayFile::ConstArray::prepareLoop() {
    const int64_t page = getpagesize();
    int64_t tried = 0;
    std::unique_lock<std::mutex> lk(prepareLock_);
    for (;;) {
        prepareWake_.wait(lk, [&] { return stopping_ || prepareTo_ > tried; });
        if (stopping_)
            return;
        const int64_t from = std::max(prepareFrom_, prepared_.load(std::memory_order_relaxed));
        // A step at a time, each one handed to the writer as soon as it is ready.
        const int64_t to = std::min(prepareTo_, from + kReserveChunk);
        if (from >= to) {
            tried = prepareTo_;
            continue;
        }
        lk.unlock();
        // Only whole steps: when one does not fit, the writer takes what each write needs.
        const bool reserved = posix_fallocate(fd_, off_t(from), off_t(to - from)) == 0;
        if (reserved) {
            const int64_t start = from / page * page;
            madvise(memory + start, size_t(to - start), MADV_POPULATE_WRITE);
        }
        lk.lock();
        // A step that did not fit is not tried again until the writer asks for more.
        tried = reserved ? to : prepareTo_;
        if (reserved) {
            prepared_.store(to, std::memory_order_release);
            if (to >= size)
                return; // the whole page is ready: nothing more will be asked
        }
    }
}

// ---- MapArrayFile

std::unique_ptr<MapArrayFile> MapArrayFile::make(const std::string& path, int64_t capacity) {
    if (path.empty() || !validCapacity(capacity))
        return nullptr;
    std::unique_ptr<MapArrayFile> store(new MapArrayFile);
    store->path = path;
    store->capacity_ = capacity;
    store->maps_.reset(new std::atomic<ConstArray*>[kMaxPages]);
    for (size_t i = 0; i < kMaxPages; ++i)
        store->maps_[i].store(nullptr, std::memory_order_relaxed);

    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        std::string error;
        if (!makeFolders(path, &error))
            printLine(error);
    }
    // The folder is used only when it is a private folder of ours; no link is followed.
    int dirfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) {
        printLine(path + ": " + std::strerror(errno));
        return nullptr;
    }
    if (fstat(dirfd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        printLine(path + ": not a private folder of this user");
        ::close(dirfd);
        return nullptr;
    }
    store->dirfd_ = dirfd;

    auto page0 = ConstArray::open(dirfd, path, "0");
    // A leftover page of another shape is created over.
    if (page0 && page0->header->capacity != capacity)
        page0.reset();
    if (!page0)
        page0 = ConstArray::create(dirfd, path, "0", capacity);
    if (!page0)
        return nullptr;
    store->header = page0->header;
    store->maps_[0].store(page0.release(), std::memory_order_release);
    store->mapsCount_.store(1, std::memory_order_release);
    store->header->fileCount = 1;
    store->header->capacity = capacity;
    store->setCount(0);
    return store;
}

MapArrayFile::~MapArrayFile() {
    if (maps_) {
        for (size_t i = mapsCount_.load(); i > 0; --i)
            delete maps_[i - 1].load();
    }
    if (dirfd_ >= 0)
        ::close(dirfd_);
}

MapArrayFile::ConstArray* MapArrayFile::pageAt(size_t n) const {
    return maps_[n].load(std::memory_order_acquire);
}

MapArrayFile::ConstArray* MapArrayFile::page(int64_t index) {
    if (index < 0)
        return nullptr;
    return pageNumber(index / capacity_);
}

MapArrayFile::ConstArray* MapArrayFile::pageNumber(int64_t wanted) {
    size_t have = mapsCount_.load(std::memory_order_acquire);
    if (wanted < int64_t(have))
        return pageAt(size_t(wanted));
    for (size_t n = have; int64_t(n) <= wanted; ++n) {
        std::unique_ptr<ConstArray> p;
        if (n < kMaxPages) {
            const std::string name = std::to_string(n);
            p = ConstArray::open(dirfd_, path, name);
            if (p && p->header->capacity != capacity_)
                p.reset();
            if (!p && newFile)
                p = ConstArray::create(dirfd_, path, name, capacity_);
        }
        if (!p) {
            printLine("创建新文件失败");
            return nullptr;
        }
        maps_[n].store(p.release(), std::memory_order_release);
        mapsCount_.store(n + 1, std::memory_order_release);
        header->fileCount = int64_t(n + 1);
    }
    return pageAt(size_t(wanted));
}

uint8_t* MapArrayFile::writableSlot(int64_t index, int* error) {
    *error = 0;
    if (index < 0)
        return nullptr;
    const int64_t n = index / capacity_, slot = index - n * capacity_;
    ConstArray* p = pageNumber(n);
    if (!p)
        return nullptr;
    const int64_t offset = kHeaderSize + slot * kStride;
    if ((*error = p->reserve(offset + kStride)) != 0)
        return nullptr;
    return p->memory + offset;
}

int64_t MapArrayFile::writeRecords(int64_t index, const uint8_t* bytes, int64_t n, int* error) {
    *error = 0;
    int64_t written = 0;
    while (written < n && index >= 0) {
        const int64_t at = index + written, slot = at % capacity_;
        ConstArray* p = pageNumber(at / capacity_);
        if (!p)
            return written;
        // The records that go to this page, in one write (the rest of a short one follows).
        const int64_t m = std::min(n - written, capacity_ - slot);
        const uint8_t* from = bytes + written * kStride;
        const size_t want = size_t(m * kStride);
        const size_t done = ns::pwriteAll(p->fd_, from, want, off_t(kHeaderSize + slot * kStride), error);
        if (done < want)
            return written + int64_t(done / kStride);
        written += m;
    }
    return written;
}

uint8_t* MapArrayFile::pointer(int64_t index) {
    ConstArray* p = page(index);
    if (!p)
        return nullptr;
    const int64_t slot = index % capacity_;
    if (slot >= p->header->capacity)
        return nullptr;
    return p->memory + kHeaderSize + slot * kStride;
}

const uint8_t* MapArrayFile::existingPointer(int64_t index) const {
    if (index < 0)
        return nullptr;
    const int64_t n = index / capacity_;
    if (n >= int64_t(mapsCount_.load(std::memory_order_acquire)))
        return nullptr;
    const ConstArray* p = pageAt(size_t(n));
    return p->memory + kHeaderSize + (index % capacity_) * kStride;
}

int64_t MapArrayFile::count() const {
    return std::atomic_ref<int64_t>(header->count).load(std::memory_order_acquire);
}

void MapArrayFile::setCount(int64_t value) {
    std::atomic_ref<int64_t>(header->count).store(value, std::memory_order_release);
}
