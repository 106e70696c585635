/*
 * Walks regions upwards from address 0 and adds up resident bytes: memSpecial asks the source for
 * a region, sorts it by share mode, and asks again from that region's end. Private and large-page
 * regions count all their resident pages. Shared and copy-on-write ones count their private pages,
 * while their shared pages are settled per object in a table that lives for one call.
 */
#include "RegionWalk.h"

#include <unordered_map>

#include "kernel/Sysctl.h"
#include "kernel/Translate.h"

namespace {
namespace sm = kern::sharemode;
constexpr int32_t SM_COW = int32_t(sm::COW), SM_PRIVATE = int32_t(sm::PRIVATE), SM_EMPTY = int32_t(sm::EMPTY),
                  SM_SHARED = int32_t(sm::SHARED), SM_TRUESHARED = int32_t(sm::TRUESHARED),
                  SM_PRIVATE_ALIASED = int32_t(sm::PRIVATE_ALIASED),
                  SM_SHARED_ALIASED = int32_t(sm::SHARED_ALIASED), SM_LARGE_PAGE = int32_t(sm::LARGE_PAGE);
constexpr int32_t CPU_TYPE_ARM64_32 = 0x0200000C;
} // namespace

std::optional<RegionWalk::SharedRegion> RegionWalk::sharedRegion(int32_t cpuType) {
    switch (cpuType) {
    case kern::CPU_TYPE_ARM:
        return SharedRegion{0x40000000ull, 0x40000000ull};
    case kern::CPU_TYPE_POWERPC:
        return SharedRegion{0x90000000ull, 0x20000000ull};
    case kern::CPU_TYPE_X86_64:
        return SharedRegion{0x7FFF00000000ull, 0xFFE00000ull};
    case kern::CPU_TYPE_ARM64:
        return SharedRegion{0x180000000ull, 0x100000000ull};
    case kern::CPU_TYPE_POWERPC64:
        return SharedRegion{0x7FFF60000000ull, 0xA0000000ull};
    case CPU_TYPE_ARM64_32:
        return SharedRegion{0x1A000000ull, 0x40000000ull};
    default:
        return std::nullopt;
    }
}

uint64_t RegionWalk::memSpecial(int32_t cpuType, uint64_t page, const Source& source) {
    const auto shared = sharedRegion(cpuType);
    std::unordered_map<uint32_t, Oinfo> objects;
    uint64_t priv = 0, aliased = 0, address = 0;

    // Counts an object's shared pages when the walk has met as many mappings as the object has
    // references. With ref_count 2, 10 resident pages and 4096-byte pages, the first mapping adds
    // nothing (1 of 2) and the second adds 40960. A third would take that amount back and, as 3 is
    // not 2, add nothing.
    auto objectStep = [&](const kern::vm_region_top_info& top) {
        auto [it, fresh] = objects.try_emplace(top.obj_id);
        Oinfo& o = it->second;
        if (fresh) {
            o.ref_count = top.ref_count;
            o.proc_ref_count = 1;
            o.rb_share_type = 0;
            // The first region's mode stands for the object: one first met as SM_COW never passes
            // the SM_SHARED test below.
            o.share_type = top.share_mode;
            o.rb_aliased = 0;
            o.resident_page_count = top.shared_pages_resident;
        } else {
            ++o.proc_ref_count;
        }
        if (o.proc_ref_count > 1) {
            if (o.rb_share_type != SM_EMPTY)
                o.share_type = o.rb_share_type;
            aliased -= o.rb_aliased;
        }
        o.rb_share_type = SM_EMPTY;
        o.rb_aliased = 0;
        if (o.share_type == SM_SHARED && o.ref_count == o.proc_ref_count) {
            uint64_t bytes = uint64_t(o.resident_page_count) * page;
            o.rb_share_type = SM_SHARED;
            o.share_type = SM_PRIVATE_ALIASED;
            o.rb_aliased += bytes;
            aliased += bytes;
        }
    };

    for (;;) {
        uint64_t start = 0, size = 0;
        kern::vm_region_top_info top{};
        if (!source(address, start, size, top))
            break;
        // The range is half open: for ARM64, 0x27FFFFFFF is the last address inside and
        // 0x280000000 is outside.
        const bool inShared = shared && start >= shared->base && start - shared->base < shared->size;
        int32_t mode = top.share_mode;
        // This test uses the mode as reported, before the rewrite below, so a copy-on-write region
        // with one reference is skipped inside the shared region but counts as private elsewhere.
        if (!inShared || mode == SM_PRIVATE) {
            if (mode == SM_COW && top.ref_count == 1)
                mode = SM_PRIVATE;
            switch (mode) {
            case SM_PRIVATE:
            case SM_LARGE_PAGE:
                priv += (uint64_t(top.private_pages_resident) + top.shared_pages_resident) * page;
                break;
            case SM_SHARED:
            case SM_COW:
                objectStep(top);
                priv += uint64_t(top.private_pages_resident) * page;
                break;
            case SM_EMPTY:
            case SM_TRUESHARED:
            case SM_PRIVATE_ALIASED:
            case SM_SHARED_ALIASED:
            default:
                break;
            }
        }
        // The region that ends the walk has already been counted. Without these tests a source
        // that repeats a region would keep the loop running for ever.
        const uint64_t next = start + size;
        if (size == 0 || next <= address || next < start)
            break;
        address = next;
    }
    return priv + aliased;
}

RegionWalk::Source RegionWalk::taskSource(kern::task_t task) {
    return [task](uint64_t address, uint64_t& start, uint64_t& size, kern::vm_region_top_info& top) {
        uint64_t a = address, s = 0;
        // The call both reads and writes the count and the address, so each query sets them anew.
        uint32_t count = kern::wordCount<kern::vm_region_top_info>();
        if (kern::mach_vm_region(task, &a, &s, kern::VM_REGION_TOP_INFO, &top, &count) != kern::KERN_SUCCESS)
            return false;
        start = a;
        size = s;
        return true;
    };
}
