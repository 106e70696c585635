/*
 * Lists the open descriptors of a process as one zeroed array of records, with attributes on
 * request. The descriptor numbers and link targets come from listFdLinks in ascending order, and
 * each becomes one record. With a nonzero flag, sockets and pipes are described from their target
 * text alone, and other targets except anonymous inodes go through statx. A record that gets no
 * attributes keeps the zeros from calloc in status and st.
 */
#include "UlumexInternal.h"

#include "kernel/Translate.h"
#include "ulumex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace kern;

namespace {

// Takes the inode out of a link target: with prefix "socket:[" the target "socket:[4026]" gives
// 4026, because strtoull stops at the closing bracket. On a mismatch ino is left untouched.
bool bracketInode(const std::string& target, const char* prefix, uint64_t& ino) {
    size_t n = std::strlen(prefix);
    if (target.compare(0, n, prefix) != 0)
        return false;
    ino = std::strtoull(target.c_str() + n, nullptr, 10);
    return true;
}

// Puts the major number above 24 bits of minor: major 8, minor 1 gives 0x08000001.
int32_t deviceNumber(uint32_t major, uint32_t minor) {
    return int32_t((major << 24) | (minor & 0xffffff));
}

ulumex_timespec ts(const struct statx_timestamp& t) {
    return ulumex_timespec{t.tv_sec, int64_t(t.tv_nsec)};
}

} // namespace

extern "C" ULUMEX_EXPORT ulumex_fd_info* ulumex_list_fds(int32_t pid, int32_t flag, int32_t* count) {
    if (pid <= 0)
        return nullptr;
    std::vector<ulumex::FdLink> links;
    // A process without descriptors gives the same null as one whose directory cannot be opened;
    // count is not written in either case.
    if (!ulumex::listFdLinks(pid, links) || links.empty())
        return nullptr;
    std::string dir = ulumex::pidDir(pid) + "/fd/";
    auto* out = static_cast<ulumex_fd_info*>(std::calloc(links.size(), sizeof(ulumex_fd_info)));
    if (!out)
        return nullptr;
    size_t n = 0;
    for (const auto& l : links) {
        ulumex_fd_info& r = out[n++];
        r.fd = l.fd;
        ulumex::copyText(r.path, sizeof r.path, l.target);
        if (!flag)
            continue;
        uint64_t ino = 0;
        if (bracketInode(l.target, "socket:[", ino)) {
            r.status = ULUMEX_FD_STAT_SOCKET;
            r.st.st_mode = mode::IFSOCK | 0777;
            r.st.st_ino = ino;
            continue;
        }
        if (bracketInode(l.target, "pipe:[", ino)) {
            r.status = ULUMEX_FD_STAT_PIPE;
            r.st.st_mode = mode::IFIFO | 0600;
            r.st.st_ino = ino;
            continue;
        }
        if (l.target.compare(0, 11, "anon_inode:") == 0)
            continue; // no object on a file system to describe
        // Cached attributes only, so that a descriptor on a hung network or user-space
        // file system cannot stall the listing.
        struct statx sx;
        std::string entry = dir + std::to_string(l.fd);
        // Without AT_SYMLINK_NOFOLLOW the call goes through the fd link, so the attributes are
        // those of the open file and not of the link. A descriptor closed since the listing fails
        // here and keeps its number and path.
        if (::statx(AT_FDCWD, entry.c_str(), AT_STATX_DONT_SYNC, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
            continue;
        r.status = ULUMEX_FD_STAT_VALID;
        r.st.st_dev = deviceNumber(sx.stx_dev_major, sx.stx_dev_minor);
        r.st.st_mode = fileModeFromLinux(sx.stx_mode);
        // The field has 16 bits, so 70000 links are reported as 65535 instead of wrapping to 4464.
        r.st.st_nlink = uint16_t(sx.stx_nlink > 0xffff ? 0xffff : sx.stx_nlink);
        r.st.st_ino = sx.stx_ino;
        r.st.st_uid = sx.stx_uid;
        r.st.st_gid = sx.stx_gid;
        r.st.st_rdev = deviceNumber(sx.stx_rdev_major, sx.stx_rdev_minor);
        r.st.st_atimespec = ts(sx.stx_atime);
        r.st.st_mtimespec = ts(sx.stx_mtime);
        r.st.st_ctimespec = ts(sx.stx_ctime);
        // Not every file system records a birth time; without the mask bit the field stays zero.
        if (sx.stx_mask & STATX_BTIME)
            r.st.st_birthtimespec = ts(sx.stx_btime);
        r.st.st_size = int64_t(sx.stx_size);
        r.st.st_blocks = int64_t(sx.stx_blocks);
        r.st.st_blksize = int32_t(sx.stx_blksize);
    }
    if (count)
        *count = int32_t(n);
    return out;
}
