#pragma once
// Patterns and prepared subjects ("match strings") for policy matching.

#include <cstddef>
#include <cstdint>

enum PatternKind : uint32_t {
    PATTERN_EXACT = 0,
    PATTERN_ANY = 1,
    PATTERN_WILDCARD = 2,
    PATTERN_EXTENSION = 3
};

constexpr uint32_t kPatternKindMask = 3;
constexpr uint32_t kPatternLenShift = 2;
constexpr uint32_t kPatternLenMask = (1u << 29) - 1;
constexpr uint32_t kPatternNetwork = 1u << 31;
constexpr uint32_t kTailPresent = 1u << 31;

struct pattern {
    uint32_t word; // kind, length, network bit
    union {
        uint64_t hash; // exact: folded hash of the text; extension: of the extension
        char* text;    // wildcard: owned copy
    };
    uint32_t name_tails[3]; // last 1, 2, 3 characters
    uint32_t dir_tails[3];  // 1, 2, 3 characters in front of the last "/"
};
static_assert(sizeof(pattern) == 40);

struct match_string {
    uint64_t hash;     // folded hash of the text
    uint64_t ext_hash; // folded hash of the text after the last ".", 0 without "."
    char* text;        // owned copy
    uint32_t len;
    uint32_t name_tails[3];
    uint32_t dir_tails[3];
};
static_assert(sizeof(match_string) == 56);

inline uint32_t pattern_kind(const pattern* p) {
    return p->word & kPatternKindMask;
}
inline uint32_t pattern_len(const pattern* p) {
    return (p->word >> kPatternLenShift) & kPatternLenMask;
}

// 1 when text contains "*", ">" or "?".
int has_wildcard(const char* text);

int match_string_init(match_string* ms, const char* text, size_t len);
void match_string_free(match_string* ms);

// Compiles a file-class pattern; network selects the network class ("?" is an ordinary character).
int match_pattern_init(pattern* p, const char* text, size_t len, int wildcard, bool network = false);
void match_pattern_free(pattern* p);
int match_pattern(const pattern* p, const match_string* ms);

// The anchored wildcard match of a pattern text against a subject, without the quick rejections.
bool wildcard_match(const char* pat, const char* subject, bool network);
