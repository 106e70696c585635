#include "MemBlock.h"

#include "OCUtil.h"

#include <algorithm>
#include <cstring>
#include <new>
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
    auto bytes = OCUtil::memDataForPid(pid, mmblk.address, mmblk.size);
    if (!bytes)
        return nullptr;
    Data read = std::make_shared<const ns::Bytes>(std::move(*bytes));
    setData(read);
    return read;
}

MemBlock::Data MemBlock::readKept() {
    if (Data read = readOwn())
        return read;
    const RemoteRead remote = currentRemoteRead();
    if (!remote || !keepable() || !(mmblk.prot & kReadable))
        return nullptr;
    auto bytes = std::make_shared<ns::Bytes>();
    try {
        bytes->resize(size_t(size()));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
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
        return OCUtil::findata(pattern, *kept);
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
