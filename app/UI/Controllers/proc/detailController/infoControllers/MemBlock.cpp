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

std::atomic<uint64_t> buffersMade{0};
} // namespace

std::unique_ptr<KeptBytes> KeptBytes::make(size_t size) {
    if (size < kOwnMappingFrom) {
        auto* bytes = new (std::nothrow) uint8_t[std::max<size_t>(size, 1)];
        if (!bytes)
            return nullptr;
        buffersMade.fetch_add(1, std::memory_order_relaxed);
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
    buffersMade.fetch_add(1, std::memory_order_relaxed);
    return std::unique_ptr<KeptBytes>(new KeptBytes(bytes, size, length));
}

uint64_t KeptBytes::made() {
    return buffersMade.load(std::memory_order_relaxed);
}

KeptBytes::~KeptBytes() {
    if (mapped_ > 0)
        ::munmap(data_, mapped_);
    else
        delete[] data_;
}

MemBlock::MemBlock(const ulumex_mmblock_info& mmblk, int32_t pid, RemoteRead remote, Budget budget)
    : mmblk(mmblk), pid(pid), remote_(std::move(remote)), budget_(std::move(budget)) {}

MemBlock::~MemBlock() {
    if (budget_ && charged_)
        budget_->fetch_add(size());
}

bool MemBlock::charge() {
    if (!budget_)
        return true;
    std::lock_guard<std::mutex> hold(lock_);
    if (charged_)
        return true;
    uint64_t left = budget_->load();
    do {
        if (left < size())
            return false;
    } while (!budget_->compare_exchange_weak(left, left - size()));
    charged_ = true;
    return true;
}

void MemBlock::refund() {
    if (!budget_)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    if (charged_ && !data_) {
        charged_ = false;
        budget_->fetch_add(size());
    }
}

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
    return fill(false, nullptr, nullptr);
}

MemBlock::Data MemBlock::readKept() {
    if (Data kept = data())
        return kept;
    return fill(true, nullptr, nullptr);
}

std::optional<bool> MemBlock::find(const ns::Bytes& pattern) {
    if (data() || !keepable())
        return contains(pattern);
    bool hit = false;
    if (!fill(true, &pattern, &hit))
        return std::nullopt;
    return hit;
}

MemBlock::Data MemBlock::fill(bool remoteToo, const ns::Bytes* pattern, bool* hit) {
    // A region the process itself may not read cannot be read from outside either: no buffer of its size.
    if (!keepable() || !(mmblk.prot & kReadable))
        return nullptr;
    overBudget_ = !charge();
    if (overBudget_)
        return nullptr;
    std::shared_ptr<KeptBytes> bytes = KeptBytes::make(size_t(size()));
    if (!bytes) {
        refund();
        return nullptr;
    }
    if (!fillOwn(bytes->data(), pattern, hit)) {
        // What the app may not read itself comes through the remote read, into the same buffer.
        if (!remoteToo || !remote_ || !remote_(pid, mmblk.address, bytes->data(), bytes->size())) {
            refund();
            return nullptr;
        }
        if (pattern)
            *hit = OCUtil::FindBytes(pattern->data(), pattern->size(), bytes->data(), bytes->size());
    }
    Data read = std::move(bytes);
    setData(read);
    if (pattern)
        remember(*pattern, *hit);
    return read;
}

bool MemBlock::fillOwn(uint8_t* out, const ns::Bytes* pattern, bool* hit) const {
    const size_t length = pattern ? pattern->size() : 0;
    std::atomic<bool> found{false};
    // Reads [from, to) of the region in windows. With a pattern each window is searched right after its read,
    // together with the pattern's length less one of the bytes before it that this range read.
    auto readRange = [&](uint64_t from, uint64_t to) {
        for (uint64_t offset = from; offset < to;) {
            const uint32_t n = uint32_t(std::min<uint64_t>(kWindow, to - offset));
            if (ulumex_vmread(pid, mmblk.address + offset, out + offset, n) <= 0)
                return false;
            if (length > 0 && !found.load(std::memory_order_relaxed)) {
                const uint64_t start = offset - std::min<uint64_t>(offset - from, length - 1);
                if (OCUtil::FindBytes(pattern->data(), length, out + start, offset + n - start))
                    found.store(true, std::memory_order_relaxed);
            }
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
    std::vector<uint64_t> borders; // where one reader's run ends and the next one's begins
    // Room for every reader before the first one starts: a failed allocation with readers running would end
    // the program.
    threads.reserve(size_t(readers));
    borders.reserve(size_t(readers));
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
        borders.push_back(from + perReader);
    }
    if (!readRange(from, size()))
        ok = false;
    for (auto& thread : threads)
        thread.join();
    if (!ok)
        return false;
    if (pattern) {
        // A hit across the border of two readers' runs was seen by neither.
        for (uint64_t border : borders) {
            if (found || length < 2)
                break;
            const uint64_t start = border - std::min<uint64_t>(border, length - 1);
            const uint64_t end = std::min<uint64_t>(size(), border + length - 1);
            if (OCUtil::FindBytes(pattern->data(), length, out + start, end - start))
                found = true;
        }
        *hit = length == 0 || found;
    }
    return true;
}

void MemBlock::remember(const ns::Bytes& pattern, bool hit) const {
    std::lock_guard<std::mutex> hold(lock_);
    lastSearch_.emplace(pattern, hit);
}

bool MemBlock::read(uint64_t offset, void* buffer, size_t length) const {
    if (offset > size() || length > size() - offset)
        return false;
    if (Data kept = data()) {
        std::memcpy(buffer, kept->data() + offset, length);
        return true;
    }
    bool ownFailed = false;
    while (length > 0) { // the library reads at most 2 GiB at once
        const uint32_t n = uint32_t(std::min<size_t>(length, kWindow));
        if (ownFailed || ulumex_vmread(pid, mmblk.address + offset, buffer, n) <= 0) {
            ownFailed = true;
            if (!remote_ || !remote_(pid, mmblk.address + offset, buffer, n))
                return false;
        }
        buffer = static_cast<uint8_t*>(buffer) + n;
        offset += n;
        length -= n;
    }
    return true;
}

std::optional<bool> MemBlock::contains(const ns::Bytes& pattern, const std::atomic<bool>* stop) const {
    if (Data kept = data()) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (lastSearch_ && lastSearch_->first == pattern)
                return lastSearch_->second;
        }
        const bool hit = OCUtil::FindBytes(pattern.data(), pattern.size(), kept->data(), kept->size());
        remember(pattern, hit);
        return hit;
    }
    if ((keepable() && !overBudget_) || !(mmblk.prot & kReadable))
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
        if (stop && stop->load())
            return std::nullopt;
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
