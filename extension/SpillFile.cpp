/*
 * Queues packed records in stages: put() appends to filling_, sealLocked() turns that into a block
 * at the back of blocks_, and take() removes blocks from the front. The writer thread works from
 * the back, moving blocks to the file while memory use is above half the share. One mutex guards
 * the shared state but is released around file reads and writes, so the flags taken, reading_ and
 * generation_ tell each side what the other did meanwhile.
 */
#include "SpillFile.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/FileIO.h"
#include "foundation/Paths.h"
#include "xpc/Connection.h"
#include "xpc/Message.h"

namespace {
// Blocks start on pages of their own, so that the pages a block held can be given back whole.
constexpr uint64_t kPage = 4096;
// 1 and 4096 both give 4096, and 4097 gives 8192. The mask needs kPage to be a power of two.
uint64_t pageUp(uint64_t n) {
    return (n + kPage - 1) & ~(kPage - 1);
}
} // namespace

SpillFile::SpillFile(std::string folder, size_t memoryShare, uint64_t limit)
    : folder_(std::move(folder)), memoryShare_(memoryShare), limit_(limit) {
    // Started in the body, once the members are initialised, because the loop locks m_ and reads
    // the counters at once.
    writer_ = std::thread([this] { writerLoop(); });
}

SpillFile::~SpillFile() {
    {
        std::lock_guard<std::mutex> lk(m_);
        stop_ = true;
    }
    write_.notify_all();
    if (writer_.joinable())
        writer_.join();
    // Closed only after the join, since the writer may be using the descriptor until then. The
    // file has no name, so closing it gives up its disk space.
    if (fd_ >= 0)
        ::close(fd_);
}

// A share of 1 MiB gives blocks of 262144 bytes; from 4 MiB up they stay at kBlockBytes; a share
// of 8192 gives 2048, raised to one page.
size_t SpillFile::blockBytesLocked() const {
    // A small share (a test's) still holds several blocks, so that the writer has some to write.
    return std::max<size_t>(kPage, std::min(kBlockBytes, memoryShare_ / 4));
}

bool SpillFile::put(const ns::Bytes& record) {
    if (record.size() > kMaxRecord)
        return false;
    std::lock_guard<std::mutex> lk(m_);
    // The size is tested before the record is added, so a block may pass its target by one record;
    // the spare page reserved below leaves room for a short overshoot.
    if (filling_.size() >= blockBytesLocked())
        sealLocked();
    if (filling_.empty() && filling_.capacity() < blockBytesLocked())
        filling_.reserve(blockBytesLocked() + kPage);
    const size_t before = filling_.size();
    // Eight bytes of header: the record's size now, its coded length once packing has shown it.
    // The data pointer is fetched again for the second write because packing may have moved the
    // buffer.
    filling_.resize(before + 8);
    xpc::putLe32(filling_.data() + before, uint32_t(record.size()));
    xpc::packZeroRuns(record.data(), record.size(), filling_);
    const size_t added = filling_.size() - before;
    // Cutting back to the old size undoes the packing before any counter has changed. With a share
    // of 8192 and 8000 bytes in memory, a record that packs to 200 bytes with its header is
    // refused.
    if (waiting_ + added > limit_ || inMemory_ + added > memoryShare_) {
        filling_.resize(before);
        return false;
    }
    xpc::putLe32(filling_.data() + before + 4, uint32_t(added - 8));
    ++fillingCount_;
    ++records_;
    waiting_ += added;
    inMemory_ += added;
    return true;
}

void SpillFile::seal() {
    std::lock_guard<std::mutex> lk(m_);
    sealLocked();
}

void SpillFile::sealLocked() {
    if (filling_.empty())
        return;
    auto s = std::make_shared<Sealed>();
    s->bytes = filling_.size();
    s->count = fillingCount_;
    s->packed = std::make_shared<const ns::Bytes>(std::move(filling_));
    filling_ = ns::Bytes();
    fillingCount_ = 0;
    blocks_.push_back(std::move(s));
    // The same condition as in writerLoop(), so the writer is not woken just to wait again.
    if (inMemory_ > memoryShare_ / 2)
        write_.notify_one();
}

