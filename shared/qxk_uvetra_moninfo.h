#pragma once
// One activity record as the service forwards it to the app and as the app's store keeps it:
// the event record followed by the path of the event's process (3152 bytes, little-endian).
// The path holds at most 255 bytes of text, NUL-terminated, the rest zero.

#include <stddef.h>
#include <stdint.h>

#include "uvetra.h"

#define QXK_PROC_PATH_SIZE 1024
#define QXK_UVETRA_MONINFO_SIZE 3152
// Longest process path that the service puts into a record.
#define QXK_PROC_PATH_MAX_TEXT 255

typedef struct qxk_uvetra_moninfo {
    uvetra_moninfo info;
    char procPath[QXK_PROC_PATH_SIZE];
} qxk_uvetra_moninfo;

#ifdef __cplusplus
static_assert(sizeof(qxk_uvetra_moninfo) == QXK_UVETRA_MONINFO_SIZE, "qxk_uvetra_moninfo size");
static_assert(offsetof(qxk_uvetra_moninfo, info) == 0, "qxk_uvetra_moninfo.info");
static_assert(offsetof(qxk_uvetra_moninfo, procPath) == UVETRA_MONINFO_SIZE, "qxk_uvetra_moninfo.procPath");
static_assert(alignof(qxk_uvetra_moninfo) == 8, "qxk_uvetra_moninfo alignment");
#else
_Static_assert(sizeof(qxk_uvetra_moninfo) == QXK_UVETRA_MONINFO_SIZE, "qxk_uvetra_moninfo size");
_Static_assert(offsetof(qxk_uvetra_moninfo, info) == 0, "qxk_uvetra_moninfo.info");
_Static_assert(offsetof(qxk_uvetra_moninfo, procPath) == UVETRA_MONINFO_SIZE, "qxk_uvetra_moninfo.procPath");
#endif
