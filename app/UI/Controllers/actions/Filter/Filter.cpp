#include "Filter.h"

#include "ActionPF.h"
#include "LocalProcManager.h"
#include "TextMatch.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace {
// Records examined between two looks at the shared state (the clear generation, the configuration), as they
// arrive and in a full pass.
constexpr int64_t kChunk = 4096;
constexpr int64_t kFullPassChunk = 262144;
} // namespace

std::shared_ptr<Filter> Filter::make(std::shared_ptr<LineData> recorder,
                                     std::shared_ptr<LocalProcManager> registry) {
    std::shared_ptr<Filter> filter(new Filter(std::move(recorder), std::move(registry)));
    if (filter->recorder)
        filter->recorder->setNextUpdate(filter);
    return filter;
}

Filter::Filter(std::shared_ptr<LineData> source, std::shared_ptr<LocalProcManager> registry)
    : recorder(std::move(source)), queue(dispatch::makeSerialQueue("com.morvane.QXLaunchd.Filter")),
      registry_(registry ? std::move(registry) : LocalProcManager::shared()),
      configure_(std::make_shared<FilterCongure>()) {}

Filter::~Filter() = default;

bool Filter::enable() const {
    std::lock_guard<std::recursive_mutex> lk(monitor_);
    return enable_;
}

void Filter::setEnable(bool on) {
    {
        std::lock_guard<std::recursive_mutex> lk(monitor_);
        enable_ = on;
    }
    std::weak_ptr<Filter> weak = weak_from_this();
    queue->async([weak, on] {
        if (auto self = weak.lock())
            self->realtime_ = on;
    });
}

std::shared_ptr<FilterCongure> Filter::configure() const {
    std::lock_guard<std::mutex> lk(lock_);
    return configure_;
}

void Filter::setConfigure(std::shared_ptr<FilterCongure> configure) {
    if (!configure)
        configure = std::make_shared<FilterCongure>();
    std::lock_guard<std::mutex> lk(lock_);
    configure_ = std::move(configure);
}

void Filter::refilter(std::function<void(double)> progress, std::function<void()> completion) {
    std::weak_ptr<Filter> weak = weak_from_this();
    queue->async([weak, progress = std::move(progress), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self)
            return;
        self->realtime_ = false;
        self->resetMatches();
        self->examine(progress ? &progress : nullptr, true);
        self->realtime_ = true;
        if (completion)
            completion();
    });
}

void Filter::update() {
    // A pass reads every arrival since the last one: while a pass is waiting on the queue, later arrivals
    // leave it to that pass instead of queueing one each (a pass per record woke the queue's thread for each
    // and fell behind a fast recording). A pass close behind the last one first waits out the spacing, and
    // the arrivals meanwhile join it; a lone arrival is read at once.
    if (passPending_.exchange(true))
        return;
    auto self = shared_from_this();
    queue->async([self] {
        const auto wait = self->lastPass_ + kPassSpacing - std::chrono::steady_clock::now();
        if (wait > std::chrono::steady_clock::duration::zero())
            std::this_thread::sleep_for(wait);
        self->passPending_ = false;
        self->lastPass_ = std::chrono::steady_clock::now();
        self->filterNew();
    });
}

void Filter::filterNew() {
    // Only a filter that is on reads the arrivals (into its index, as it examines them); while it is off they
    // are left in the store, and the full pass that switches it on reads them. What the store lost is forgotten
    // at once all the same.
    bool appended = false;
    if (realtime_)
        appended = examine(nullptr, false);
    else
        forgetIndexIfCleared();
    const bool on = enable();
    if ((appended && on) || !on)
        notify();
}

uint64_t Filter::forgetIndexIfCleared() {
    uint64_t clears = 0;
    {
        std::lock_guard<std::mutex> lk(lock_);
        clears = clears_;
    }
    // Forgotten when the store was cleared (through the filter, or behind its back: it shrank).
    if (clears != indexClears_ || recorder->count() < index_.size()) {
        index_.clear();
        indexClears_ = clears;
    }
    return clears;
}

