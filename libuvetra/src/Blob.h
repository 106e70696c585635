#pragma once
// Blobs: byte strings of the caller's that travel with a policy, shared by hash.

#include "ListHead.h"
#include "RbTree.h"

#include <atomic>
#include <cstdint>

struct blob {
    std::atomic<int64_t> refcount;
    uint64_t hash;
    int32_t len;
    list_head link;
    rb_node node;
    unsigned char data[];
};

blob* alloc_blob(uint64_t hash, const void* bytes, int32_t len);
blob* ref_blob_safe(blob* b); // null once the count reached zero
blob* ref_blob(blob* b);
void deref_blob(blob* b);
int64_t blobs_count();
