// OCUtil's memory of other processes: reads, the walk of a process's regions, and the search of bytes.

#include "OCUtil.h"

#include <cstring>
#include <new>

// An empty result covers a size of 0, a size above the cap, a failed allocation and a read that
// returns 0 or less, so the caller can't tell these apart.
std::optional<ns::Bytes> OCUtil::memDataForPid(int32_t pid, uint64_t address, uint32_t size) {
    // The cap is checked before the allocation, because the whole requested size is reserved and
    // zeroed up front.
    if (size == 0 || size > kMaxMemoryRead)
        return std::nullopt;
    ns::Bytes buffer;
    try {
        buffer.assign(size, 0);
    } catch (const std::bad_alloc&) {
        // A size within the cap can still exceed the memory at hand; that becomes an empty result
        // instead of an exception.
        return std::nullopt;
    }
    if (ulumex_vmread(pid, address, buffer.data(), size) <= 0)
        return std::nullopt;
    return buffer;
}

std::vector<ulumex_mmblock_info> OCUtil::walkMmblocks(int32_t pid, const MmblockSource& source) {
    std::vector<ulumex_mmblock_info> out;
    if (source) {
        forEachMmblock(pid, source, [&out](const ulumex_mmblock_info& rec) { out.push_back(rec); });
        return out;
    }
    // The library writes the records straight into the list, made of cleared records once their number is known.
    ulumex_mmblock_visit visit{};
    visit.context = &out;
    // Gives the library the place for record number index out of count. Index 0 has to come first,
    // since it sizes the list; later calls only index into it, so pointers already given out stay
    // valid.
    visit.slot = [](void* context, int32_t index, int32_t count) -> ulumex_mmblock_info* {
        auto& list = *static_cast<std::vector<ulumex_mmblock_info>*>(context);
        if (index == 0)
            list.assign(size_t(count), ulumex_mmblock_info{});
        return &list[size_t(index)];
    };
    const int32_t n = ulumex_visit_mmblocks(pid, &visit);
    // The return value decides how many records stay: a list sized for 8 with a result of 5 keeps
    // the first 5, and a result of 0 or less empties it.
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

// The visitor gets a reference to one record that is reused for the next region, so it must copy
// what it wants to keep.
void OCUtil::forEachMmblock(int32_t pid, const MmblockSource& source,
                            const std::function<void(const ulumex_mmblock_info&)>& visit) {
    if (!source) {
        // One pass over the map, each record filled over the last one.
        struct Context {
            const std::function<void(const ulumex_mmblock_info&)>* visit;
            ulumex_mmblock_info rec{};
        } context{&visit};
        ulumex_mmblock_visit v{};
        v.context = &context;
        v.slot = [](void* c, int32_t, int32_t) { return &static_cast<Context*>(c)->rec; };
        v.filled = [](void* c, const ulumex_mmblock_info* info, int32_t) {
            (*static_cast<Context*>(c)->visit)(*info);
            return int32_t(0);
        };
        ulumex_visit_mmblocks(pid, &v);
        return;
    }
    uint64_t address = 0;
    ulumex_mmblock_info rec;
    for (;;) {
        // Clearing keeps the last region's fields out of this one, and leaves size at 0, which
        // ends the loop, if the source writes nothing.
        std::memset(&rec, 0, sizeof rec);
        const int32_t r = source(pid, address, &rec);
        if (r < 0 || rec.size == 0)
            break;
        visit(rec);
        // The next query starts at the end of this region: address 0x1000 with size 0x2000 gives
        // 0x3000. A sum that wraps past 64 bits or doesn't move forward ends the walk, which could
        // otherwise loop forever; the region itself has been visited by then.
        const uint64_t next = rec.address + rec.size;
        if (next <= address || next < rec.address)
            break;
        address = next;
    }
}

bool OCUtil::FindBytes(const void* pattern, uint64_t patternLength, const void* data, uint64_t dataLength) {
    if (patternLength > dataLength)
        return false;
    // An empty pattern is found in any data, even with null pointers, so this test has to stand
    // before the null check.
    if (patternLength == 0)
        return true;
    if (!pattern || !data)
        return false;
    return ::memmem(data, size_t(dataLength), pattern, size_t(patternLength)) != nullptr;
}

bool OCUtil::findata(const ns::Bytes& pattern, const ns::Bytes& data) {
    if (data.size() < pattern.size())
        return false;
    return FindBytes(pattern.data(), pattern.size(), data.data(), data.size());
}
