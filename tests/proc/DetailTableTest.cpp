// The detail table base: its comparator as one table of cases and as a strict weak ordering over every kind
// of value, stable sorting with descending as the exact reverse, header clicks, cell texts and least widths.

#include <QHeaderView>

#include <cmath>
#include <limits>

#include "ProcTestSupport.h"
#include "QXKDicTableController.h"
#include "QXTableView.h"
#include "QXTextField.h"
#include "SizingTextField.h"

namespace {

using Kind = QXKDicTableController::ValueKind;

// Checks the detail table base in two ways: its static comparator, sort and cell text functions on
// hand-made values, and a small page subclass for header clicks, column widths and asynchronous
// passes. Rows are maps from a key to a std::any, and a "tag" in each lets a whole order be
// compared as one short string such as "bac". Comparator results are reduced to -1, 0 or 1 first,
// because only their sign counts.
int sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// The row is const once built and held by a shared pointer, so copies of a row list share the same
// rows and sorting only rearranges pointers.
DicRowPtr row(std::initializer_list<std::pair<const std::string, std::any>> values) {
    return std::make_shared<const DicRow>(values);
}

// Each row needs a "tag" holding exactly a std::string: at() throws for a missing key and any_cast
// for another type, a string literal included.
std::string tags(const DicRows& rows) {
    std::string out;
    for (const auto& r : rows)
        out += std::any_cast<std::string>(r->at("tag"));
    return out;
}

// A page of the base with three columns, "name" and "size" sortable, "note" not; "size" sorts by
// "size_order".
class Page : public QXKDicTableController {
  public:
    // The columns are listed before the table is set up and are then added in the same order, so
    // sections 0, 1 and 2 in the header clicks below are name, size and note.
    void viewDidLoad() override {
        columns = {TableColumn::make("name", "名称", 120, true, ProcColumnType::none, false, false),
                   TableColumn::make("size", "内存大小", 80, true, ProcColumnType::none, false, false),
                   TableColumn::make("note", "备注", 60, false, ProcColumnType::none, false, false)};
        setupTable();
        for (const auto& c : columns)
            addTableColumn(makeTableColumn(*c));
        placeScrollView(nullptr, 10);
    }
    // The size's text would sort as "1k", "2k", "512byte"; the separate byte count gives the real
    // order. The sort descriptor still carries the column's own identifier, "size".
    std::string sortKey(const std::string& identifier) const override {
        return identifier == "size" ? "size_order" : identifier;
    }
};

} // namespace

