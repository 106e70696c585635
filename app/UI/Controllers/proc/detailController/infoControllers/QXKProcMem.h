#pragma once

#include "foundation/Value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// The texts found in a block of memory, as lines "[ASCII] 0X<offset>: <text>\n" for narrow runs and
// "[UNICODE] 0X<offset>: <text>\n" for UTF-16 runs (offsets from the block's start, 16 hexadecimal digits),
// narrow runs first. A narrow run is read as 7-bit ASCII and a UTF-16 run as UTF-8; a run that does not read
// so gives the text "(null)" and adds nothing to `strs`.
//
// The UTF-16 runs are converted in the C.UTF-8 locale, pinned by each scan, so that the lines are UTF-8 and
// extractions on several threads do not disturb each other.
//
// Runs of more than kMaxRun bytes (or UTF-16 units) give their last kMaxRun, so that a scan needs memory
// for its window and one run, not for the whole block.
class QXKProcMem {
  public:
    static constexpr int32_t kMaxRun = 1 << 20;
    static constexpr size_t kWindow = size_t(4) << 20;

    QXKProcMem();
    void reset();

    // Appends the lines of every run in the block.
    void findStr(std::span<const uint8_t> block);
    // The same over `size` bytes of another process's memory at `address`; appends nothing when the read
    // fails.
    void findStrPid(int32_t pid, uint64_t address, uint32_t size);
    // True when the needle's bytes occur in the haystack (a longer needle never does).
    static bool find(const ns::Bytes& haystack, const ns::Bytes& needle);

    // The lines of every run of a region of `size` bytes that `read` hands out window by window, handed to
    // `write` in pieces as they are made (nothing is collected). False when a read or a write fails; the
    // lines written before stay written.
    using Reader = std::function<bool(uint64_t offset, void* buffer, size_t length)>;
    using Writer = std::function<bool(const char* bytes, size_t length)>;
    static bool writeLines(uint64_t size, const Reader& read, const Writer& write);

    std::vector<std::string> strs; // the texts of the runs that read as text, in order
    std::string str;               // every line
    ns::Bytes data;                // every line, as UTF-8 bytes

  private:
    struct Collector;
};
