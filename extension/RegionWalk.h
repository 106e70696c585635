#pragma once
// The walk over a process's memory regions that sums the memory the process alone holds:
// its private resident pages, plus the pages of shared objects that only its own
// mappings reference. The walk is kept apart from where the regions come from, so that
// it runs on the kernel layer's regions in the service and on made-up regions in tests.

#include <cstdint>
#include <functional>
#include <optional>

#include "kernel/Task.h"

class RegionWalk {
  public:
    // What the walk keeps of one memory object.
    struct Oinfo {
        uint32_t ref_count = 0;
        uint32_t proc_ref_count = 0;
        int32_t rb_share_type = 0;
        int32_t share_type = 0;
        uint64_t rb_aliased = 0;
        uint32_t resident_page_count = 0;
    };

    // The first region at or above `address`: its start, size and top information. False
    // when there are no more regions.
    using Source =
        std::function<bool(uint64_t address, uint64_t& start, uint64_t& size, kern::vm_region_top_info& top)>;

    struct SharedRegion {
        uint64_t base;
        uint64_t size;
    };
    // The shared region of a CPU type; none for types without one.
    static std::optional<SharedRegion> sharedRegion(int32_t cpuType);

    // The sum of private and aliased bytes. Ends at the first failure of the source, and
    // also when a region would not move the walk forward (size 0, or an end that wraps
    // around the address space).
    static uint64_t memSpecial(int32_t cpuType, uint64_t pageSize, const Source& source);

    // The kernel layer's regions of a task.
    static Source taskSource(kern::task_t task);
};
