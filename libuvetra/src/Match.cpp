/*
 * Tests subject texts against policy patterns, ignoring ASCII case. Both sides are prepared once:
 * a pattern is sorted into the cheapest kind that can express it, and a subject gets the hashes
 * and tails those kinds compare. match_pattern then answers exact and extension patterns from
 * hashes and uses the tails to reject wildcard patterns before wildcard_match walks the text.
 */
#include "Match.h"
#include "Murmur.h"
#include "Tralloc.h"

#include <cstring>

namespace {

inline unsigned char lowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// The last character lands in the low byte and the flag in bit 31, so "txt" packs to 0x80747874.
// ORing 0x20 folds case but also joins some other characters, so unequal tails prove a mismatch
// while equal ones prove nothing.
inline uint32_t packTail(const char* end, int n) {
    uint32_t tail = 0;
    for (int i = n; i >= 1; --i)
        tail = (tail << 8) | (static_cast<unsigned char>(end[-i]) | 0x20u);
    return tail | kTailPresent;
}

inline bool isWild(char c, bool network) {
    return c == '\0' || c == '*' || c == '>' || (c == '?' && !network);
}

// Tails of the n characters ending at end (begin..end), present when none of them is a wildcard.
void patternTails(uint32_t* tails, const char* begin, const char* end, bool network) {
    for (int n = 1; n <= 3; ++n) {
        tails[n - 1] = 0;
        if (end - begin < n)
            continue;
        bool wild = false;
        for (int i = 1; i <= n; ++i)
            wild |= isWild(end[-i], network);
        if (!wild)
            tails[n - 1] = packTail(end, n);
    }
}

// The longest tail present in both; a difference rejects.
inline bool tailsDiffer(const uint32_t* a, const uint32_t* b) {
    // The longer tail contains the shorter ones, so the first pair present on both sides settles
    // it.
    for (int n = 2; n >= 0; --n) {
        if ((a[n] & kTailPresent) && (b[n] & kTailPresent))
            return a[n] != b[n];
    }
    return false;
}

} // namespace

int has_wildcard(const char* text) {
    return text && std::strpbrk(text, "*>?") != nullptr;
}

int match_string_init(match_string* ms, const char* text, size_t len) {
    std::memset(ms, 0, sizeof(*ms));
    if (!text)
        return 0;
    len &= kPatternLenMask;
    ms->text = tralloc_strndup(text, len);
    if (!ms->text)
        return 0;
    ms->len = static_cast<uint32_t>(len);
    ms->hash = murmur_hash64_icase(text, len);
    const char* dot = static_cast<const char*>(memrchr(text, '.', len));
    if (dot)
        ms->ext_hash = murmur_hash64_icase(dot + 1, len - static_cast<size_t>(dot + 1 - text));
    const char* end = text + len;
    for (int n = 1; n <= 3; ++n)
        ms->name_tails[n - 1] = static_cast<size_t>(n) <= len ? packTail(end, n) : 0;
    const char* slash = static_cast<const char*>(memrchr(text, '/', len));
    for (int n = 1; n <= 3; ++n)
        ms->dir_tails[n - 1] = (slash && slash - text >= n) ? packTail(slash, n) : 0;
    return 1;
}

void match_string_free(match_string* ms) {
    tralloc_free(ms->text);
    ms->text = nullptr;
}

