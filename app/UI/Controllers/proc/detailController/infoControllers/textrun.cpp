#include "textrun.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// How a pass works, in both its forms (one block in memory, or a region read window by window):
//
// A pass walks its units front to back and finds the terminators; a segment that ends is judged from its
// end backwards only (skip trailing blanks to the last non-blank t, take whole characters back from t within
// the last max_len units of the segment). When the region comes in windows, the bytes of the open segment
// that a later judgement may need stay in front of the next window: from the segment's start, or from
// max_len - 1 units before the window's end when the segment is longer. A segment whose last non-blank lies
// in bytes that were dropped is judged at the window boundary where they still were there, and that result
// ("pending") is reported if the segment then ends in blanks only.

namespace {

constexpr size_t kDefaultWindow = size_t(4) << 20;

// Classes of the narrow pass.
constexpr uint8_t kPrint = 1; // the tab or 0x20..0x7E
constexpr uint8_t kBlank = 2; // the space or the tab
constexpr uint8_t kTerm = 4;  // 0x00, 0x0A, 0x0D
constexpr uint8_t kLead = 8;  // first byte of a two-byte character
constexpr uint8_t kTrail = 16;

struct ByteClasses {
    uint8_t c[256] = {};
    constexpr ByteClasses() {
        for (int b = 0x20; b <= 0x7E; ++b)
            c[b] |= kPrint;
        c[0x09] |= kPrint | kBlank;
        c[0x20] |= kBlank;
        c[0x00] |= kTerm;
        c[0x0A] |= kTerm;
        c[0x0D] |= kTerm;
        for (int b = 0xA1; b <= 0xF6; ++b)
            c[b] |= kLead;
        for (int b = 0xA1; b <= 0xFE; ++b)
            c[b] |= kTrail;
    }
};
constexpr ByteClasses kClasses;

inline bool isTextUnit(uint32_t u) {
    return u == 0x09 || (u >= 0x20 && u <= 0x7E) || (u >= 0x4E01 && u <= 0x9FBE);
}
inline bool isBlankUnit(uint32_t u) {
    return u == 0x20 || u == 0x09;
}
inline bool isTermUnit(uint32_t u) {
    return u == 0x00 || u == 0x0A || u == 0x0D;
}

// Bytes [start, end) of the region (absolute offsets), held at `data`.
struct View {
    const uint8_t* data;
    uint64_t start;
    uint64_t end;
    const uint8_t* at(uint64_t abs) const { return data + (abs - start); }
    uint32_t unit(uint64_t abs) const {
        const uint8_t* p = at(abs);
        return uint32_t(p[0]) | uint32_t(p[1]) << 8;
    }
};

// The first terminator byte in [d, end), or end.
inline const uint8_t* findTermByte(const uint8_t* d, const uint8_t* end) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), lf = _mm_set1_epi8(0x0A), cr = _mm_set1_epi8(0x0D);
    while (end - d >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
        const int mask = _mm_movemask_epi8(_mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, cr)));
        if (mask)
            return d + __builtin_ctz(unsigned(mask));
        d += 16;
    }
#endif
    while (d < end && !(kClasses.c[*d] & kTerm))
        ++d;
    return d;
}

// The first terminator unit at d, d + 2, ... that lies whole before end; else the first unit that does not.
inline const uint8_t* findTermUnit(const uint8_t* d, const uint8_t* end) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), lf = _mm_set1_epi16(0x0A), cr = _mm_set1_epi16(0x0D);
    while (end - d >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
        const int mask = _mm_movemask_epi8(_mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi16(v, zero), _mm_cmpeq_epi16(v, lf)), _mm_cmpeq_epi16(v, cr)));
        if (mask)
            return d + (__builtin_ctz(unsigned(mask)) & ~1);
        d += 16;
    }
#endif
    while (end - d >= 2 && !isTermUnit(uint32_t(d[0]) | uint32_t(d[1]) << 8))
        d += 2;
    return d;
}

// Skips whole 16-byte blocks of zero bytes (runs of empty segments) from d.
inline const uint8_t* skipZeros(const uint8_t* d, const uint8_t* end) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (end - d >= 64) {
        const __m128i* p = reinterpret_cast<const __m128i*>(d);
        const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                         _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) != 0xFFFF)
            break;
        d += 64;
    }
    while (end - d >= 16 && _mm_movemask_epi8(_mm_cmpeq_epi8(
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(d)), zero)) == 0xFFFF)
        d += 16;
#endif
    return d;
}

