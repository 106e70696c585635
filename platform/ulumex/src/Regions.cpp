#include "UlumexInternal.h"

#include "kernel/ProcFs.h"
#include "kernel/Translate.h"
#include "kernel/WalkSnapshot.h"
#include "ulumex.h"

#include <algorithm>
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
        tail = sp == std::string_view::npos ? std::string_view() : tail.substr(sp);
    }
    while (!tail.empty() && tail.front() == ' ')
        tail.remove_prefix(1);
    r.prot = protectionFromMapsPerms(perms);
    r.shareMode = shareModeFromMaps(perms, inode != 0);
    r.path = tail;
    return true;
}

// Each region line of a map, in the order of the text.
template <class Visit> void forEachMapLine(std::string_view rest, Visit visit) {
    MapLine r{};
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        if (parseMapLine(rest.substr(0, nl), r))
            visit(r);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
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

extern "C" ULUMEX_EXPORT int32_t ulumex_visit_mmblocks(int32_t pid, const ulumex_mmblock_visit* visit) {
    if (pid <= 0 || !visit || !visit->slot)
        return -1;
    // The text and its lines are kept for the next visit on this thread: a map of many regions is
    // read into the memory the last one used.
    thread_local std::string text;
    thread_local std::vector<MapLine> lines;
    if (!procfs::readFile(std::string(ulumex::procRootView()) + "/" + std::to_string(pid) + "/maps", text))
        return -1;
    lines.clear();
    forEachMapLine(text, [](const MapLine& r) { lines.push_back(r); });
    // The kernel lists them in order; a fixture tree may not.
    auto byStart = [](const MapLine& a, const MapLine& b) { return a.start < b.start; };
    if (!std::is_sorted(lines.begin(), lines.end(), byStart))
        std::sort(lines.begin(), lines.end(), byStart);

    // The records of a walk with ulumex_info_mmblock from address 0: each next one where the last ended, in
    // the first region that ends above that, larger regions in chunks. `record` returns false to stop.
    auto walk = [](auto record) {
        uint64_t address = 0;
        size_t index = 0;
        for (;;) {
            index = findRegion(lines, index, address, [](const MapLine& r) { return r.end; });
            if (index == lines.size())
                return;
            const MapLine& r = lines[index];
            const uint64_t from = r.start > address ? r.start : address;
            const uint64_t size = std::min(r.end - from, kMaxChunk);
            if (!record(r, from, size))
                return;
            address = from + size;
        }
    };
    int32_t count = 0;
    walk([&count](const MapLine&, uint64_t, uint64_t) { return ++count < INT32_MAX; });
    int32_t filled = 0;
    walk([&](const MapLine& r, uint64_t from, uint64_t size) {
        if (filled == count)
            return false;
        ulumex_mmblock_info* info = visit->slot(visit->context, filled, count);
        if (!info)
            return false;
        fillRecord(info, from, size, r.prot, r.shareMode, r.path);
        ++filled;
        return !visit->filled || visit->filled(visit->context, info, filled - 1) == 0;
    });
    return filled;
}
