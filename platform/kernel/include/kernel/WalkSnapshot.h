#pragma once
// The listing behind a region walk, read once per walk.
//
// A walk asks for one region per call: the first at address 0, each next one where the last answer ended.
// The listing (a process's maps or smaps) is read when a walk starts and kept for the calls that continue
// it: a call continues the walk when it names the same process under the same proc root and asks for the
// address where the last answer ended, within a second of that answer. Any other call (address 0, another
// process, a jump, a walk left idle) reads the listing afresh. So a walk reads the listing once however
// long it takes, and a lone question always sees the current state.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kern {

template <class Region> class WalkSnapshot {
  public:
    // The listing kept for this walk when the call continues it; null when it must be read afresh.
    const std::vector<Region>* continuing(int32_t pid, const std::string& root, uint64_t address) const {
        if (!valid_ || address == 0 || pid != pid_ || root != root_ || address != next_)
            return nullptr;
        if (std::chrono::steady_clock::now() - answeredAt_ > std::chrono::seconds(1))
            return nullptr;
        return &regions_;
    }

    // Keeps a listing just read; the walk has not answered yet.
    const std::vector<Region>& store(int32_t pid, std::string root, std::vector<Region> regions) {
        pid_ = pid;
        root_ = std::move(root);
        regions_ = std::move(regions);
        valid_ = true;
        next_ = 0;
        return regions_;
    }

    // The walk answered with a region that ends at `end`: the next call continues there.
    void answered(uint64_t end) {
        next_ = end;
        answeredAt_ = std::chrono::steady_clock::now();
    }

    // The listing could not be read: the next call reads again.
    void drop() {
        valid_ = false;
        regions_.clear();
    }

  private:
    bool valid_ = false;
    int32_t pid_ = 0;
    std::string root_;
    uint64_t next_ = 0;
    std::chrono::steady_clock::time_point answeredAt_{};
    std::vector<Region> regions_;
};

} // namespace kern