void emitText(textrun_scanner* s, uintptr_t address, size_t len, uint32_t kind) {
    s->buf[len] = '\0';
    if (s->callback) {
        textrun_hit hit{kind, address, int32_t(len + 1), s->buf};
        s->callback(&hit, s->user);
    }
    s->count += 1;
}

void emitNarrow(textrun_scanner* s, uintptr_t address, const uint8_t* text, size_t len) {
    std::memcpy(s->buf, text, len);
    emitText(s, address, len, TEXTRUN_NARROW);
}

// Converts `n` little-endian units at `units` in the scanner's locale; a unit that does not convert drops
// the run.
void emitUtf16(textrun_scanner* s, uintptr_t address, const uint8_t* units, size_t n) {
    const size_t room = size_t(s->max_len) * 3;
    char* out = s->buf;
    size_t pos = 0;
    bool plain = s->ascii_same != 0;
    if (plain)
        for (size_t i = 0; i < n; ++i)
            if (units[2 * i + 1] != 0) {
                plain = false;
                break;
            }
    if (plain) {
        for (size_t i = 0; i < n; ++i)
            out[i] = char(units[2 * i]);
        emitText(s, address, n, TEXTRUN_UTF16);
        return;
    }
    const locale_t previous = uselocale(s->locale);
    std::mbstate_t state{};
    bool ok = true;
    char one[MB_LEN_MAX];
    for (size_t i = 0; i < n && ok; ++i) {
        const wchar_t wc = wchar_t(uint32_t(units[2 * i]) | uint32_t(units[2 * i + 1]) << 8);
        const size_t r = std::wcrtomb(one, wc, &state);
        if (r == size_t(-1) || r > room - pos) {
            ok = false;
        } else {
            std::memcpy(out + pos, one, r);
            pos += r;
        }
    }
    if (ok && !std::mbsinit(&state)) { // a stateful encoding ends in its initial shift state
        const size_t r = std::wcrtomb(one, L'\0', &state);
        if (r == size_t(-1) || r - 1 > room - pos) {
            ok = false;
        } else {
            std::memcpy(out + pos, one, r - 1);
            pos += r - 1;
        }
    }
    uselocale(previous);
    if (ok)
        emitText(s, address, pos, TEXTRUN_UTF16);
}

// One pass: narrow (unit 1) or UTF-16 at one alignment (unit 2).
class Pass {
  public:
    Pass(textrun_scanner* s, uintptr_t base, int unit) : s_(s), base_(base), unit_(unit) {}

    void begin(uint64_t at) {
        segStart_ = at;
        hasPending_ = false;
    }

    // Works through the units of [from, v.end) that lie whole in the view; `fresh` is the first offset that
    // no boundary has judged. Returns the offset of the first unit not worked through.
    uint64_t work(const View& v, uint64_t from, uint64_t fresh) {
        auto abs = [&v](const uint8_t* p) { return v.start + uint64_t(p - v.data); };
        const uint8_t* end = v.data + (v.end - v.start);
        const uint8_t* d = v.at(from);
        if (unit_ == 1) {
            while (d < end) {
                if (abs(d) == segStart_) {
                    d = skipZeros(d, end);
                    segStart_ = abs(d);
                    if (d == end)
                        break;
                }
                const uint8_t* e = findTermByte(d, end);
                if (e == end)
                    return v.end;
                finish(v, abs(e), fresh);
                segStart_ = abs(e) + 1;
                d = e + 1;
            }
            return abs(d);
        }
        while (end - d >= 2) {
            if (abs(d) == segStart_) {
                d = skipZeros(d, end);
                segStart_ = abs(d);
                if (end - d < 2)
                    break;
            }
            const uint8_t* e = findTermUnit(d, end);
            if (end - e < 2)
                return abs(e);
            finish(v, abs(e), fresh);
            segStart_ = abs(e) + 2;
            d = e + 2;
        }
        return abs(d);
    }

    // The open segment ends at segEnd (a terminator, or the end of the pass).
    void finish(const View& v, uint64_t segEnd, uint64_t fresh) {
        if (segEnd <= segStart_) {
            hasPending_ = false;
            return;
        }
        uint64_t t;
        if (lastNonBlank(v, segEnd, fresh, t)) {
            uint64_t first;
            size_t n;
            if (judge(v, t, first, n))
                report(first, v.at(first), n);
        } else if (segStart_ < fresh && hasPending_) {
            report(pendingAt_, pending_.get(), pendingLen_);
        }
        hasPending_ = false;
    }

