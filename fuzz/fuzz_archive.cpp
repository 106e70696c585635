// Any bytes given to the archive reader: refused or decoded, never a crash.
#include <cstddef>
#include <cstdint>

#include "foundation/KeyedArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto v = ns::KeyedArchive::unarchive(data, size, {"QXKProcess", "NSError"});
    if (v) {
        // What was read writes back and reads again.
        auto again = ns::KeyedArchive::unarchive(ns::KeyedArchive::archive(*v), {"QXKProcess", "NSError"});
        if (!again) __builtin_trap();
    }
    return 0;
}
