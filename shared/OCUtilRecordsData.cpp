// OCUtil's records as data: the fixed-size records of the diagnostics library and of the monitor to data of
// their exact size, and back.

#include "OCUtil.h"

#include <cstring>

namespace {
// Copies the record's memory as it lies, padding included, so both ends must share the same layout
// of T. Null gives empty data, which fromBytes refuses because its size is not sizeof(T).
template <typename T> ns::Bytes toBytes(const T* rec) {
    if (!rec)
        return ns::Bytes();
    const auto* p = reinterpret_cast<const uint8_t*>(rec);
    return ns::Bytes(p, p + sizeof(T));
}

// Only data of exactly sizeof(T) bytes is taken; one byte more or less gives an empty result. The
// bytes are copied into a real T because the buffer need not be aligned for it. T has to be
// trivially copyable.
template <typename T> std::optional<T> fromBytes(const ns::Bytes& data) {
    if (data.size() != sizeof(T))
        return std::nullopt;
    T rec;
    std::memcpy(&rec, data.data(), sizeof(T));
    return rec;
}
} // namespace

// Null is tested here as well as in toBytes, because the record is dereferenced for the copy
// first. The pointers are cleared in that copy, so the caller's record keeps its own.
ns::Bytes OCUtil::dataWithUlumex_proc_info(const ulumex_proc_info* info) {
    if (!info)
        return ns::Bytes();
    // The text pointers are addresses of this process: they never leave it.
    ulumex_proc_info copy = *info;
    copy.pathname = copy.cmdln = copy.curdir = copy.rootdir = nullptr;
    return toBytes(&copy);
}

// The text pointers come back null whatever the data held, so the texts themselves have to travel
// by another way.
std::optional<ulumex_proc_info> OCUtil::ulumex_proc_infoFromData(const ns::Bytes& data) {
    auto r = fromBytes<ulumex_proc_info>(data);
    if (r) // never hand out a pointer that came from elsewhere
        r->pathname = r->cmdln = r->curdir = r->rootdir = nullptr;
    return r;
}

ns::Bytes OCUtil::dataWithUlumex_thrd_info(const ulumex_thrd_info* info) {
    return toBytes(info);
}

std::optional<ulumex_thrd_info> OCUtil::ulumex_thrd_infoFromData(const ns::Bytes& data) {
    return fromBytes<ulumex_thrd_info>(data);
}

ns::Bytes OCUtil::dataWithUlumex_fd_info(const ulumex_fd_info* info) {
    return toBytes(info);
}

std::optional<ulumex_fd_info> OCUtil::ulumex_fd_infoFromData(const ns::Bytes& data) {
    auto r = fromBytes<ulumex_fd_info>(data);
    // The bytes may fill the whole path with no terminator. Setting the last one to zero keeps
    // string functions inside the array, at the cost of the last character of a path that fills
    // it.
    if (r)
        r->path[sizeof r->path - 1] = '\0';
    return r;
}

ns::Bytes OCUtil::dataWithUlumex_mmblock_info(const ulumex_mmblock_info* info) {
    return toBytes(info);
}

std::optional<ulumex_mmblock_info> OCUtil::ulumex_mmblock_infoFromData(const ns::Bytes& data) {
    auto r = fromBytes<ulumex_mmblock_info>(data);
    // Path is ended here as in the descriptor record, and only when the size matched, since r is
    // empty otherwise.
    if (r)
        r->path[sizeof r->path - 1] = '\0';
    return r;
}

ns::Bytes OCUtil::dataWithUlumex_sockfd_info(const ulumex_sockfd_info* info) {
    return toBytes(info);
}

#ifdef OCUTIL_HAS_QXK_UVETRA_MONINFO
ns::Bytes OCUtil::dataWithQxk_uvetra_moninfo(const qxk_uvetra_moninfo* info) {
    return toBytes(info);
}

std::optional<qxk_uvetra_moninfo> OCUtil::qxk_uvetra_moninfoFromData(const ns::Bytes& data) {
    auto r = fromBytes<qxk_uvetra_moninfo>(data);
    // The same rule for procPath: its last byte is always the terminator after decoding.
    if (r)
        r->procPath[sizeof r->procPath - 1] = '\0';
    return r;
}
#endif