void Filter::indexUpTo(int64_t end) {
    for (;;) {
        const uint64_t clears = forgetIndexIfCleared();
        end = std::min(end, recorder->count());
        if (index_.size() >= end)
            return;
        RecordIndex::Batch batch = RecordIndex::read(*recorder, index_.size(), end);
        std::lock_guard<std::mutex> lk(lock_);
        if (clears == clears_) {
            index_.append(batch);
            return;
        }
        // Cleared while the records were read: they may be old ones. Read the emptied store instead.
    }
}

bool Filter::examine(const std::function<void(double)>* progress, bool fullPass) {
    bool appended = false;
    int64_t index = 0;
    uint64_t generation = 0;
    std::shared_ptr<FilterCongure> config;
    {
        std::lock_guard<std::mutex> lk(lock_);
        index = filterIndex_;
        generation = generation_;
        config = configure_;
    }
    std::vector<int64_t> found;
    std::vector<std::vector<uint8_t>> pathMarks;
    for (;;) {
        // The count is read again for every chunk, so records that arrive meanwhile are examined too.
        const int64_t total = recorder->count();
        if (index >= total)
            break;
        const int64_t begin = index, end = std::min(total, index + (fullPass ? kFullPassChunk : kChunk));
        indexUpTo(end);
        found.clear();
        const int64_t last = std::min(end, index_.size());
        // The path values are searched for in the run's texts in one sweep each.
        const FilterCongure& c = *config;
        pathMarks.resize(c.pathEnableModels.size());
        for (size_t k = 0; k < c.pathEnableModels.size(); ++k)
            index_.markContaining(begin, last, needle(c, k, false), pathMarks[k]);
        const bool readsStore = !c.procEnableModels.empty();
        for (int64_t i = begin; i < last; ++i) {
            const uint16_t kind = index_.kind(i);
            if (kind == RecordIndex::kNone)
                continue;
            const qxk_uvetra_moninfo* record = readsStore ? recorder->line(i) : nullptr;
            const size_t at = size_t(i - begin);
            if (passes(kind, record, c, registry_.get(), [&](size_t k) { return pathMarks[k][at] != 0; }))
                found.push_back(i);
        }
        {
            std::lock_guard<std::mutex> lk(lock_);
            if (generation != generation_) {
                // Cleared meanwhile: these records belonged to the emptied store. Go on from the reset.
                index = filterIndex_;
                generation = generation_;
                config = configure_;
                continue;
            }
            arr_.insert(arr_.end(), found.begin(), found.end());
            appended = appended || !found.empty();
            filterIndex_ = end;
            index = end;
            config = configure_;
        }
        if (progress)
            for (int64_t examined = begin + 1; examined <= end; ++examined) {
                const int64_t now = recorder->count();
                (*progress)(now > 0 ? double(examined) / double(now) : 1.0);
            }
    }
    return appended;
}

void Filter::notify() {
    std::shared_ptr<DataUpdate> listener;
    {
        std::lock_guard<std::mutex> lk(listenerMutex_);
        listener = nextUpdate_.lock();
    }
    if (listener)
        listener->update();
}

int64_t Filter::count() {
    if (!enable())
        return recorder->count();
    std::lock_guard<std::mutex> lk(lock_);
    return int64_t(arr_.size());
}

const qxk_uvetra_moninfo* Filter::line(int64_t index) {
    if (index < 0)
        return nullptr;
    int64_t storeIndex = index;
    if (enable()) {
        std::lock_guard<std::mutex> lk(lock_);
        if (index >= int64_t(arr_.size()))
            return nullptr;
        storeIndex = arr_[size_t(index)];
    }
    // Past the store's count there is no record (and no page is made for one).
    if (storeIndex >= recorder->count())
        return nullptr;
    return recorder->line(storeIndex);
}

