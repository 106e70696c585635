/*
 * Lower-cases UTF-8 text, tests it for plain substrings and turns a dictionary value into text.
 * Both lowercased and containsLowered run through lowerInto, which maps ASCII bytes itself and
 * passes the rest through decode and the system's towlower_l. A needle matches reliably only when
 * it was lowered by the same mapping, so callers lower it once and then test many texts.
 */
#include "TextMatch.h"

#include "foundation/Utf8.h"

#include <charconv>
#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>

namespace textmatch {

namespace {

// The locale whose character classes give the Unicode case mappings; none when the system has none.
locale_t unicodeLocale() {
    // The static is initialised once, even when several threads arrive together, and the locale is
    // kept for the life of the process.
    static const locale_t loc = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
            if (locale_t l = newlocale(LC_CTYPE_MASK, name, locale_t(nullptr)))
                return l;
        // With a null locale lowerInto leaves non-ASCII letters as they are and still lowers A to
        // Z.
        return locale_t(nullptr);
    }();
    return loc;
}

// Decodes one UTF-8 sequence at `p` (length left `n`); 0 bytes taken when it is not well formed.
size_t decode(const unsigned char* p, size_t n, uint32_t& cp) {
    // Reads the first byte unchecked, so n must be at least 1.
    const unsigned char b = p[0];
    size_t len = 0;
    uint32_t min = 0;
    // C0 and C1 could only begin overlong forms, and bytes above F4 only code points past 10FFFF,
    // so neither is accepted as a lead byte.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The bit patterns alone let bad values through: E0 80 80 decodes to 0, below the minimum
    // 0x800 for three bytes, and ED A0 80 to the surrogate D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void lowerInto(std::string_view text, std::string& out) {
    out.clear();
    // Only a first guess: a lowered code point may take more or fewer bytes than the original.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(char(b >= 'A' && b <= 'Z' ? b + 32 : b));
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t len = decode(p + i, n - i, cp);
        if (len == 0) {
            // Moving on by a single byte lets decoding pick up again at the next valid sequence.
            out.push_back(char(b));
            ++i;
            continue;
        }
        if (locale_t loc = unicodeLocale())
            cp = uint32_t(towlower_l(wint_t(cp), loc));
        ns::appendUtf8(out, cp);
        i += len;
    }
}

} // namespace

std::string lowercased(std::string_view text) {
    std::string out;
    lowerInto(text, out);
    return out;
}

bool containsLowered(std::string_view text, std::string_view lowerNeedle) {
    if (lowerNeedle.empty())
        return true;
    // Each thread reuses its own buffer, so repeated tests seldom allocate and threads do not
    // disturb one another.
    thread_local std::string buffer;
    lowerInto(text, buffer);
    return std::string_view(buffer).find(lowerNeedle) != std::string_view::npos;
}

std::string describe(const ns::Value& value) {
    switch (value.type()) {
    case ns::Value::Type::String:
        return value.string();
    case ns::Value::Type::Bool:
        return value.toBool() ? "1" : "0";
    case ns::Value::Type::Int:
        return std::to_string(value.toInt());
    case ns::Value::Type::UInt:
        return std::to_string(value.toUInt());
    case ns::Value::Type::Real: {
        // The shortest form of a double needs at most 24 characters. to_chars writes no
        // terminator, hence the string is built from the range.
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.toDouble());
        return ec == std::errc() ? std::string(buf, end) : std::string();
    }
    default:
        return value.debugDescription();
    }
}

} // namespace textmatch
