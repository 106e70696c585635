#include "RecordIndex.h"

#include "ActionPF.h"
#include "TextMatch.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace {
// A run at least this long is shared among several threads.
constexpr int64_t kParallelRun = 32768;
// Records read ahead of the one being read (their headers are fetched early).
constexpr int64_t kAhead = 8;

unsigned readerThreads() {
    static const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    return n;
}
} // namespace

std::string_view RecordIndex::loweredTarget(int64_t i) const {
    const uint64_t end = ends_[size_t(i)];
    const uint64_t begin = i == 0 ? 0 : ends_[size_t(i - 1)];
    return std::string_view(texts_).substr(begin, end - begin);
}

void RecordIndex::markContaining(int64_t begin, int64_t end, std::string_view needle,
                                 std::vector<uint8_t>& marks) const {
    marks.assign(size_t(std::max<int64_t>(0, end - begin)), 0);
    if (needle.empty() || begin >= end)
        return;
    const auto textBegin = [this](int64_t i) { return i == 0 ? uint64_t(0) : ends_[size_t(i - 1)]; };
    const std::string_view all(texts_);
    uint64_t at = textBegin(begin);
    const uint64_t stop = ends_[size_t(end - 1)];
    int64_t record = begin;
    while (at < stop) {
        const size_t hit = all.substr(0, stop).find(needle, at);
        if (hit == std::string_view::npos)
            return;
        // The record whose text holds the hit's start; a hit that runs into the next record's text is no hit.
        while (ends_[size_t(record)] <= hit)
            ++record;
        if (hit + needle.size() <= ends_[size_t(record)])
            marks[size_t(record - begin)] = 1;
        // Any later hit in this record would run past it too, or is not needed: go on with the next record.
        at = ends_[size_t(record)];
        ++record;
        if (record >= end)
            return;
    }
}

void RecordIndex::clear() {
    kinds_.clear();
    ends_.clear();
    texts_.clear();
}

void RecordIndex::append(const Batch& batch) {
    uint64_t end = ends_.empty() ? 0 : ends_.back();
    kinds_.insert(kinds_.end(), batch.kinds.begin(), batch.kinds.end());
    for (uint32_t length : batch.lengths)
        ends_.push_back(end += length);
    texts_ += batch.texts;
}

uint16_t RecordIndex::kindOf(const qxk_uvetra_moninfo& record) {
    uvetra_moninfo_header header;
    std::memcpy(&header, &record.info.header, sizeof header);
    const uint32_t type = uint32_t(header.mon_type);
    if (type > 3 || header.act >= 32)
        return kNone;
    return uint16_t(type << 8 | header.act);
}

void RecordIndex::readInto(LineData& source, int64_t begin, int64_t end, Batch& out) {
    for (int64_t i = begin; i < end; ++i) {
        if (i + kAhead < end)
            __builtin_prefetch(source.line(i + kAhead));
        const qxk_uvetra_moninfo* record = source.line(i);
        const uint16_t kind = record ? kindOf(*record) : kNone;
        out.kinds.push_back(kind);
        if (kind == kNone) {
            out.lengths.push_back(0);
            continue;
        }
        // The target text is read from the stored record itself: its fields are bounded, and a record that
        // changes meanwhile (the store was cleared) is dropped by the filter's clear check.
        const std::string lowered = textmatch::lowercased(ActionPF::path(record->info));
        out.lengths.push_back(uint32_t(lowered.size()));
        out.texts += lowered;
    }
}

RecordIndex::Batch RecordIndex::read(LineData& source, int64_t begin, int64_t end) {
    Batch batch;
    const unsigned threads = readerThreads();
    if (end - begin < kParallelRun || threads < 2) {
        readInto(source, begin, end, batch);
        return batch;
    }
    // Each thread reads one slice; the slices are joined in order.
    std::vector<Batch> parts(threads);
    std::vector<std::thread> workers;
    const int64_t slice = (end - begin + threads - 1) / threads;
    for (unsigned t = 0; t < threads; ++t) {
        const int64_t from = begin + int64_t(t) * slice, to = std::min(end, from + slice);
        if (from >= to)
            break;
        workers.emplace_back([&source, from, to, &part = parts[t]] { readInto(source, from, to, part); });
    }
    for (auto& w : workers)
        w.join();
    for (const Batch& part : parts) {
        batch.kinds.insert(batch.kinds.end(), part.kinds.begin(), part.kinds.end());
        batch.lengths.insert(batch.lengths.end(), part.lengths.begin(), part.lengths.end());
        batch.texts += part.texts;
    }
    return batch;
}
