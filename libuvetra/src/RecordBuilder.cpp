/*
 * Builds event records in zeroed blocks drawn from one of two block caches, chosen by monitor
 * type. valloc_fill_infobuf checks the type and act, stamps the header and hands the variable
 * arguments to the filler for that type, which reads them through Values. The arguments carry no
 * description of themselves, so callers must pass them in exactly the order and widths that the
 * filler reads. The type in the header also selects the cache on release and the size on cloning,
 * so it must stay unchanged while the block lives.
 */
#include "MsgHead.h"
#include "BlockCache.h"
#include "Tralloc.h"

#include <cstring>
#include <ctime>

namespace {

// Relies on the field being zeroed beforehand: a null or empty text returns without writing. The
// size must be at least 1, as one byte is kept for the terminator.
void copyText(char* field, size_t size, const char* text, uint64_t len) {
    uint32_t n = static_cast<uint32_t>(len);
    if (!text || !n)
        return;
    // For example, "abcdefé" is 8 bytes; a field of 8 allows 7, which would split the é. Byte 7 is
    // a continuation byte, so used drops to 6 and the field holds "abcdef".
    size_t max = n < size - 1 ? n : size - 1;
    size_t used = strnlen(text, max);
    // Text cut at the field's end loses the character that would not fit whole, not part of it (a
    // character cut in two would leave the field's text unreadable as UTF-8).
    if (used == max && max < n)
        for (int back = 0; back < 3 && used > 0 && (static_cast<unsigned char>(text[used]) & 0xC0) == 0x80; ++back)
            --used;
    std::memcpy(field, text, used);
    field[used] = '\0';
}

// Reads one argument per call from the list it refers to, and each read advances that list. Two
// reads within one expression could therefore swap their values; the fillers use a statement for
// each.
struct Values {
    va_list& ap;
    int32_t i32() { return static_cast<int32_t>(va_arg(ap, int)); }
    uint32_t u32() { return static_cast<uint32_t>(va_arg(ap, int)); }
    // Integers narrower than int are promoted when passed through an ellipsis, so a port has to be
    // fetched as int.
    uint16_t port() { return static_cast<uint16_t>(va_arg(ap, int)); }
    int64_t i64() { return va_arg(ap, int64_t); }
    const void* ptr() { return va_arg(ap, const void*); }
    // Takes two arguments, the pointer and then a 64-bit length, even when the pointer is null;
    // this keeps the following reads aligned.
    void text(char* field, size_t size) {
        const char* t = static_cast<const char*>(ptr());
        uint64_t len = va_arg(ap, uint64_t);
        copyText(field, size, t, len);
    }
    void addr(ip_addr* out) {
        // A null address still uses up its argument and leaves the zeroed field alone.
        const void* a = ptr();
        if (a)
            std::memcpy(out, a, sizeof(ip_addr));
    }
};

// An act without a case reads no arguments and leaves this part of the record zero.
void fillExec(uvetra_moninfo* info, uint32_t act, Values& v) {
    uvetra_moninfo_execmon& e = info->execmon;
    switch (act) {
    case EXEC_create:
        e.create.ppid = v.i32();
        v.text(e.create.path, sizeof e.create.path);
        v.text(e.create.cmdln, sizeof e.create.cmdln);
        break;
    case EXEC_destroy:
        // Here the text comes before the number, unlike in EXEC_create.
        v.text(e.destroy.path, sizeof e.destroy.path);
        e.destroy.stat = v.i32();
        break;
    case EXEC_mmap:
        e.mmap.prot = v.u32();
        e.mmap.max_prot = v.u32();
        e.mmap.flags = v.u32();
        e.mmap.file_pos = static_cast<uint64_t>(v.i64());
        v.text(e.mmap.path, sizeof e.mmap.path);
        break;
    default:
        break;
    }
}

void fillFile(uvetra_moninfo* info, uint32_t act, Values& v) {
    uvetra_moninfo_filemon& f = info->filemon;
    // The directory and path lead the arguments of every file act, including those without a case
    // below; act then tells which member of u holds the rest.
    f.directory = v.i64();
    v.text(f.path, sizeof f.path);
    switch (act) {
    case FILE_touch:
    case FILE_mkdir:
    case FILE_chmod:
        f.u.mode = v.u32();
        break;
    case FILE_open:
        f.u.flags = v.u32();
        break;
    case FILE_rename:
        v.text(f.u.dest_fn, sizeof f.u.dest_fn);
        break;
    case FILE_mklink:
        v.text(f.u.link_fn, sizeof f.u.link_fn);
        break;
    case FILE_chown:
        f.u.owner.uid = v.u32();
        f.u.owner.gid = v.u32();
        break;
    case FILE_setatr:
        v.text(f.u.attr_name, sizeof f.u.attr_name);
        break;
    default:
        break;
    }
}

// Process acts share no leading argument: each case defines its whole list.
void fillProc(uvetra_moninfo* info, uint32_t act, Values& v) {
    uvetra_moninfo_procmon& p = info->procmon;
    switch (act) {
    case PROC_exec:
        p.exec.target_pid = v.i32();
        v.text(p.exec.path, sizeof p.exec.path);
        v.text(p.exec.cmdln, sizeof p.exec.cmdln);
        break;
    case PROC_signal:
        p.signal.target_pid = v.i32();
        p.signal.sig = v.i32();
        break;
    case SYS_kextload:
    case SYS_kextunload:
        v.text(p.kext.kext_id, sizeof p.kext.kext_id);
        break;
    case SYS_iokit:
        v.text(p.iokit.usrclnt_name, sizeof p.iokit.usrclnt_name);
        break;
    case SYS_uipc_bind:
        v.text(p.uipc_bind.name, sizeof p.uipc_bind.name);
        p.uipc_bind.mode = v.u32();
        break;
    case SYS_uipc_connect:
        v.text(p.uipc_connect.name, sizeof p.uipc_connect.name);
        p.uipc_connect.domain = v.i32();
        p.uipc_connect.type = v.i32();
        p.uipc_connect.protocol = v.i32();
        break;
    default:
        break;
    }
}

void fillNet(uvetra_moninfo* info, uint32_t act, Values& v) {
    uvetra_moninfo_netmon& n = info->netmon;
    // Read before the switch, so every network act must pass this value first.
    n.tcp = v.i64();
    switch (act) {
    case NET_connect:
    case NET_accept:
        // Local end first, then the remote one, each as address and port.
        v.addr(&n.u.conn.laddr);
        n.u.conn.lport = v.port();
        v.addr(&n.u.conn.raddr);
        n.u.conn.rport = v.port();
        break;
    case NET_send:
    case NET_recv: {
        v.addr(&n.u.data.raddr);
        n.u.data.rport = v.port();
        const void* payload = v.ptr();
        uint32_t len = static_cast<uint32_t>(va_arg(v.ap, uint64_t));
        if (payload && len)
            std::memcpy(n.u.data.payload, payload, len < UVETRA_PAYLOAD_SIZE ? len : UVETRA_PAYLOAD_SIZE);
        // Keeps the length as passed in, not the number of bytes copied: a longer payload is cut
        // to UVETRA_PAYLOAD_SIZE, so readers must apply the same limit.
        n.u.data.payload_len = len;
        break;
    }
    default:
        break;
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kBlocksKept = 0; // every block goes back, so that a stale use is caught
#else
constexpr size_t kBlocksKept = 2048;
#endif

// Never destroyed: blocks may be released while the process exits.
BlockCache& fullBlocks = *new BlockCache(kBlockSizeFull, kBlocksKept, &tralloc_malloc, &tralloc_free);
BlockCache& netmonBlocks = *new BlockCache(kBlockSizeNetmon, kBlocksKept, &tralloc_malloc, &tralloc_free);

} // namespace

// Returns null when no block is available. The type is not stored here: the caller must write the
// same mon_type into the record before msghead_release, which picks the cache from it.
uvetra_msghead* msghead_alloc(int32_t mon_type) {
    size_t size = msghead_block_size(mon_type);
    void* block = (size == kBlockSizeNetmon ? netmonBlocks : fullBlocks).take();
    // A reused block may still hold an earlier record, and the fillers skip absent values, so it
    // must be cleared in full.
    if (block)
        std::memset(block, 0, size);
    return static_cast<uvetra_msghead*>(block);
}

void msghead_release(uvetra_msghead* head) {
    if (!head)
        return;
    // Read while the block is still owned; after give it may already be in other hands.
    size_t size = msghead_block_size(msghead_record(head)->header.mon_type);
    (size == kBlockSizeNetmon ? netmonBlocks : fullBlocks).give(head);
}

uvetra_msghead* valloc_fill_infobuf(uint32_t mon_type, uint32_t act, int32_t pid, va_list ap) {
    // The time is taken before the allocation, so that a slow allocation does not shift the
    // event's time.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (mon_type >= MT_maximum || act >= UVETRA_TYPES_PER_CLASS)
        return nullptr;
    auto* head = msghead_alloc(static_cast<int32_t>(mon_type));
    if (!head)
        return nullptr;
    uvetra_moninfo* info = msghead_record(head);
    info->header.mon_type = static_cast<int32_t>(mon_type);
    info->header.act = act;
    info->header.time.tv_sec = now.tv_sec;
    info->header.time.tv_nsec = now.tv_nsec;
    info->header.pid = pid;
    // Reading from a copy leaves the caller's list where it was. A local va_list is also what
    // Values can refer to, since an array-typed parameter would have decayed to a pointer.
    va_list copy;
    va_copy(copy, ap);
    Values v{copy};
    switch (mon_type) {
    case MT_execmon:
        fillExec(info, act, v);
        break;
    case MT_filemon:
        fillFile(info, act, v);
        break;
    case MT_procmon:
        fillProc(info, act, v);
        break;
    // Takes any remaining type below MT_maximum as a network event, so a new monitor type needs
    // its own case.
    default:
        fillNet(info, act, v);
        break;
    }
    va_end(copy);
    return head;
}

// Lengths must be passed as 64-bit values: a plain literal 0 would travel as an int and not match
// the read.
uvetra_msghead* alloc_fill_infobuf(uint32_t mon_type, uint32_t act, int32_t pid, ...) {
    va_list ap;
    va_start(ap, pid);
    uvetra_msghead* head = valloc_fill_infobuf(mon_type, act, pid, ap);
    va_end(ap);
    return head;
}

uvetra_msghead* msghead_clone_record(uvetra_msghead* head) {
    uvetra_moninfo* info = msghead_record(head);
    size_t size = msghead_block_size(info->header.mon_type);
    auto* copy = msghead_alloc(info->header.mon_type);
    if (!copy)
        return nullptr;
    // Only the record is copied; the message head in front of it stays zeroed in the clone.
    // Subtracting kMsgHeadSize keeps the copy within both blocks.
    std::memcpy(msghead_record(copy), info, size - kMsgHeadSize);
    return copy;
}
