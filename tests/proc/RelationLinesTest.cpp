// The relation lines of tree outlines: which rectangles a row fills, in which colour, for a small tree with
// nothing, a leaf or a parent selected; the row height, top-level rows and an outline without indentation;
// and the lines as an outline paints them.

#include <QImage>
#include <QPainter>
#include <QStandardItemModel>

#include "IORelationRowView.h"
#include "ProcTestSupport.h"

namespace {

using Segment = IORelationRowView::Segment;

// root0 (a (a0 a1) b (b0) c (c0)) root1
struct TreeFixture {
    QStandardItemModel model;
    QXOutlineView outline;
    std::map<std::string, QModelIndex> rows;
    TreeFixture() {
        auto* root0 = new QStandardItem("root0");
        auto add = [](QStandardItem* parent, const char* name) {
            auto* item = new QStandardItem(name);
            parent->appendRow(item);
            return item;
        };
        QStandardItem* a = add(root0, "a");
        add(a, "a0");
        add(a, "a1");
        add(add(root0, "b"), "b0");
        add(add(root0, "c"), "c0");
        model.appendRow(root0);
        model.appendRow(new QStandardItem("root1"));
        outline.setModel(&model);
        outline.setIndentation(20);
        outline.rowViewForItem = [](QXOutlineView* o, const QModelIndex& item) {
            return IORelationRowView::rowViewForItem(o, item);
        };
        outline.expandAll();
        outline.resize(300, 300);
        for (const auto& found :
             model.match(model.index(0, 0), Qt::DisplayRole, "*", -1, Qt::MatchWildcard | Qt::MatchRecursive))
            rows[found.data().toString().toStdString()] = found;
    }
    std::vector<Segment> segments(const std::string& row, int height = 24) {
        auto view = IORelationRowView::rowViewForItem(&outline, rows.at(row));
        return view->relationSegments(QRect(0, 0, 300, height));
    }
    void select(const std::string& row) {
        outline.selectionModel()->setCurrentIndex(rows.at(row), QItemSelectionModel::ClearAndSelect);
    }
};

Segment full(double x, bool on = false) {
    return {QRectF(x, 0, 1, 24), on};
}
Segment half(double x, bool on = false) {
    return {QRectF(x, 0, 1, 12.5), on};
}
Segment stub(double x, bool on = false) {
    return {QRectF(x, 11.5, 18, 1), on};
}

} // namespace

TEST(RelationLines, EachRowFillsItsConnectorsAndStubs) {
    TreeFixture t;
    constexpr double x1 = 10, x2 = 30; // level L: L * 20 - 10, the middle of the parent's disclosure mark
    struct Case {
        const char* selected;
        const char* row;
        std::vector<Segment> want;
    };
    const std::vector<Case> cases = {
        // Nothing selected: everything grey.
        {nullptr, "root0", {}},
        {nullptr, "root1", {}},
        {nullptr, "a", {full(x1)}},
        {nullptr, "a0", {stub(x2), full(x2), full(x1)}},
        {nullptr, "a1", {stub(x2), half(x2), full(x1)}},
        {nullptr, "b", {full(x1)}},
        {nullptr, "b0", {stub(x2), half(x2), full(x1)}},
        {nullptr, "c", {half(x1)}},
        {nullptr, "c0", {stub(x2), half(x2)}}, // the last child's level stays empty below it
        // A leaf selected: the chain from the top down to it is highlighted.
        {"b0", "a", {full(x1, true)}},
        {"b0", "a0", {stub(x2), full(x2), full(x1, true)}},
        {"b0", "a1", {stub(x2), half(x2), full(x1, true)}},
        {"b0", "b", {full(x1), half(x1, true)}},
        {"b0", "b0", {stub(x2, true), half(x2, true), full(x1)}},
        {"b0", "c", {half(x1)}},
        {"b0", "c0", {stub(x2), half(x2)}},
        // A parent selected: no stub of its own, the upper half of its connector highlighted.
        {"b", "b", {full(x1), half(x1, true)}},
        {"b", "b0", {stub(x2), half(x2), full(x1)}},
        {"b", "a", {full(x1, true)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.selected ? c.selected : "none") + " / " + c.row);
        if (c.selected)
            t.select(c.selected);
        else
            t.outline.selectionModel()->clear();
        EXPECT_EQ(t.segments(c.row), c.want);
    }
}

TEST(RelationLines, HeightIndentationAndSelectedRow) {
    TreeFixture t;
    t.select("b0");
    // A row 23 high has its middle at 11.
    EXPECT_EQ(t.segments("b0", 23), (std::vector<Segment>{{QRectF(30, 10.5, 18, 1), true},
                                                          {QRectF(30, 0, 1, 11.5), true},
                                                          {QRectF(10, 0, 1, 23), false}}));
    // Several rows selected: the current one makes the path.
    t.outline.setSelectionMode(QAbstractItemView::MultiSelection);
    t.outline.selectionModel()->select(t.rows.at("a0"), QItemSelectionModel::Select);
    auto view = IORelationRowView::rowViewForItem(&t.outline, t.rows.at("a"));
    EXPECT_EQ(view->selectedPath(),
              (std::vector<QModelIndex>{t.rows.at("b0"), t.rows.at("b"), t.rows.at("root0")}));
    // Without indentation no row draws a line.
    t.outline.setIndentation(0);
    for (const char* row : {"a", "a0", "b0", "c"})
        EXPECT_TRUE(t.segments(row).empty()) << row;
    // A row view without outline or item draws nothing.
    IORelationRowView bare;
    EXPECT_TRUE(bare.relationSegments(QRect(0, 0, 100, 24)).empty());
    EXPECT_TRUE(bare.selectedPath().empty());
}

TEST(RelationLines, TheOutlinePaintsThemThroughItsRowViews) {
    TreeFixture t;
    t.outline.show();
    t.select("b0");
    QImage image(t.outline.viewport()->size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    t.outline.viewport()->render(&painter);
    painter.end();
    const QRect a = t.outline.visualRect(t.rows.at("a"));
    const QRect c = t.outline.visualRect(t.rows.at("c"));
    EXPECT_EQ(image.pixel(10, a.top() + 5), IORelationRowView::lineColor().rgb());
    EXPECT_EQ(image.pixel(10, c.top() + 5), IORelationRowView::grayLineColor().rgb());
}
