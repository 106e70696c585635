#include "ActionBudget.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "QXHipsDaemonXpcServer.h"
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

ActionBudget::ActionBudget(AppLookup app, LossCount others, size_t memoryBytes, uint64_t fileBytes,
                           std::string folder)
    : app_(std::move(app)), others_(std::move(others)), memoryLimit_(memoryBytes), fileLimit_(fileBytes),
      folder_(std::move(folder)) {
    sender_ = std::thread([this] { senderLoop(); });
}

ActionBudget::~ActionBudget() {
    {
        std::lock_guard<std::mutex> lk(m_);
        stop_ = true;
    }
    work_.notify_all();
    if (sender_.joinable())
        sender_.join();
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
            Segment& s = segments_.back();
            s.records.push_back(std::move(record));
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
    if (record.size() > kMaxRecord || !openFileLocked())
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
    // A full block goes to the file before the record joins the next.
    if (s.packed.size() >= kBlockBytes && !writeBlockLocked(s))
        return false;
    const size_t before = s.packed.size();
    s.packed.resize(before + 8);
    putU32(s.packed, before, uint32_t(record.size()));
    xpc::packZeroRuns(record.data(), record.size(), s.packed);
    const size_t added = s.packed.size() - before;
    if (fileLive_ + added > fileLimit_) {
        s.packed.resize(before);
        return false;
    }
    putU32(s.packed, before + 4, uint32_t(added - 8));
    fileLive_ += added;
    ++s.packedCount;
    return true;
}

bool ActionBudget::writeBlockLocked(Segment& s) {
    size_t done = 0;
    while (done < s.packed.size()) {
        const ssize_t n =
            ::pwrite(fd_, s.packed.data() + done, s.packed.size() - done, off_t(fileEnd_ + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The file cannot take them: they are lost, and so is what comes while it cannot.
            xpc::log(std::string("the file of the records waiting for the app cannot be written: ") +
                     std::strerror(n < 0 ? errno : ENOSPC));
            fileLive_ -= s.packed.size();
            waiting_ -= s.packedCount;
            lost_ += s.packedCount;
            s.packed.clear();
            s.packedCount = 0;
            fileFailed_ = true;
            return false;
        }
        done += size_t(n);
    }
    s.blocks.push_back(Block{fileEnd_, s.packed.size(), s.packedCount});
    fileEnd_ += s.packed.size();
    s.packed.clear();
    s.packedCount = 0;
    return true;
}

bool ActionBudget::openFileLocked() {
    if (fileFailed_)
        return false;
    if (fd_ >= 0)
        return true;
    std::string dir = folder_.empty() ? ns::diskTemporaryDirectory() : folder_;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    if (!dir.empty()) {
        // A file without a name: nobody else can open it, and it goes with the service.
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            std::string path = dir + "actions.XXXXXX";
            fd_ = ::mkostemp(path.data(), O_CLOEXEC);
            if (fd_ >= 0)
                ::unlink(path.c_str());
        }
    }
    if (fd_ < 0) {
        xpc::log("no file for the records waiting for the app in the temporary folder " + dir + ": " +
                 std::strerror(errno));
        fileFailed_ = true;
        return false;
    }
    return true;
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
            t.block = s.blocks.front();
            s.blocks.pop_front();
            waiting_ -= t.block.count;
            return true;
        }
        if (!s.packed.empty()) {
            t.packed.swap(s.packed);
            t.packedCount = s.packedCount;
            fileLive_ -= t.packed.size();
            waiting_ -= s.packedCount;
            s.packedCount = 0;
            segments_.pop_front();
            if (fileLive_ == 0)
                fileConsumedLocked();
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

void ActionBudget::fileConsumedLocked() {
    // Nothing of the file is needed any more: it starts again from its beginning.
    if (fd_ >= 0 && fileEnd_ > 0 && ::ftruncate(fd_, 0) == 0)
        fileEnd_ = 0;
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
        if (t.block.bytes) {
            t.packed.resize(t.block.bytes);
            size_t done = 0;
            while (done < t.block.bytes) {
                const ssize_t n =
                    ::pread(fd_, t.packed.data() + done, t.block.bytes - done, off_t(t.block.offset + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                done += size_t(n);
            }
            std::lock_guard<std::mutex> lk(m_);
            t.packedCount = t.block.count;
            if (generation == generation_.load(std::memory_order_relaxed)) {
                fileLive_ -= t.block.bytes;
                if (fileLive_ == 0) {
                    fileConsumedLocked();
                } else if (fd_ >= 0) {
                    // Its room on the disk goes back now.
                    (void)!::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(t.block.offset),
                                       off_t(t.block.bytes));
                }
                if (done < t.block.bytes) {
                    t.packed.clear();
                    lost_ += t.block.count;
                }
            } else {
                t.packed.clear();
            }
        }
        if (!t.packed.empty() && !unpackRecords(t.packed, records)) {
            std::lock_guard<std::mutex> lk(m_);
            xpc::log("records waiting for the app in the file were unreadable and are lost");
            lost_ += t.packedCount - std::min(t.packedCount, records.size());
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
    segments_.clear();
    memoryBytes_ = 0;
    waiting_ = 0;
    fileLive_ = 0;
    fileConsumedLocked();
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
