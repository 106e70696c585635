#pragma once

#include "LineData.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the record filter keeps of every stored record it has read once: its monitor type and action, and its
// target text lower-cased. Passes test these without reading the record again; only process filters go back
// to the store (for the record's process id and time). Used on the filter's queue only.
class RecordIndex {
  public:
    // The kind of a record that cannot be read, or whose type or action is out of range: it never matches.
    static constexpr uint16_t kNone = 0xFFFF;

    // The entries of a run of records, read off the store.
    struct Batch {
        std::vector<uint16_t> kinds;
        std::vector<uint32_t> lengths;
        std::string texts;
    };

    int64_t size() const { return int64_t(kinds_.size()); }
    // Monitor type << 8 | action, or kNone.
    uint16_t kind(int64_t i) const { return kinds_[size_t(i)]; }
    std::string_view loweredTarget(int64_t i) const;
    // Sets marks[i - begin] to 1 for every record i in [begin, end) whose lower-cased target text contains
    // `needle` (not empty), searching the run's texts in one sweep; marks has end - begin entries.
    void markContaining(int64_t begin, int64_t end, std::string_view needle,
                        std::vector<uint8_t>& marks) const;
    void clear();
    // Adds the batch's entries after the others; the tables grow geometrically, so that records added a
    // few at a time cost no copy of what the index already holds.
    void append(const Batch& batch);
    // Entries the offset table has room for before it must grow again.
    size_t capacity() const { return ends_.capacity(); }

    // Reads the records [begin, end) of the source; a long run is read by several threads.
    static Batch read(LineData& source, int64_t begin, int64_t end);
    static uint16_t kindOf(const qxk_uvetra_moninfo& record);

  private:
    static void readInto(LineData& source, int64_t begin, int64_t end, Batch& out);

    std::vector<uint16_t> kinds_;
    std::vector<uint64_t> ends_; // end of record i's text in texts_
    std::string texts_;
};