    // The window ends at `upTo` with the segment still open: judge it now, while its bytes are here.
    bool boundary(const View& v, uint64_t upTo, uint64_t fresh) {
        if (upTo <= segStart_) {
            hasPending_ = false;
            return true;
        }
        uint64_t t;
        if (lastNonBlank(v, upTo, fresh, t)) {
            hasPending_ = false;
            uint64_t first;
            size_t n;
            if (judge(v, t, first, n)) {
                if (!pending_) {
                    pending_.reset(static_cast<uint8_t*>(std::malloc(size_t(s_->max_len) * size_t(unit_))));
                    if (!pending_)
                        return false;
                }
                std::memcpy(pending_.get(), v.at(first), n * size_t(unit_));
                pendingAt_ = first;
                pendingLen_ = n;
                hasPending_ = true;
            }
        } else if (segStart_ >= fresh) {
            hasPending_ = false; // blanks only
        }
        return true;
    }

    // Where the bytes to keep for the open segment begin, when the window ends at `upTo`.
    uint64_t keepFrom(uint64_t upTo) const {
        const uint64_t back = uint64_t(s_->max_len - 1) * uint64_t(unit_);
        uint64_t from = upTo > back ? upTo - back : 0;
        from = std::max(from, segStart_);
        return std::min(from, upTo);
    }

  private:
    bool blank(const View& v, uint64_t at) const {
        return unit_ == 1 ? (kClasses.c[*v.at(at)] & kBlank) != 0 : isBlankUnit(v.unit(at));
    }

    // The last non-blank unit of the segment before `upTo` that no boundary judged yet.
    bool lastNonBlank(const View& v, uint64_t upTo, uint64_t fresh, uint64_t& t) const {
        const uint64_t low = std::max(segStart_, fresh);
        uint64_t x = upTo;
        while (x >= low + uint64_t(unit_)) {
            x -= uint64_t(unit_);
            if (!blank(v, x)) {
                t = x;
                return true;
            }
        }
        return false;
    }

    // The run that ends at the non-blank t: its first offset and its length in units, leading blanks
    // dropped; false when fewer than min_len units remain.
    bool judge(const View& v, uint64_t t, uint64_t& first, size_t& n) const {
        const size_t u = size_t(unit_);
        const uint64_t span = (t - segStart_) / u + 1;
        const size_t w = size_t(std::min<uint64_t>(span, uint64_t(s_->max_len)));
        size_t taken = 0;
        if (u == 1) {
            while (taken < w) {
                const uint8_t c = kClasses.c[*v.at(t - taken)];
                if (c & kPrint) {
                    taken += 1;
                } else if ((c & kTrail) && taken + 1 < w && (kClasses.c[*v.at(t - taken - 1)] & kLead)) {
                    taken += 2;
                } else {
                    break;
                }
            }
        } else {
            while (taken < w && isTextUnit(v.unit(t - taken * 2)))
                ++taken;
        }
        if (taken < size_t(s_->min_len))
            return false;
        first = t - (taken - 1) * u;
        while (taken > 0 && blank(v, first)) {
            first += u;
            --taken;
        }
        if (taken < size_t(s_->min_len))
            return false;
        n = taken;
        return true;
    }

    void report(uint64_t first, const uint8_t* bytes, size_t n) {
        if (unit_ == 1)
            emitNarrow(s_, base_ + uintptr_t(first), bytes, n);
        else
            emitUtf16(s_, base_ + uintptr_t(first), bytes, n);
    }

    struct FreeDeleter {
        void operator()(void* p) const { std::free(p); }
    };

    textrun_scanner* s_;
    uintptr_t base_;
    int unit_;
    uint64_t segStart_ = 0;
    bool hasPending_ = false;
    uint64_t pendingAt_ = 0;
    size_t pendingLen_ = 0;
    std::unique_ptr<uint8_t, FreeDeleter> pending_;
};

// A pass over [start, end) of one block held in memory.
void scanBlock(textrun_scanner* s, uintptr_t base, const uint8_t* block, uint64_t start, uint64_t end,
               int unit) {
    if (end < start + uint64_t(unit))
        return;
    Pass pass(s, base, unit);
    pass.begin(start);
    const View v{block, 0, end};
    const uint64_t stop = pass.work(v, start, start);
    pass.finish(v, stop, start);
}

