// The string scanner and the lines of QXKProcMem: the byte fixtures in the POSIX and the UTF-8 locale, the
// argument checks, a plain reading of the rules as a reference for random blocks (whole and in windows), the
// pinned locale, and the lines.

#include "QXKProcMem.h"
#include "textrun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the scanner against hand-written hits and against reference(), a second and simpler
// implementation, and checks windowed scans against whole ones. Hits travel from the scanner
// through collect() into a vector that is compared in order, so the order of passes counts too:
// narrow text, UTF-16 from offset 0, then UTF-16 from offset 1. The locale decides which UTF-16
// text converts, so scanners are made inside inLocale() wherever that matters. The last tests
// follow the same hits into the text lines of QXKProcMem, collected in memory or written in
// pieces.
struct Hit {
    uint32_t kind;
    uint64_t address;
    std::string text;
    bool operator==(const Hit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Hit& h) {
    return os << h.kind << "@" << h.address << ":" << h.text;
}

// The user pointer is the vector given to textrun_create. The hit's length counts one byte more
// than the text, so "hello" arrives with length 6 and is stored as five bytes.
void collect(const textrun_hit* hit, void* user) {
    static_cast<std::vector<Hit>*>(user)->push_back(
        {hit->kind, hit->address, std::string(hit->text, size_t(hit->length - 1))});
}

// Runs `body` with the calling thread in a locale ("C" or "C.UTF-8").
template <class F> void inLocale(const char* name, F body) {
    locale_t l = newlocale(LC_ALL_MASK, name, locale_t(0));
    ASSERT_NE(l, locale_t(0)) << name;
    // uselocale changes the calling thread only, which lets two threads scan in different locales
    // at once. The previous locale must be back in place before freelocale, since a locale still
    // in use may not be freed. A failed ASSERT inside the body returns from the body alone, so the
    // restore still runs.
    locale_t previous = uselocale(l);
    body();
    uselocale(previous);
    freelocale(l);
}

// Flags 3 ask for narrow and UTF-16 text together. The base is 0, so the addresses in the hits are
// plain offsets into the block.
std::vector<Hit> scan(const Bytes& block, int32_t minLen, int32_t maxLen, uint32_t flags = 3) {
    std::vector<Hit> hits;
    textrun_scanner* s = textrun_create(minLen, maxLen, flags, &collect, &hits);
    EXPECT_NE(s, nullptr);
    textrun_scan(s, 0, block.data(), int64_t(block.size()));
    textrun_free(s);
    return hits;
}

struct Source {
    const Bytes* block;
    int reads = 0;
};
int readFrom(void* user, uint64_t offset, void* buffer, size_t len) {
    auto* src = static_cast<Source*>(user);
    // A read that runs past the block is refused whole, so the scan has to shorten its last window
    // to the size it was given.
    if (offset + len > src->block->size())
        return -1;
    std::memcpy(buffer, src->block->data() + offset, len);
    src->reads++;
    return 0;
}

std::vector<Hit> scanWindows(const Bytes& block, int32_t minLen, int32_t maxLen, size_t window) {
    std::vector<Hit> hits;
    textrun_scanner* s = textrun_create(minLen, maxLen, 3, &collect, &hits);
    EXPECT_NE(s, nullptr);
    Source src{&block};
    // A failed read makes the scan return -1, so this check separates a broken read from a scan
    // that merely found other text.
    EXPECT_GE(textrun_scan_reader(s, 0, block.size(), &readFrom, &src, window), 0);
    textrun_free(s);
    return hits;
}

// The rules read plainly, one segment at a time; UTF-16 text is made UTF-8 (utf8) or, as in the POSIX
// locale, only ASCII converts.
std::vector<Hit> reference(const Bytes& b, size_t minLen, size_t maxLen, bool utf8) {
    std::vector<Hit> out;
    auto printable = [](uint8_t c) { return c == 0x09 || (c >= 0x20 && c <= 0x7E); };
    auto blank = [](uint32_t c) { return c == 0x20 || c == 0x09; };
    auto term = [](uint32_t c) { return c == 0 || c == 0x0A || c == 0x0D; };
    // Narrow pass.
    for (size_t s = 0; s < b.size();) {
        // A segment is [s, e) and ends before a NUL, line feed or carriage return, or at the end
        // of the block.
        size_t e = s;
        while (e < b.size() && !term(b[e]))
            ++e;
        if (e > s) {
            // Signed, because a segment of blanks at offset 0 takes t down to -1.
            long t = long(e) - 1;
            while (t >= long(s) && blank(b[size_t(t)]))
                --t;
            if (t >= long(s)) {
                // The length limit counts back from the last byte that is not blank, so a long run
                // keeps its tail. Of 3000 letters starting at offset 5, a limit of 8 leaves the
                // last eight, at offset 2997.
                const long w = std::min<long>(t - long(s) + 1, long(maxLen));
                const long lo = t - w + 1;
                long i = t;
                // Walks backwards and stops at the first byte that fits neither rule, so text
                // before a control byte is lost. A two-byte character is recognised by its second
                // byte and skipped as a pair; the check against lo keeps the limit from splitting
                // it. C4 E3 BA C3 goes in two steps, BA C3 and then C4 E3.
                while (i >= lo) {
                    if (printable(b[size_t(i)]))
                        i -= 1;
                    else if (b[size_t(i)] >= 0xA1 && b[size_t(i)] <= 0xFE && i - 1 >= lo &&
                             b[size_t(i - 1)] >= 0xA1 && b[size_t(i - 1)] <= 0xF6)
                        i -= 2;
                    else
                        break;
                }
                // i rests on the byte that stopped the walk. For a, b, 0x01, c, d, NUL the end t
                // is 4 and i is 2, so the text starts at 3 with length 2.
                size_t first = size_t(i + 1), n = size_t(t - i);
                if (n >= minLen) {
                    while (n > 0 && blank(b[first]))
                        ++first, --n;
                    // The minimum applies again once leading blanks are gone: "  hi" shrinks from
                    // four bytes to two and is reported at offset 2.
                    if (n >= minLen)
                        out.push_back(
                            {1, first, std::string(b.begin() + long(first), b.begin() + long(first + n))});
                }
            }
        }
        s = e + 1;
    }
    // UTF-16 passes over [start, end).
    auto text = [](uint32_t u) {
        // The ideograph range starts at U+4E01, so U+4E00 ends a run like any other foreign unit.
        return u == 0x09 || (u >= 0x20 && u <= 0x7E) || (u >= 0x4E01 && u <= 0x9FBE);
    };
    auto pass = [&](size_t start, size_t end) {
        // Units are little-endian and keep their byte offset for the address. A single byte left
        // at the end forms no unit.
        std::vector<std::pair<size_t, uint32_t>> units; // offset, value
        for (size_t p = start; p + 2 <= end; p += 2)
            units.push_back({p, uint32_t(b[p]) | uint32_t(b[p + 1]) << 8});
        for (size_t s = 0; s < units.size();) {
            size_t e = s;
            while (e < units.size() && !term(units[e].second))
                ++e;
            if (e > s) {
                long t = long(e) - 1;
                while (t >= long(s) && blank(units[size_t(t)].second))
                    --t;
                if (t >= long(s) && text(units[size_t(t)].second)) {
                    // Here maxLen counts units, not bytes; an ideograph still takes three bytes
                    // once converted.
                    const long w = std::min<long>(t - long(s) + 1, long(maxLen));
                    long i = t;
                    while (i > t - w && text(units[size_t(i)].second))
                        --i;
                    size_t first = size_t(i + 1), n = size_t(t - i);
                    if (n >= minLen) {
                        while (n > 0 && blank(units[first].second))
                            ++first, --n;
                        if (n >= minLen) {
                            std::string s8;
                            // One unit that cannot be converted drops the whole hit, not just that
                            // character. This is why mixed text such as "敨汬o" is missing from the
                            // POSIX expectations.
                            bool ok = true;
                            for (size_t k = first; k < first + n; ++k) {
                                uint32_t u = units[k].second;
                                if (u < 0x80)
                                    s8 += char(u);
                                else if (!utf8)
                                    ok = false;
                                else {
                                    // Each non-ASCII unit that gets here lies between U+4E01 and
                                    // U+9FBE, where UTF-8 takes exactly three bytes: U+5185
                                    // becomes E5 86 85.
                                    s8 += char(0xE0 | (u >> 12));
                                    s8 += char(0x80 | ((u >> 6) & 0x3F));
                                    s8 += char(0x80 | (u & 0x3F));
                                }
                            }
                            if (ok)
                                out.push_back({2, units[first].first, s8});
                        }
                    }
                }
            }
            s = e + 1;
        }
    };
    pass(0, b.size());
    // The guard keeps size() - 1 from wrapping on an empty block. Stopping one byte early matters
    // for odd sizes: in the seven-byte fixture the units at 1 and 3 are read, but the one at 5 is
    // not, giving "ab" and not "abc".
    if (b.size() >= 1)
        pass(1, b.size() - 1);
    return out;
}

// Takes ints so that characters and values such as 0xC4 can share one list without a narrowing
// error.
Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int c : list)
        b.push_back(uint8_t(c));
    return b;
}
Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(TextRun, FixturesInBothLocales) {
    struct Case {
        const char* name;
        Bytes block;
        std::vector<Hit> posix; // in the POSIX locale
        std::vector<Hit> utf8;  // in C.UTF-8
    };
    // Letter pairs can look like ideographs. In "hello" with its NUL, the bytes 68 65 form U+6568,
    // 6C 6C form U+6C6C and 6F 00 is "o"; starting one byte later gives U+6C65 and U+6F6C. Strings
    // with a NUL are built with an explicit length, which would otherwise stop at the NUL.
    const std::vector<Case> cases = {
        {"hello and a NUL: the word; UTF-16 passes read letter pairs as ideographs",
         bytes(std::string("hello", 6)),
         {{1, 0, "hello"}},
         {{1, 0, "hello"}, {2, 0, "敨汬o"}, {2, 1, "汥潬"}}},
        {"text before a control byte is never reported",
         bytes(std::string("ab\x01"
                           "cd",
                           6)),
         {{1, 3, "cd"}},
         {{1, 3, "cd"}, {2, 0, "扡持d"}}},
        {"blanks around a word and a line feed", bytes("  hi  \n"), {{1, 2, "hi"}}, {{1, 2, "hi"}}},
        {"one printable byte between NULs", bytes({0, 'a', 0}), {}, {}},
        {"no terminator: the printable tail", bytes({1, 'A', 'B'}), {{1, 1, "AB"}}, {{1, 1, "AB"}}},
        {"two GB2312 characters between NULs",
         bytes({0, 0xC4, 0xE3, 0xBA, 0xC3, 0}),
         {{1, 1, "\xC4\xE3\xBA\xC3"}},
         {{1, 1, "\xC4\xE3\xBA\xC3"}}},
        {"UTF-16 hi at offset 0", bytes({'h', 0, 'i', 0, 0, 0}), {{2, 0, "hi"}}, {{2, 0, "hi"}}},
        {"UTF-16 hi at offset 5, read by the odd pass",
         bytes({0, 0, 0, 0, 0, 'h', 0, 'i', 0, 0, 0}),
         {{2, 5, "hi"}},
         {{2, 4, "栀椀"}, {2, 5, "hi"}}},
        {"a UTF-16 run of one unit", bytes({'x', 0, 0, 0}), {}, {}},
        {"U+4E00 ends a UTF-16 run",
         bytes({'a', 0, 'b', 0, 0x00, 0x4E, 'c', 0, 'd', 0}),
         {{1, 5, "Nc"}, {2, 6, "cd"}},
         {{1, 5, "Nc"}, {2, 6, "cd"}, {2, 5, "捎搀"}}},
        {"ideographs convert only in a multibyte locale",
         bytes({0x85, 0x51, 0x58, 0x5B, 0, 0}),
         {{1, 1, "QX["}},
         {{1, 1, "QX["}, {2, 0, "内存"}, {2, 1, "塑["}}},
        {"the odd pass leaves the block's last byte",
         bytes({'x', 'a', 0, 'b', 0, 'c', 0}),
         {{1, 0, "xa"}, {2, 1, "ab"}},
         {{1, 0, "xa"}, {2, 0, "慸戀挀"}, {2, 1, "ab"}}},
    };
    for (const char* locale : {"C", "C.UTF-8"}) {
        const bool utf8 = std::strcmp(locale, "C") != 0;
        inLocale(locale, [&] {
            for (const Case& c : cases) {
                const auto& want = utf8 ? c.utf8 : c.posix;
                EXPECT_EQ(scan(c.block, 2, int32_t(c.block.size())), want) << c.name << " in " << locale;
                // The reference has to meet the same hand-written hits, because the random blocks
                // below are judged by it alone.
                EXPECT_EQ(reference(c.block, 2, c.block.size(), utf8), want) << "reference: " << c.name;
            }
        });
    }
}

