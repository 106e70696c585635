#pragma once
// Policy domains owned by monitor clients, their policies, and the verdict queries.

#include "MsgHead.h"
#include "uvetra.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct blob;
struct uvetra_delayed_context;

void poldom_init();
// Detaches every domain, refuses new ones and releases each domain once.
void poldom_finalize();
// Waits until every domain is freed (queries on other threads may hold some for a moment, and call
// their owners meanwhile): to be called with no lock of the library held.
void poldom_wait_freed();

// The verdict for an event (0 allow, non-zero deny). subject2 may be null. The values are the
// event's record values (see alloc_fill_infobuf).
uint32_t uvetra_query_verdict(uint32_t mon_type, uint32_t act, int32_t pid, blob** b, uint32_t res_class,
                              const char* subject1, size_t len1, const char* subject2, size_t len2, ...);
// The same; when some matched owner decides later, *ctx receives a delayed context.
uint32_t uvetra_query_verdict_async(uvetra_delayed_context** ctx, uint32_t mon_type, uint32_t act,
                                    int32_t pid, blob** b, uint32_t res_class, const char* subject1,
                                    size_t len1, const char* subject2, size_t len2, ...);
// Finishes a delayed query on the worker thread: asks the delayed owners and returns the verdict.
uint32_t __uvetra_query_verdict(uvetra_delayed_context* ctx);
void delayed_context_free(uvetra_delayed_context* ctx);
// Frees the context together with its record block.
void delayed_context_discard(uvetra_delayed_context* ctx);
uvetra_msghead* uvetra_delayed_context_to_msghead(uvetra_delayed_context* ctx);
