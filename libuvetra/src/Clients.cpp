#include "Clients.h"
#include "EventTables.h"
#include "Interceptor.h"
#include "Tralloc.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace {

struct ClientList {
    std::shared_mutex lock;
    list_head head{&head, &head};
};

ClientList& uvetra_amclnt_list = *new ClientList;

std::shared_mutex glob_actmsks_lock;
uint64_t uvetra_glob_actmsks[MT_maximum];

void freeClient(uvetra_amclnt* client) {
    client->~uvetra_amclnt();
    tralloc_free(client);
}

// A client is pinned while one of its callbacks runs, so that its memory outlives the call; a release of
// its last reference from another thread waits until its callbacks are done, so that nothing is called
// once a host's destroy has returned.
std::mutex& pin_mutex = *new std::mutex;
std::condition_variable& pin_cond = *new std::condition_variable;
thread_local int callback_depth = 0;

// Called under the client list's lock (either mode).
bool pinLocked(uvetra_amclnt* client) {
    if (client->refcount.load() <= 0)
        return false;
    client->pins.fetch_add(1);
    return true;
}

void unpin(uvetra_amclnt* client) {
    bool freeIt = false, wake = false;
    {
        std::lock_guard<std::mutex> lock(pin_mutex);
        if (client->pins.fetch_sub(1) == 1 && client->released) {
            freeIt = std::exchange(client->pendingFree, false);
            wake = !freeIt;
        }
    }
    if (wake)
        pin_cond.notify_all();
    if (freeIt)
        freeClient(client);
}

int callPinned(uvetra_amclnt* client, const uvetra_moninfo* info, unsigned act) {
    int result = 0;
    if (client->refcount.load() > 0) {
        ++callback_depth;
        result = client->callback(info, client->context, act);
        --callback_depth;
    }
    unpin(client);
    return result;
}

// Frees a client that is off the list, once the callbacks already running end. No further callback
// starts: a pinned call checks the count before it calls.
void retireClient(uvetra_amclnt* client) {
    std::unique_lock<std::mutex> lock(pin_mutex);
    client->refcount.store(0);
    client->released = true;
    if (client->pins.load() != 0) {
        if (callback_depth > 0) {
            // Inside a callback (maybe this client's own): the last one to end frees it.
            client->pendingFree = true;
            return;
        }
        pin_cond.wait(lock, [&] { return client->pins.load() == 0; });
    }
    lock.unlock();
    freeClient(client);
}

} // namespace

void clients_deliver(const uvetra_moninfo* info, uvetra_amclnt* target) {
    const uint32_t act = info->header.act;
    // The clients to call, in list order; a host has a few.
    constexpr size_t kInline = 8;
    uvetra_amclnt* inline_clients[kInline];
    std::vector<uvetra_amclnt*> more;
    size_t count = 0;
    {
        std::shared_lock<std::shared_mutex> lock(uvetra_amclnt_list.lock);
        for (list_head* l = uvetra_amclnt_list.head.next; l != &uvetra_amclnt_list.head; l = l->next) {
            uvetra_amclnt* client = list_entry(l, uvetra_amclnt, link);
            bool wanted =
                target ? client == target
                       : act < UVETRA_TYPES_PER_CLASS && (client->masks[info->header.mon_type] >> act) & 1;
            if (!wanted || !pinLocked(client))
                continue;
            if (count < kInline)
                inline_clients[count] = client;
            else
                more.push_back(client);
            ++count;
            if (target)
                break;
        }
    }
    for (size_t i = 0; i < count; ++i)
        callPinned(i < kInline ? inline_clients[i] : more[i - kInline], info, act);
}

bool clients_in_callback() {
    return callback_depth > 0;
}

uvetra_amclnt* amclnt_addref_safe(uvetra_amclnt* client) {
    if (!client)
        return nullptr;
    int64_t count = client->refcount.load();
    while (count > 0) {
        if (client->refcount.compare_exchange_weak(count, count + 1))
            return client;
    }
    return nullptr;
}