TEST(TextRun, ArgumentsAndErrors) {
    struct Case {
        int32_t minLen, maxLen;
        int error;
    } creates[] = {{1, 10, -22}, {3, 2, -22}, {2, 715827882, 0}, {2, 715827883, -12}};
    // A minimum of 1 and a maximum below the minimum are both refused with -22. The last two rows
    // are neighbours: the first is still accepted, one more is refused with -12.
    for (const auto& c : creates) {
        // Starts at 1 so that a successful create is seen to set errno to 0. The error values are
        // negative, unlike the usual errno constants.
        errno = 1;
        textrun_scanner* s = textrun_create(c.minLen, c.maxLen, 3, nullptr, nullptr);
        EXPECT_EQ(errno, c.error) << c.minLen << " " << c.maxLen;
        EXPECT_EQ(s != nullptr, c.error == 0);
        textrun_free(s);
    }
    textrun_free(nullptr);
    errno = 0;
    // The return value for a null scanner is 0, not -1; the error shows in errno only.
    EXPECT_EQ(textrun_scan(nullptr, 0, "ab", 2), 0);
    EXPECT_EQ(errno, -22);
    textrun_scanner* s = textrun_create(3, 10, TEXTRUN_NARROW, nullptr, nullptr);
    errno = 0;
    EXPECT_EQ(textrun_scan(s, 0, "ab", 2), 0); // shorter than min_len
    EXPECT_EQ(errno, -22);
    // The count grows over scans, also without a callback.
    EXPECT_EQ(textrun_scan(s, 0, "abc\0def", 7), 2);
    // The result is the scanner's running total and not the count of this scan: two words each
    // time, so 2 and then 4. "def" counts although the block ends without a terminator.
    EXPECT_EQ(textrun_scan(s, 0, "abc\0def", 7), 4);
    // A base is added to every address.
    textrun_free(s);
    std::vector<Hit> hits;
    s = textrun_create(2, 10, 1, &collect, &hits);
    textrun_scan(s, 0x1000, "\x01xy", 3);
    EXPECT_EQ(hits, (std::vector<Hit>{{1, 0x1001, "xy"}}));
    // A read that fails ends a windowed scan with -1 and errno -5.
    Bytes block(64, 'a');
    Source src{&block};
    errno = 0;
    // The scan is told 128 bytes while the source holds 64, so the reads succeed up to offset 64
    // and the next one is refused.
    EXPECT_EQ(textrun_scan_reader(s, 0, 128, &readFrom, &src, 16), -1);
    EXPECT_EQ(errno, -5);
    textrun_free(s);
}

