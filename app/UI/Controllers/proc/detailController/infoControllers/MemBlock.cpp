#include "MemBlock.h"

#include "OCUtil.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr uint32_t kReadable = 1; // VM_PROT_READ

std::mutex remoteLock;
MemBlock::RemoteRead& remoteRead() {
    static MemBlock::RemoteRead read;
    return read;
}

MemBlock::RemoteRead currentRemoteRead() {
    std::lock_guard<std::mutex> hold(remoteLock);
    return remoteRead();
}
} // namespace

std::unique_ptr<KeptBytes> KeptBytes::make(size_t size) {
    if (size < kOwnMappingFrom) {
        auto* bytes = new (std::nothrow) uint8_t[std::max<size_t>(size, 1)];
        if (!bytes)
            return nullptr;
        return std::unique_ptr<KeptBytes>(new KeptBytes(bytes, size, 0));
    }
    // Whole pages, at a 2 MiB boundary: map a huge page more and give back what lies before and after.
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - kHugePage - page)
        return nullptr;
    const size_t length = (size + page - 1) / page * page;
    const size_t reserved = length + kHugePage;
    void* base = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    const uintptr_t start = uintptr_t(base), aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start)
        ::munmap(base, aligned - start);
    if (const size_t tail = start + reserved - (aligned + length); tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    auto* bytes = reinterpret_cast<uint8_t*>(aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(bytes, length, MADV_HUGEPAGE); // refused where huge pages are off: ordinary pages then
#endif
    return std::unique_ptr<KeptBytes>(new KeptBytes(bytes, size, length));
}

KeptBytes::~KeptBytes() {
    if (mapped_ > 0)
        ::munmap(data_, mapped_);
    else
        delete[] data_;
}

void MemBlock::setRemoteRead(RemoteRead read) {
    std::lock_guard<std::mutex> hold(remoteLock);
    remoteRead() = std::move(read);
}

MemBlock::MemBlock(const ulumex_mmblock_info& mmblk, int32_t pid) : mmblk(mmblk), pid(pid) {}

MemBlock::Data MemBlock::data() const {
    std::lock_guard<std::mutex> hold(lock_);
    return data_;
}

void MemBlock::setData(Data bytes) {
    if (!bytes || bytes->size() != mmblk.size)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    data_ = std::move(bytes);
}

MemBlock::Data MemBlock::readOwn() {
    if (Data kept = data())
        return kept;
    // A region the process itself may not read cannot be read from outside either: no buffer of its size.
    if (!keepable() || !(mmblk.prot & kReadable))
        return nullptr;
    std::shared_ptr<KeptBytes> bytes = KeptBytes::make(size_t(size()));
    if (!bytes)
        return nullptr;
    if (!fillOwn(bytes->data()))
        return nullptr;
    Data read = std::move(bytes);
    setData(read);
    return read;
}

bool MemBlock::fillOwn(uint8_t* out) const {
    // Reads [from, to) of the region in windows.
    auto readRange = [this, out](uint64_t from, uint64_t to) {
        for (uint64_t offset = from; offset < to;) {
            const uint32_t n = uint32_t(std::min<uint64_t>(kWindow, to - offset));
            if (ulumex_vmread(pid, mmblk.address + offset, out + offset, n) <= 0)
                return false;
            offset += n;
        }
        return true;
    };
    // The first touch of the fresh buffer costs about as much as the copy: a large region is read by a few
    // threads at once, each over its own run of whole windows.
    const uint64_t windows = (size() + kWindow - 1) / kWindow;
    const uint64_t readers = std::clamp<uint64_t>(size() / kBytesPerReader, 1, kMaxReaders);
    const uint64_t perReader = (windows + readers - 1) / readers * kWindow;
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    uint64_t from = 0;
    for (; readers > 1 && from + perReader < size(); from += perReader) {
        try {
            threads.emplace_back([&ok, &readRange, from, perReader] {
                if (!readRange(from, from + perReader))
                    ok = false;
            });
        } catch (const std::system_error&) {
            break; // no thread to be had: the rest is read here
        }
    }
    if (!readRange(from, size()))
        ok = false;
    for (auto& thread : threads)
        thread.join();
    return ok;
}

MemBlock::Data MemBlock::readKept() {
    if (Data read = readOwn())
        return read;
    const RemoteRead remote = currentRemoteRead();
    if (!remote || !keepable() || !(mmblk.prot & kReadable))
        return nullptr;
    std::shared_ptr<KeptBytes> bytes = KeptBytes::make(size_t(size()));
    if (!bytes)
        return nullptr;
    if (!remote(pid, mmblk.address, bytes->data(), bytes->size()))
        return nullptr;
    Data read = std::move(bytes);
    setData(read);
    return read;
}

bool MemBlock::read(uint64_t offset, void* buffer, size_t length) const {
    if (offset > size() || length > size() - offset)
        return false;
    if (Data kept = data()) {
        std::memcpy(buffer, kept->data() + offset, length);
        return true;
    }
    RemoteRead remote; // looked up at the first window the app cannot read itself
    bool ownFailed = false;
    while (length > 0) { // the library reads at most 2 GiB at once
        const uint32_t n = uint32_t(std::min<size_t>(length, kWindow));
        if (ownFailed || ulumex_vmread(pid, mmblk.address + offset, buffer, n) <= 0) {
            if (!ownFailed) {
                ownFailed = true;
                remote = currentRemoteRead();
            }
            if (!remote || !remote(pid, mmblk.address + offset, buffer, n))
                return false;
        }
        buffer = static_cast<uint8_t*>(buffer) + n;
        offset += n;
        length -= n;
    }
    return true;
}

std::optional<bool> MemBlock::contains(const ns::Bytes& pattern) const {
    if (Data kept = data())
        return OCUtil::FindBytes(pattern.data(), pattern.size(), kept->data(), kept->size());
    if (keepable() || !(mmblk.prot & kReadable))
        return std::nullopt; // a region that can be kept is searched in its kept bytes only
    if (pattern.empty())
        return true;
    if (pattern.size() > size())
        return false;
    // Windows that overlap by the pattern's length less one, so that a hit across two windows is seen.
    const size_t overlap = pattern.size() - 1;
    std::vector<uint8_t> window(kWindow + overlap);
    size_t held = 0;
    for (uint64_t offset = 0; offset < size();) {
        const size_t n = size_t(std::min<uint64_t>(kWindow, size() - offset));
        if (!read(offset, window.data() + held, n))
            return std::nullopt;
        held += n;
        offset += n;
        if (OCUtil::FindBytes(pattern.data(), pattern.size(), window.data(), held))
            return true;
        const size_t keep = std::min(held, overlap);
        std::memmove(window.data(), window.data() + held - keep, keep);
        held = keep;
    }
    return false;
}