std::optional<SpillFile::Block> SpillFile::take() {
    std::unique_lock<std::mutex> lk(m_);
    if (blocks_.empty())
        sealLocked();
    if (blocks_.empty())
        return std::nullopt;
    SealedPtr s = std::move(blocks_.front());
    blocks_.pop_front();
    records_ -= s->count;
    waiting_ -= s->bytes;
    Block out;
    out.count = s->count;
    // A block in the Writing state is handed out from memory too. Its bytes leave inMemory_ here,
    // and taken tells the writer to drop its copy in the file and not subtract them again.
    if (s->where != Where::File) {
        // From memory, which goes back now (a block being written goes once its write ends).
        inMemory_ -= s->bytes;
        out.packed = std::move(s->packed);
        s->taken = true;
        return out;
    }
    inFile_ -= s->bytes;
    // inFile_ no longer counts this block, so reading_ is what stops the writer from truncating
    // the file during the read.
    ++reading_;
    const int fd = fd_;
    lk.unlock();
    auto data = std::make_shared<ns::Bytes>(s->bytes);
    int err = 0;
    const size_t done = ns::preadAll(fd, data->data(), data->size(), off_t(s->offset), &err);
    freeRange(fd, s->offset, s->bytes);
    lk.lock();
    if (--reading_ == 0 && inFile_ == 0)
        write_.notify_one(); // the file may start again from its beginning
    out.packed = std::move(data);
    // A short read without an error number, such as an unexpected end of file, is reported as EIO
    // so that it cannot pass for success.
    out.error = done == s->bytes ? 0 : err ? err : EIO;
    return out;
}

bool SpillFile::forEachRecord(const ns::Bytes& packed, const std::function<void(ns::Bytes&&)>& f) {
    size_t at = 0;
    while (at + 8 <= packed.size()) {
        const uint32_t size = xpc::getLe32(packed.data() + at), coded = xpc::getLe32(packed.data() + at + 4);
        at += 8;
        // Compared with the bytes left, not as at + coded, so a huge coded length cannot wrap. at
        // never exceeds the size here, so the subtraction cannot wrap either.
        if (size > kMaxRecord || coded > packed.size() - at)
            return false;
        ns::Bytes r(size);
        auto n = xpc::unpackZeroRuns(packed.data() + at, coded, r.data(), r.size());
        if (!n || *n != size)
            return false;
        at += coded;
        f(std::move(r));
    }
    // One to seven stray bytes at the end are too few for a header, so they end the loop and give
    // false.
    return at == packed.size();
}

// end_ and the file are left alone, because a read or write may be under way; the writer is woken
// to truncate when it can. The new generation tells it that a block it is writing was dropped. A
// take() in progress has already subtracted its block, so zeroing the counters does not upset it.
size_t SpillFile::reset() {
    std::lock_guard<std::mutex> lk(m_);
    const size_t dropped = records_;
    blocks_.clear();
    filling_ = ns::Bytes();
    fillingCount_ = 0;
    records_ = 0;
    waiting_ = 0;
    inMemory_ = 0;
    inFile_ = 0;
    ++generation_;
    failed_ = false;
    write_.notify_one();
    return dropped;
}

void SpillFile::setLimits(size_t memoryShare, uint64_t limit) {
    // Smaller limits drop nothing that already waits; put() refuses records until enough has been
    // taken.
    std::lock_guard<std::mutex> lk(m_);
    memoryShare_ = memoryShare;
    limit_ = limit;
}

size_t SpillFile::records() const {
    std::lock_guard<std::mutex> lk(m_);
    return records_;
}

uint64_t SpillFile::waitingBytes() const {
    std::lock_guard<std::mutex> lk(m_);
    return waiting_;
}

size_t SpillFile::memoryBytes() const {
    std::lock_guard<std::mutex> lk(m_);
    return inMemory_;
}

uint64_t SpillFile::diskBytes() const {
    std::lock_guard<std::mutex> lk(m_);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        return 0;
    // st_blocks counts units of 512 bytes actually allocated, so punched holes are left out, which
    // st_size would not show.
    return uint64_t(st.st_blocks) * 512;
}

SpillFile::SealedPtr SpillFile::newestInMemoryLocked() const {
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it)
        if ((*it)->where == Where::Memory)
            return *it;
    return nullptr;
}