// Random blocks rich in terminators, blanks, two-byte characters and ideograph bytes.
Bytes randomBlock(std::mt19937& rng, size_t n) {
    // NUL and space appear more than once to make short segments common. Several values sit on the
    // edges of the rules: F6 may start a two-byte character and F7 may not, FE may end one and FF
    // may not.
    static const uint8_t alphabet[] = {0,    0,    0,    0x0A, 0x0D, ' ',  ' ',  '\t',
                                       'a',  'b',  'Z',  '7',  0x01, 0x7F, 0xA1, 0xB0,
                                       0xC4, 0xF6, 0xF7, 0xFE, 0xFF, 0x4E, 0x5B, 0x9F};
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
    std::uniform_int_distribution<int> mode(0, 9);
    Bytes b;
    while (b.size() < n) {
        switch (mode(rng)) {
        case 0: // a UTF-16 word
            for (int i = 0; i < 6; ++i) {
                b.push_back(uint8_t('a' + i));
                b.push_back(0);
            }
            break;
        case 1: // a long printable stretch, with blanks at its end
            b.insert(b.end(), 40, 'q');
            b.insert(b.end(), 9, ' ');
            break;
        case 2: // zeros
            b.insert(b.end(), 37, 0);
            break;
        default:
            b.push_back(alphabet[pick(rng)]);
        }
    }
    // A stretch can overshoot n by up to 48 bytes. Cutting it back also leaves blocks that end in
    // the middle of a word.
    b.resize(n);
    return b;
}

