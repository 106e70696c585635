/*
 * Keeps the policies that clients register and answers, for an event, whether they deny it. A
 * query resolves the process into program hashes, searches the listed domains under read locks,
 * and copies what it needs of each match into counted entries. With the locks dropped it then
 * queues notices to the domains' owners, calls them for a verdict, or parks the entries in a
 * delayed context for later. Policies are unlinked under their domain's write lock and freed
 * outside it, and a domain lives until its last reference goes. policy_domain_lock is taken before
 * a domain's lock.
 */
#include "PolicyDomain.h"
#include "Blob.h"
#include "Core.h"
#include "EventTables.h"
#include "Interceptor.h"
#include "Match.h"
#include "Murmur.h"
#include "ProcessTable.h"
#include "Program.h"
#include "RbTree.h"
#include "Resource.h"
#include "Tralloc.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

struct policy;

// lock guards counts, lists, trees and policies; link belongs to policy_domain_lock instead. Each
// policy sits on policies and, besides, either in the tree or on the list of its event, and counts
// adds up both.
struct uvetra_poldom {
    std::atomic<int64_t> refcount;
    list_head link; // in policy_domain_list; cleared when detached
    uvetra_amclnt* owner;
    list_head policies;
    std::shared_mutex lock;
    int64_t counts[MT_maximum][UVETRA_TYPES_PER_CLASS];
    list_head lists[MT_maximum][UVETRA_TYPES_PER_CLASS];
    rb_root trees[MT_maximum][UVETRA_TYPES_PER_CLASS];
};

// prog, b, resa and resb are counted references. domain is a plain pointer, which holds because
// the domain unlinks its policies before it is freed.
struct policy {
    uint64_t handle;
    uint64_t user_data;
    uvetra_poldom* domain;
    program* prog;
    blob* b;
    list_head all_link;
    list_head evt_link; // unused while the policy is in its event's tree
    uint32_t event_id;
    int32_t mode;
    int32_t kind;
    resource* resa;
    resource* resb;
    rb_node node;
    bool in_tree;
    uint64_t key;
};

namespace {

// What a query keeps of a match, so that it can go on without locks even after the policy itself
// is freed.
struct matched_entry {
    uint64_t handle;
    uint64_t user_data;
    uvetra_poldom* domain; // counted
    blob* b;               // counted, or null
    uint32_t event_id;
    int32_t mode;
    int32_t kind;
};

std::shared_mutex policy_domain_lock;
list_head policy_domain_list{&policy_domain_list, &policy_domain_list};
bool poldom_finalizing = false;

// Domains not freed yet, listed or not: a query on another thread (the network filter's) may hold
// one after it left the list, and with it a reference on its owner. Never destroyed, since such a
// thread may still release a domain while the process exits.
std::mutex& live_domains_mutex = *new std::mutex;
std::condition_variable& live_domains_cond = *new std::condition_variable;
int64_t live_domains = 0;

// An event id holds the class in its upper half: 0x00030002 is class 3, type 2.
inline uint32_t eventClass(uint32_t id) {
    return id >> 16;
}
inline uint32_t eventType(uint32_t id) {
    return id & 0xffff;
}

// Packs 8 + 8 + 8 + 4 + 4 = 32 bytes, leaving no padding that could make equal inputs hash apart.
// uvetra_alloc_policy and poldom_check_policies must pass the same fields in the same order, with
// zeros for a missing second resource.
uint64_t respol_rbhash_calc(uint64_t progHash, uint64_t hashA, uint64_t hashB, uint32_t lenA, uint32_t lenB) {
    unsigned char key[32];
    std::memcpy(key, &progHash, 8);
    std::memcpy(key + 8, &hashA, 8);
    std::memcpy(key + 16, &hashB, 8);
    std::memcpy(key + 24, &lenA, 4);
    std::memcpy(key + 28, &lenB, 4);
    return murmur_hash64(key, sizeof key);
}

policy* treeEntry(rb_node* node) {
    return list_entry(node, policy, node);
}

policy* treeFind(rb_root* root, uint64_t key) {
    rb_node* node = root->node;
    while (node) {
        policy* p = treeEntry(node);
        if (key < p->key)
            node = node->rb_left;
        else if (key > p->key)
            node = node->rb_right;
        else
            return p;
    }
    return nullptr;
}

// Refuses a second policy with the same key, which the caller then puts on the event list, so that
// both are still found.
bool treeInsert(rb_root* root, policy* pol) {
    rb_node** link = &root->node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        policy* other = treeEntry(parent);
        if (pol->key < other->key)
            link = &parent->rb_left;
        else if (pol->key > other->key)
            link = &parent->rb_right;
        else
            return false;
    }
    rb_link_node(&pol->node, parent, link);
    rb_insert_color(&pol->node, root);
    return true;
}

