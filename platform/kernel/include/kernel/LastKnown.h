#pragma once
// What was last known of the most recent keys, for a question asked once the thing itself may be
// gone (the program a process ran, read after the process ended). A key put again counts as recent
// again; beyond the capacity the keys put longest ago are forgotten. Not synchronised.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

namespace kern {

template <typename Key, typename Value>
class LastKnown {
  public:
    explicit LastKnown(size_t capacity) : capacity_(capacity) {}

    void put(const Key& key, Value value) {
        const uint64_t stamp = ++stamps_;
        values_[key] = Entry{std::move(value), stamp};
        order_.emplace_back(key, stamp);
        while (order_.size() > capacity_) {
            const auto [oldest, oldStamp] = order_.front();
            order_.pop_front();
            auto it = values_.find(oldest);
            if (it != values_.end() && it->second.stamp == oldStamp)
                values_.erase(it); // not put again since
        }
    }
    const Value* find(const Key& key) const {
        auto it = values_.find(key);
        return it == values_.end() ? nullptr : &it->second.value;
    }
    void clear() {
        values_.clear();
        order_.clear();
    }

  private:
    struct Entry {
        Value value;
        uint64_t stamp = 0;
    };
    size_t capacity_;
    uint64_t stamps_ = 0;
    std::unordered_map<Key, Entry> values_;
    std::deque<std::pair<Key, uint64_t>> order_;
};

} // namespace kern
