#pragma once
// The records of a read of a fanotify notification group: each event with its directory records (a
// header, a filesystem id, a handle and a name), and the keys that folders and names are kept by.
// Every pointer points into the read's buffer.

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/fanotify.h>

// What the C library's headers may not know yet.
#ifndef FAN_MARK_IGNORE_SURV
#define FAN_MARK_IGNORE_SURV 0x00000440
#endif
#ifndef FAN_RENAME
#define FAN_RENAME 0x10000000
#endif
#ifndef FAN_EVENT_INFO_TYPE_OLD_DFID_NAME
#define FAN_EVENT_INFO_TYPE_OLD_DFID_NAME 10
#define FAN_EVENT_INFO_TYPE_NEW_DFID_NAME 12
#endif

namespace fanotify {

// One event of a read, with its directory records (each a header, a filesystem id, a handle
// and a name).
struct NotifyEvent {
    fanotify_event_metadata meta;
    const unsigned char* dfid = nullptr;
    const unsigned char* oldDfid = nullptr;
    const unsigned char* newDfid = nullptr;
    const unsigned char* fid = nullptr; // the object itself (kernels that report it)
    size_t dfidLen = 0, oldLen = 0, newLen = 0, fidLen = 0;
};

// The event at `pos` of a read; false at the end. Records with names are padded to 4 bytes
// only: each header is copied out before it is read.
bool nextEvent(const unsigned char* buf, size_t len, size_t& pos, NotifyEvent& ev);

// What the folders and their places are kept by: the filesystem id and the handle, side by side.
std::string folderKey(const unsigned char* fsid, const unsigned char* fh, size_t handleSize);

// A handle record of an event: the filesystem id, the handle, and the name that follows them, when the record has
// one.
struct HandleRecord {
    const unsigned char* fsid = nullptr;
    const unsigned char* fh = nullptr;
    size_t handleSize = 0;
    std::string name;
    std::string key() const { return folderKey(fsid, fh, handleSize); }
};

// False when there is no record or it is too short for its handle.
bool parseHandleRecord(const unsigned char* info, size_t len, HandleRecord& r);

// A name in its directory, as a directory record gives it (filesystem, handle, name); it points
// into the read's buffer.
std::string_view nameKey(const unsigned char* info, size_t len);

} // namespace fanotify
