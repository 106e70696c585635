// Hashing, patterns, match strings, and the shared program, resource and blob objects.

#include "Match.h"
#include "Blob.h"
#include "Murmur.h"
#include "Program.h"
#include "Resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

bool matches(const std::string& pat, const std::string& subject, bool network = false) {
    pattern p;
    EXPECT_EQ(match_pattern_init(&p, pat.c_str(), pat.size(), has_wildcard(pat.c_str()), network), 1) << pat;
    match_string ms;
    EXPECT_EQ(match_string_init(&ms, subject.c_str(), subject.size()), 1);
    bool result = match_pattern(&p, &ms) == 1;
    match_string_free(&ms);
    match_pattern_free(&p);
    return result;
}

TEST(Murmur, FoldingEqualsHashingTheFoldedBytes) {
    std::string mixed = "/Applications/Foo.APP/Contents/MacOS/x";
    for (size_t len = 0; len <= mixed.size(); ++len) {
        std::string folded = mixed.substr(0, len);
        for (char& c : folded)
            c = static_cast<char>(c | 0x20);
        EXPECT_EQ(murmur_hash64_icase(mixed.data(), len), murmur_hash64(folded.data(), len)) << len;
    }
    // Every length class (8-byte rounds, a 4-byte word, 0-3 tail bytes) changes the hash.
    std::string text = "abcdefghijklmno";
    for (size_t len = 1; len < text.size(); ++len)
        EXPECT_NE(murmur_hash64(text.data(), len), murmur_hash64(text.data(), len + 1)) << len;
    // The seed enters the first lane with the length.
    EXPECT_NE(murmur_hash64("", 0), murmur_hash64("", 0, 0));
}

