#include "foundation/FreedMemory.h"

#include <malloc.h>

#include <mutex>

namespace ns::freedMemory {

namespace {

// While a give-back is open, what each arena keeps at its top.
constexpr size_t kKeptWhileGivingBack = 1u << 20;

std::mutex gLock;
size_t gKept = 0; // 0: the allocator's defaults
int gOpen = 0;

} // namespace

void keep(size_t bytes, size_t mapAbove) {
    std::lock_guard<std::mutex> lk(gLock);
    gKept = bytes;
    if (gOpen == 0) mallopt(M_TRIM_THRESHOLD, int(bytes));
    mallopt(M_MMAP_THRESHOLD, int(mapAbove));
}

void beginGivingBack() {
    std::lock_guard<std::mutex> lk(gLock);
    if (gOpen++ == 0 && gKept != 0) mallopt(M_TRIM_THRESHOLD, int(kKeptWhileGivingBack));
}

void endGivingBack() {
    malloc_trim(0);
    std::lock_guard<std::mutex> lk(gLock);
    if (gOpen > 0 && --gOpen == 0 && gKept != 0) mallopt(M_TRIM_THRESHOLD, int(gKept));
}

} // namespace ns::freedMemory
