/*
 * Splits the bytes of a fanotify read into events, and their info records into handles, names and
 * lookup keys. nextEvent() moves the caller's offset over one event per call and notes where its
 * records lie; parseHandleRecord() and nameKey() each take one such record with its length. The
 * buffer has to outlive the pointers and views handed out.
 */
#include "FanotifyRecords.h"

#include <cstring>
#include <fcntl.h>

namespace fanotify {

bool nextEvent(const unsigned char* buf, size_t len, size_t& pos, NotifyEvent& ev) {
    if (pos + sizeof(fanotify_event_metadata) > len)
        return false;
    std::memcpy(&ev.meta, buf + pos, sizeof ev.meta);
    if (ev.meta.event_len < sizeof ev.meta || pos + ev.meta.event_len > len)
        return false;
    const unsigned char* base = buf + pos;
    // Moved on before the records are walked, so a malformed record ends only this event's walk
    // and the next call starts at the following event.
    pos += ev.meta.event_len;
    // The caller may reuse `ev`, so pointers from the previous event are cleared.
    ev.dfid = ev.oldDfid = ev.newDfid = ev.fid = nullptr;
    ev.dfidLen = ev.oldLen = ev.newLen = ev.fidLen = 0;
    for (size_t off = ev.meta.metadata_len; off + sizeof(fanotify_event_info_header) <= ev.meta.event_len;) {
        fanotify_event_info_header hdr;
        std::memcpy(&hdr, base + off, sizeof hdr);
        // A length of 0 would keep `off` in place forever, and one past the event would reach into
        // the next.
        if (hdr.len < sizeof hdr || off + hdr.len > ev.meta.event_len)
            break;
        if (hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME || hdr.info_type == FAN_EVENT_INFO_TYPE_DFID) {
            ev.dfid = base + off;
            ev.dfidLen = hdr.len;
        } else if (hdr.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
            ev.oldDfid = base + off;
            ev.oldLen = hdr.len;
        } else if (hdr.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
            ev.newDfid = base + off;
            ev.newLen = hdr.len;
        } else if (hdr.info_type == FAN_EVENT_INFO_TYPE_FID) {
            ev.fid = base + off;
            ev.fidLen = hdr.len;
        }
        off += hdr.len;
    }
    return true;
}

std::string folderKey(const unsigned char* fsid, const unsigned char* fh, size_t handleSize) {
    std::string key(reinterpret_cast<const char*>(fsid), sizeof(__kernel_fsid_t));
    key.append(reinterpret_cast<const char*>(fh), handleSize);
    return key;
}

bool parseHandleRecord(const unsigned char* info, size_t len, HandleRecord& r) {
    constexpr size_t kHeader = sizeof(fanotify_event_info_header) + sizeof(__kernel_fsid_t);
    if (!info || len < kHeader + sizeof(file_handle))
        return false;
    r.fsid = info + sizeof(fanotify_event_info_header);
    r.fh = info + kHeader;
    unsigned int handleBytes = 0;
    std::memcpy(&handleBytes, r.fh, sizeof handleBytes);
    // The size includes the file_handle header: 8 handle bytes give 16. In a 36-byte record, 12 go
    // to the info header and filesystem id, which leaves 8 for the name.
    r.handleSize = sizeof(file_handle) + handleBytes;
    if (handleBytes > MAX_HANDLE_SZ || kHeader + r.handleSize > len)
        return false;
    const char* nameStart = reinterpret_cast<const char*>(r.fh + r.handleSize);
    const size_t nameRoom = len - kHeader - r.handleSize;
    // The name stops at its first NUL or at the record's end, and is empty when no room is left.
    r.name.assign(nameStart, nameRoom ? strnlen(nameStart, nameRoom) : 0);
    return true;
}

std::string_view nameKey(const unsigned char* info, size_t len) {
    if (!info || len <= sizeof(fanotify_event_info_header))
        return {};
    std::string_view key(reinterpret_cast<const char*>(info) + sizeof(fanotify_event_info_header),
                         len - sizeof(fanotify_event_info_header));
    // Padding is trimmed so that the same name gives the same key however far its record was
    // padded.
    while (!key.empty() && key.back() == '\0')
        key.remove_suffix(1);
    return key;
}

} // namespace fanotify