int match_pattern_init(pattern* p, const char* text, size_t len, int wildcard, bool network) {
    std::memset(p, 0, sizeof(*p));
    if (!text || !len)
        return 0;
    len &= kPatternLenMask;
    uint32_t word = (static_cast<uint32_t>(len) << kPatternLenShift) | (network ? kPatternNetwork : 0);
    if (len == 1 && text[0] == '*') {
        p->word = word | PATTERN_ANY;
        return 1;
    }
    if (!wildcard) {
        p->word = word | PATTERN_EXACT;
        p->hash = murmur_hash64_icase(text, len);
        return 1;
    }
    // The subject's ext_hash starts after its last dot, so an extension with a second dot, as in
    // "*.tar.gz", could never equal it and is compiled as a wildcard.
    if (len >= 3 && text[0] == '*' && text[1] == '.') {
        bool plain = true;
        // strchr also finds the terminator, hence the separate test for a zero character.
        for (size_t i = 2; i < len && plain; ++i)
            plain = !std::strchr("*.>?", text[i]) || text[i] == '\0';
        if (plain) {
            p->word = word | PATTERN_EXTENSION;
            p->hash = murmur_hash64_icase(text + 2, len - 2);
            return 1;
        }
    }
    p->text = tralloc_strndup(text, len);
    if (!p->text)
        return 0;
    p->word = word | PATTERN_WILDCARD;
    const char* end = p->text + len;
    patternTails(p->name_tails, p->text, end, network);
    const char* slash = static_cast<const char*>(memrchr(p->text, '/', len));
    if (slash) {
        bool wildAfter = false;
        // A wildcard after this slash that can itself take a "/" would let the subject's last
        // slash lie elsewhere, so the directory tails then stay unset. ">" never takes a slash and
        // does no harm here.
        for (const char* c = slash + 1; c < end; ++c)
            wildAfter |= *c == '*' || (*c == '?' && !network);
        if (!wildAfter)
            patternTails(p->dir_tails, p->text, slash, network);
    }
    return 1;
}

void match_pattern_free(pattern* p) {
    // text shares storage with hash, so for the other kinds there is a number here and no pointer
    // to free.
    if (pattern_kind(p) == PATTERN_WILDCARD)
        tralloc_free(p->text);
    std::memset(p, 0, sizeof(*p));
}

bool wildcard_match(const char* p, const char* s, bool network) {
    // Retry point: the most recent wildcard; for ">" also the most recent "*" before it.
    const char* retryP = nullptr;
    const char* retryS = nullptr;
    bool retryGt = false;
    const char* starP = nullptr;
    const char* starS = nullptr;
    while (*s) {
        char c = *p;
        if (c == '*') {
            if (!p[1])
                return true;
            starP = retryP = ++p;
            starS = retryS = s;
            retryGt = false;
            continue;
        }
        if (c == '>') {
            if (!p[1])
                return std::strchr(s, '/') == nullptr;
            retryP = ++p;
            retryS = s;
            retryGt = true;
            continue;
        }
        if (c && ((c == '?' && !network) ||
                  lowerAscii(static_cast<unsigned char>(c)) == lowerAscii(static_cast<unsigned char>(*s)))) {
            ++p;
            ++s;
            continue;
        }
        if (!retryP)
            return false;
        if (retryGt && *retryS == '/') {
            // ">" never takes a "/": give way to the "*" before it.
            if (!starP)
                return false;
            retryP = starP;
            retryS = starS;
            retryGt = false;
        }
        ++retryS;
        if (!retryGt)
            starS = retryS;
        p = retryP;
        s = retryS;
    }
    // The subject is used up, so what is left of the pattern must be able to match nothing.
    while (*p == '*' || *p == '>')
        ++p;
    return *p == '\0';
}

int match_pattern(const pattern* p, const match_string* ms) {
    if (!p || !ms || !ms->text)
        return 0;
    switch (pattern_kind(p)) {
    case PATTERN_ANY:
        return 1;
    case PATTERN_EXACT:
        return pattern_len(p) == ms->len && p->hash == ms->hash;
    case PATTERN_EXTENSION:
        return ms->ext_hash != 0 && p->hash == ms->ext_hash;
    default:
        break;
    }
    if (tailsDiffer(p->name_tails, ms->name_tails) || tailsDiffer(p->dir_tails, ms->dir_tails))
        return 0;
    return wildcard_match(p->text, ms->text, (p->word & kPatternNetwork) != 0);
}
