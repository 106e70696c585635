/*
 * Checks the search that turns a text, a word and a mode into the ranges to mark, and the defaults
 * that searches start from. A table pairs inputs with their exact hits, and one parameterised test
 * runs for each row. Looser tests then cover what a table can't list well: bounds that must hold
 * for every hit when lowercasing changes a text's length, and the output for a broken pattern. The
 * last tests fix the numbers that stand for the modes and the state of the shared settings.
 */
#include "Local.h"
#include "String.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Type = String::SearchType;
using Ranges = std::vector<String::Range>;

struct RangeCase {
    const char* name;
    QString text;
    QString word;
    Type type;
    // Location and length pairs in the order they are found, counted in UTF-16 units of `text` as
    // given, not of its lowercased form.
    Ranges hits;
};

class Ranges3Modes : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Ranges3Modes, FindsEveryHit) {
    const RangeCase& c = GetParam();
    const Ranges got = String::ranges(c.text, c.word, c.type);
    // Stops here on a different count, because the loop indexes `c.hits` with positions of `got`.
    ASSERT_EQ(got.size(), c.hits.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].location, c.hits[i].location) << c.name << " hit " << i;
        EXPECT_EQ(got[i].length, c.hits[i].length) << c.name << " hit " << i;
    }
}

// Hits do not overlap: "aa" in "aaaa" gives 0 and 2, not 1. In the U+0130 row X stands at 9,
// though lowercasing moves it to 10. Each emoji takes two units, so "ab" after one starts at 2.
INSTANTIATE_TEST_SUITE_P(
    Table, Ranges3Modes,
    ::testing::Values(
        RangeCase{"ignoring case marks both", "AB-ab", "ab", Type::containsIgnoringCase, {{0, 2}, {3, 2}}},
        RangeCase{"contains is case-sensitive", "AB-ab", "ab", Type::contains, {{3, 2}}},
        RangeCase{"regex mode", "AB-ab", "[AB]+", Type::regularExpression, {{0, 2}}},
        RangeCase{"dot is pattern syntax (0)", "abc", "a.c", Type::contains, {{0, 3}}},
        RangeCase{"dot is pattern syntax (1)", "abc", "a.c", Type::containsIgnoringCase, {{0, 3}}},
        RangeCase{"dot is pattern syntax (2)", "abc", "a.c", Type::regularExpression, {{0, 3}}},
        RangeCase{"adjacent hits", "aaaa", "aa", Type::contains, {{0, 2}, {2, 2}}},
        RangeCase{"hit at the very end", "xxab", "ab", Type::contains, {{2, 2}}},
        RangeCase{"no hit", "kernel_task", "zz", Type::containsIgnoringCase, {}},
        RangeCase{"Chinese text", "进程管理器", "管理", Type::containsIgnoringCase, {{2, 2}}},
        // U+0130 lowercases to two units ("i" + combining dot): hits stay in the shown text's positions.
        RangeCase{"lowercasing grows the text",
                  QString::fromUtf8("\u0130stanbul-X"),
                  "x",
                  Type::containsIgnoringCase,
                  {{9, 1}}},
        RangeCase{"hit inside an expanded character covers it",
                  QString::fromUtf8("a\u0130b"),
                  "i",
                  Type::containsIgnoringCase,
                  {{1, 1}}},
        RangeCase{"hit at end after expansion",
                  QString::fromUtf8("\u0130\u0130"),
                  QString::fromUtf8("\u0307"),
                  Type::containsIgnoringCase,
                  {{0, 1}, {1, 1}}},
        RangeCase{"astral characters",
                  QString::fromUtf8("\U0001F600ab\U0001F600"),
                  "ab",
                  Type::containsIgnoringCase,
                  {{2, 2}}}),
    [](const auto& info) {
        // Test names must be unique and hold only letters, digits and underscores. "dot is pattern
        // syntax (0)" becomes "dot_is_pattern_syntax__0_", so the digit alone keeps those three
        // rows apart.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(StringRanges, HitsNeverLeaveTheTextWhateverLowercasingDoes) {
    // Characters whose lowercase form differs in length, and some that grow under toLower.
    const QString samples[] = {QString::fromUtf8("\u0130\u0130\u0130"), QString::fromUtf8("ẞ\u0130ΣΑΣ"),
                               QString::fromUtf8("Ǆ\u0130x\u0130"), QString::fromUtf8("\u0130")};
    // U+0307 appears in the samples only once they are lowercased, and ".*" can match nothing, so
    // a length of 0 is accepted below.
    const QString words[] = {".", "i", "..", ".*", "\u0307", "x"};
    for (const QString& text : samples)
        for (const QString& word : words)
            for (const String::Range& hit : String::ranges(text, word, Type::containsIgnoringCase)) {
                EXPECT_GE(hit.location, 0);
                EXPECT_GE(hit.length, 0);
                EXPECT_LE(hit.location + hit.length, text.size())
                    << text.toStdString() << " / " << word.toStdString();
            }
}

TEST(StringRanges, InvalidPatternPrintsOneErrorLineAndGivesNoHits) {
    // The word is a pattern in each mode, so the unclosed group fails in all three.
    for (Type type : {Type::contains, Type::containsIgnoringCase, Type::regularExpression}) {
        testing::internal::CaptureStdout();
        const Ranges hits = String::ranges(QStringLiteral("f(x)"), QStringLiteral("("), type);
        // Capture ends before the checks, so their own failure messages can't add to the counted
        // lines.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(hits.empty());
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find("("), std::string::npos) << out;
    }
}

TEST(SearchTypeTest, OnlyRawValuesZeroToTwoConvert) {
    EXPECT_EQ(String::searchType(0), Type::contains);
    EXPECT_EQ(String::searchType(1), Type::containsIgnoringCase);
    EXPECT_EQ(String::searchType(2), Type::regularExpression);
    // Just past either end of the range there is no mode to return.
    EXPECT_FALSE(String::searchType(3));
    EXPECT_FALSE(String::searchType(-1));
}

TEST(LocalTest, SharedSettingsStartCaseInsensitiveWithValueInsets) {
    EXPECT_EQ(&Local::shared(), &Local::shared());
    // Holds only while no earlier test in the same process has changed the shared object.
    EXPECT_EQ(Local::shared().searchType(), Type::containsIgnoringCase);
    EXPECT_EQ(Local::cellInsets(), (NSEdgeInsets{0, 0, 0, 10.0}));
}

} // namespace