TEST(TextRun, BlocksAndWindowsFollowTheRules) {
    // A fixed seed makes a failing round repeatable. The generator runs on from one locale to the
    // next, so the two see different blocks.
    std::mt19937 rng(20);
    for (const char* locale : {"C", "C.UTF-8"}) {
        const bool utf8 = std::strcmp(locale, "C") != 0;
        inLocale(locale, [&] {
            for (int round = 0; round < 120; ++round) {
                // The first twenty rounds take sizes 2 to 21, where edge cases are dense; the
                // others take 50 to 3049.
                const size_t n = round < 20 ? size_t(round + 2) : size_t(50 + (rng() % 3000));
                const Bytes block = randomBlock(rng, n);
                for (size_t maxLen : {size_t(2), size_t(5), size_t(16), n}) {
                    const auto want = reference(block, 2, maxLen, utf8);
                    ASSERT_EQ(scan(block, 2, int32_t(maxLen)), want)
                        << "block " << round << " max " << maxLen;
                    // Windows of 2, 3 and 7 bytes cut through units, two-byte characters and blank
                    // stretches, while 1 MiB exceeds the largest block and covers it at once. The
                    // hits must not depend on where the cuts fall.
                    for (size_t window : {size_t(2), size_t(3), size_t(7), size_t(64), size_t(1) << 20})
                        ASSERT_EQ(scanWindows(block, 2, int32_t(maxLen), window), want)
                            << "block " << round << " max " << maxLen << " window " << window;
                }
                ASSERT_EQ(scan(block, 3, 8), reference(block, 3, 8, utf8)) << "block " << round;
            }
        });
    }
}