void Filter::clear(std::function<void(bool)> completion) {
    const bool on = enable();
    {
        std::lock_guard<std::mutex> lk(lock_);
        ++clears_;
    }
    if (on)
        resetMatches();
    // A pass that read the store between this reset and the store's emptying may have kept an index of the
    // old records: reset again once the store is empty, and examine it again from its start, before the
    // caller hears of the result.
    std::weak_ptr<Filter> weak = weak_from_this();
    recorder->clear([weak, on, completion = std::move(completion)](bool cleared) {
        if (auto self = weak.lock()) {
            {
                std::lock_guard<std::mutex> lk(self->lock_);
                ++self->clears_;
            }
            if (on) {
                self->resetMatches();
                self->update();
            }
        }
        if (completion)
            completion(cleared);
    });
}

void Filter::resetMatches() {
    std::lock_guard<std::mutex> lk(lock_);
    filterIndex_ = 0;
    arr_.clear();
    ++generation_;
}

std::weak_ptr<DataUpdate> Filter::nextUpdate() const {
    std::lock_guard<std::mutex> lk(listenerMutex_);
    return nextUpdate_;
}

void Filter::setNextUpdate(std::weak_ptr<DataUpdate> listener) {
    std::lock_guard<std::mutex> lk(listenerMutex_);
    nextUpdate_ = std::move(listener);
}

bool Filter::matches(const qxk_uvetra_moninfo& record, const FilterCongure& configure,
                     LocalProcManager* registry) {
    const uint16_t kind = RecordIndex::kindOf(record);
    if (kind == RecordIndex::kNone)
        return false;
    const std::string lowered = textmatch::lowercased(ActionPF::path(record.info));
    return passes(kind, &record, configure, registry, [&](size_t k) {
        const std::string& value = needle(configure, k, false);
        return !value.empty() && lowered.find(value) != std::string::npos;
    });
}

template <typename PathContains>
bool Filter::passes(uint16_t kind, const qxk_uvetra_moninfo* record, const FilterCongure& configure,
                    LocalProcManager* registry, const PathContains& pathContains) {
    const uint32_t type = kind >> 8, act = kind & 0xFF;
    if (kind == RecordIndex::kNone || !(configure.mask(type) & (1u << act)))
        return false;

    const auto& procModels = configure.procEnableModels;
    if (!procModels.empty()) {
        uvetra_moninfo_header header;
        if (record)
            std::memcpy(&header, &record->info.header, sizeof header);
        auto process = record && registry
                           ? registry->find(header.pid, header.time.tv_sec, header.time.tv_nsec, false)
                           : nullptr;
        // An unknown process fails every process filter, an excluding one too.
        if (!process)
            return false;
        ns::Value::Dict dict;
        {
            // The registry changes its records in place under its lock.
            std::lock_guard<std::mutex> lk(registry->lock);
            dict = process->dictionaryRepresentation();
        }
        for (size_t k = 0; k < procModels.size(); ++k) {
            auto field = dict.find(procModels[k]->name);
            bool contained = false;
            if (field != dict.end())
                contained = textmatch::containsLowered(textmatch::describe(field->second),
                                                       needle(configure, k, true));
            if (contained != procModels[k]->contain)
                return false;
        }
    }

    // An empty target text contains nothing.
    const auto& pathModels = configure.pathEnableModels;
    for (size_t k = 0; k < pathModels.size(); ++k) {
        if (!pathModels[k]->enable)
            continue;
        if (pathModels[k]->name != "path")
            return false;
        if (pathContains(k) != pathModels[k]->contain)
            return false;
    }
    return true;
}

const std::string& Filter::needle(const FilterCongure& configure, size_t k, bool process) {
    // The lower-cased values of update(); a configuration changed since is lower-cased here.
    const auto& values = process ? configure.procEnableValues : configure.pathEnableValues;
    const auto& models = process ? configure.procEnableModels : configure.pathEnableModels;
    if (k < values.size() && values.size() == models.size())
        return values[k];
    thread_local std::string lowered;
    lowered = textmatch::lowercased(models[k]->value);
    return lowered;
}