TEST(DetailTable, ComparatorCases) {
    const std::string ea = "\xC3\xA9", eDecomposed = "e\xCC\x81"; // é composed and decomposed
    struct Case {
        std::any a, b;
        int order; // sign of compare(a, b)
    };
    // Each pair is also checked reversed, so one direction per case is enough. With the usual C++
    // conversions -1 would become a huge unsigned number and land after uint64_t(0). 2^63 is one
    // more than an int64_t can hold, so it counts as "other" and sorts after every whole number.
    const Case cases[] = {
        {std::string("a"), std::string("b"), -1},
        {std::string("b"), std::string("a"), 1},
        {std::string("a"), std::string("a"), 0},
        {std::string("10"), std::string("9"), -1},
        {std::string("B"), std::string("a"), -1},
        {QString("B"), std::string("a"), -1},
        {ea, eDecomposed, 0},       // canonical composition first
        {std::string("z"), ea, -1}, // by scalar value, not by locale
        {int32_t(7), int32_t(8), -1},
        {int32_t(8), int32_t(7), 1},
        {int32_t(7), int32_t(7), 0},
        {int32_t(-1), uint64_t(0), -1}, // across widths and signedness
        {uint32_t(7), int64_t(7), 0},
        {3.0, int32_t(4), -1},              // a whole double is a whole number
        {std::string("a"), int32_t(7), -1}, // texts before whole numbers
        {int32_t(7), std::string("a"), 1},
        {int64_t(std::numeric_limits<int64_t>::max()), uint64_t(1) << 63, -1}, // beyond 64 signed bits: other
        {1.5, 0.5, 1},                                                         // other numbers by value
        {std::nan(""), 1e300, 1},                                              // NaN after the other numbers
        {std::nan(""), std::nan(""), 0},
        {1.5, std::any(std::vector<int>{1}), -1}, // numbers before any other value
        {std::any(std::vector<int>{1}), std::any(QStringList()), 0},
        {std::any(std::vector<int>{1}), std::any(), -1}, // absent last
        {std::any(), std::any(), 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The comparator takes an absent value as a null pointer, not as an empty std::any, so the
        // empty ones are turned into null here.
        const std::any* a = c.a.has_value() ? &c.a : nullptr;
        const std::any* b = c.b.has_value() ? &c.b : nullptr;
        EXPECT_EQ(sign(QXKDicTableController::compareValues(a, b)), c.order) << "case " << i;
        EXPECT_EQ(sign(QXKDicTableController::compareValues(b, a)), -c.order) << "case " << i << " reversed";
    }
    EXPECT_EQ(QXKDicTableController::kindOf(nullptr), Kind::absent);
    // Even a one-byte unsigned number counts as an integer and not as a character, while 0.5 is
    // not whole and falls under "other".
    std::any text = std::string("x"), whole = uint8_t(3), half = 0.5;
    EXPECT_EQ(QXKDicTableController::kindOf(&text), Kind::text);
    EXPECT_EQ(QXKDicTableController::kindOf(&whole), Kind::integer);
    EXPECT_EQ(QXKDicTableController::kindOf(&half), Kind::other);
}

TEST(DetailTable, ComparatorIsAStrictWeakOrdering) {
    // Chosen to cross the borders between kinds: the same 5 in two integer types, 2.0 as a whole
    // number beside 2.5 as another one, NaN, a value past the signed range, an object and an
    // absent value. Thirteen values give 2197 triples.
    const std::vector<std::any> values = {std::string("a"),
                                          std::string("B"),
                                          std::string("10"),
                                          QString("9"),
                                          int32_t(-3),
                                          uint64_t(5),
                                          int64_t(5),
                                          2.0,
                                          2.5,
                                          std::nan(""),
                                          uint64_t(1) << 63,
                                          std::any(std::vector<int>{}),
                                          std::any()};
    auto cmp = [&](size_t i, size_t j) {
        const std::any* a = values[i].has_value() ? &values[i] : nullptr;
        const std::any* b = values[j].has_value() ? &values[j] : nullptr;
        return QXKDicTableController::compareValues(a, b);
    };
    const size_t n = values.size();
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(cmp(i, i), 0) << i;
        for (size_t j = 0; j < n; ++j) {
            // Swapping the arguments must flip the sign. A sort given a comparator that puts both
            // of two values first has undefined behaviour.
            EXPECT_EQ(sign(cmp(i, j)), -sign(cmp(j, i))) << i << "," << j;
            for (size_t k = 0; k < n; ++k) {
                if (cmp(i, j) < 0 && cmp(j, k) < 0) {
                    EXPECT_LT(cmp(i, k), 0) << i << "<" << j << "<" << k;
                }
                // Being equal must carry over as well. A plain < would make NaN equal to both 2.5
                // and 2^63 although these two differ, which is why NaN needs a fixed place.
                if (cmp(i, j) == 0 && cmp(j, k) == 0) {
                    EXPECT_EQ(cmp(i, k), 0) << i << "=" << j << "=" << k;
                }
            }
        }
    }
}

TEST(DetailTable, SortIsStableAndDescendingIsTheExactReverse) {
    // Equal keys (b1, b2 and b3 share "b"), mixed kinds and a row without the key.
    DicRows rows = {row({{"tag", std::string("1")}, {"k", std::string("b")}}),
                    row({{"tag", std::string("2")}, {"k", std::string("9")}}),
                    row({{"tag", std::string("3")}, {"k", std::string("b")}}),
                    row({{"tag", std::string("4")}}),
                    row({{"tag", std::string("5")}, {"k", int32_t(1)}}),
                    row({{"tag", std::string("6")}, {"k", std::string("10")}}),
                    row({{"tag", std::string("7")}, {"k", std::string("b")}}),
                    row({{"tag", std::string("8")}, {"k", std::string("B")}})};
    // Each direction starts from its own copy of the unsorted rows, so the second result does not
    // depend on the first.
    DicRows up = rows;
    QXKDicTableController::sortRows(up, "k", true);
    EXPECT_EQ(tags(up), "62813754"); // "10" "9" "B" "b" "b" "b" 1 absent
    DicRows down = rows;
    QXKDicTableController::sortRows(down, "k", false);
    // The three rows with "b" come out as 7, 3, 1. A stable descending sort would have kept them
    // as 1, 3, 7 and given "45137826".
    EXPECT_EQ(tags(down), "45731826");
    // Sorting sorted rows again keeps them; every row is there once.
    QXKDicTableController::sortRows(up, "k", true);
    EXPECT_EQ(tags(up), "62813754");
}