// A pass over [start, end) of a region read window by window. False when a read fails or memory is short.
bool scanWindows(textrun_scanner* s, uintptr_t base, uint64_t start, uint64_t end, int unit,
                 textrun_reader read, void* readUser, size_t window, uint8_t* buffer) {
    if (end < start + uint64_t(unit))
        return true;
    Pass pass(s, base, unit);
    pass.begin(start);
    uint64_t viewStart = start, readPos = start, scanPos = start, fresh = start;
    size_t filled = 0;
    while (readPos < end) {
        const size_t n = size_t(std::min<uint64_t>(window, end - readPos));
        if (read(readUser, readPos, buffer + filled, n) != 0) {
            errno = -5;
            return false;
        }
        filled += n;
        readPos += n;
        const View v{buffer, viewStart, viewStart + filled};
        scanPos = pass.work(v, scanPos, fresh);
        if (readPos == end) {
            pass.finish(v, scanPos, fresh);
            break;
        }
        if (!pass.boundary(v, scanPos, fresh)) {
            errno = -12;
            return false;
        }
        const uint64_t keep = pass.keepFrom(scanPos);
        filled = size_t(v.end - keep);
        std::memmove(buffer, v.at(keep), filled);
        viewStart = keep;
        fresh = scanPos;
    }
    return true;
}

bool argumentsOk(const textrun_scanner* s, int64_t len) {
    return s && s->buf && len >= int64_t(s->min_len);
}

} // namespace

extern "C" textrun_scanner* textrun_create(int32_t min_len, int32_t max_len, uint32_t flags,
                                           textrun_callback callback, void* user) {
    if (max_len < min_len || min_len < 2) {
        errno = -22;
        return nullptr;
    }
    const int64_t size = int64_t(max_len) * 3 + 1;
    if (size > INT32_MAX) {
        errno = -12;
        return nullptr;
    }
    auto* s = static_cast<textrun_scanner*>(std::calloc(1, sizeof(textrun_scanner)));
    if (!s) {
        errno = -12;
        return nullptr;
    }
    s->buf = static_cast<char*>(std::malloc(size_t(size)));
    s->locale = duplocale(uselocale(locale_t(0)));
    if (!s->buf || !s->locale) {
        textrun_free(s);
        errno = -12;
        return nullptr;
    }
    s->max_len = max_len;
    s->min_len = min_len;
    s->flags = flags;
    s->callback = callback;
    s->user = user;
    // What the pinned locale makes of the ASCII text units, found once.
    const locale_t previous = uselocale(s->locale);
    s->ascii_same = 1;
    for (wchar_t wc = 0x09; wc <= 0x7E && s->ascii_same; wc = wc == 0x09 ? 0x20 : wc + 1) {
        char out[MB_LEN_MAX];
        std::mbstate_t state{};
        if (std::wcrtomb(out, wc, &state) != 1 || out[0] != char(wc))
            s->ascii_same = 0;
    }
    uselocale(previous);
    errno = 0;
    return s;
}

extern "C" void textrun_free(textrun_scanner* scanner) {
    if (!scanner)
        return;
    if (scanner->locale)
        freelocale(scanner->locale);
    std::free(scanner->buf);
    std::free(scanner);
}

extern "C" int64_t textrun_scan(textrun_scanner* s, uintptr_t base, const void* block, int64_t len) {
    if (!argumentsOk(s, len) || !block) {
        errno = -22;
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(block);
    const uint64_t n = uint64_t(len);
    if (s->flags & TEXTRUN_NARROW)
        scanBlock(s, base, bytes, 0, n, 1);
    if (s->flags & TEXTRUN_UTF16) {
        scanBlock(s, base, bytes, 0, n, 2);
        scanBlock(s, base, bytes, 1, n - 1, 2);
    }
    return s->count;
}

extern "C" int64_t textrun_scan_reader(textrun_scanner* s, uintptr_t base, uint64_t len, textrun_reader read,
                                       void* read_user, size_t window) {
    if (!s || !s->buf || !read || len < uint64_t(s->min_len)) {
        errno = -22;
        return 0;
    }
    if (window == 0)
        window = kDefaultWindow;
    window = std::max<size_t>(window, 2);
    // The kept bytes of an open segment (at most max_len units) in front of one window.
    const size_t capacity = size_t(s->max_len) * 2 + window;
    std::unique_ptr<uint8_t, void (*)(void*)> buffer(static_cast<uint8_t*>(std::malloc(capacity)), std::free);
    if (!buffer) {
        errno = -12;
        return -1;
    }
    if ((s->flags & TEXTRUN_NARROW) &&
        !scanWindows(s, base, 0, len, 1, read, read_user, window, buffer.get()))
        return -1;
    if (s->flags & TEXTRUN_UTF16) {
        if (!scanWindows(s, base, 0, len, 2, read, read_user, window, buffer.get()) ||
            !scanWindows(s, base, 1, len - 1, 2, read, read_user, window, buffer.get()))
            return -1;
    }
    return s->count;
}
