#include "ActionBudget.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "QXHipsDaemonXpcServer.h"
#include "dispatch/Queue.h"
#include "foundation/FreedMemory.h"
#include "uvetra.h"
#include "xpc/Connection.h"

namespace {
// What a record in memory costs besides its bytes (its vector and the allocator's share).
constexpr size_t kRecordOverhead = 64;
// Records the sender takes from memory at once.
constexpr size_t kTakeAtOnce = 1024;

// The registered app's callbacks, as the budget calls them: records through a proxy that counts those
// its link could not send (and, during a stop, gives up at the stop's deadline); counts through one that
// waits like the records, and the final one of a recording like the stop's answer that follows it.
class RegisteredApp : public ActionBudget::App {
  public:
    explicit RegisteredApp(const xpc::ConnectionPtr& c)
        : recordsProxy_(c->remoteObjectProxy().leavingRoom().countingUnsent()),
          tells_(c->remoteObjectProxy().leavingRoom()), answers_(c->remoteObjectProxy()),
          owner_(c->effectiveUserIdentifier()) {}
    bool monAction(ns::Bytes&& data, const ActionBudget::SendBy& until) override {
        if (!bounded_ || boundedBy_ != until.get()) {
            bounded_.emplace(recordsProxy_.until(until));
            boundedBy_ = until.get();
        }
        return bounded_->monAction(std::move(data));
    }
    void lostActions(uint64_t total, bool final) override { (final ? answers_ : tells_).lostActions(total); }
    void droppedActions(uint64_t total) override { tells_.droppedActions(total); }
    uid_t owner() const override { return owner_; }

  private:
    const xpc::RemoteProxy recordsProxy_;
    std::optional<TarvexPProxy> bounded_; // the records' proxy with the deadline boundedBy_
    const void* boundedBy_ = nullptr;
    TarvexPProxy tells_, answers_;
    const uid_t owner_;
};
} // namespace

ActionBudget& ActionBudget::shared() {
    static auto* budget = new ActionBudget(
        []() -> std::shared_ptr<App> {
            auto c = QXHipsDaemonXpcServer::share()->registeredConnection();
            return c ? std::make_shared<RegisteredApp>(c) : nullptr;
        },
        [] { return uvetra_lost_count(); }, kMemoryBytes, kPackedBytes, kFileBytes, "",
        [] {
            // On the library's delivery thread, which never waits: the app is looked at elsewhere.
            dispatch::globalQueue()->async([] { QXHipsDaemonXpcServer::share()->endStalledApp(); });
        });
    return *budget;
}

ActionBudget::ActionBudget(AppLookup app, LossCount others, size_t memoryBytes, size_t packedBytes,
                           uint64_t fileBytes, std::string folder, Spent spent)
    : app_(std::move(app)), others_(std::move(others)), spent_(std::move(spent)),
      spill_(std::move(folder), packedBytes, fileBytes), memoryLimit_(memoryBytes) {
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
}

void ActionBudget::setLimits(size_t memoryBytes, size_t packedBytes, uint64_t fileBytes) {
    std::lock_guard<std::mutex> lk(m_);
    memoryLimit_ = memoryBytes;
    spill_.setLimits(packedBytes, fileBytes);
}

bool ActionBudget::put(ns::Bytes record) {
    bool kept, spent = false;
    {
        std::lock_guard<std::mutex> lk(m_);
        ++received_;
        if (ended_) {
            // Sent as the app's connection ended (its recording stopped a moment later): owed to it.
            countLostLocked(1, generation_ - 1);
            return false;
        }
        if (closed_) {
            // After the stop: a late record of the recording is lost; any other is of no recording.
            if (late_)
                ++lost_;
            return false;
        }
        const size_t cost = record.size() + kRecordOverhead;
        if (memoryBytes_ + cost <= memoryLimit_) {
            if (segments_.empty() || segments_.back().packed) {
                // The packed records before these end their block: a block belongs to one run.
                spill_.seal();
                segments_.emplace_back();
            }
            segments_.back().records.push_back(std::move(record));
            memoryBytes_ += cost;
            kept = true;
        } else if ((kept = spill_.put(record))) {
            if (segments_.empty() || !segments_.back().packed) {
                segments_.emplace_back();
                segments_.back().packed = true;
            }
            ++segments_.back().inSpill;
            if (!spilling_) {
                spilling_ = true;
                xpc::log(
                    "the app does not keep up: records for it are packed, and the newest wait in a file");
            }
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
            const auto now = std::chrono::steady_clock::now();
            if (spent_ && now - spentAt_ >= kSpentEvery) {
                spentAt_ = now;
                spent = true;
            }
        }
    }
    if (kept)
        work_.notify_one();
    if (spent)
        spent_();
    return kept;
}