// A count of zero means the domain is being freed and must not be revived, so a plain increment
// won't do. A failed exchange reloads count, and the loop tests it again.
uvetra_poldom* poldomAddrefSafe(uvetra_poldom* d) {
    int64_t count = d->refcount.load();
    while (count > 0) {
        if (d->refcount.compare_exchange_weak(count, count + 1))
            return d;
    }
    return nullptr;
}

// Also takes a half-built policy: it comes from zeroed memory, so references never taken are null.
void releasePolicyRefs(policy* pol) {
    if (pol->resa)
        deref_resource(pol->resa);
    if (pol->resb)
        deref_resource(pol->resb);
    if (pol->prog)
        deref_program(pol->prog);
    if (pol->b)
        deref_blob(pol->b);
    tralloc_free(pol);
}

// Takes the policy out of its domain (the domain's write lock is held) and gives back its counts.
void unlinkPolicy(uvetra_poldom* d, policy* pol) {
    uint32_t c = eventClass(pol->event_id), t = eventType(pol->event_id);
    list_del(&pol->all_link);
    if (pol->in_tree)
        rb_erase(&pol->node, &d->trees[c][t]);
    else
        list_del(&pol->evt_link);
    --d->counts[c][t];
    actref_decrease(c, t, ACTREF_POLICY);
}

// Runs once, on the last reference, and takes both locks exclusively, so a caller must hold
// neither of them.
void policy_domain_release(uvetra_poldom* d) {
    {
        std::unique_lock<std::shared_mutex> lock(policy_domain_lock);
        if (d->link.next)
            list_del(&d->link);
    }
    std::vector<policy*> doomed;
    {
        std::unique_lock<std::shared_mutex> lock(d->lock);
        while (!list_empty(&d->policies)) {
            policy* pol = list_entry(d->policies.next, policy, all_link);
            unlinkPolicy(d, pol);
            doomed.push_back(pol);
        }
    }
    for (policy* pol : doomed)
        releasePolicyRefs(pol);
    amclnt_release(d->owner);
    d->~uvetra_poldom();
    tralloc_free(d);
    // Counted down last, so poldom_wait_freed returns only after the owner's reference and the
    // memory are given back.
    std::lock_guard<std::mutex> lock(live_domains_mutex);
    if (--live_domains == 0)
        live_domains_cond.notify_all();
}

void poldomRelease(uvetra_poldom* d) {
    if (d->refcount.fetch_sub(1) == 1)
        policy_domain_release(d);
}

void releaseEntry(matched_entry* e) {
    if (e->b)
        deref_blob(e->b);
    poldomRelease(e->domain);
    delete e;
}

// A matched policy: an entry with its own references, or null when they cannot be taken.
matched_entry* policy_matched(policy* pol) {
    if (pol->kind < 0)
        return nullptr;
    if (!poldomAddrefSafe(pol->domain))
        return nullptr;
    blob* b = nullptr;
    if (pol->b && !(b = ref_blob_safe(pol->b))) {
        poldomRelease(pol->domain);
        return nullptr;
    }
    return new matched_entry{pol->handle,   pol->user_data, pol->domain, b,
                             pol->event_id, pol->mode,      pol->kind};
}

bool hasHash(const std::vector<uint64_t>& hashes, uint64_t h) {
    return std::find(hashes.begin(), hashes.end(), h) != hashes.end();
}

