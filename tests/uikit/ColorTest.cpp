/*
 * Checks colour helpers from plain text up to colours that follow the appearance. Hex text is
 * parsed and written back, two colours are averaged or laid over each other, and a name is looked
 * up in its light or dark form. Bad text, invalid colours given to the mixers and unknown names
 * come back as an empty optional. The last test joins the name lookup to the appearance through an
 * override that the whole process shares, so it must be reset afterwards.
 */
#include "DynamicColor.h"
#include "NSColor.h"
#include "NamedColor.h"
#include "SystemAppearance.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// One row of the parser table. The components run from 0 to 1 and are not read when valid is
// false.
struct HexCase {
    const char* text;
    bool valid;
    double r, g, b, a;
};

class ParseHex : public ::testing::TestWithParam<HexCase> {};

TEST_P(ParseHex, GivesComponentsOrNothing) {
    const HexCase& c = GetParam();
    const auto parsed = NSColor::parseHex(QString::fromUtf8(c.text));
    // Must stop the test on a mismatch, since the lines below dereference the result.
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!c.valid)
        return;
    EXPECT_NEAR((*parsed)[0], c.r, 1e-9) << c.text;
    EXPECT_NEAR((*parsed)[1], c.g, 1e-9) << c.text;
    EXPECT_NEAR((*parsed)[2], c.b, 1e-9) << c.text;
    EXPECT_NEAR((*parsed)[3], c.a, 1e-9) << c.text;
}

// Lengths of 3, 4, 6 and 8 digits parse; 2, 5, 7 and none do not, and the leading # may be absent
// or doubled. A short digit is divided by 15, so in "#f0a8" blue is 10/15 and alpha 8/15, while
// digit pairs are divided by 255.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseHex,
    ::testing::Values(HexCase{"#fff", true, 1, 1, 1, 1}, HexCase{"fff", true, 1, 1, 1, 1},
                      HexCase{"#ff", false, 0, 0, 0, 0}, HexCase{"#12345", false, 0, 0, 0, 0},
                      HexCase{"##ffffff", true, 1, 1, 1, 1}, HexCase{"#zzzzzz", false, 0, 0, 0, 0},
                      HexCase{"#ffa924", true, 1.0, 169 / 255.0, 36 / 255.0, 1.0},
                      HexCase{"#f0a8", true, 1.0, 0.0, 10 / 15.0, 8 / 15.0},
                      HexCase{"#ff000080", true, 1.0, 0.0, 0.0, 128 / 255.0},
                      // The scanner stops at the first non-hex digit; what was read counts: 0x12 as RRGGBB.
                      HexCase{"#12zzzz", true, 0.0, 0.0, 0x12 / 255.0, 1.0}, HexCase{"", false, 0, 0, 0, 0},
                      HexCase{"#1234567", false, 0, 0, 0, 0}));

TEST(NSColorHex, AlphaArgumentReplacesParsedAlpha) {
    const auto color = NSColor::hex(QStringLiteral("#000000"), 0.08);
    ASSERT_TRUE(color);
    // The tolerance covers QColor's storage in 16-bit steps.
    EXPECT_NEAR(color->alphaF(), 0.08, 1e-4);
    EXPECT_FALSE(NSColor::hex(QStringLiteral("#zz")));
}

struct HexStringCase {
    QColor color;
    const char* text;
};

// Alpha is written only when the colour is not opaque. Half alpha is 127.5 of 255 and comes out as
// 7f, so the fraction is cut and not rounded up.
TEST(NSColorHexString, Table) {
    const HexStringCase cases[] = {
        {QColor::fromRgbF(1, 0, 0, 1), "#ff0000"},
        {QColor::fromRgbF(1, 0, 0, 0.5f), "#ff00007f"},
        {*NSColor::hex(QStringLiteral("#ffa924")), "#ffa924"},
        {*NSColor::hex(QStringLiteral("#01020304")), "#01020304"},
        {QColor::fromRgbF(0, 0, 0, 0), "#00000000"},
        {QColor(), "#00000000"}, // an unconvertible colour
    };
    for (const auto& c : cases)
        EXPECT_EQ(NSColor::hexString(c.color).toStdString(), c.text);
}

// Cutting fractions could lose a step on the way back, so each byte value is tried. For v = 36 the
// text is #24db12, with 219 in green and 18 in blue.
TEST(NSColorHexString, RoundTripsEveryByteValue) {
    for (int v = 0; v < 256; ++v) {
        const QString text = QString::asprintf("#%02x%02x%02x", v, 255 - v, v / 2);
        EXPECT_EQ(NSColor::hexString(*NSColor::hex(text)), text);
    }
}

