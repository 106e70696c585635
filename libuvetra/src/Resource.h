#pragma once
// Resources: one pattern for the object of an event, of the file or the network class. Shared.

#include "ListHead.h"
#include "Match.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct resource {
    std::atomic<int64_t> refcount;
    uint32_t res_class; // 0 file, 1 network
    pattern pat;
    list_head link;
};

resource* alloc_resource(uint32_t res_class, const char* text, size_t len, int wildcard);
resource* ref_resource(resource* res); // null once the count reached zero
void deref_resource(resource* res);
int64_t resources_count();
// The hash that identifies an exact resource in a policy tree key.
inline uint64_t resource_hash(const resource* res) {
    return res->pat.hash;
}