// Searches one domain (its read lock held). Returns false when the domain exempted the event.
bool poldom_check_policies(uvetra_poldom* d, uint32_t c, uint32_t t, uint32_t resClass,
                           const std::vector<uint64_t>& hashes, const match_string* ms1,
                           const match_string* ms2, std::vector<matched_entry*>& found) {
    auto take = [&](policy* pol) {
        // An exempting policy ends the search of this domain. Entries found earlier stay in found
        // for the caller to release.
        if (pol->mode == UVETRA_VERDICT_EXEMPT)
            return false;
        if (matched_entry* e = policy_matched(pol))
            found.push_back(e);
        return true;
    };
    // Exact policies: each program hash gives one key, so the cost is a tree descent per hash and
    // not a walk over the policies.
    if (d->trees[c][t].node) {
        for (uint64_t h : hashes) {
            uint64_t key =
                respol_rbhash_calc(h, ms1->hash, ms2 ? ms2->hash : 0, ms1->len, ms2 ? ms2->len : 0);
            policy* pol = treeFind(&d->trees[c][t], key);
            // The lookup key is built without the resource class, and being a hash it might
            // collide, so class and program are compared again.
            if (pol && pol->resa->res_class == resClass && pol->prog->hash == h && !take(pol))
                return false;
        }
    }
    for (list_head* l = d->lists[c][t].next; l != &d->lists[c][t]; l = l->next) {
        policy* pol = list_entry(l, policy, evt_link);
        if (!pol->resa || pol->resa->res_class != resClass)
            continue;
        // A policy with two resources needs a second subject that matches; one with a single
        // resource applies only when the query has no second subject.
        if (pol->resb ? !(ms2 && match_pattern(&pol->resb->pat, ms2)) : ms2 != nullptr)
            continue;
        if (!match_pattern(&pol->resa->pat, ms1) || !hasHash(hashes, pol->prog->hash))
            continue;
        if (!take(pol))
            return false;
    }
    return true;
}

uint32_t uvetra_check_policies(uvetra_delayed_context** ctxOut, uint32_t c, uint32_t t, int32_t pid,
                               uint32_t resClass, const char* s1, size_t len1, const char* s2, size_t len2,
                               va_list values);

} // namespace

// Holds what is left to ask after a first verdict. The entries carry references;
// delayed_context_free leaves the block alone, while delayed_context_discard releases it too.
struct uvetra_delayed_context {
    uvetra_msghead* block;
    std::vector<matched_entry*> entries;
    uint32_t verdict;
};