bool ActionBudget::takeLocked(std::vector<ns::Bytes>& records, bool& packed) {
    while (!segments_.empty()) {
        Segment& s = segments_.front();
        if (s.packed) {
            if (s.inSpill > 0) {
                packed = true;
                return true;
            }
            segments_.pop_front();
            continue;
        }
        const size_t n = std::min(s.records.size(), kTakeAtOnce);
        records.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            memoryBytes_ -= s.records.front().size() + kRecordOverhead;
            records.push_back(std::move(s.records.front()));
            s.records.pop_front();
        }
        waiting_ -= n;
        if (s.records.empty())
            segments_.pop_front();
        if (n)
            return true;
    }
    if (spilling_) {
        spilling_ = false;
        caughtUp_ = true;
        xpc::log("the app caught up with the records that waited for it");
    }
    return false;
}

void ActionBudget::countLostLocked(uint64_t n, uint64_t generation) {
    if (n == 0)
        return;
    lost_ += n;
    if (generation + 1 != generation_ || !endedOwner_)
        return;
    // Held by the sender when the app's connection ended: owed to the recording that ended then.
    for (auto& o : owed_)
        if (o.owner == *endedOwner_)
            o.total += n;
}

void ActionBudget::senderLoop() {
    for (;;) {
        std::vector<ns::Bytes> records;
        bool packed = false, caughtUp;
        uint64_t generation;
        std::function<void()> stopped;
        std::optional<uint64_t> final;
        {
            std::unique_lock<std::mutex> lk(m_);
            // A stop's answer is due by its deadline at the latest.
            const auto now = Clock::now();
            const auto wake = stopDone_ && *stopBy_ - now < kTellEvery ? *stopBy_ : now + kTellEvery;
            work_.wait_until(
                lk, wake, [&] { return stop_ || waiting_ > 0 || tellNow_ || tellLast_ || stopDueLocked(); });
            if (stop_)
                return;
            if (stopDueLocked())
                stopped = finishStopLocked(final);
            else
                takeLocked(records, packed);
            generation = generation_;
            caughtUp = std::exchange(caughtUp_, false);
        }
        if (caughtUp) {
            // What the backlog held goes back to the system (the allocator would keep much of it).
            ns::freedMemory::beginGivingBack();
            ns::freedMemory::endGivingBack();
        }
        if (stopped) {
            // The records of the recording went before; its last count goes before the answer.
            if (final)
                if (auto app = app_())
                    app->lostActions(*final, true);
            stopped();
            continue;
        }
        // Read back from the file, if it must be, outside the lock: the delivery thread never waits for it.
        std::optional<SpillFile::Block> block = packed ? spill_.take() : std::nullopt;
        if (block) {
            std::lock_guard<std::mutex> lk(m_);
            // The block belongs to the oldest packed run (a run's records end their block), unless everything
            // went meanwhile.
            size_t left = generation == generation_ ? block->count : 0;
            while (left && !segments_.empty() && segments_.front().packed) {
                Segment& s = segments_.front();
                const size_t n = std::min(left, s.inSpill);
                s.inSpill -= n;
                waiting_ -= n;
                left -= n;
                if (s.inSpill == 0)
                    segments_.pop_front();
                else
                    break;
            }
        }
        std::shared_ptr<App> app = records.empty() && !block ? nullptr : app_();
        if (app)
            tellLost(app); // the 0 of a recording that starts goes before its records
        // Each record goes to the app while its recording lasts, and while a stop lasts until its deadline;
        // the rest are counted.
        uint64_t notSent = 0;
        auto send = [&](ns::Bytes&& r) {
            if (app && generation == generation_.load(std::memory_order_relaxed) && !sendsOver() &&
                app->monAction(std::move(r), sendBy_))
                return;
            ++notSent;
        };
        for (auto& r : records)
            send(std::move(r));
        records = {};
        uint64_t unreadable = 0;
        if (block) {
            size_t handed = 0;
            const bool whole = !block->error && SpillFile::forEachRecord(*block->packed, [&](ns::Bytes&& r) {
                ++handed;
                send(std::move(r));
            });
            if (!whole) {
                unreadable = block->count - std::min(block->count, handed);
                xpc::log(
                    std::string("records waiting for the app in the file were unreadable and are lost: ") +
                    (block->error ? std::strerror(block->error) : "they do not unpack"));
            }
            block.reset();
        }
        if (notSent + unreadable) {
            std::lock_guard<std::mutex> lk(m_);
            countLostLocked(notSent + unreadable, generation);
        }
        tellLost(app);
        tellOwed(app, generation);
    }
}

