#pragma once
// The message queue and the worker thread that delivers queued records to the monitor clients.

#include "Clients.h"
#include "ListHead.h"
#include "MsgHead.h"
#include "uvetra.h"

#include <atomic>
#include <cstdint>

constexpr int64_t kQueueThreshold = 500;

// Builds a record and queues it as a broadcast: 0 queued, 12 dropped (queue full and the event may
// be dropped), -12 no record could be built.
int uvetra_notify_user(uint32_t mon_type, uint32_t act, int32_t pid, ...);
int uvetra_vnotify_user(uint32_t mon_type, uint32_t act, int32_t pid, va_list values);

// Queues a record for one client; the block keeps a reference to the client until it is delivered
// or discarded. Never dropped. 0, or -14 when the client can no longer be referenced (the block is
// then freed).
int uvetra_queue_for_client(uvetra_msghead* head, uvetra_amclnt* client);

struct uvetra_delayed_context;
struct blob;
// Marks the block of a delayed context as a held EndpointSecurity message and queues it.
int uvetra_queue_syncmsg(uvetra_delayed_context* ctx, blob* b, uint32_t open_flags, void* esclnt,
                         void* esmsg);

void uvetra_free_msghead(uvetra_msghead* head);

// Events lost before they became records: `count` that the event source could not deliver (gaps
// in its numbering). Together with the records dropped at the full queue they are counted and
// logged, at most once a second; loss is never silent.
void uvetra_note_lost(uint64_t count);
struct uvetra_loss {
    uint64_t source; // not delivered by the event source
    uint64_t queue;  // dropped at the full queue
};
uvetra_loss uvetra_lost_events();
// A run of events from a source on this thread begins (true) or ends (false): records queued
// inside one wake the worker once at its end (or when many wait), not one by one.
void uvetra_event_run(bool begins);
int64_t uvetra_queued_count();
