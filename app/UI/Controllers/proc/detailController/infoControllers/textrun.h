#pragma once
/*
 * The text-run scanner: finds the runs of text in a block of raw bytes and reports each to a callback.
 *
 * Two kinds of runs:
 *  - narrow runs (kind 1): printable ASCII (the tab and 0x20 to 0x7E) and two-byte characters whose lead
 *    byte lies in 0xA1..0xF6 and trail byte in 0xA1..0xFE (the GB2312 ranges);
 *  - UTF-16 runs (kind 2): little-endian units that are the tab, 0x20..0x7E or an ideograph U+4E01..U+9FBE,
 *    tried at even and at odd byte alignment; the units are converted to multibyte text with wcrtomb, a
 *    fresh conversion state per run, in the locale that was current on the creating thread when the scanner
 *    was made (pinned: later locale changes of any thread do not reach it).
 *
 * The bytes 0x00, 0x0A and 0x0D (units 0x0000, 0x000A, 0x000D) cut the block into segments; each segment
 * gives at most one run, the text that ends it (trailing blanks skipped, at most max_len bytes or units back
 * from its last non-blank, leading blanks dropped, at least min_len left).
 *
 * Runs are reported in order: every narrow run of the block, then the even-aligned UTF-16 runs, then the
 * odd-aligned ones (that pass leaves out the block's last byte).
 *
 * Failures set errno to a negative value: -22 for bad arguments, -12 when memory is short, -5 when a read
 * of textrun_scan_reader fails. A scanner is used by one thread at a time.
 */

#include <locale.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { TEXTRUN_NARROW = 1, TEXTRUN_UTF16 = 2 };

/* One run, as the callback sees it; valid while the callback runs (copy what you keep). */
typedef struct textrun_hit {
    uint32_t kind;     /* TEXTRUN_NARROW or TEXTRUN_UTF16 */
    uintptr_t address; /* the scan's base plus the offset of the run's first byte in the block */
    int32_t length;    /* text bytes plus 1 (the NUL) */
    const char* text;  /* the block's own bytes (narrow) or the converted text (UTF-16), NUL-terminated */
} textrun_hit;

typedef void (*textrun_callback)(const textrun_hit* hit, void* user);

typedef struct textrun_scanner {
    int32_t max_len;           /* most bytes (narrow) or units (UTF-16) of one run */
    int32_t min_len;           /* fewest bytes or units of a run, at least 2 */
    int64_t count;             /* runs reported since the scanner was made */
    char* buf;                 /* 3 * max_len + 1 bytes: the text of the run being reported */
    uint32_t flags;            /* TEXTRUN_NARROW and/or TEXTRUN_UTF16: the passes to run */
    textrun_callback callback; /* may be null */
    void* user;                /* handed to the callback */
    locale_t locale;           /* the pinned locale of the UTF-16 conversion */
    int32_t ascii_same;        /* every ASCII text unit converts to its own single byte there */
} textrun_scanner;

/* A new scanner, or null with errno -22 (max_len < min_len or min_len < 2) or -12 (no memory, or a buffer
 * of 3 * max_len + 1 bytes that a signed 32-bit size cannot hold). On success errno is 0. */
textrun_scanner* textrun_create(int32_t min_len, int32_t max_len, uint32_t flags, textrun_callback callback,
                                void* user);

/* Frees the scanner; null is allowed. */
void textrun_free(textrun_scanner* scanner);

/* Scans `len` bytes at `block` and returns the scanner's count afterwards; 0 with errno -22 when the
 * scanner is null, has no buffer or len < min_len. */
int64_t textrun_scan(textrun_scanner* scanner, uintptr_t base, const void* block, int64_t len);

/* Reads `len` bytes at `offset` of the scanned region into `buffer`; 0 on success, anything else fails. */
typedef int (*textrun_reader)(void* user, uint64_t offset, void* buffer, size_t len);

/* Scans a region of `len` bytes that `read` hands out in windows of `window` bytes (0: the default of
 * 4 MiB), with the same runs, in the same order, as textrun_scan of the whole region. Memory stays bounded
 * by the window and max_len, whatever the region's size. Returns the count, or -1 with errno -5 when a read
 * fails (runs reported before the failure stay reported) or -12 when memory is short; 0 with errno -22 for
 * bad arguments as textrun_scan. */
int64_t textrun_scan_reader(textrun_scanner* scanner, uintptr_t base, uint64_t len, textrun_reader read,
                            void* read_user, size_t window);

#ifdef __cplusplus
}
#endif