void ActionBudget::tellLost(const std::shared_ptr<App>& given) {
    uint64_t total;
    bool last;
    {
        std::lock_guard<std::mutex> lk(m_);
        last = std::exchange(tellLast_, false);
        if (!recording_ && !last)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (tellNow_) {
            total = 0; // nothing is lost yet when recording starts
            tellNow_ = false;
        } else {
            total = recordingLostLocked();
            if (total == told_ || (!last && now - toldAt_ < kTellEvery))
                return;
        }
        told_ = total;
        toldAt_ = now;
    }
    std::shared_ptr<App> app = given ? given : app_();
    if (app)
        app->lostActions(total, last);
}

uint64_t ActionBudget::recordingLostLocked() const {
    return lost_ - lostBase_ + ((othersEnded_ ? othersEnd_ : others_()) - othersBase_);
}

void ActionBudget::setStopBy(std::optional<Clock::time_point> deadline) {
    stopBy_ = deadline;
    sendBy_->store(
        deadline ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count()
                 : kNever);
}

bool ActionBudget::sendsOver() const {
    const int64_t by = sendBy_->load(std::memory_order_relaxed);
    return by != kNever &&
           std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() >=
               by;
}

uint64_t ActionBudget::owedTotal(const Owed& o) {
    return o.total + (o.unsent ? o.unsent->load(std::memory_order_relaxed) - o.unsentBase : 0);
}

void ActionBudget::tellOwed(std::shared_ptr<App> app, uint64_t generation) {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (std::none_of(owed_.begin(), owed_.end(), [](const Owed& o) { return owedTotal(o) != o.told; }))
            return;
        if (!app || generation != generation_) {
            // An app looked up before a connection ended may be the one whose connection ended.
            app = nullptr;
            generation = generation_;
        }
    }
    if (!app)
        app = app_();
    if (!app)
        return;
    uint64_t total;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (generation != generation_)
            return; // told on a later round

        auto o =
            std::find_if(owed_.begin(), owed_.end(), [&](const Owed& e) { return e.owner == app->owner(); });
        if (o == owed_.end() || owedTotal(*o) == o->told)
            return;
        total = o->told = owedTotal(*o);
    }
    xpc::log("told the app of user " + std::to_string(app->owner()) + ": " + std::to_string(total) +
             " records of its last recording did not reach it");
    app->droppedActions(total);
}

void ActionBudget::start(uid_t owner, Unsent unsent) {
    std::function<void()> unanswered;
    {
        std::lock_guard<std::mutex> lk(m_);
        // A stop not answered yet is answered now, and one that still counts late records ends: the new
        // recording begins here.
        unanswered = std::exchange(stopDone_, nullptr);
        if (unanswered || late_)
            recording_ = false;
        setStopBy(std::nullopt);
        closed_ = late_ = tellLast_ = othersEnded_ = false;
        if (!recording_) {
            lostBase_ = lost_;
            othersBase_ = others_();
            tellNow_ = true;
            lostLogged_ = false;
            session_ = Session{owner, unsent, unsent ? unsent->load() : 0};
            ended_ = false;
            endedOwner_.reset();
            // A new recording: what its owner's last one missed is no more to tell.
            std::erase_if(owed_, [&](const Owed& o) { return o.owner == owner; });
        }
        recording_ = true;
    }
    work_.notify_one();
    if (unanswered)
        unanswered();
}

