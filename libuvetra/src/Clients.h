#pragma once
// The monitor clients: their list, their masks, and calling them. Callbacks run without the list's lock,
// so that a callback may set masks, create or destroy clients (its own included) without waiting for
// itself.

#include "ListHead.h"
#include "uvetra.h"

#include <atomic>
#include <cstdint>

struct uvetra_amclnt {
    std::atomic<int64_t> refcount;
    uvetra_amclnt_cb callback;
    void* context;
    uint64_t masks[MT_maximum];
    list_head link;
    // Callbacks of this client running now. Clients are called without the client list's lock, so
    // that a callback may change masks, create or destroy clients; the memory of a client whose last
    // reference went stays until its running callbacks are done.
    std::atomic<int64_t> pins;
    bool released;    // the last reference went (guarded by the pin mutex)
    bool pendingFree; // released from inside a callback: the last callback to end frees it
};

uvetra_amclnt* amclnt_addref_safe(uvetra_amclnt* client);
void amclnt_release(uvetra_amclnt* client);
// Calls an owner's callback (outside the client list's lock); 0 when the owner is gone.
int amclnt_call(uvetra_amclnt* client, const uvetra_moninfo* info);

// Calls each client that wants the record (its masks), or `target` alone when given; each while it is
// pinned, in list order.
void clients_deliver(const uvetra_moninfo* info, uvetra_amclnt* target);
// Whether this thread is inside a client's callback.
bool clients_in_callback();
// Takes every client off the list; each is freed once its running callbacks end.
void clients_retire_all();
