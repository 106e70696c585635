#include "ActionBudget.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "QXHipsDaemonXpcServer.h"
#include "foundation/FileIO.h"
#include "foundation/Paths.h"
#include "uvetra.h"
#include "xpc/Connection.h"
#include "xpc/Message.h"

namespace {
// What a record in memory costs besides its bytes (its vector and the allocator's share).
constexpr size_t kRecordOverhead = 64;
// Packed records are written to the file in blocks of about this size.
constexpr size_t kBlockBytes = size_t(1) << 20;
// Records the sender takes from memory at once.
constexpr size_t kTakeAtOnce = 1024;
// The longest record the file keeps (a record is far shorter).
constexpr uint32_t kMaxRecord = 1u << 20;

void putU32(ns::Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The registered app's callbacks, as the budget calls them.
class RegisteredApp : public ActionBudget::App {
  public:
    explicit RegisteredApp(TarvexPProxy app) : app_(std::move(app)) {}
    void monAction(ns::Bytes&& data) override { app_.monAction(std::move(data)); }
    void lostActions(uint64_t total) override { app_.lostActions(total); }

  private:
    TarvexPProxy app_;
};
} // namespace

ActionBudget& ActionBudget::shared() {
    static auto* budget = new ActionBudget(
        []() -> std::shared_ptr<App> {
            auto app = QXHipsDaemonXpcServer::share()->registeredApp();
            return app ? std::make_shared<RegisteredApp>(std::move(*app)) : nullptr;
        },
        [] { return uvetra_lost_count(); });
    return *budget;
}

ActionBudget::ActionBudget(AppLookup app, LossCount others, size_t memoryBytes, size_t packedBytes,
                           uint64_t fileBytes, std::string folder)
    : app_(std::move(app)), others_(std::move(others)), memoryLimit_(memoryBytes), packedLimit_(packedBytes),
      fileLimit_(fileBytes), folder_(std::move(folder)) {
    sender_ = std::thread([this] { senderLoop(); });
    writer_ = std::thread([this] { writerLoop(); });
}

ActionBudget::~ActionBudget() {
    {
        std::lock_guard<std::mutex> lk(m_);
        stop_ = true;
    }
    work_.notify_all();
    write_.notify_all();
    if (sender_.joinable())
        sender_.join();
    if (writer_.joinable())
        writer_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

bool ActionBudget::put(ns::Bytes record) {
    bool kept;
    {
        std::lock_guard<std::mutex> lk(m_);
        const size_t cost = record.size() + kRecordOverhead;
        if (memoryBytes_ + cost <= memoryLimit_) {
            if (segments_.empty() || segments_.back().inFile)
                segments_.emplace_back();
            segments_.back().records.push_back(std::move(record));
            memoryBytes_ += cost;
            kept = true;
        } else {
            kept = spillLocked(record);
        }
        if (kept) {
            ++waiting_;
        } else {
            ++lost_;
            if (!lostLogged_) {
                lostLogged_ = true;
                xpc::log("the app does not keep up and the records kept for it fill their budget: records "
                         "are lost");
            }
        }
    }
    if (kept)
        work_.notify_one();
    return kept;
}

bool ActionBudget::spillLocked(ns::Bytes& record) {
    if (record.size() > kMaxRecord || fileFailed_)
        return false;
    if (!spilling_) {
        spilling_ = true;
        xpc::log("the app does not keep up: records for it wait in a file");
    }
    if (segments_.empty() || !segments_.back().inFile) {
        segments_.emplace_back();
        segments_.back().inFile = true;
    }
    Segment& s = segments_.back();
    if (s.filling.size() >= kBlockBytes)
        sealLocked(s);
    const size_t before = s.filling.size();
    s.filling.resize(before + 8);
    putU32(s.filling, before, uint32_t(record.size()));
    xpc::packZeroRuns(record.data(), record.size(), s.filling);
    const size_t added = s.filling.size() - before;
    // Bounded twice: all that is packed by the file's size, and what of it is in memory by its share (a
    // disk that does not keep up loses records rather than holding the library up).
    if (fileEnd_ + unwritten_ + added > fileLimit_ || unwritten_ + added > packedLimit_) {
        s.filling.resize(before);
        return false;
    }
    putU32(s.filling, before + 4, uint32_t(added - 8));
    fileLive_ += added;
    unwritten_ += added;
    ++s.fillingCount;
    return true;
}

void ActionBudget::sealLocked(Segment& s) {
    auto b = std::make_shared<Block>();
    b->bytes = s.filling.size();
    b->count = s.fillingCount;
    b->packed = std::make_shared<const ns::Bytes>(std::move(s.filling));
    s.filling = ns::Bytes();
    s.fillingCount = 0;
    s.blocks.push_back(b);
    toWrite_.push_back(std::move(b));
    if (unwritten_ > packedLimit_ / 2)
        write_.notify_one();
}

bool ActionBudget::openFile() {
    std::string dir = folder_.empty() ? ns::diskTemporaryDirectory() : folder_;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    int fd = -1;
    if (!dir.empty()) {
        // A file without a name: nobody else can open it, and it goes with the service.
        fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::string path = dir + "actions.XXXXXX";
            fd = ::mkostemp(path.data(), O_CLOEXEC);
            if (fd >= 0)
                ::unlink(path.c_str());
        }
    }
    std::lock_guard<std::mutex> lk(m_);
    if (fd < 0) {
        xpc::log("no file for the records waiting for the app in the temporary folder " + dir + ": " +
                 std::strerror(errno));
        fileFailed_ = true;
        return false;
    }
    fd_ = fd;
    return true;
}

void ActionBudget::writerLoop() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        // Packed records stay in memory up to half their share; beyond it the newest go to the file (the
        // sender takes the oldest first).
        write_.wait(
            lk, [&] { return stop_ || emptyFile_ || (!toWrite_.empty() && unwritten_ > packedLimit_ / 2); });
        if (stop_)
            return;
        if (emptyFile_) {
            // Nothing in the file is needed any more: it starts again from its beginning.
            emptyFile_ = false;
            if (writtenLive_ == 0 && fileEnd_ > 0 && fd_ >= 0) {
                fileEnd_ = 0;
                const int fd = fd_;
                lk.unlock();
                (void)!::ftruncate(fd, 0);
                lk.lock();
            }
            continue;
        }
        BlockPtr b = std::move(toWrite_.back());
        toWrite_.pop_back();
        if (b->taken || fileFailed_)
            continue; // the sender had it from memory, or it stays there
        if (fd_ < 0) {
            lk.unlock();
            const bool opened = openFile();
            lk.lock();
            if (!opened)
                continue;
        }
        b->writing = true;
        const uint64_t offset = fileEnd_;
        fileEnd_ += b->bytes;
        const int fd = fd_;
        const std::shared_ptr<const ns::Bytes> data = b->packed;
        const uint64_t generation = generation_.load(std::memory_order_relaxed);
        lk.unlock();
        int err = 0;
        ns::pwriteAll(fd, data->data(), data->size(), off_t(offset), &err);
        lk.lock();
        b->writing = false;
        if (generation != generation_.load(std::memory_order_relaxed) || b->taken)
            continue;
        if (err) {
            // The file takes nothing more: what waits for it stays in memory (what does not fit there is
            // lost).
            xpc::log(std::string("the file of the records waiting for the app cannot be written: ") +
                     std::strerror(err));
            fileFailed_ = true;
            continue;
        }
        b->written = true;
        b->offset = offset;
        b->packed.reset();
        unwritten_ -= b->bytes;
        writtenLive_ += b->bytes;
    }
}

