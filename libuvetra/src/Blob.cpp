/*
 * Keeps reference-counted byte strings in one allocation each, indexed by hash in a red-black tree
 * and also linked in a list. Allocating a hash already present takes another reference on the
 * existing entry; the last dereference unlinks and frees it. One lock guards list, tree and count,
 * while reference counts change atomically outside it.
 */
#include "Blob.h"
#include "Tralloc.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

static_assert(offsetof(blob, data) == 64, "blob header");

namespace {

std::shared_mutex blobs_lock;
list_head blobs{&blobs, &blobs};
rb_root blobs_map;
int64_t nb_blobs = 0;

blob* entry(rb_node* node) {
    return list_entry(node, blob, node);
}

} // namespace

blob* ref_blob_safe(blob* b) {
    int64_t count = b->refcount.load();
    // A failed exchange reloads count, so a count that drops to zero meanwhile ends the loop and a
    // dying blob is never revived.
    while (count > 0) {
        if (b->refcount.compare_exchange_weak(count, count + 1))
            return b;
    }
    return nullptr;
}

blob* ref_blob(blob* b) {
    b->refcount.fetch_add(1);
    return b;
}

blob* alloc_blob(uint64_t hash, const void* bytes, int32_t len) {
    if (len < 0 || (len > 0 && !bytes))
        return nullptr;
    std::unique_lock<std::shared_mutex> lock(blobs_lock);
    // link ends at the empty child slot where the search stopped, so insertion needs no second
    // descent; the lock stays held throughout, so no equal hash can slip in.
    rb_node** link = &blobs_map.node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        blob* other = entry(parent);
        if (hash < other->hash) {
            link = &parent->rb_left;
        } else if (hash > other->hash) {
            link = &parent->rb_right;
        } else {
            if (other->len != len)
                return nullptr;
            return ref_blob_safe(other);
        }
    }
    void* memory = tralloc_calloc(sizeof(blob) + static_cast<size_t>(len));
    if (!memory)
        return nullptr;
    auto* b = new (memory) blob();
    b->refcount.store(1);
    b->hash = hash;
    b->len = len;
    if (len)
        std::memcpy(b->data, bytes, static_cast<size_t>(len));
    list_add_tail(&b->link, &blobs);
    rb_link_node(&b->node, parent, link);
    rb_insert_color(&b->node, &blobs_map);
    ++nb_blobs;
    return b;
}

void deref_blob(blob* b) {
    // fetch_sub returns the old value: 2 leaves one holder, 1 means this was the last.
    if (b->refcount.fetch_sub(1) != 1)
        return;
    {
        std::unique_lock<std::shared_mutex> lock(blobs_lock);
        list_del(&b->link);
        rb_erase(&b->node, &blobs_map);
        --nb_blobs;
    }
    b->~blob();
    tralloc_free(b);
}

int64_t blobs_count() {
    std::shared_lock<std::shared_mutex> lock(blobs_lock);
    return nb_blobs;
}
