#pragma once
// The event descriptor table and the map from an event to the EndpointSecurity types that report it.

#include "uvetra.h"

#include <atomic>
#include <cstdint>

enum EventFlags : uint32_t { EVT_HAS_AUTH = 1, EVT_HAS_NOTIFY = 2, EVT_NEVER_DROP = 4 };

struct evtdsc {
    uint32_t flags;
    uint32_t reserved0;
    std::atomic<int64_t> policy_count;
    std::atomic<int64_t> broadcast_count;
    int64_t reserved1;
};
static_assert(sizeof(evtdsc) == 32);
static_assert(offsetof(evtdsc, policy_count) == 8 && offsetof(evtdsc, broadcast_count) == 16);

extern evtdsc evtdsc_table[MT_maximum][UVETRA_TYPES_PER_CLASS];

constexpr int32_t kEsListEnd = 88;
// Per event: up to three AUTH types, then up to three NOTIFY types, each list ended by 88.
extern const int32_t es_evtype_map[MT_maximum][UVETRA_TYPES_PER_CLASS][6];

enum ActrefWhich { ACTREF_BROADCAST = 0, ACTREF_POLICY = 1 };
void actref_increase(uint32_t mon_type, uint32_t act, int which);
void actref_decrease(uint32_t mon_type, uint32_t act, int which);

inline int64_t evt_policy_count(uint32_t mon_type, uint32_t act) {
    return evtdsc_table[mon_type][act].policy_count.load(std::memory_order_relaxed);
}
inline int64_t evt_broadcast_count(uint32_t mon_type, uint32_t act) {
    return evtdsc_table[mon_type][act].broadcast_count.load(std::memory_order_relaxed);
}