namespace {

void fillEntry(uvetra_moninfo* rec, const matched_entry* e, uint32_t verdict) {
    rec->header.policy_handle = e->handle;
    rec->header.policy_data = e->user_data;
    rec->header.denied = verdict != 0 ? 1 : 0;
}

// Answers the highest verdict among the matches, 0 when nothing matches. ctxOut decides how
// UVETRA_VERDICT_OWNER_LATER is treated: with it those entries are put aside, without it they are
// settled here like the other owner policies.
uint32_t uvetra_check_policies(uvetra_delayed_context** ctxOut, uint32_t c, uint32_t t, int32_t pid,
                               uint32_t resClass, const char* s1, size_t len1, const char* s2, size_t len2,
                               va_list values) {
    if (c >= MT_maximum || t >= UVETRA_TYPES_PER_CLASS || evt_policy_count(c, t) == 0 || !s1)
        return 0;
    process* proc = get_or_learn_process(pid);
    if (!proc)
        return 0;
    if (proc->flags.load() & kProcessDying) {
        put_process(proc);
        return 0;
    }
    match_string ms1, ms2;
    if (!match_string_init(&ms1, s1, len1)) {
        put_process(proc);
        return 0;
    }
    bool haveS2 = s2 != nullptr;
    if (haveS2 && !match_string_init(&ms2, s2, len2)) {
        match_string_free(&ms1);
        put_process(proc);
        return 0;
    }
    std::vector<uint64_t> hashes = process_bound_hashes(proc);
    put_process(proc);

    std::vector<matched_entry*> live;
    std::vector<matched_entry*> exempted;
    {
        std::shared_lock<std::shared_mutex> domains(policy_domain_lock);
        for (list_head* l = policy_domain_list.next; l != &policy_domain_list; l = l->next) {
            uvetra_poldom* d = list_entry(l, uvetra_poldom, link);
            // Collected per domain, because an exemption drops the matches of its own domain and
            // leaves the others' standing.
            std::vector<matched_entry*> found;
            bool kept;
            {
                std::shared_lock<std::shared_mutex> lock(d->lock);
                if (d->counts[c][t] == 0)
                    continue;
                kept = poldom_check_policies(d, c, t, resClass, hashes, &ms1, haveS2 ? &ms2 : nullptr, found);
            }
            (kept ? live : exempted).insert((kept ? live : exempted).end(), found.begin(), found.end());
        }
    }
    match_string_free(&ms1);
    if (haveS2)
        match_string_free(&ms2);
    // An exempting domain's matches are dropped; released outside the domain list's lock, since the
    // last reference on a domain unlinks it.
    for (matched_entry* e : exempted)
        releaseEntry(e);

    uint32_t verdict = 0;
    uvetra_msghead* block = nullptr;
    std::vector<matched_entry*> delayed;
    // The first pass handles the UVETRA_VERDICT_DENY entries, the second the rest, so owners
    // called from here are not asked about an event already refused. With one deny and one owner
    // policy, pass 0 sets verdict to 1, and pass 1 then queues the owner's record with denied = 1
    // and notify_only = 1 and makes no call.
    for (int pass = 0; pass < 2; ++pass) {
        for (matched_entry*& e : live) {
            if (!e || (pass == 0) != (e->mode == UVETRA_VERDICT_DENY))
                continue;
            matched_entry* entry = e;
            e = nullptr;
            if (!block) {
                va_list copy;
                // valloc_fill_infobuf uses up its va_list; the copy keeps values fresh for the
                // next entry should this one get no block.
                va_copy(copy, values);
                block = valloc_fill_infobuf(c, t, pid, copy);
                va_end(copy);
                if (!block) {
                    releaseEntry(entry);
                    continue;
                }
            }
            if (ctxOut && entry->mode == UVETRA_VERDICT_OWNER_LATER) {
                delayed.push_back(entry);
                continue;
            }
            uvetra_moninfo* rec = msghead_record(block);
            fillEntry(rec, entry, verdict);
            uint32_t entryVerdict;
            if (verdict != 0 || entry->mode == UVETRA_VERDICT_DENY || entry->mode == UVETRA_VERDICT_NOTIFY) {
                rec->header.notify_only = 1;
                if (entry->mode == UVETRA_VERDICT_DENY)
                    rec->header.denied = 1;
                // The queue gets its own copy, since block is refilled for the next entry.
                if (uvetra_msghead* copy = msghead_clone_record(block))
                    uvetra_queue_for_client(copy, entry->domain->owner);
                entryVerdict = entry->mode == UVETRA_VERDICT_DENY ? 1 : 0;
            } else {
                rec->header.notify_only = 0;
                entryVerdict = static_cast<uint32_t>(amclnt_call(entry->domain->owner, rec));
            }
            verdict = std::max(verdict, entryVerdict);
            releaseEntry(entry);
        }
    }
    // Entries put aside take the block with them into the context; the verdict answered here is
    // the one reached without them.
    if (!delayed.empty()) {
        auto* ctx = new (std::nothrow) uvetra_delayed_context{block, std::move(delayed), verdict};
        if (ctx) {
            *ctxOut = ctx;
            return verdict;
        }
        // A failed nothrow new never runs the initializer, so delayed has not been moved from and
        // still holds its entries.
        for (matched_entry* e : delayed)
            releaseEntry(e);
    }
    msghead_release(block);
    return verdict;
}

} // namespace

void poldom_init() {}

void poldom_finalize() {
    std::vector<uvetra_poldom*> detached;
    {
        std::unique_lock<std::shared_mutex> lock(policy_domain_lock);
        // Set under the same lock that uvetra_poldom_creat holds while linking, so no domain can
        // join the list behind this loop.
        poldom_finalizing = true;
        while (!list_empty(&policy_domain_list)) {
            list_head* first = policy_domain_list.next;
            list_del(first);
            detached.push_back(list_entry(first, uvetra_poldom, link));
        }
    }
    for (uvetra_poldom* d : detached)
        poldomRelease(d);
}

// Belongs after poldom_finalize: a domain still on the list keeps its reference and would hold up
// the wait.
void poldom_wait_freed() {
    std::unique_lock<std::mutex> lock(live_domains_mutex);
    live_domains_cond.wait(lock, [] { return live_domains == 0; });
}

uint32_t uvetra_query_verdict(uint32_t mon_type, uint32_t act, int32_t pid, blob** b, uint32_t res_class,
                              const char* subject1, size_t len1, const char* subject2, size_t len2, ...) {
    (void)b;
    va_list ap;
    va_start(ap, len2);
    uint32_t verdict =
        uvetra_check_policies(nullptr, mon_type, act, pid, res_class, subject1, len1, subject2, len2, ap);
    va_end(ap);
    return verdict;
}