uint64_t ActionBudget::stopping(Clock::time_point deadline) {
    std::lock_guard<std::mutex> lk(m_);
    setStopBy(deadline);
    return generation_;
}

void ActionBudget::stopped(uint64_t stop, bool late, std::function<void()> done) {
    if (!done)
        done = [] {};
    bool ended;
    {
        std::lock_guard<std::mutex> lk(m_);
        ended = stop != generation_ || !stopBy_;
        if (!ended) {
            closed_ = true;
            late_ = late && recording_;
            stopDone_ = std::move(done);
            if (!late_) {
                // Every record of the recording is in: what the library loses from now on is not its own.
                othersEnd_ = others_();
                othersEnded_ = true;
            }
        }
    }
    if (ended)
        done(); // the app's connection ended meanwhile: nothing more goes to it
    else
        work_.notify_one();
}

void ActionBudget::stop(Clock::time_point deadline, std::function<void()> done) {
    stopped(stopping(deadline), false, std::move(done));
}

void ActionBudget::lateOver() {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (!late_)
            return;
        late_ = false;
        othersEnd_ = others_();
        othersEnded_ = true;
        recording_ = false;
        tellLast_ = true;
    }
    work_.notify_one();
}

bool ActionBudget::stopDueLocked() const {
    return stopDone_ && (waiting_ == 0 || Clock::now() >= *stopBy_);
}

std::function<void()> ActionBudget::finishStopLocked(std::optional<uint64_t>& final) {
    if (const size_t cut = dropWaitingLocked()) {
        lost_ += cut;
        xpc::log("recording stopped: " + std::to_string(cut) +
                 " records that could not reach the app in time are counted as lost");
    }
    if (recording_) {
        // A late stop goes on telling what comes late.
        recording_ = late_;
        final = told_ = recordingLostLocked();
        toldAt_ = Clock::now();
    }
    setStopBy(std::nullopt);
    return std::exchange(stopDone_, nullptr);
}

size_t ActionBudget::dropWaitingLocked() {
    const size_t n = waiting_;
    spill_.reset();
    segments_.clear();
    memoryBytes_ = 0;
    waiting_ = 0;
    return n;
}

uint64_t ActionBudget::discard() {
    std::function<void()> unanswered;
    uint64_t total = 0;
    {
        std::lock_guard<std::mutex> lk(m_);
        const size_t waited = dropWaitingLocked();
        // A stop under way ends here; its answer goes nowhere.
        unanswered = std::exchange(stopDone_, nullptr);
        setStopBy(std::nullopt);
        closed_ = late_ = tellLast_ = false;
        ended_ = true;
        endedOwner_.reset();
        if (session_) {
            endedOwner_ = session_->owner;
            Owed o;
            o.owner = session_->owner;
            o.total = recordingLostLocked() + waited;
            o.unsent = session_->unsent;
            o.unsentBase = session_->unsentBase;
            o.told = told_;
            total = owedTotal(o);
            std::erase_if(owed_, [&](const Owed& e) { return e.owner == o.owner; });
            owed_.push_back(std::move(o));
            if (total != told_)
                xpc::log("the app's connection ended: " + std::to_string(total) +
                         " records of its recording did not " + "reach it (" + std::to_string(waited) +
                         " waited for it)");
        }
        session_.reset();
        generation_.fetch_add(1, std::memory_order_relaxed);
        recording_ = false;
        tellNow_ = false;
        spilling_ = false;
    }
    if (unanswered)
        unanswered();
    return total;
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
    return spill_.waitingBytes();
}

uint64_t ActionBudget::diskBytes() const {
    return spill_.diskBytes();
}

size_t ActionBudget::memoryHeld() const {
    std::lock_guard<std::mutex> lk(m_);
    return memoryBytes_ + spill_.memoryBytes();
}

uint64_t ActionBudget::received() const {
    std::lock_guard<std::mutex> lk(m_);
    return received_;
}

uint64_t ActionBudget::owedTo(uid_t owner) const {
    std::lock_guard<std::mutex> lk(m_);
    for (const auto& o : owed_)
        if (o.owner == owner)
            return owedTotal(o);
    return 0;
}