TEST(Match, PatternCases) {
    struct Case {
        const char* pattern;
        const char* subject;
        bool network;
        bool match;
    } cases[] = {
        {"*.TXT", "/tmp/a.txt", false, true},
        {"*.TXT", "/tmp/archive.tar.txt", false, true},
        {"*.TXT", "/tmp/a.txt/b", false, false},
        {"*.txt", "/tmp/noext", false, false},
        {"/Applications/>/Contents/MacOS/>", "/Applications/Foo.app/Contents/MacOS/Foo", false, true},
        {"/Applications/>/Contents/MacOS/>", "/Applications/x/y.app/Contents/MacOS/Foo", false, false},
        {"/usr/bin/*", "/usr/bin/a/b", false, true},
        {"/usr/bin/>", "/usr/bin/a/b", false, false},
        {"/usr/bin/>", "/usr/bin/ab", false, true},
        {"/TMP/FILE", "/tmp/file", false, true},
        {"/tmp/file", "/tmp/file2", false, false},
        {"*", "anything/at/all", false, true},
        {"TCP:10.0.0.?:80", "TCP:10.0.0.?:80", true, true},
        {"TCP:10.0.0.?:80", "TCP:10.0.0.1:80", true, false},
        {"TCP:10.0.0.*:80", "TCP:10.0.0.17:80", true, true},
        {"/tmp/?", "/tmp/x", false, true},
        {"/tmp/?", "/tmp/xy", false, false},
        {"/tmp/*/log", "/tmp/a/b/log", false, true},
        {"/tmp/>/log", "/tmp/a/b/log", false, false},
        {"/tmp/*", "/tmp/x", false, true},
        {"/TMP/*.Log", "/tmp/a/B.LOG", false, true},
        {"/tmp/*.log", "/tmp/a.log.1", false, false},
        {"*/bin/>", "/usr/local/bin/tool", false, true},
        {"\xc3\x84*", "\xc3\xa4x", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matches(c.pattern, c.subject, c.network), c.match) << c.pattern << " ~ " << c.subject;
}

TEST(Match, PatternKinds) {
    struct Case {
        const char* text;
        uint32_t kind;
    } cases[] = {{"*", PATTERN_ANY},         {"/bin/ls", PATTERN_EXACT},  {"*.dylib", PATTERN_EXTENSION},
                 {"*.d*", PATTERN_WILDCARD}, {"*.a.b", PATTERN_WILDCARD}, {"/x/*", PATTERN_WILDCARD}};
    for (const Case& c : cases) {
        pattern p;
        ASSERT_EQ(match_pattern_init(&p, c.text, strlen(c.text), has_wildcard(c.text)), 1);
        EXPECT_EQ(pattern_kind(&p), c.kind) << c.text;
        EXPECT_EQ(pattern_len(&p), strlen(c.text));
        match_pattern_free(&p);
    }
    pattern p;
    EXPECT_EQ(match_pattern_init(&p, "", 0, 0), 0);
    EXPECT_EQ(match_pattern_init(&p, nullptr, 3, 0), 0);
    EXPECT_EQ(match_pattern(nullptr, nullptr), 0);
}

// The full backtracking reference: "*" any run, ">" any run without "/", "?" any one character.
bool naive(const char* p, const char* s, bool network) {
    if (!*p)
        return !*s;
    if (*p == '*') {
        for (const char* t = s;; ++t) {
            if (naive(p + 1, t, network))
                return true;
            if (!*t)
                return false;
        }
    }
    if (*p == '>') {
        for (const char* t = s;; ++t) {
            if (naive(p + 1, t, network))
                return true;
            if (!*t || *t == '/')
                return false;
        }
    }
    if (!*s)
        return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
    if ((*p == '?' && !network) || lower(*p) == lower(*s))
        return naive(p + 1, s + 1, network);
    return false;
}

TEST(Match, RandomCrossCheckAgainstBacktrackingMatcher) {
    std::mt19937 rng(20261214);
    const std::string literals = "ab/.A";
    auto randomText = [&](size_t maxLen, const std::string& alphabet) {
        std::string t;
        size_t len = rng() % (maxLen + 1);
        for (size_t i = 0; i < len; ++i)
            t += alphabet[rng() % alphabet.size()];
        return t;
    };
    // Patterns whose wildcards are only "*" and "?", or only ">": the matcher is exact there.
    for (int i = 0; i < 40000; ++i) {
        bool gtOnly = i % 2;
        std::string pat = randomText(8, gtOnly ? literals + ">>" : literals + "**?");
        if (pat.empty())
            continue;
        std::string subject = randomText(10, literals);
        ASSERT_EQ(matches(pat, subject), naive(pat.c_str(), subject.c_str(), false))
            << "pattern " << pat << " subject " << subject;
    }
    // Mixed ">" and "*" may reject what backtracking accepts, never the reverse.
    for (int i = 0; i < 20000; ++i) {
        std::string pat = randomText(8, literals + "*>?");
        if (pat.empty())
            continue;
        std::string subject = randomText(10, literals);
        if (matches(pat, subject)) {
            ASSERT_TRUE(naive(pat.c_str(), subject.c_str(), false))
                << "pattern " << pat << " subject " << subject;
        }
    }
}

TEST(SharedObjects, ProgramsAreSharedByTheirPatterns) {
    const char* texts[4] = {"/usr/bin/share-test-*", "*", "*", "*"};
    int wild[4] = {1, 1, 1, 1};
    program* a = __alloc_program(texts, wild);
    ASSERT_NE(a, nullptr);
    int64_t before = programs_count();
    program* b = __alloc_program(texts, wild);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refcount.load(), 2);
    EXPECT_EQ(programs_count(), before);
    int otherWild[4] = {0, 1, 1, 1};
    const char* exact[4] = {"/usr/bin/share-test-*", "*", "*", "*"};
    program* c = __alloc_program(exact, otherWild); // same texts, other flags: another program
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    deref_program(c);
    deref_program(b);
    deref_program(a);
    EXPECT_EQ(programs_count(), before - 1);
}

TEST(SharedObjects, ResourcesAndBlobs) {
    resource* r1 = alloc_resource(0, "/tmp/res-*", 10, 1);
    resource* r2 = alloc_resource(0, "/tmp/res-*", 10, 1);
    resource* net = alloc_resource(1, "/tmp/res-*", 10, 1);
    ASSERT_NE(r1, nullptr);
    EXPECT_EQ(r1, r2);
    EXPECT_NE(net, r1);
    EXPECT_EQ(alloc_resource(2, "x", 1, 0), nullptr);
    EXPECT_EQ(alloc_resource(0, "", 0, 0), nullptr);
    deref_resource(net);
    deref_resource(r2);
    deref_resource(r1);

    const char bytes[] = "policy bytes";
    uint64_t h = murmur_hash64(bytes, sizeof bytes);
    int64_t before = blobs_count();
    blob* b1 = alloc_blob(h, bytes, sizeof bytes);
    blob* b2 = alloc_blob(h, bytes, sizeof bytes);
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(b1, b2);
    EXPECT_EQ(b1->refcount.load(), 2);
    EXPECT_EQ(alloc_blob(h, bytes, 3), nullptr); // same hash, other length
    EXPECT_EQ(std::memcmp(b1->data, bytes, sizeof bytes), 0);
    deref_blob(b2);
    deref_blob(b1);
    EXPECT_EQ(blobs_count(), before);
}

} // namespace