// A plain average that does not weigh by alpha: the blue here is fully transparent, yet it still
// adds half of its value.
TEST(NSColorBlend, AveragesComponentsAndRejectsInvalid) {
    const auto mixed = NSColor::blend(QColor::fromRgbF(1, 0, 0, 1), QColor::fromRgbF(0, 0, 1, 0));
    ASSERT_TRUE(mixed);
    EXPECT_NEAR(mixed->redF(), 0.5, 1e-4);
    EXPECT_NEAR(mixed->greenF(), 0.0, 1e-4);
    EXPECT_NEAR(mixed->blueF(), 0.5, 1e-4);
    EXPECT_NEAR(mixed->alphaF(), 0.5, 1e-4);
    // One invalid side is enough for an empty result; the two functions are tried with it on
    // opposite sides.
    EXPECT_FALSE(NSColor::blend(QColor(), Qt::red));
    EXPECT_FALSE(NSColor::overlaid(Qt::red, QColor()));
}

// The base counts with k = base alpha * (1 - over alpha), and the upper colour with its own alpha.
// The result alpha is the sum of both weights. In the second row blue is 1 * 0.5 = 0.5 and is not
// divided by the alpha of 0.75.
TEST(NSColorOverlaid, LaysSecondOverFirstWithoutDividingByAlpha) {
    struct Case {
        QColor base, over;
        double r, g, b, a;
    };
    const Case cases[] = {
        // Black at 0.1 over white: k = 0.9, red = 0.9.
        {QColor::fromRgbF(1, 1, 1, 1), QColor::fromRgbF(0, 0, 0, 0.1f), 0.9, 0.9, 0.9, 1.0},
        // Over a half-transparent red: k = 0.5 * 0.5 = 0.25; red = 0.25 + 0 ; alpha = 0.5 + 0.25.
        {QColor::fromRgbF(1, 0, 0, 0.5f), QColor::fromRgbF(0, 0, 1, 0.5f), 0.25, 0.0, 0.5, 0.75},
        // An opaque colour hides the base.
        {QColor::fromRgbF(1, 0, 0, 1), QColor::fromRgbF(0, 1, 0, 1), 0, 1, 0, 1},
    };
    for (const auto& c : cases) {
        const auto result = NSColor::overlaid(c.base, c.over);
        ASSERT_TRUE(result);
        EXPECT_NEAR(result->redF(), c.r, 1e-3);
        EXPECT_NEAR(result->greenF(), c.g, 1e-3);
        EXPECT_NEAR(result->blueF(), c.b, 1e-3);
        EXPECT_NEAR(result->alphaF(), c.a, 1e-3);
    }
}

TEST(NamedColorTest, EveryNameTheScreensUseResolvesInBothAppearances) {
    const char* names[] = {"tableHeaderLine", "tabIconColor", "mouseIn",          "mouseDown",
                           "pushButton",      "LineColor",    "ProcDetailBG",     "UsageBG",
                           "UseageBorder",    "TabLine",      "contentTextColor", "outlineViewLineColor"};
    for (const char* name : names) {
        const auto light = NamedColor::color(QString::fromLatin1(name), false);
        const auto dark = NamedColor::color(QString::fromLatin1(name), true);
        ASSERT_TRUE(light && light->isValid()) << name;
        ASSERT_TRUE(dark && dark->isValid()) << name;
        // Equal values would hide a name that lacks its own dark form.
        EXPECT_NE(*light, *dark) << name;
    }
    EXPECT_FALSE(NamedColor::color(QStringLiteral("noSuchColour"), false));
    // LineColor itself exists, so this shows that a name is matched as a whole and not followed as
    // a path.
    EXPECT_FALSE(NamedColor::color(QStringLiteral("../colors/LineColor"), false));
    EXPECT_TRUE(NamedColor::names().contains(QStringLiteral("tableHeaderLine")));
}

TEST(DynamicColorTest, NamedColourFollowsTheAppearance) {
    // The object is made before the override is set and resolved twice, which shows that the name
    // is looked up at resolve() and not at construction.
    const DynamicColor line = DynamicColor::named(QStringLiteral("LineColor"));
    SystemAppearance::setDarkOverride(false);
    const QColor light = line.resolve();
    SystemAppearance::setDarkOverride(true);
    const QColor dark = line.resolve();
    // Hands the choice back to the system before the checks, so that later tests do not inherit
    // the dark appearance.
    SystemAppearance::setDarkOverride(std::nullopt);
    EXPECT_EQ(light, *NamedColor::color(QStringLiteral("LineColor"), false));
    EXPECT_EQ(dark, *NamedColor::color(QStringLiteral("LineColor"), true));
    // A fixed colour ignores the appearance.
    EXPECT_EQ(DynamicColor(QColor(Qt::red)).resolve(), QColor(Qt::red));
}

} // namespace
