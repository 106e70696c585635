#include "UlumexInternal.h"

#include "kernel/ProcFs.h"
#include "kernel/Translate.h"
#include "kernel/WalkSnapshot.h"
#include "ulumex.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstdint>
#include <string_view>

using namespace kern;

namespace {

// One line of a map: the path points into the map's text.
struct MapLine {
    uint64_t start, end;
    uint32_t prot, shareMode;
    std::string_view path;
};

struct Region {
    uint64_t start, end;
    uint32_t prot, shareMode;
    std::string path;
};

// A record's size is 32-bit: larger regions are handed out in chunks of at most this
// many bytes (page aligned), each next call continuing inside the region.
constexpr uint64_t kMaxChunk = 0xFFFFF000ull;

// "start-end perms offset device inode   path"; false for a line that names no region.
bool parseMapLine(std::string_view line, MapLine& r) {
    const char* b = line.data();
    const char* e = b + line.size();
    auto [p1, ec1] = std::from_chars(b, e, r.start, 16);
    if (ec1 != std::errc() || p1 == e || *p1 != '-')
        return false;
    auto [p2, ec2] = std::from_chars(p1 + 1, e, r.end, 16);
    if (ec2 != std::errc() || r.end <= r.start || e - p2 < 6)
        return false;
    char perms[5] = {};
    std::memcpy(perms, p2 + 1, 4);
    // offset, device, inode, then the path after the padding.
    std::string_view tail(p2 + 6, size_t(e - (p2 + 6)));
    uint64_t inode = 0;
    for (int i = 0; i < 3; ++i) {
        while (!tail.empty() && tail.front() == ' ')
            tail.remove_prefix(1);
        size_t sp = tail.find(' ');
        std::string_view f = tail.substr(0, sp);
        if (i == 2)
            std::from_chars(f.data(), f.data() + f.size(), inode);
        // At the line's end the rest is empty but still points into the line, like every other path.
        tail = tail.substr(sp == std::string_view::npos ? tail.size() : sp);
    }
    while (!tail.empty() && tail.front() == ' ')
        tail.remove_prefix(1);
    r.prot = protectionFromMapsPerms(perms);
    r.shareMode = shareModeFromMaps(perms, inode != 0);
    r.path = tail;
    return true;
}

// The value of each hex digit; 16 for any other character.
struct HexDigits {
    uint8_t value[256];
    constexpr HexDigits() : value() {
        for (int c = 0; c < 256; ++c)
            value[c] = c >= '0' && c <= '9'   ? uint8_t(c - '0')
                       : c >= 'a' && c <= 'f' ? uint8_t(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? uint8_t(c - 'A' + 10)
                                              : 16;
    }
};
constexpr HexDigits kHex;

// The hex number at `p` up to the character `stop`; false when anything else comes first, or it is over 16
// digits (where the general parse decides).
bool scanHex(const char*& p, const char* end, char stop, uint64_t& v) {
    v = 0;
    const char* const begin = p;
    const char* const last = end - begin > 16 ? begin + 16 : end;
    for (; p < last; ++p) {
        const uint8_t d = kHex.value[uint8_t(*p)];
        if (d == 16)
            return *p == stop && p > begin;
        v = v << 4 | d;
    }
    return p < end && *p == stop && p > begin;
}

// A line as the kernel writes it, read in one forward pass: the same region that parseMapLine gives, and
// `lineEnd` where the line ends. False for anything unusual, which the general parse then reads.
bool scanMapLine(const char* p, const char* end, MapLine& r, const char*& lineEnd) {
    if (!scanHex(p, end, '-', r.start) || !scanHex(++p, end, ' ', r.end) || r.end <= r.start)
        return false;
    // " rwxp " and then the offset, device and inode, each after its spaces.
    if (end - p < 6 || p[5] != ' ')
        return false;
    const char perms[5] = {p[1], p[2], p[3], p[4], 0};
    for (char c : perms)
        if (c == '\n')
            return false;
    p += 6;
    for (int field = 0; field < 2; ++field) {
        while (p < end && *p == ' ')
            ++p;
        const char* begin = p;
        while (p < end && *p != ' ' && *p != '\n')
            ++p;
        if (p == end || *p == '\n' || p == begin)
            return false;
    }
    while (p < end && *p == ' ')
        ++p;
    uint64_t inode = 0;
    const char* digits = p;
    for (; p < end && *p >= '0' && *p <= '9' && p - digits < 19; ++p)
        inode = inode * 10 + uint64_t(*p - '0');
    if (p == digits || p == end || (*p != ' ' && *p != '\n'))
        return false;
    while (p < end && *p == ' ')
        ++p;
    const char* path = p;
    if (p < end && *p != '\n') {
        const void* nl = std::memchr(p, '\n', size_t(end - p));
        p = nl ? static_cast<const char*>(nl) : end;
    }
    r.prot = protectionFromMapsPerms(perms);
    r.shareMode = shareModeFromMaps(perms, inode != 0);
    r.path = std::string_view(path, size_t(p - path));
    lineEnd = p;
    return true;
}

// Each region line of a map, in the order of the text.
template <class Visit> void forEachMapLine(std::string_view text, Visit visit) {
    const char* p = text.data();
    const char* const end = p + text.size();
    MapLine r{};
    while (p < end) {
        const char* lineEnd = end;
        if (scanMapLine(p, end, r, lineEnd)) {
            visit(r);
        } else {
            const void* nl = std::memchr(p, '\n', size_t(end - p));
            lineEnd = nl ? static_cast<const char*>(nl) : end;
            if (parseMapLine(std::string_view(p, size_t(lineEnd - p)), r))
                visit(r);
        }
        p = lineEnd < end ? lineEnd + 1 : end;
    }
}

void parseMaps(const std::string& text, std::vector<Region>& out) {
    out.clear();
    forEachMapLine(text, [&out](const MapLine& r) {
        out.push_back(Region{r.start, r.end, r.prot, r.shareMode, std::string(r.path)});
    });
}

// A record of the region from `from`, `size` bytes long, written over a record that holds zeros or an
// earlier record: its path is NUL-padded, so only the bytes up to the longer of the two paths are
// written, and the whole record ends as a cleared one filled afresh would.
void fillRecord(ulumex_mmblock_info* info, uint64_t from, uint64_t size, uint32_t prot, uint32_t shareMode,
                std::string_view path) {
    info->address = from;
    info->size = uint32_t(size);
    info->prot = prot;
    info->max_prot = vmprot::ALL;
    info->share_mode = shareMode;
    const size_t was = info->path[0] ? strnlen(info->path, sizeof info->path) : 0;
    const size_t n = std::min(path.size(), sizeof info->path - 1);
    std::memcpy(info->path, path.data(), n);
    if (was > n)
        std::memset(info->path + n, 0, was - n);
}

// The process's map, read once per walk (see WalkSnapshot) and kept in address order.
bool regionsOf(int32_t pid, uint64_t address, const std::vector<Region>*& regions,
               WalkSnapshot<Region>*& walk) {
    thread_local WalkSnapshot<Region> snapshot;
    walk = &snapshot;
    // Asked once per region: the root is looked at without building a text of it.
    const std::string_view root = ulumex::procRootView();
    if ((regions = snapshot.continuing(pid, root, address)))
        return true;
    std::string text;
    if (!procfs::readFile(std::string(root) + "/" + std::to_string(pid) + "/maps", text)) {
        snapshot.drop();
        return false;
    }
    // Into the memory of the last walk's listing: a walk over many regions does not grow a new one.
    std::vector<Region> list = snapshot.reuse();
    parseMaps(text, list);
    // The kernel lists them in order; a fixture tree may not.
    auto byStart = [](const Region& a, const Region& b) { return a.start < b.start; };
    if (!std::is_sorted(list.begin(), list.end(), byStart))
        std::sort(list.begin(), list.end(), byStart);
    regions = &snapshot.store(pid, root, std::move(list));
    return true;
}

} // namespace

extern "C" ULUMEX_EXPORT int32_t ulumex_info_mmblock(int32_t pid, uint64_t address,
                                                     ulumex_mmblock_info* info) {
    if (pid <= 0 || !info)
        return -1;
    const std::vector<Region>* regions = nullptr;
    WalkSnapshot<Region>* walk = nullptr;
    if (!regionsOf(pid, address, regions, walk))
        return -1;
    // The map lists regions in address order: the first that ends above the address.
    auto it = walk->find(address, [](const Region& r) { return r.end; });
    if (it != regions->end()) {
        const Region& r = *it;
        uint64_t from = r.start > address ? r.start : address;
        uint64_t size = r.end - from;
        if (size > kMaxChunk)
            size = kMaxChunk;
        // The record may hold anything: its path field is cleared whole first.
        std::memset(info->path, 0, sizeof info->path);
        fillRecord(info, from, size, r.prot, r.shareMode, r.path);
        walk->answered(from + size, size_t(it - regions->begin()));
        return 0;
    }
    return -1;
}

namespace {

// A region line kept between the read and the records: its path as a place in the map's text, which may
// move while the text grows.
struct KeptLine {
    uint64_t start, end;
    uint32_t prot, shareMode;
    uint32_t pathAt, pathLength;
};

// Reads a process's map into memory kept for the next read on this thread (no piece is copied, and no room
// cleared before the kernel writes it), and hands each complete line to `line` as soon as its piece has
// come, while it is still in the cache. `text` is the whole map.
template <class Line> bool readMapLines(int32_t pid, std::string_view& text, Line line) {
    struct Buffer {
        char* data = nullptr;
        size_t room = 0;
        ~Buffer() { std::free(data); }
    };
    thread_local Buffer kept;
    Buffer& buffer = kept;
    const std::string path = std::string(ulumex::procRootView()) + "/" + std::to_string(pid) + "/maps";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    constexpr size_t kPiece = 65536;
    size_t used = 0, parsed = 0;
    auto parseUpTo = [&](size_t upto) {
        forEachMapLine(std::string_view(buffer.data + parsed, upto - parsed),
                       [&](const MapLine& r) { line(r, buffer.data); });
        parsed = upto;
    };
    // As much as any map of a process can hold; a file that goes on past it (not the kernel's) is cut there.
    constexpr size_t kLimit = size_t(1) << 30;
    bool ok = true;
    while (used < kLimit) {
        if (buffer.room - used < kPiece) {
            const size_t room = std::max(buffer.room * 2, used + kPiece);
            char* grown = static_cast<char*>(std::realloc(buffer.data, room));
            if (!grown) {
                ok = false;
                break;
            }
            buffer.data = grown;
            buffer.room = room;
        }
        const ssize_t n = ::read(fd, buffer.data + used, kPiece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // What was read before holds no line end past `parsed`: only the new bytes are looked through.
        const size_t fresh = used;
        used += size_t(n);
        if (const void* nl = ::memrchr(buffer.data + fresh, '\n', used - fresh))
            parseUpTo(size_t(static_cast<const char*>(nl) - buffer.data) + 1);
    }
    ::close(fd);
    if (ok && parsed < used)
        parseUpTo(used);
    text = std::string_view(buffer.data, used);
    return ok;
}

} // namespace

extern "C" ULUMEX_EXPORT int32_t ulumex_visit_mmblocks(int32_t pid, const ulumex_mmblock_visit* visit) {
    if (pid <= 0 || !visit || !visit->slot)
        return -1;
    // The lines are kept for the next visit on this thread. The kernel lists regions in address order, apart
    // and each smaller than a record's size can carry: then each is one record, in the map's order.
    thread_local std::vector<KeptLine> kept;
    std::vector<KeptLine>& lines = kept;
    lines.clear();
    bool oneEach = true;
    uint64_t lastEnd = 0;
    std::string_view text;
    const bool read = readMapLines(pid, text, [&](const MapLine& r, const char* base) {
        oneEach = oneEach && r.start >= lastEnd && r.end - r.start <= kMaxChunk;
        lastEnd = r.end;
        lines.push_back(KeptLine{r.start, r.end, r.prot, r.shareMode, uint32_t(r.path.data() - base),
                                 uint32_t(r.path.size())});
    });
    if (!read)
        return -1;
    // Else the walk with ulumex_info_mmblock from address 0, on the lines in order of their start (a fixture
    // tree may list them otherwise): each next record where the last ended, in the first region that ends
    // above that, larger regions in chunks. `record` returns false to stop.
    auto byStart = [](const KeptLine& a, const KeptLine& b) { return a.start < b.start; };
    if (!oneEach && !std::is_sorted(lines.begin(), lines.end(), byStart))
        std::sort(lines.begin(), lines.end(), byStart);
    auto walk = [&lines, oneEach](auto record) {
        if (oneEach) {
            for (const KeptLine& r : lines)
                if (!record(r, r.start, r.end - r.start))
                    return;
            return;
        }
        uint64_t address = 0;
        size_t index = 0;
        for (;;) {
            index = findRegion(lines, index, address, [](const KeptLine& r) { return r.end; });
            if (index == lines.size())
                return;
            const KeptLine& r = lines[index];
            const uint64_t from = r.start > address ? r.start : address;
            const uint64_t size = std::min(r.end - from, kMaxChunk);
            if (!record(r, from, size))
                return;
            address = from + size;
        }
    };
    int32_t count = 0;
    if (oneEach)
        count = int32_t(std::min<size_t>(lines.size(), INT32_MAX - 1));
    else
        walk([&count](const KeptLine&, uint64_t, uint64_t) { return ++count < INT32_MAX - 1; });
    // Each record's place is asked for one record ahead, so that its memory is on its way while the one
    // before is written.
    int32_t filled = 0;
    ulumex_mmblock_info* next = count > 0 ? visit->slot(visit->context, 0, count) : nullptr;
    walk([&](const KeptLine& r, uint64_t from, uint64_t size) {
        ulumex_mmblock_info* info = next;
        if (!info || filled == count)
            return false;
        next = filled + 1 < count ? visit->slot(visit->context, filled + 1, count) : nullptr;
        if (next)
            __builtin_prefetch(next, 1);
        fillRecord(info, from, size, r.prot, r.shareMode, text.substr(r.pathAt, r.pathLength));
        ++filled;
        return !visit->filled || visit->filled(visit->context, info, filled - 1) == 0;
    });
    return filled;
}