TEST(TextRun, LongRunsAndBlankStretchesAcrossWindows) {
    // A run far longer than the window, then blanks longer than max_len before its segment ends; and a run
    // whose segment ends in blanks only after several windows.
    Bytes block(5, 0x01);
    // With a limit of 500 the first hit starts at 2505 and the second is all 400 x's at 3706. The
    // scanner must hold on to the end of the text while the blanks that follow fill many windows.
    block.insert(block.end(), 3000, 'r');
    block.insert(block.end(), 700, ' ');
    block.push_back('\n');
    block.insert(block.end(), 400, 'x');
    block.insert(block.end(), 900, '\t');
    inLocale("C", [&] {
        for (size_t maxLen : {size_t(8), size_t(500), block.size()}) {
            const auto want = reference(block, 2, maxLen, false);
            // Both hits are narrow. Two tabs read as one UTF-16 unit give 0x0909, which is neither
            // blank nor text, so the UTF-16 passes stop at the block's end and report nothing.
            ASSERT_EQ(want.size(), 2u);
            for (size_t window : {size_t(2), size_t(33), size_t(256)})
                EXPECT_EQ(scanWindows(block, 2, int32_t(maxLen), window), want) << maxLen << " " << window;
        }
    });
}

TEST(TextRun, TheLocaleIsPinnedWhenTheScannerIsMade) {
    const Bytes block = bytes({0x85, 0x51, 0x58, 0x5B, 0, 0});
    std::vector<Hit> hits;
    textrun_scanner* s = nullptr;
    inLocale("C.UTF-8", [&] { s = textrun_create(2, 6, TEXTRUN_UTF16, &collect, &hits); });
    // The locale object used at creation has been freed by now and the thread is in "C", so the
    // ideographs convert only if the scanner kept a locale of its own.
    inLocale("C", [&] { textrun_scan(s, 0, block.data(), int64_t(block.size())); });
    textrun_free(s);
    EXPECT_EQ(hits, (std::vector<Hit>{{2, 0, "内存"}, {2, 1, "塑["}}));

    // Two threads scan at once, each in its own locale, many times over.
    Bytes big;
    // The two zero bytes end each copy's segment, and six is even, so the pass from offset 0 finds
    // the word 2000 times. The odd pass reads 00 85 as U+8500 and gives other text, so the worker
    // counts by exact text.
    for (int i = 0; i < 2000; ++i)
        big.insert(big.end(), {0x85, 0x51, 0x58, 0x5B, 0, 0});
    auto worker = [&big](const char* locale, size_t& found) {
        inLocale(locale, [&] {
            for (int i = 0; i < 20; ++i) {
                std::vector<Hit> h;
                textrun_scanner* sc = textrun_create(2, 6, TEXTRUN_UTF16, &collect, &h);
                textrun_scan(sc, 0, big.data(), int64_t(big.size()));
                textrun_free(sc);
                found =
                    size_t(std::count_if(h.begin(), h.end(), [](const Hit& x) { return x.text == "内存"; }));
                // Leaving at the first wrong count keeps that count in found for the main thread
                // to check; another round could overwrite it with a right one.
                if (found != (std::strcmp(locale, "C") ? 2000u : 0u))
                    return;
            }
        });
    };
    // Both start at a value the checks below reject, so a worker that finished no scan fails the
    // test.
    size_t inUtf8 = 0, inPosix = 1;
    std::thread a(worker, "C.UTF-8", std::ref(inUtf8)), b(worker, "C", std::ref(inPosix));
    a.join();
    b.join();
    EXPECT_EQ(inUtf8, 2000u);
    EXPECT_EQ(inPosix, 0u);
}

