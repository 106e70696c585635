#pragma once
// The listing behind a region walk, read once per walk.
//
// A walk asks for one region per call: the first at address 0, each next one where the last answer ended.
// The listing (a process's maps or smaps) is read when a walk starts and kept for the calls that continue
// it: a call continues the walk when it names the same process under the same proc root and asks for the
// address where the last answer ended, within a second of that answer. Any other call (address 0, another
// process, a jump, a walk left idle) reads the listing afresh. So a walk reads the listing once however
// long it takes, and a lone question always sees the current state.

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kern {

// The index of the entry of a listing in start order that holds or follows `address` (the first whose end
// lies above it; the listing's size when none does), looked for first at `hint` and the entry after it.
template <class Region, class End>
size_t findRegion(const std::vector<Region>& regions, size_t hint, uint64_t address, End end) {
    for (size_t i = hint; i < regions.size() && i <= hint + 1; ++i)
        if (end(regions[i]) > address && (i == 0 || end(regions[i - 1]) <= address))
            return i;
    return size_t(std::upper_bound(regions.begin(), regions.end(), address,
                                   [&end](uint64_t a, const Region& r) { return a < end(r); }) -
                  regions.begin());
}

template <class Region> class WalkSnapshot {
  public:
    // The listing kept for this walk when the call continues it; null when it must be read afresh.
    const std::vector<Region>* continuing(int32_t pid, std::string_view root, uint64_t address) const {
        if (!valid_ || address == 0 || pid != pid_ || address != next_ || root != root_)
            return nullptr;
        if (now() - answeredAt_ > kIdle)
            return nullptr;
        return &regions_;
    }

    // Keeps a listing just read; the walk has not answered yet.
    const std::vector<Region>& store(int32_t pid, std::string_view root, std::vector<Region> regions) {
        pid_ = pid;
        root_.assign(root);
        regions_ = std::move(regions);
        valid_ = true;
        next_ = 0;
        index_ = 0;
        return regions_;
    }

    // The listing's memory for the next one to be read into (emptied, its room kept): a walk over many
    // regions then reuses what the last one used. The kept listing is gone.
    std::vector<Region> reuse() {
        valid_ = false;
        std::vector<Region> out = std::move(regions_);
        out.clear();
        regions_ = {};
        return out;
    }

    // The walk answered with a region that ends at `end` (the listing's entry `index`): the next call
    // continues there.
    void answered(uint64_t end, size_t index = 0) {
        next_ = end;
        index_ = index;
        answeredAt_ = now();
    }

    // The entry of the listing that holds or follows `address`, the first whose end lies above it: on a
    // walk that continues, the entry last answered or the one after it; else a search.
    template <class End> typename std::vector<Region>::const_iterator find(uint64_t address, End end) const {
        return regions_.begin() + std::ptrdiff_t(findRegion(regions_, index_, address, end));
    }

    // The listing could not be read: the next call reads again.
    void drop() {
        valid_ = false;
        regions_.clear();
    }

  private:
    // A walk asks once per region: the coarse clock (a few milliseconds fine) is read without a clock
    // source query, as a second's idleness needs no more.
    static constexpr int64_t kIdle = 1000000000;
    static int64_t now() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

    bool valid_ = false;
    int32_t pid_ = 0;
    std::string root_;
    uint64_t next_ = 0;
    size_t index_ = 0;
    int64_t answeredAt_ = 0;
    std::vector<Region> regions_;
};

} // namespace kern
