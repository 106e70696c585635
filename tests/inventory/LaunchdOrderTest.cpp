// Filtering and sorting of the startup items: the kinds, the three search modes, and an order that is a
// strict weak ordering (texts by code point, numbers by value, missing values last).

#include "InventoryTest.h"
#include "QXKLCTableController.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Descriptor = QXKLCTableController::SortDescriptor;

// Without a path the row gets one made from its name, so "b" lies at "/opt/b". This always sets a
// name; tests that need a row without one build the LaunchdRow by hand.
LaunchdRow item(const QString& name, const QString& kind, const QString& path = QString()) {
    LaunchdRow row{{QStringLiteral("启动项"), name}, {QStringLiteral("launchType"), kind}};
    row.insert(QStringLiteral("路径"), path.isEmpty() ? QStringLiteral("/opt/") + name : path);
    return row;
}

// A row without a name adds an empty string instead of being skipped, so the list keeps one entry
// for each row and expected lists can show where such a row landed.
QStringList names(const std::vector<LaunchdRow>& rows) {
    QStringList out;
    for (const LaunchdRow& row : rows)
        out << row.value(QStringLiteral("启动项")).toString();
    return out;
}

// Tries every pair and triple of a mixed set of values, because a standard sort has undefined
// behaviour when its comparison contradicts itself. The set mixes missing, text, number and
// boolean values, since contradictions are likeliest where types meet.
TEST(LaunchdOrder, CompareIsAStrictWeakOrdering) {
    const QString decomposed = QStringLiteral("e\u0301");
    const std::vector<QVariant> values = {
        QVariant(),
        QVariant(QStringLiteral("Zeta")),
        QVariant(QStringLiteral("alpha")),
        QVariant(QStringLiteral("\u00e9")),
        QVariant(decomposed),                       // the same text as é once composed
        QVariant(QString::fromUcs4(U"\U0001F600")), // above the BMP: after U+FFFD by code point
        QVariant(QStringLiteral("\uFFFD")),
        QVariant(QString()),
        QVariant(3),
        QVariant(10.0),
        QVariant(qlonglong(3)),
        QVariant(true),
    };
    auto less = [](const QVariant& a, const QVariant& b) { return QXKLCTableController::compare(a, b) < 0; };
    for (const auto& a : values) {
        EXPECT_FALSE(less(a, a)) << a.toString().toStdString();
        for (const auto& b : values) {
            // Swapping the arguments must give the exact negative, not just the opposite sign.
            // When both are the same value this also forces the result to be 0.
            EXPECT_EQ(QXKLCTableController::compare(a, b), -QXKLCTableController::compare(b, a));
            for (const auto& c : values) {
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c));
                }
                // Being tied must carry over as well: if a ties with b and b with c, then a must
                // tie with c. The int 3 and the qlonglong 3 give such ties, as do the two
                // spellings of é.
                const bool ab = !less(a, b) && !less(b, a), bc = !less(b, c) && !less(c, b);
                if (ab && bc) {
                    EXPECT_TRUE(!less(a, c) && !less(c, a));
                }
            }
        }
    }
    struct Case {
        QVariant a, b;
        int expected;
    };
    // Each row fails under a plausible wrong rule. "Z" is 0x5A and "a" is 0x61, so Zeta comes
    // first, while a locale would put alpha first. U+1F600 begins with the UTF-16 unit 0xD83D,
    // which is below 0xFFFD, so comparing units would reverse that pair. As texts, "10" would come
    // before "9".
    const std::vector<Case> cases = {
        {QStringLiteral("Zeta"), QStringLiteral("alpha"), -1},           // code points, not the locale
        {QStringLiteral("\u00e9"), decomposed, 0},                       // canonical composition first
        {QStringLiteral("\uFFFD"), QString::fromUcs4(U"\U0001F600"), -1}, // not UTF-16 unit order
        {9, 10, -1},
        {QVariant(10.0), 9, 1},
        {9, QStringLiteral("1"), -1}, // numbers before texts
        {QStringLiteral("z"), QVariant(), -1}, // missing values last
        {QVariant(), QVariant(), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QXKLCTableController::compare(c.a, c.b), c.expected)
            << c.a.toString().toStdString() << " / " << c.b.toString().toStdString();
}