bool ActionBudget::takeLocked(Taken& t) {
    while (!segments_.empty()) {
        Segment& s = segments_.front();
        if (!s.inFile) {
            const size_t n = std::min(s.records.size(), kTakeAtOnce);
            t.records.reserve(n);
            for (size_t i = 0; i < n; ++i) {
                memoryBytes_ -= s.records.front().size() + kRecordOverhead;
                t.records.push_back(std::move(s.records.front()));
                s.records.pop_front();
            }
            waiting_ -= n;
            if (s.records.empty())
                segments_.pop_front();
            if (n)
                return true;
            continue;
        }
        if (!s.blocks.empty()) {
            BlockPtr b = std::move(s.blocks.front());
            s.blocks.pop_front();
            waiting_ -= b->count;
            fileLive_ -= b->bytes;
            t.count = b->count;
            if (b->written) {
                // Read from the file; its room is given back once read.
                t.offset = b->offset;
                t.bytes = b->bytes;
            } else {
                t.packed = b->packed;
                unwritten_ -= b->bytes;
            }
            b->taken = true;
            return true;
        }
        if (!s.filling.empty()) {
            t.packed = std::make_shared<const ns::Bytes>(std::move(s.filling));
            t.count = s.fillingCount;
            waiting_ -= s.fillingCount;
            fileLive_ -= t.packed->size();
            unwritten_ -= t.packed->size();
            segments_.pop_front();
            return true;
        }
        segments_.pop_front();
    }
    if (spilling_ && fileLive_ == 0) {
        spilling_ = false;
        xpc::log("the app caught up with the records that waited for it");
    }
    return false;
}

