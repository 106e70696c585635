/*
 * Finds runs of text in memory and formats each as a line, with a narrow pass first and a UTF-16
 * pass second. Each pass gets its own scanner, which calls back once per reported run; the
 * callback checks the text and has appendLine format it. findStr takes a block in memory and
 * collects the lines in the object, while writeLines reads a region in windows and passes the
 * lines on through a LineStream.
 */
#include "QXKProcMem.h"

#include "OCUtil.h"
#include "textrun.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <locale.h>
#include <memory>

namespace {

// The locale of the UTF-16 conversion: C.UTF-8, made once; null when the system lacks it (the scanner then
// keeps the caller's locale).
locale_t utf8Locale() {
    // The static is initialised once even when several threads arrive together, and is kept for
    // the life of the program.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return locale;
}

struct ScannerDeleter {
    void operator()(textrun_scanner* s) const { textrun_free(s); }
};
using Scanner = std::unique_ptr<textrun_scanner, ScannerDeleter>;

// A scanner of one pass kind for a block of `size` bytes; null for a block shorter than 2 bytes.
Scanner makeScanner(uint32_t flags, uint64_t size, textrun_callback callback, void* user) {
    // A size of 1 gives a maximum of 1, below the minimum of 2, and textrun_create then returns
    // null. A size of 5 MiB is cut to kMaxRun.
    const int32_t maxLen = int32_t(std::min<uint64_t>(size, uint64_t(QXKProcMem::kMaxRun)));
    const locale_t pinned = utf8Locale();
    // textrun_create duplicates the calling thread's current locale, so the pinned one has to be
    // current only during that call. Restoring the previous one leaves the caller's conversions as
    // they were.
    const locale_t previous = pinned ? uselocale(pinned) : locale_t(0);
    Scanner scanner(textrun_create(2, maxLen, flags, callback, user));
    if (pinned)
        uselocale(previous);
    return scanner;
}

bool isAscii(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return false;
    return true;
}

// The text of a run as its line shows it, or false when it does not read as text of its kind.
bool decodes(const textrun_hit& hit) {
    // The hit's length counts the terminating zero: "abc" arrives with length 4 and gives 3.
    const size_t length = size_t(hit.length - 1);
    if (isAscii(hit.text, length))
        return true;
    // A narrow run with bytes from 0x80 up always fails here; a UTF-16 run with such bytes must
    // convert to a string.
    return hit.kind == TEXTRUN_UTF16 && OCUtil::String(hit.text).has_value();
}

void appendLine(std::string& out, const textrun_hit& hit, bool text) {
    static const char digits[] = "0123456789abcdef";
    out += hit.kind == TEXTRUN_NARROW ? "[ASCII] 0X" : "[UNICODE] 0X";
    char hex[16];
    uint64_t address = hit.address;
    // Fills from the last digit backwards: 0x1A3 puts '3' at 15, 'a' at 14, '1' at 13 and zeros
    // before them.
    for (int i = 15; i >= 0; --i, address >>= 4)
        hex[i] = digits[address & 0xF];
    out.append(hex, sizeof hex);
    out += ": ";
    if (text)
        out.append(hit.text, size_t(hit.length - 1));
    else
        out += "(null)";
    out += '\n';
}

} // namespace

struct QXKProcMem::Collector {
    static void collect(const textrun_hit* hit, void* user) {
        auto* self = static_cast<QXKProcMem*>(user);
        const bool text = decodes(*hit);
        if (text)
            self->strs.emplace_back(hit->text, size_t(hit->length - 1));
        // Marks where the new line starts, so that only its bytes are copied to data and both grow
        // by the same text.
        const size_t before = self->str.size();
        appendLine(self->str, *hit, text);
        self->data.insert(self->data.end(), self->str.begin() + std::ptrdiff_t(before), self->str.end());
    }
};

QXKProcMem::QXKProcMem() {
    reset();
}

void QXKProcMem::reset() {
    strs.clear();
    str.clear();
    data.clear();
}

void QXKProcMem::findStr(std::span<const uint8_t> block) {
    try {
        // For UTF-16 the scanner goes over the block twice, from offset 0 and then from offset 1,
        // so those lines rise in address only within each of the two rounds.
        for (uint32_t flags : {uint32_t(TEXTRUN_NARROW), uint32_t(TEXTRUN_UTF16)}) {
            Scanner scanner = makeScanner(flags, block.size(), &Collector::collect, this);
            if (scanner)
                textrun_scan(scanner.get(), 0, block.data(), int64_t(block.size()));
        }
    } catch (const std::exception& e) {
        std::printf("QXKProcMem.findStr: %s\n", e.what());
    }
}

void QXKProcMem::findStrPid(int32_t pid, uint64_t address, uint32_t size) {
    if (auto bytes = OCUtil::memDataForPid(pid, address, size))
        findStr(*bytes);
}

bool QXKProcMem::find(const ns::Bytes& haystack, const ns::Bytes& needle) {
    // The helper takes the needle first, the reverse of this method's order.
    return OCUtil::findata(needle, haystack);
}

namespace {

// Lines made while scanning, handed to the writer in pieces of about a mebibyte.
struct LineStream {
    // Both functions are borrowed from the caller of writeLines and must outlive the scan.
    const QXKProcMem::Reader* read;
    const QXKProcMem::Writer* write;
    std::string pending;
    bool failed = false;

    static constexpr size_t kFlushAt = size_t(1) << 20;

    // After a failed write the writer is not called again and later lines are discarded. The scan
    // callback returns nothing, so the failure takes effect at the next readWindow.
    bool flush() {
        if (!failed && !pending.empty() && !(*write)(pending.data(), pending.size()))
            failed = true;
        pending.clear();
        return !failed;
    }
    static void collect(const textrun_hit* hit, void* user) {
        auto* self = static_cast<LineStream*>(user);
        appendLine(self->pending, *hit, decodes(*hit));
        if (self->pending.size() >= kFlushAt)
            self->flush();
    }
    static int readWindow(void* user, uint64_t offset, void* buffer, size_t length) {
        auto* self = static_cast<LineStream*>(user);
        if (self->failed)
            return -1; // the writer failed: stop the scan
        return (*self->read)(offset, buffer, length) ? 0 : -1;
    }
};

} // namespace

bool QXKProcMem::writeLines(uint64_t size, const Reader& read, const Writer& write) {
    LineStream stream{&read, &write, {}, false};
    try {
        // The extra room lets a short line cross the flush mark without a reallocation; a very
        // long run still makes the string grow.
        stream.pending.reserve(LineStream::kFlushAt + 4096);
        for (uint32_t flags : {uint32_t(TEXTRUN_NARROW), uint32_t(TEXTRUN_UTF16)}) {
            Scanner scanner = makeScanner(flags, size, &LineStream::collect, &stream);
            if (!scanner)
                continue; // fewer than 2 bytes: no run
            if (textrun_scan_reader(scanner.get(), 0, size, &LineStream::readWindow, &stream, kWindow) < 0)
                return false;
        }
    } catch (const std::exception& e) {
        std::printf("QXKProcMem.writeLines: %s\n", e.what());
        return false;
    }
    // Hands over the last piece, and also reports a write that failed after the last window was
    // read, when no further readWindow could stop the scan.
    return stream.flush();
}