TEST(DetailTable, HeaderClicksSortTheRowsShown) {
    Page page;
    page.view()->resize(500, 300);
    page.view()->show();
    // The first and third rows share the name "b" to show what happens to equal keys, and the
    // third has no note so that an empty cell can be checked.
    page.setRows(DicRows{row({{"tag", std::string("a")},
                              {"name", std::string("b")},
                              {"size", std::string("2k")},
                              {"size_order", uint32_t(2048)},
                              {"note", std::string("y")}}),
                         row({{"tag", std::string("b")},
                              {"name", std::string("a")},
                              {"size", std::string("512byte")},
                              {"size_order", uint32_t(512)},
                              {"note", std::string("x")}}),
                         row({{"tag", std::string("c")},
                              {"name", std::string("b")},
                              {"size", std::string("1k")},
                              {"size_order", uint32_t(1024)}})});
    QHeaderView* header = page.tableView->horizontalHeader();
    // Emits the header's signal directly, which leaves out the mouse and the geometry but runs the
    // same handler.
    header->sectionClicked(2); // not sortable: nothing changes
    EXPECT_EQ(tags(*page.tableDatas), "abc");
    EXPECT_TRUE(page.sortDescriptors().empty());
    header->sectionClicked(0);
    // Only the second row has the name "a" and moves to the front; the two named "b" keep their
    // order, a before c.
    EXPECT_EQ(tags(*page.tableDatas), "bac");
    header->sectionClicked(0); // again: descending, equal names in reverse
    EXPECT_EQ(tags(*page.tableDatas), "cab");
    EXPECT_EQ(header->sortIndicatorSection(), 0);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    header->sectionClicked(1); // by the byte count, not by the size's text
    // Ascending by 512, 1024, 2048. A click on another column starts ascending again, although the
    // name column was descending.
    EXPECT_EQ(tags(*page.tableDatas), "bca");
    // The name's descriptor is kept behind the new one; the column clicked last comes first, and
    // clicking the name twice left one entry, not two.
    ASSERT_EQ(page.sortDescriptors().size(), 2u);
    EXPECT_EQ(page.sortDescriptors()[0].key, "size");
    // Cells: the row's text, an absent value empty; after a reload a reused cell shows the new row's text.
    QAbstractItemModel* model = page.tableView->model();
    EXPECT_EQ(model->index(0, 2).data().toString(), "x");
    EXPECT_EQ(model->index(1, 2).data().toString(), "");
    EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "内存大小");
    page.setRows(std::nullopt);
    EXPECT_EQ(model->rowCount(), 0);
    header->sectionClicked(0); // no rows: nothing to sort
    // Without rows the list stays unset; the click must not turn it into an empty one.
    EXPECT_FALSE(page.tableDatas);
    // Least widths: the title's width plus 20, whatever the width.
    QXTextField& field = sizingTextField();
    field.setStringValue(QStringLiteral("备注"));
    field.sizeToFit();
    const auto column = page.makeTableColumn(*page.columns[2]);
    EXPECT_EQ(column->minWidth, field.rect().width() + 20.0);
    // The declared width is kept as it is even where the least width is larger; the view's own
    // column, checked last, is what must respect the minimum.
    EXPECT_EQ(column->width, 60);
    EXPECT_FALSE(column->sortDescriptorPrototype);
    EXPECT_GE(page.tableView->columnWidth(2), int(column->minWidth));
}

TEST(DetailTable, CellTexts) {
    // The largest 64-bit value would read "-1" if it passed through a signed type. A whole double
    // loses its fraction, true reads "1", and an object without a text form gives an empty cell,
    // just as a missing key does.
    const DicRow r{{"text", std::string("文本")},
                   {"int", int32_t(42)},
                   {"u64", ~uint64_t(0)},
                   {"half", 1.5},
                   {"whole", 3.0},
                   {"flag", true},
                   {"object", std::vector<int>{1}}};
    EXPECT_EQ(QXKDicTableController::cellText(r, "text"), "文本");
    EXPECT_EQ(QXKDicTableController::cellText(r, "int"), "42");
    EXPECT_EQ(QXKDicTableController::cellText(r, "u64"), "18446744073709551615");
    EXPECT_EQ(QXKDicTableController::cellText(r, "half"), "1.5");
    EXPECT_EQ(QXKDicTableController::cellText(r, "whole"), "3");
    EXPECT_EQ(QXKDicTableController::cellText(r, "flag"), "1");
    EXPECT_EQ(QXKDicTableController::cellText(r, "object"), "");
    EXPECT_EQ(QXKDicTableController::cellText(r, "missing"), "");
}

TEST(DetailTable, OnlyTheNewestPassShows) {
    Page page;
    page.view();
    std::vector<std::string> shown;
    // Both passes start without the event loop running in between, so the first is already
    // outdated before its result can be delivered. The null argument stands for no filter.
    for (const char* tag : {"old", "new"})
        page.filterAndSortAsync(DicRows{row({{"tag", std::string(tag)}})}, nullptr,
                                [&](DicRows rows) { shown.push_back(tags(rows)); });
    // The counters meet although the callback runs only once, so their being equal means that the
    // page has settled, not that each pass was delivered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.passesShown() == page.passesStarted(); }, 30000));
    // Gives a late result of the first pass a chance to arrive, which would then appear in the
    // list as a second entry.
    QTest::qWait(50);
    EXPECT_EQ(shown, std::vector<std::string>{"new"});
}