TEST(QXKProcMem, LinesOfABlock) {
    QXKProcMem mem;
    mem.findStr(bytes(std::string("hello", 6)));
    mem.findStr(bytes({0, 0xC4, 0xE3, 0xBA, 0xC3, 0, 'h', 0, 'i', 0, 0, 0}));
    mem.findStr(bytes({'x'})); // one byte: nothing
    // Lines pile up over calls, while addresses start at 0 again for each block. The two GB2312
    // characters are not valid UTF-8: their line shows (null) and they have no entry in strs.
    EXPECT_EQ(mem.str, "[ASCII] 0X0000000000000000: hello\n"
                       "[UNICODE] 0X0000000000000000: 敨汬o\n"
                       "[UNICODE] 0X0000000000000001: 汥潬\n"
                       "[ASCII] 0X0000000000000001: (null)\n"
                       "[UNICODE] 0X0000000000000006: hi\n"
                       "[UNICODE] 0X0000000000000005: 栀椀\n");
    EXPECT_EQ(std::string(mem.data.begin(), mem.data.end()), mem.str);
    EXPECT_EQ(mem.strs, (std::vector<std::string>{"hello", "敨汬o", "汥潬", "hi", "栀椀"}));
    mem.reset();
    EXPECT_TRUE(mem.str.empty() && mem.data.empty() && mem.strs.empty());

    // The first argument is searched for the second. A pattern as long as the data can match; a
    // longer one gives false.
    EXPECT_TRUE(QXKProcMem::find(bytes("abc"), bytes("bc")));
    EXPECT_TRUE(QXKProcMem::find(bytes("abc"), bytes("abc")));
    EXPECT_FALSE(QXKProcMem::find(bytes("ab"), bytes("abc")));
}

TEST(QXKProcMem, WindowedLinesEqualTheBlocksLines) {
    std::mt19937 rng(7);
    // The block runs 12345 bytes past one window, so it takes more than one read and text can lie
    // across the border.
    const Bytes block = randomBlock(rng, QXKProcMem::kWindow + 12345);
    QXKProcMem mem;
    mem.findStr(block);
    ASSERT_FALSE(mem.str.empty());
    std::string written;
    int writes = 0;
    const bool ok = QXKProcMem::writeLines(
        block.size(),
        [&](uint64_t offset, void* buffer, size_t length) {
            // No read may ask for more than a window, which keeps the buffer small however large
            // the region is.
            EXPECT_LE(length, QXKProcMem::kWindow);
            std::memcpy(buffer, block.data() + offset, length);
            return true;
        },
        [&](const char* b, size_t length) {
            written.append(b, length);
            ++writes;
            return true;
        });
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, mem.str);
    EXPECT_GT(writes, 1); // handed out in pieces, not collected

    // A failing write stops the scan and is reported.
    int calls = 0;
    // The second write fails. The same block needed more than one write above, so that second call
    // does come, and the failure must reach the caller as false.
    EXPECT_FALSE(QXKProcMem::writeLines(
        block.size(),
        [&](uint64_t offset, void* buffer, size_t length) {
            std::memcpy(buffer, block.data() + offset, length);
            return true;
        },
        [&](const char*, size_t) { return ++calls > 1 ? false : true; }));
}

} // namespace