// A non-null *ctx means the verdict is not final: the caller has to run __uvetra_query_verdict for
// the rest and then give the context back through delayed_context_free or delayed_context_discard.
uint32_t uvetra_query_verdict_async(uvetra_delayed_context** ctx, uint32_t mon_type, uint32_t act,
                                    int32_t pid, blob** b, uint32_t res_class, const char* subject1,
                                    size_t len1, const char* subject2, size_t len2, ...) {
    (void)b;
    *ctx = nullptr;
    va_list ap;
    va_start(ap, len2);
    uint32_t verdict =
        uvetra_check_policies(ctx, mon_type, act, pid, res_class, subject1, len1, subject2, len2, ap);
    va_end(ap);
    return verdict;
}

// Each owner sees in denied whether an earlier one refused, and is asked even then. The verdict
// starts from the first phase and can only rise: 0, then answers 0 and 1, ends at 1. Entries are
// released as they are asked, so delayed_context_free has nothing left to release.
uint32_t __uvetra_query_verdict(uvetra_delayed_context* ctx) {
    uint32_t verdict = ctx->verdict;
    uvetra_moninfo* rec = msghead_record(ctx->block);
    for (matched_entry*& e : ctx->entries) {
        rec->header.notify_only = 0;
        fillEntry(rec, e, verdict);
        verdict = std::max(verdict, static_cast<uint32_t>(amclnt_call(e->domain->owner, rec)));
        releaseEntry(e);
        e = nullptr;
    }
    ctx->entries.clear();
    ctx->verdict = verdict;
    return verdict;
}

// Leaves the block alone, so that it can live on after the context; a caller that still needs it
// must fetch it first with uvetra_delayed_context_to_msghead.
void delayed_context_free(uvetra_delayed_context* ctx) {
    for (matched_entry* e : ctx->entries) {
        if (e)
            releaseEntry(e);
    }
    delete ctx;
}

void delayed_context_discard(uvetra_delayed_context* ctx) {
    uvetra_msghead* block = ctx->block;
    delayed_context_free(ctx);
    msghead_release(block);
}

uvetra_msghead* uvetra_delayed_context_to_msghead(uvetra_delayed_context* ctx) {
    return ctx->block;
}

