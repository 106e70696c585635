#include "Filter.h"

#include "ActionPF.h"
#include "LocalProcManager.h"
#include "TextMatch.h"

#include <cstring>

std::shared_ptr<Filter> Filter::make(std::shared_ptr<LineData> recorder, std::shared_ptr<LocalProcManager> registry) {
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
        self->examine(progress ? &progress : nullptr);
        self->realtime_ = true;
        if (completion)
            completion();
    });
}

void Filter::update() {
    auto self = shared_from_this();
    queue->async([self] { self->filterNew(); });
}

void Filter::filterNew() {
    bool appended = false;
    if (realtime_)
        appended = examine(nullptr);
    const bool on = enable();
    if ((appended && on) || !on)
        notify();
}

bool Filter::examine(const std::function<void(double)>* progress) {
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
    for (;;) {
        if (index >= recorder->count())
            break;
        const qxk_uvetra_moninfo* record = recorder->line(index);
        const bool matched = record && config && matches(*record, *config, registry_.get());
        {
            std::lock_guard<std::mutex> lk(lock_);
            if (generation != generation_) {
                // Cleared meanwhile: this record belonged to the emptied store. Go on from the reset.
                index = filterIndex_;
                generation = generation_;
                config = configure_;
                continue;
            }
            if (matched) {
                arr_.push_back(index);
                appended = true;
            }
            filterIndex_ = index + 1;
            index = filterIndex_;
            config = configure_;
        }
        if (progress) {
            const int64_t total = recorder->count();
            (*progress)(total > 0 ? double(index) / double(total) : 1.0);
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
    if (!enable()) {
        recorder->clear(std::move(completion));
        return;
    }
    resetMatches();
    // A pass that read the store between this reset and the store's emptying may have kept an index of the
    // old records: reset again once the store is empty, and examine it again from its start, before the caller
    // hears of the result.
    std::weak_ptr<Filter> weak = weak_from_this();
    recorder->clear([weak, completion = std::move(completion)](bool cleared) {
        if (auto self = weak.lock()) {
            self->resetMatches();
            self->update();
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

bool Filter::matches(const qxk_uvetra_moninfo& record, const FilterCongure& configure, LocalProcManager* registry) {
    // The header first: most records end at the type test.
    uvetra_moninfo_header header;
    std::memcpy(&header, &record.info.header, sizeof header);
    const uint32_t type = uint32_t(header.mon_type);
    if (type > 3 || header.act >= 32)
        return false;
    if (!(configure.mask(type) & (1u << header.act)))
        return false;

    if (!configure.procEnableModels.empty()) {
        auto process = registry ? registry->find(header.pid, header.time.tv_sec, header.time.tv_nsec, false)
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
        for (const auto& model : configure.procEnableModels) {
            auto field = dict.find(model->name);
            bool contained = false;
            if (field != dict.end())
                contained = textmatch::containsLowered(textmatch::describe(field->second),
                                                       textmatch::lowercased(model->value));
            if (contained != model->contain)
                return false;
        }
    }

    if (!configure.pathEnableModels.empty()) {
        uvetra_moninfo copy;
        std::memcpy(&copy, &record.info, sizeof copy);
        const std::string target = ActionPF::path(copy);
        for (const auto& model : configure.pathEnableModels) {
            if (!model->enable)
                continue;
            if (model->name != "path")
                return false;
            const bool contained =
                !target.empty() && textmatch::containsLowered(target, textmatch::lowercased(model->value));
            if (contained != model->contain)
                return false;
        }
    }
    return true;
}