bool SpillFile::openFile(int& fd, std::string& why) const {
    std::string dir = folder_.empty() ? ns::diskTemporaryDirectory() : folder_;
    if (dir.empty()) {
        why = "no temporary folder";
        return false;
    }
    if (dir.back() != '/')
        dir += '/';
    // A file without a name: nobody else can open it, and it goes with the service.
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // The fallback for when O_TMPFILE fails: mkostemp writes the chosen name into path, and
    // unlinking it at once leaves the file reachable only through fd.
    if (fd < 0) {
        std::string path = dir + "actions.XXXXXX";
        fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(path.c_str());
    }
    if (fd < 0)
        why = "no file in the temporary folder " + dir + ": " + std::strerror(errno);
    return fd >= 0;
}

// Must be called without m_, which it locks to note a failure. Rounding up to whole pages touches
// no neighbour, because the next block starts on the next page: 5000 bytes free 8192.
void SpillFile::freeRange(int fd, uint64_t offset, size_t bytes) {
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(pageUp(bytes))) == 0)
        return;
    const int err = errno;
    std::lock_guard<std::mutex> lk(m_);
    if (!noHoles_) {
        noHoles_ = true;
        xpc::log(std::string("the file of the records waiting for the app keeps what was read until it is "
                             "empty: ") +
                 std::strerror(err));
    }
}

void SpillFile::writerLoop() {
    std::unique_lock<std::mutex> lk(m_);
    while (!stop_) {
        if (end_ > 0 && inFile_ == 0 && reading_ == 0 && fd_ >= 0) {
            // Nothing in the file is needed any more: it starts again from its beginning.
            end_ = 0;
            const int fd = fd_;
            lk.unlock();
            (void)!::ftruncate(fd, 0);
            lk.lock();
            continue;
        }
        // Packed records stay in memory up to half their share; beyond it the newest go to the file (the
        // oldest are taken first).
        SealedPtr s = inMemory_ > memoryShare_ / 2 ? newestInMemoryLocked() : nullptr;
        if (!s) {
            write_.wait(lk);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // A notification can end this wait early, but the loop then tests again; only reset(), by
        // clearing failed_, brings the retry forward.
        if (failed_ && now < failedAt_ + kRetryAfter) {
            write_.wait_until(lk, failedAt_ + kRetryAfter);
            continue;
        }
        if (fd_ < 0) {
            int fd = -1;
            std::string why;
            lk.unlock();
            const bool opened = openFile(fd, why);
            lk.lock();
            if (!opened) {
                if (!failed_)
                    xpc::log(why);
                failed_ = true;
                failedAt_ = now;
                continue;
            }
            fd_ = fd;
            // The block may have been taken or dropped while the file was made: the next one is looked for
            // again.
            continue;
        }
        s->where = Where::Writing;
        writing_ = true;
        // The range is claimed before the lock is released. An end_ of 5000 puts the block at
        // 8192.
        const uint64_t offset = pageUp(end_);
        end_ = offset + s->bytes;
        const int fd = fd_;
        const uint64_t generation = generation_;
        // This reference keeps the bytes alive during the write, since take() may move s->packed
        // out meanwhile.
        std::shared_ptr<const ns::Bytes> data = s->packed;
        lk.unlock();
        int err = 0;
        ns::pwriteAll(fd, data->data(), data->size(), off_t(offset), &err);
        data.reset();
        lk.lock();
        writing_ = false;
        if (s->taken || generation != generation_ || err) {
            // Taken from memory meanwhile, or dropped: what was written is not needed.
            lk.unlock();
            freeRange(fd, offset, s->bytes);
            lk.lock();
            if (err && !s->taken && generation == generation_) {
                // The block stays in memory; the file is tried again later.
                s->where = Where::Memory;
                if (!failed_)
                    xpc::log(std::string("the file of the records waiting for the app cannot be written: ") +
                             std::strerror(err));
                failed_ = true;
                failedAt_ = now;
            }
            continue;
        }
        if (failed_) {
            failed_ = false;
            xpc::log("the file of the records waiting for the app is written again");
        }
        // The bytes move from inMemory_ to inFile_ while waiting_ stays as it is, so put() regains
        // room in the share but not under the limit.
        s->where = Where::File;
        s->offset = offset;
        s->packed.reset();
        inMemory_ -= s->bytes;
        inFile_ += s->bytes;
    }
}