extern "C" {

UVETRA_EXPORT uvetra_poldom* uvetra_poldom_creat(uvetra_amclnt* owner) {
    if (!owner)
        return nullptr;
    void* memory = tralloc_calloc(sizeof(uvetra_poldom));
    if (!memory)
        return nullptr;
    auto* d = new (memory) uvetra_poldom();
    d->refcount.store(1);
    list_init(&d->policies);
    for (auto& row : d->lists)
        for (list_head& l : row)
            list_init(&l);
    std::unique_lock<std::shared_mutex> lock(policy_domain_lock);
    if (poldom_finalizing || !amclnt_addref_safe(owner)) {
        lock.unlock();
        d->~uvetra_poldom();
        tralloc_free(d);
        return nullptr;
    }
    d->owner = owner;
    list_add_tail(&d->link, &policy_domain_list);
    {
        std::lock_guard<std::mutex> live(live_domains_mutex);
        ++live_domains;
    }
    return d;
}

// Gives up one reference. Queries that still hold entries keep the domain alive, and its policies
// stay in place until the last reference goes.
UVETRA_EXPORT void uvetra_poldom_destroy(uvetra_poldom* domain) {
    if (domain)
        poldomRelease(domain);
}

// Specs that are invalid or cannot be built are skipped and the handles are packed: of three specs
// with a bad second one, handles[0] and handles[1] belong to the first and third, and the answer
// is 2.
UVETRA_EXPORT int32_t uvetra_alloc_policy(uvetra_poldom* domain, const uvetra_policy_spec* specs,
                                          uint64_t* handles, int32_t count) {
    if (!domain || !specs || !handles || count <= 0)
        return 0;
    int32_t created = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uvetra_policy_spec& spec = specs[i];
        uint32_t c = eventClass(spec.event_id), t = eventType(spec.event_id);
        if (c >= MT_maximum || t >= UVETRA_TYPES_PER_CLASS)
            continue;
        bool action = spec.kind == UVETRA_POLICY_ACTION && !spec.resa.text;
        bool resourceControl = spec.kind == UVETRA_POLICY_RESOURCE && spec.resa.text;
        if (!action && !resourceControl)
            continue;
        const char* texts[4] = {spec.proc_path, spec.proc_cmdln, spec.parent_path, spec.parent_cmdln};
        int wild[4];
        for (int k = 0; k < 4; ++k) {
            wild[k] = texts[k] ? has_wildcard(texts[k]) : 1;
            if (!texts[k])
                texts[k] = "*";
        }
        program* prog = __alloc_program(texts, wild);
        if (!prog)
            continue;
        resource* resa = nullptr;
        resource* resb = nullptr;
        blob* b = nullptr;
        bool ok = true;
        if (resourceControl) {
            resa = alloc_resource(spec.resa.res_class, spec.resa.text, strlen(spec.resa.text),
                                  has_wildcard(spec.resa.text));
            ok = resa != nullptr;
            if (ok && spec.resb.text) {
                resb = alloc_resource(spec.resb.res_class, spec.resb.text, strlen(spec.resb.text),
                                      has_wildcard(spec.resb.text));
                ok = resb != nullptr;
            }
        }
        if (ok && spec.blob.bytes) {
            b = alloc_blob(murmur_hash64(spec.blob.bytes, static_cast<size_t>(std::max(spec.blob.len, 0))),
                           spec.blob.bytes, spec.blob.len);
            ok = b != nullptr;
        }
        // The policy is complete, user data included, before anything can find it.
        policy* pol = nullptr;
        if (ok)
            pol = static_cast<policy*>(tralloc_calloc(sizeof(policy)));
        if (pol) {
            pol->handle = reinterpret_cast<uint64_t>(pol);
            pol->user_data = spec.user_data;
            pol->domain = domain;
            pol->event_id = spec.event_id;
            pol->mode = spec.verdict_mode;
            pol->kind = action ? UVETRA_POLICY_ACTION : UVETRA_POLICY_RESOURCE;
            // The policy takes references of its own; those of the allocation are dropped at the
            // end of the loop in success and failure alike.
            pol->prog = ref_program(prog);
            pol->b = b ? ref_blob_safe(b) : nullptr;
            pol->resa = resa ? ref_resource(resa) : nullptr;
            pol->resb = resb ? ref_resource(resb) : nullptr;
            if (!pol->prog || (b && !pol->b) || (resa && !pol->resa) || (resb && !pol->resb)) {
                releasePolicyRefs(pol);
                pol = nullptr;
            }
        }
        if (pol) {
            // A key can stand in for the comparison only when each resource is exact. Other
            // policies, and exact ones whose key is taken, go on the event's list.
            bool exact = resourceControl && pattern_kind(&resa->pat) == PATTERN_EXACT &&
                         (!resb || pattern_kind(&resb->pat) == PATTERN_EXACT);
            if (exact)
                pol->key = respol_rbhash_calc(prog->hash, resource_hash(resa), resb ? resource_hash(resb) : 0,
                                              pattern_len(&resa->pat), resb ? pattern_len(&resb->pat) : 0);
            std::unique_lock<std::shared_mutex> lock(domain->lock);
            pol->in_tree = exact && treeInsert(&domain->trees[c][t], pol);
            if (!pol->in_tree)
                list_add_tail(&pol->evt_link, &domain->lists[c][t]);
            list_add_tail(&pol->all_link, &domain->policies);
            ++domain->counts[c][t];
            actref_increase(c, t, ACTREF_POLICY);
        }
        deref_program(prog);
        if (resa)
            deref_resource(resa);
        if (resb)
            deref_resource(resb);
        if (b)
            deref_blob(b);
        if (pol)
            handles[created++] = pol->handle;
    }
    interceptor_restart_watchpoints();
    return created;
}

// Handles are compared with the policies of this domain and not followed as pointers, so a handle
// of another domain, a zero or a repeated one changes nothing. The answer is that of
// interceptor_restart_watchpoints, not the number freed.
UVETRA_EXPORT int32_t uvetra_free_policy(uvetra_poldom* domain, const uint64_t* handles, int32_t count) {
    if (domain && handles && count > 0) {
        std::vector<policy*> doomed;
        {
            std::unique_lock<std::shared_mutex> lock(domain->lock);
            for (int32_t i = 0; i < count; ++i) {
                if (!handles[i])
                    continue;
                for (list_head* l = domain->policies.next; l != &domain->policies; l = l->next) {
                    policy* pol = list_entry(l, policy, all_link);
                    if (pol->handle == handles[i]) {
                        unlinkPolicy(domain, pol);
                        doomed.push_back(pol);
                        break;
                    }
                }
            }
        }
        // No query can still reach these: searches run under the domain's lock, and matches hold
        // copies.
        for (policy* pol : doomed)
            releasePolicyRefs(pol);
    }
    return interceptor_restart_watchpoints();
}

} // extern "C"
