#include "UlumexInternal.h"

#include "kernel/ProcFs.h"
#include "kernel/Translate.h"
#include "kernel/WalkSnapshot.h"
#include "ulumex.h"

#include <algorithm>
#include <charconv>
#include <string_view>

using namespace kern;

namespace {

struct Region {
    uint64_t start, end;
    uint32_t prot, shareMode;
    std::string path;
};

// A record's size is 32-bit: larger regions are handed out in chunks of at most this
// many bytes (page aligned), each next call continuing inside the region.
constexpr uint64_t kMaxChunk = 0xFFFFF000ull;

bool parseMaps(const std::string& text, std::vector<Region>& out) {
    out.clear();
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        Region r{};
        const char* b = line.data();
        const char* e = b + line.size();
        auto [p1, ec1] = std::from_chars(b, e, r.start, 16);
        if (ec1 != std::errc() || p1 == e || *p1 != '-')
            continue;
        auto [p2, ec2] = std::from_chars(p1 + 1, e, r.end, 16);
        if (ec2 != std::errc() || r.end <= r.start || e - p2 < 6)
            continue;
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
        r.path.assign(tail);
        out.push_back(std::move(r));
    }
    return true;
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
        info->address = from;
        info->size = uint32_t(size);
        info->prot = r.prot;
        info->max_prot = vmprot::ALL;
        info->share_mode = r.shareMode;
        // The path and the rest of its field cleared, in one pass over the record.
        const size_t n = std::min(r.path.size(), sizeof info->path - 1);
        std::memcpy(info->path, r.path.data(), n);
        std::memset(info->path + n, 0, sizeof info->path - n);
        walk->answered(from + size, size_t(it - regions->begin()));
        return 0;
    }
    return -1;
}