int ActionBudget::read(Taken& t) {
    int fd;
    {
        std::lock_guard<std::mutex> lk(m_);
        fd = fd_;
    }
    auto data = std::make_shared<ns::Bytes>(t.bytes);
    int err = 0;
    const size_t done = ns::preadAll(fd, data->data(), t.bytes, off_t(t.offset), &err);
    t.packed = std::move(data);
    return done == t.bytes ? 0 : err ? err : EIO;
}

bool ActionBudget::unpackRecords(const ns::Bytes& packed, std::vector<ns::Bytes>& out) {
    size_t at = 0;
    while (at + 8 <= packed.size()) {
        const uint32_t size = getU32(packed.data() + at), coded = getU32(packed.data() + at + 4);
        at += 8;
        if (size > kMaxRecord || coded > packed.size() - at)
            return false;
        ns::Bytes r(size);
        auto n = xpc::unpackZeroRuns(packed.data() + at, coded, r.data(), r.size());
        if (!n || *n != size)
            return false;
        out.push_back(std::move(r));
        at += coded;
    }
    return at == packed.size();
}

void ActionBudget::senderLoop() {
    for (;;) {
        Taken t;
        uint64_t generation;
        {
            std::unique_lock<std::mutex> lk(m_);
            work_.wait_for(lk, kTellEvery, [&] { return stop_ || waiting_ > 0 || tellNow_; });
            if (stop_)
                return;
            takeLocked(t);
            generation = generation_.load(std::memory_order_relaxed);
        }
        std::vector<ns::Bytes>& records = t.records;
        int unreadable = 0;
        if (t.bytes) {
            unreadable = read(t);
            std::lock_guard<std::mutex> lk(m_);
            if (generation != generation_.load(std::memory_order_relaxed))
                continue; // the app went meanwhile, and the file with what it held
            writtenLive_ -= t.bytes;
            if (writtenLive_ == 0) {
                emptyFile_ = true;
                write_.notify_one();
            }
        }
        if (t.packed && (unreadable || !unpackRecords(*t.packed, records))) {
            std::lock_guard<std::mutex> lk(m_);
            xpc::log(std::string("records waiting for the app in the file were unreadable and are lost: ") +
                     (unreadable ? std::strerror(unreadable) : "they do not unpack"));
            lost_ += t.count - std::min(t.count, records.size());
        }
        std::shared_ptr<App> app;
        if (!records.empty() && (app = app_())) {
            tellLost(app); // the 0 of a recording that starts goes before its records
            for (auto& r : records) {
                if (generation != generation_.load(std::memory_order_relaxed))
                    break;
                app->monAction(std::move(r));
            }
        }
        tellLost(app);
    }
}

void ActionBudget::tellLost(std::shared_ptr<App> app) {
    uint64_t total;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (!recording_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (tellNow_) {
            total = 0; // nothing is lost yet when recording starts
            tellNow_ = false;
        } else {
            total = lost_ - lostBase_ + (others_() - othersBase_);
            if (total == told_ || now - toldAt_ < kTellEvery)
                return;
        }
        told_ = total;
        toldAt_ = now;
    }
    if (!app)
        app = app_();
    if (app)
        app->lostActions(total);
}

void ActionBudget::recording(bool on) {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (on && !recording_) {
            lostBase_ = lost_;
            othersBase_ = others_();
            tellNow_ = true;
            lostLogged_ = false;
        }
        recording_ = on;
    }
    work_.notify_one();
}

void ActionBudget::discard() {
    std::lock_guard<std::mutex> lk(m_);
    for (auto& b : toWrite_)
        b->taken = true;
    toWrite_.clear();
    segments_.clear();
    memoryBytes_ = 0;
    waiting_ = 0;
    fileLive_ = 0;
    unwritten_ = 0;
    writtenLive_ = 0;
    emptyFile_ = true;
    write_.notify_one();
    generation_.fetch_add(1, std::memory_order_relaxed);
    recording_ = false;
    tellNow_ = false;
    spilling_ = false;
}

uint64_t ActionBudget::lost() const {
    std::lock_guard<std::mutex> lk(m_);
    return lost_;
}

size_t ActionBudget::waiting() const {
    std::lock_guard<std::mutex> lk(m_);
    return waiting_;
}

uint64_t ActionBudget::fileBytes() const {
    std::lock_guard<std::mutex> lk(m_);
    return fileLive_;
}