// Reversing an ascending result would bring the row without a name to the front, so the direction
// may apply only to names that are present.
TEST(LaunchdOrder, MissingValuesGoLastInBothDirections) {
    // The row without a name starts in the middle, so it reaches the end only if the sort moves
    // it.
    std::vector<LaunchdRow> rows = {item(QStringLiteral("b"), QStringLiteral("LaunchAgents")),
                                    LaunchdRow{{QStringLiteral("launchType"), QStringLiteral("LoginItems")}},
                                    item(QStringLiteral("a"), QStringLiteral("LaunchAgents"))};
    for (bool ascending : {true, false}) {
        auto sorted = QXKLCTableController::filterAndSortRows(rows, QStringLiteral("全部"), QString(),
                                                              String::SearchType::contains,
                                                              Descriptor{QStringLiteral("name"), ascending}, {});
        ASSERT_EQ(sorted.size(), 3u);
        EXPECT_FALSE(sorted[2].contains(QStringLiteral("启动项"))) << ascending;
        EXPECT_EQ(names(sorted).mid(0, 2), ascending ? (QStringList{"a", "b"}) : (QStringList{"b", "a"}));
    }
}

// The kind must match as a whole: "SystemLaunchAgents" contains "LaunchAgents", yet choosing the
// shorter kind must leave AbcAgent out. The row without a name passes the kind filter but can only
// be found while the search word is empty.
TEST(LaunchdOrder, KindsAndSearchModes) {
    const std::vector<LaunchdRow> rows = {
        item(QStringLiteral("MyAbcAgent"), QStringLiteral("LaunchAgents")),
        item(QStringLiteral("xyzd"), QStringLiteral("LaunchAgents"), QStringLiteral("/aB/Ab/xyzd")),
        item(QStringLiteral("AbcAgent"), QStringLiteral("SystemLaunchAgents")),
        item(QStringLiteral("Daemon"), QStringLiteral("LaunchDaemons")),
        LaunchdRow{{QStringLiteral("launchType"), QStringLiteral("LaunchAgents")}},
    };
    struct Case {
        QString kind, word;
        String::SearchType mode;
        QStringList expected; // in name order
    };
    using enum String::SearchType;
    // The path "/aB/Ab/xyzd" holds both spellings, so xyzd would turn up in the "aB" and "Ab"
    // results if paths were searched. "(" is not a valid regular expression: the rows of the
    // chosen kind that have a name stay, and only the one without a name drops out.
    const std::vector<Case> cases = {
        {QStringLiteral("全部"), QString(), contains, {"AbcAgent", "Daemon", "MyAbcAgent", "xyzd", ""}},
        {QStringLiteral("LaunchAgents"), QString(), contains, {"MyAbcAgent", "xyzd", ""}},
        {QStringLiteral("SystemLaunchAgents"), QString(), contains, {"AbcAgent"}},
        {QStringLiteral("LoginItems"), QString(), contains, {}},
        // The word is matched against the name only, never against the path.
        {QStringLiteral("全部"), QStringLiteral("aB"), containsIgnoringCase, {"AbcAgent", "MyAbcAgent"}},
        {QStringLiteral("全部"), QStringLiteral("aB"), contains, {}},
        {QStringLiteral("全部"), QStringLiteral("Ab"), contains, {"AbcAgent", "MyAbcAgent"}},
        {QStringLiteral("LaunchAgents"), QStringLiteral("("), regularExpression, {"MyAbcAgent", "xyzd"}},
        {QStringLiteral("全部"), QStringLiteral("^Ab"), regularExpression, {"AbcAgent"}},
    };
    for (const Case& c : cases) {
        auto out = QXKLCTableController::filterAndSortRows(rows, c.kind, c.word, c.mode,
                                                           Descriptor{QStringLiteral("name"), true}, {});
        QStringList got = names(out);
        EXPECT_EQ(got, c.expected) << c.kind.toStdString() << " " << c.word.toStdString() << " "
                                   << int(c.mode);
    }
}

// The last descriptor decides first and the name breaks its ties. Descending kinds give b, d, a,
// c: the kinds swap places, but names still ascend within each. Reversing the whole list would
// give d, b, c, a instead. The input runs from d to a, so sorting by kind alone, even stably,
// would leave c before a.
TEST(LaunchdOrder, SecondSortKeepsTheNameOrderWithinAKind) {
    const std::vector<LaunchdRow> rows = {
        item(QStringLiteral("d"), QStringLiteral("LaunchDaemons")),
        item(QStringLiteral("c"), QStringLiteral("LaunchAgents")),
        item(QStringLiteral("b"), QStringLiteral("LaunchDaemons")),
        item(QStringLiteral("a"), QStringLiteral("LaunchAgents")),
    };
    for (bool ascending : {true, false}) {
        auto out = QXKLCTableController::filterAndSortRows(
            rows, QStringLiteral("全部"), QString(), String::SearchType::contains,
            Descriptor{QStringLiteral("name"), true}, Descriptor{QStringLiteral("launchType"), ascending});
        EXPECT_EQ(names(out), ascending ? (QStringList{"a", "c", "b", "d"}) : (QStringList{"b", "d", "a", "c"}));
    }
}

} // namespace
