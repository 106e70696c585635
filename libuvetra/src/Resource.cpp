/*
 * Shares reference-counted pattern resources through one process-wide list. alloc_resource
 * prepares a candidate outside the lock, then under it either returns an equal live resource or
 * links the candidate. The last deref_resource unlinks and frees.
 */
#include "Resource.h"
#include "Tralloc.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace {

std::shared_mutex resources_lock;
list_head resources{&resources, &resources};
int64_t nb_resources = 0;

void freeResource(resource* res) {
    match_pattern_free(&res->pat);
    // The object was placed in tralloc memory, so its destructor is called by hand before the
    // block goes back.
    res->~resource();
    tralloc_free(res);
}

bool samePattern(const resource* a, const resource* b) {
    if (a->res_class != b->res_class || pattern_kind(&a->pat) != pattern_kind(&b->pat) ||
        pattern_len(&a->pat) != pattern_len(&b->pat))
        return false;
    if (pattern_kind(&a->pat) == PATTERN_WILDCARD)
        return std::strcmp(a->pat.text, b->pat.text) == 0;
    return a->pat.hash == b->pat.hash;
}

} // namespace

resource* ref_resource(resource* res) {
    int64_t count = res->refcount.load();
    // A count of zero is final, as its owner is already on the way to freeing it. A failed
    // exchange reloads count.
    while (count > 0) {
        if (res->refcount.compare_exchange_weak(count, count + 1))
            return res;
    }
    return nullptr;
}

resource* alloc_resource(uint32_t res_class, const char* text, size_t len, int wildcard) {
    if (res_class > 1 || !text || !len)
        return nullptr;
    void* memory = tralloc_calloc(sizeof(resource));
    if (!memory)
        return nullptr;
    auto* res = new (memory) resource();
    res->refcount.store(1);
    res->res_class = res_class;
    if (!match_pattern_init(&res->pat, text, len, wildcard, res_class == 1)) {
        freeResource(res);
        return nullptr;
    }
    std::unique_lock<std::shared_mutex> lock(resources_lock);
    for (list_head* l = resources.next; l != &resources; l = l->next) {
        resource* other = list_entry(l, resource, link);
        // An equal resource whose count has reached zero is passed over, so a dying one and its
        // successor may briefly share the list.
        if (samePattern(other, res) && ref_resource(other)) {
            lock.unlock();
            freeResource(res);
            return other;
        }
    }
    if (wildcard)
        list_add_tail(&res->link, &resources);
    else
        list_add_front(&res->link, &resources);
    ++nb_resources;
    return res;
}

void deref_resource(resource* res) {
    if (res->refcount.fetch_sub(1) != 1)
        return;
    {
        std::unique_lock<std::shared_mutex> lock(resources_lock);
        // Waiting for the lock lets a search that is still reading res finish before it is freed.
        list_del(&res->link);
        --nb_resources;
    }
    freeResource(res);
}

int64_t resources_count() {
    std::shared_lock<std::shared_mutex> lock(resources_lock);
    return nb_resources;
}