void amclnt_release(uvetra_amclnt* client) {
    if (client->refcount.fetch_sub(1) != 1)
        return;
    {
        std::unique_lock<std::shared_mutex> lock(uvetra_amclnt_list.lock);
        if (client->link.next)
            list_del(&client->link);
    }
    // Unlinked: nothing pins it any more.
    retireClient(client);
}

int amclnt_call(uvetra_amclnt* client, const uvetra_moninfo* info) {
    bool pinned = false;
    {
        std::shared_lock<std::shared_mutex> lock(uvetra_amclnt_list.lock);
        for (list_head* l = uvetra_amclnt_list.head.next; l != &uvetra_amclnt_list.head; l = l->next) {
            if (list_entry(l, uvetra_amclnt, link) == client) {
                pinned = pinLocked(client);
                break;
            }
        }
    }
    return pinned ? callPinned(client, info, info->header.act) : 0;
}

void clients_retire_all() {
    // The clients leave the list at once; each is freed once its running callbacks end. The waits
    // hold no lock of the library, so that such a callback may still create or destroy clients, or
    // call init.
    std::vector<uvetra_amclnt*> retired;
    {
        std::unique_lock<std::shared_mutex> lock(uvetra_amclnt_list.lock);
        while (!list_empty(&uvetra_amclnt_list.head)) {
            list_head* first = uvetra_amclnt_list.head.next;
            list_del(first);
            retired.push_back(list_entry(first, uvetra_amclnt, link));
        }
    }
    for (uvetra_amclnt* client : retired)
        retireClient(client);
}

extern "C" {

UVETRA_EXPORT int32_t uvetra_amclnt_creat(uvetra_amclnt** handle, uvetra_amclnt_cb callback, void* context) {
    if (!handle || !callback)
        return UVETRA_EINVAL;
    void* memory = tralloc_calloc(sizeof(uvetra_amclnt));
    if (!memory)
        return UVETRA_ENOMEM;
    auto* client = new (memory) uvetra_amclnt();
    client->refcount.store(1);
    client->callback = callback;
    client->context = context;
    {
        std::unique_lock<std::shared_mutex> lock(uvetra_amclnt_list.lock);
        list_add_tail(&client->link, &uvetra_amclnt_list.head);
    }
    *handle = client;
    return UVETRA_OK;
}

UVETRA_EXPORT int32_t uvetra_amclnt_destroy(uvetra_amclnt* handle) {
    if (!handle)
        return UVETRA_EINVAL;
    amclnt_release(handle);
    return UVETRA_OK;
}

UVETRA_EXPORT int32_t uvetra_amclnt_set_broadcast_masks(uvetra_amclnt* handle, const uint64_t* masks) {
    if (!handle || !masks)
        return UVETRA_EINVAL;
    {
        // Storing this client's masks, combining all clients' masks and moving the counts happen
        // under one lock, so that concurrent callers cannot leave a stale combination behind.
        std::unique_lock<std::shared_mutex> clients(uvetra_amclnt_list.lock);
        std::memcpy(handle->masks, masks, sizeof handle->masks);
        uint64_t combined[MT_maximum] = {};
        for (list_head* l = uvetra_amclnt_list.head.next; l != &uvetra_amclnt_list.head; l = l->next) {
            uvetra_amclnt* client = list_entry(l, uvetra_amclnt, link);
            for (int c = 0; c < MT_maximum; ++c)
                combined[c] |= client->masks[c];
        }
        std::unique_lock<std::shared_mutex> glob(glob_actmsks_lock);
        for (uint32_t c = 0; c < MT_maximum; ++c) {
            for (uint32_t t = 0; t < UVETRA_TYPES_PER_CLASS; ++t) {
                if ((uvetra_glob_actmsks[c] >> t) & 1)
                    actref_decrease(c, t, ACTREF_BROADCAST);
            }
            uvetra_glob_actmsks[c] = combined[c];
            for (uint32_t t = 0; t < UVETRA_TYPES_PER_CLASS; ++t) {
                if ((combined[c] >> t) & 1)
                    actref_increase(c, t, ACTREF_BROADCAST);
            }
        }
    }
    return interceptor_restart_watchpoints();
}

} // extern "C"
