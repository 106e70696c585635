#pragma once
// The 64-byte message head in front of every queued record, and the record builder.

#include "ListHead.h"
#include "uvetra.h"

#include <cstdarg>
#include <cstdint>

struct uvetra_msghead {
    int64_t held;        // 1: carries a held EndpointSecurity message; 0: a record to deliver
    void* target;        // record: the target client (null for a broadcast); held: its delayed context
    void* blob;          // blob reference kept with a held message
    uint32_t open_flags; // held: the open flags to grant when allowed
    uint32_t reserved0;
    void* esclnt;   // held: the EndpointSecurity client
    void* esmsg;    // held: the library's copy of the message
    list_head link; // queue link
};
static_assert(sizeof(uvetra_msghead) == 64);
static_assert(offsetof(uvetra_msghead, target) == 8 && offsetof(uvetra_msghead, blob) == 16);
static_assert(offsetof(uvetra_msghead, open_flags) == 24 && offsetof(uvetra_msghead, link) == 48);

constexpr size_t kMsgHeadSize = sizeof(uvetra_msghead);
constexpr size_t kBlockSizeFull = kMsgHeadSize + UVETRA_MONINFO_SIZE;         // classes 0-2
constexpr size_t kBlockSizeNetmon = kMsgHeadSize + UVETRA_NETMON_RECORD_SIZE; // class 3
static_assert(kBlockSizeFull == 2192 && kBlockSizeNetmon == 720);

inline uvetra_moninfo* msghead_record(uvetra_msghead* head) {
    return reinterpret_cast<uvetra_moninfo*>(reinterpret_cast<char*>(head) + kMsgHeadSize);
}
inline size_t msghead_block_size(int32_t mon_type) {
    return mon_type == MT_netmon ? kBlockSizeNetmon : kBlockSizeFull;
}

// A zeroed block for a record of the class, and its release. Released blocks are kept for reuse up
// to a bound, so that a steady stream of events does not go through the system allocator each time.
uvetra_msghead* msghead_alloc(int32_t mon_type);
void msghead_release(uvetra_msghead* head);

// A new zeroed block with its record filled from the values (see the value order per event);
// null for a class above 3, a type above 31 or exhausted memory. Texts come as (pointer, uint64
// length) pairs; int32 values as int; directory and tcp flags as int64; file_pos as int64.
uvetra_msghead* alloc_fill_infobuf(uint32_t mon_type, uint32_t act, int32_t pid, ...);
uvetra_msghead* valloc_fill_infobuf(uint32_t mon_type, uint32_t act, int32_t pid, va_list values);
// A copy of a block's record in a new block (head zeroed).
uvetra_msghead* msghead_clone_record(uvetra_msghead* head);
