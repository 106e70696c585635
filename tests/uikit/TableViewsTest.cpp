/*
 * Checks the table, outline, header and scroll views by the rectangles they compute, the pixels
 * they paint and the records they keep of their own drawing. Most view tests show a real widget
 * and run the event loop first, because section sizes and scroll ranges are settled by the layout.
 * Pointer and wheel input is built by hand and sent straight to a viewport or child, so the
 * results do not depend on where the real mouse is. Two small fixtures, one with a two-column
 * table and one with a tall scrolled document, hold the shared setup. The nib test changes a
 * registry that outlives it and puts the entry back at its end.
 */
#include "NSTableHeaderCell.h"
#include "Nib.h"
#include "QXOutlineView.h"
#include "QXTableRowView.h"
#include "QXTableView.h"
#include "QXTrackingScrollView.h"
#include "TableCellInsets.h"
#include "TableColumnHeaderCell.h"
#include "TableHeaderView.h"
#include "XibScrollView.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(TableCellInsetsTest, LeftSevenOthersZero) {
    EXPECT_EQ(tableCellInsets, (NSEdgeInsets{0, 7.0, 0, 0}));
}

TEST(QXTableViewTest, FullWidthRowsOf24OnTheControlBackground) {
    QXTableView table;
    EXPECT_EQ(table.rowHeight(), 24.0);
    EXPECT_EQ(table.tableStyle(), QXTableView::TableStyle::fullWidth);
    EXPECT_EQ(static_cast<int>(table.tableStyle()), 1);
    EXPECT_EQ(table.backgroundColor(), table.palette().color(QPalette::Base));
    EXPECT_NE(table.headerView(), nullptr);

    QStandardItemModel model(50, 2);
    table.setModel(&model);
    table.resize(300, 200);
    // The overload with an argument asks for the height of one row of the model, so it shows that
    // the table-wide setting reaches the rows, both from the start and after setRowHeight.
    EXPECT_EQ(table.rowHeight(7), 24);
    table.setRowHeight(30);
    EXPECT_EQ(table.rowHeight(7), 30);
}

TEST(QXOutlineViewTest, RowsOf24FromTheStartAndAfterAChange) {
    QXOutlineView outline;
    EXPECT_EQ(outline.rowHeight(), 24.0);
    EXPECT_EQ(outline.tableStyle(), QXTableView::TableStyle::fullWidth);
    QStandardItemModel model;
    auto* parent = new QStandardItem(QStringLiteral("launchd"));
    parent->appendRow(new QStandardItem(QStringLiteral("child")));
    model.appendRow(parent);
    outline.setModel(&model);
    outline.resize(300, 200);
    outline.expandAll();
    outline.show();
    QApplication::processEvents();
    EXPECT_EQ(outline.visualRect(model.index(0, 0)).height(), 24);
    outline.setRowHeight(30);
    QApplication::processEvents();
    // visualRect answers from the last layout, so the items are laid out again before the new
    // height is read.
    outline.doItemsLayout();
    EXPECT_EQ(outline.visualRect(model.index(0, 0)).height(), 30);
}

TEST(TableColumnHeaderCellTest, RectsFollowTheInsetTable) {
    struct Case {
        QRect bounds;
        QRect title;     // the plain title rectangle
        QRect indicator; // the plain indicator rectangle
    };
    // In the first row the title loses 3 on both sides, 100 - 6 = 94, and the indicator starts 14
    // before the right edge, 100 - 14 = 86. The second row starts at x = 250 to show that the
    // offset is carried along: 253 for the title and 250 + 60 - 14 = 296 for the indicator.
    const Case cases[] = {
        {QRect(0, 0, 100, 24), QRect(3, 0, 94, 24), QRect(86, 0, 9, 24)},
        {QRect(250, 0, 60, 28), QRect(253, 0, 54, 28), QRect(296, 0, 9, 28)},
    };
    TableColumnHeaderCell cell(QStringLiteral("PID"));
    NSTableHeaderCell plain;
    for (const auto& c : cases) {
        EXPECT_EQ(plain.titleRectForBounds(c.bounds), c.title);
        EXPECT_EQ(plain.sortIndicatorRectForBounds(c.bounds), c.indicator);
        // Title: x + tableCellInsets.left, width - the same; y and height unchanged.
        const QRect drawn = cell.drawingRectForBounds(c.bounds);
        // Shifting x by 7 and narrowing by 7 keeps the right edge in place. For the first row this
        // gives QRect(10, 0, 87, 24), which still ends at 97.
        EXPECT_EQ(drawn, QRect(c.title.x() + 7, c.title.y(), c.title.width() - 7, c.title.height()));
        // Indicator: 2 points further left.
        EXPECT_EQ(cell.sortIndicatorRectForBounds(c.bounds), c.indicator.translated(-2, 0));
    }
}

TEST(QXTableRowViewTest, BackgroundIsTwentyPointsInFromEachSide) {
    // The width shrinks by 40 in all, 300 - 40 = 260, while y and the height stay. The second
    // rectangle, away from the origin, gives x = 5 + 20 and width 100 - 40.
    EXPECT_EQ(QXTableRowView::insetRect(QRect(0, 0, 300, 24)), QRect(20, 0, 260, 24));
    EXPECT_EQ(QXTableRowView::insetRect(QRect(5, 48, 100, 22)), QRect(25, 48, 60, 22));

    // On an image 100 wide the background covers x from 20 to 79, so the samples at 10 and 85 must
    // keep the white fill and the one at 50 must be blue.
    QImage image(100, 10, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QXTableRowView row;
    row.setBackgroundColor(Qt::blue);
    {
        // The painter lives in a block of its own, so painting has ended before the pixels are
        // read.
        QPainter painter(&image);
        row.drawBackgroundInRect(&painter, image.rect());
    }
    EXPECT_EQ(image.pixelColor(10, 5), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(50, 5), QColor(Qt::blue));
    EXPECT_EQ(image.pixelColor(85, 5), QColor(Qt::white));
}

// A table of two columns, shown: the first with a header cell of its own, the second without.
struct TwoColumnTable {
    QXTableView table;
    QStandardItemModel model{3, 2};
    // The fixture keeps its own shared reference, so a test can compare the header's cell with
    // this very object.
    std::shared_ptr<TableColumnHeaderCell> cell =
        std::make_shared<TableColumnHeaderCell>(QStringLiteral("进程"));
    explicit TwoColumnTable(int width) {
        model.setHorizontalHeaderLabels({QStringLiteral("名称"), QStringLiteral("PID")});
        table.setModel(&model);
        table.headerView()->setHeaderCell(0, cell);
        table.resize(width, 120);
        table.show();
        // The pending show and layout events run here, so a test finds the sections at their final
        // sizes.
        QApplication::processEvents();
    }
};

TEST(QXTableheaderViewTest, ColumnHeaderCellDrawsItsTitleInset) {
    TwoColumnTable t(300);
    EXPECT_EQ(t.table.headerView()->headerCell(0), t.cell);
    EXPECT_EQ(t.table.headerView()->headerCell(1), nullptr);
    // Grabbing makes the header paint both sections, one with a cell and one whose cell is null.
    // The check asks just for an image, not for what is in it.
    const QImage image = t.table.headerView()->grab().toImage();
    EXPECT_FALSE(image.isNull());
}

// The sort arrow points up for an ascending order and down for a descending one, in a column with a header
// cell of its own (where the cell puts it) and in one without (where the style puts it).
TEST(QXTableheaderViewTest, TheSortArrowPointsUpForAscending) {
    TwoColumnTable t(400);
    QHeaderView* header = t.table.horizontalHeader();
    header->setSortIndicatorShown(true);
    // Pixels are matched against this colour exactly, so blended edge pixels of the arrow do not
    // count.
    const QColor arrow = header->palette().color(QPalette::ButtonText);
    // The rows of the arrow's pixels within a section, top first: how many of each row have its colour (the
    // titles lie left of the arrow, in the section's right quarter there is nothing else of that colour).
    auto widths = [&](int section) {
        // A new picture is taken on each call, because the arrow changes between calls.
        const QImage image = header->grab().toImage();
        const int left = header->sectionViewportPosition(section), size = header->sectionSize(section);
        std::vector<int> rows;
        for (int y = 0; y < image.height(); ++y) {
            int n = 0;
            // Integer arithmetic picks the right quarter: a section 100 wide at x = 0 is scanned
            // from 75 to 99.
            for (int x = left + size * 3 / 4; x < left + size; ++x)
                n += image.pixelColor(x, y) == arrow;
            // Rows without a match are left out, so the first and last entries belong to the arrow
            // itself and not to the blank space around it.
            if (n > 0)
                rows.push_back(n);
        }
        return rows;
    };
    for (int section : {0, 1}) {
        header->setSortIndicator(section, Qt::AscendingOrder);
        QApplication::processEvents();
        std::vector<int> up = widths(section);
        // Two rows are the least that can show a direction, and the check also keeps front() and
        // back() from being called on an empty vector. An arrow that points up is narrower in its
        // first row than in its last.
        ASSERT_GE(up.size(), 2u) << section;
        EXPECT_LT(up.front(), up.back()) << "section " << section << ": ascending points up";
        header->setSortIndicator(section, Qt::DescendingOrder);
        QApplication::processEvents();
        std::vector<int> down = widths(section);
        ASSERT_GE(down.size(), 2u) << section;
        EXPECT_GT(down.front(), down.back()) << "section " << section << ": descending points down";
    }
}

TEST(TableHeaderViewTest, SingleColumnDrawsTheTwoLinesAndItsRightEdgeOnly) {
    QTableView table;
    auto* header = new TableHeaderView();
    // The table takes ownership of the header, so the raw pointer is valid for as long as the
    // table lives.
    table.setHorizontalHeader(header);
    QStandardItemModel model(1, 1);
    model.setHorizontalHeaderLabels({QStringLiteral("only")});
    table.setModel(&model);
    table.resize(200, 100);
    table.show();
    QApplication::processEvents();
    // repaint() paints at once instead of queueing a request, so the strokes read next come from a
    // paint made after the layout.
    header->viewport()->repaint();

    const auto& strokes = header->lastStrokes();
    // The count is asserted before the entries are indexed. Because the path grows from stroke to
    // stroke, the segment counts run 1, 2, 3: the two lines first, then the right edge together
    // with both of them.
    ASSERT_EQ(strokes.size(), 3u);
    EXPECT_EQ(strokes[0].segments, 1);
    EXPECT_EQ(strokes[1].segments, 2);
    EXPECT_EQ(strokes[0].color, QColor::fromRgbF(84 / 255.0f, 111 / 255.0f, 122 / 255.0f, 1.0f));
    EXPECT_EQ(strokes[0].width, 1.0);
    EXPECT_EQ(strokes[2].segments, 3); // the path is never cleared
    EXPECT_EQ(strokes[2].color, QColor::fromRgbF(0, 0, 0, 0.5f));
    EXPECT_DOUBLE_EQ(strokes[2].width, 0.1);
    // The sole column is also the first one, which gets no title from the header's own drawing.
    EXPECT_TRUE(header->lastTitles().empty());
}

TEST(TableHeaderViewTest, EachColumnButTheFirstGetsASeparatorAndAWhiteTitle) {
    QTableView table;
    auto* header = new TableHeaderView();
    table.setHorizontalHeader(header);
    QStandardItemModel model(1, 3);
    model.setHorizontalHeaderLabels({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    table.setModel(&model);
    table.resize(400, 100);
    table.show();
    QApplication::processEvents();
    header->viewport()->repaint();
    // 2 horizontal lines, 2 separators (columns 1 and 2), the right edge.
    ASSERT_EQ(header->lastStrokes().size(), 5u);
    // The list skips column 0, so entry 0 belongs to column 1. Each entry pairs the text with its
    // position, here 4 to the right of the section's left edge.
    ASSERT_EQ(header->lastTitles().size(), 2u);
    EXPECT_EQ(header->lastTitles()[0].first, QStringLiteral("b"));
    EXPECT_EQ(header->lastTitles()[0].second.x(), header->sectionViewportPosition(1) + 4.0);
}

// Each title shows once: the sections of the columns whose titles the header draws in white leave their own
// dark titles out (column 0 keeps the one of its section).
TEST(TableHeaderViewTest, TitlesItDrawsAreNotDrawnTwice) {
    QTableView table;
    auto* header = new TableHeaderView();
    table.setHorizontalHeader(header);
    QStandardItemModel model(1, 3);
    model.setHorizontalHeaderLabels({QStringLiteral("名称名称"), QStringLiteral("路径路径"), QStringLiteral("PID")});
    table.setModel(&model);
    table.resize(400, 100);
    table.show();
    QApplication::processEvents();
    const QImage image = header->grab().toImage();
    // Dark pixels inside a column's section, away from its lines.
    auto darkPixels = [&](int column) {
        // Two pixels are dropped on each side to miss the separators: a section 100 wide at x = 0
        // is scanned from 2 to 97. The loop leaves out three rows at the top and bottom for the
        // horizontal lines.
        const int left = header->sectionViewportPosition(column) + 2;
        const int right = left + header->sectionSize(column) - 4;
        int dark = 0;
        for (int y = 3; y < image.height() - 3; ++y)
            for (int x = left; x < right; ++x)
                dark += image.pixelColor(x, y).lightness() < 100 ? 1 : 0;
        return dark;
    };
    // Column 0 serves as the control. Its dark title shows that the threshold does find text,
    // which gives the zeros of the other two columns their meaning.
    EXPECT_GT(darkPixels(0), 10);
    EXPECT_EQ(darkPixels(1), 0);
    EXPECT_EQ(darkPixels(2), 0);
    ASSERT_EQ(header->lastTitles().size(), 2u);
    EXPECT_EQ(header->lastTitles()[0].first, QStringLiteral("路径路径"));
}

TEST(XibScrollViewTest, FromNibGivesTheNibsViewOrAPlainOne) {
    // fromNib hands back a raw pointer that the caller owns, so it goes straight into a
    // unique_ptr.
    std::unique_ptr<XibScrollView> fromNib(XibScrollView::fromNib());
    ASSERT_TRUE(fromNib);
    EXPECT_NE(fromNib->widget(), nullptr);
    EXPECT_TRUE(fromNib->widgetResizable());

    // With the nib gone from the registry, fromNib still returns a view, but one without a content
    // widget.
    Nib::unregisterNib(QStringLiteral("XibScrollView"));
    std::unique_ptr<XibScrollView> plain(XibScrollView::fromNib());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->widget(), nullptr);

    // A nib without such a view also gives a plain one (and its objects are not leaked).
    Nib::registerNib(QStringLiteral("XibScrollView"), [] { return QList<QObject*>{new QLabel()}; });
    std::unique_ptr<XibScrollView> none(XibScrollView::fromNib());
    EXPECT_EQ(none->widget(), nullptr);
    // The registration outlives this test, so the usual nib replaces the one with the label before
    // other code asks for it.
    XibScrollView::registerNib();
}

// A window with a tracking scroll view over a tall document.
struct TrackingFixture {
    QWidget window;
    QXTrackingScrollView* scroll = nullptr;
    QWidget* document = nullptr;
    int calls = 0;
    quint64 time = 0;
    TrackingFixture() {
        auto* layout = new QVBoxLayout(&window);
        // The margin leaves a strip of the window that lies outside the scroll view, which the
        // test for outside points needs.
        layout->setContentsMargins(10, 10, 10, 10);
        scroll = new QXTrackingScrollView();
        document = new QWidget();
        // At 2000 high, the document is far taller than the 220 window, so there is a vertical
        // range to scroll through.
        document->setFixedSize(180, 2000);
        scroll->setDocumentView(document);
        layout->addWidget(scroll);
        window.resize(220, 220);
        window.show();
        QApplication::processEvents();
        // The callback is set after the window is shown, so points reported during the setup are
        // not counted.
        scroll->pointChanged = [this](QXTrackingScrollView*) { ++calls; };
    }
    void moveTo(QPoint inViewport) {
        QMouseEvent move(QEvent::MouseMove, inViewport, scroll->viewport()->mapToGlobal(inViewport),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        // The timestamps rise from move to move, as those of real mouse events do.
        move.setTimestamp(++time);
        QApplication::sendEvent(scroll->viewport(), &move);
    }
    // The delta is in eighths of a degree, so 120 is one notch of a common wheel; a negative value
    // scrolls down.
    void wheel(int delta) {
        const QPointF at(20, 20);
        QWheelEvent event(at, scroll->viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(scroll->viewport(), &event);
    }
};

TEST(QXTrackingScrollViewTest, MouseMovesReportOnlyChangedDocumentPoints) {
    TrackingFixture f;
    f.moveTo(QPoint(20, 30));
    ASSERT_TRUE(f.scroll->docPoint);
    EXPECT_EQ(f.calls, 1);
    // Nothing is scrolled yet, so the viewport point and the document point are the same.
    EXPECT_EQ(*f.scroll->docPoint, QPointF(20, 30));
    f.moveTo(QPoint(20, 30)); // same document point: nothing
    EXPECT_EQ(f.calls, 1);
    // newV describes the latest move: false after the repeated point, true again once x has
    // changed to 21.
    EXPECT_FALSE(f.scroll->newV);
    f.moveTo(QPoint(21, 30));
    EXPECT_EQ(f.calls, 2);
    EXPECT_TRUE(f.scroll->newV);
}

TEST(QXTrackingScrollViewTest, MovesOverAChildThatDoesNotTrackTheMouseCountToo) {
    TrackingFixture f;
    auto* label = new QLabel(QStringLiteral("row"), f.document);
    // The label sits at (0, 100) in the document, so its local point (5, 6) must come out as (5,
    // 106). That it has no mouse tracking is asserted first, since the test is about such a child.
    label->setGeometry(0, 100, 150, 24);
    label->show();
    ASSERT_FALSE(label->hasMouseTracking());
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 6), label->mapToGlobal(QPointF(5, 6)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(label, &move);
    ASSERT_TRUE(f.scroll->docPoint);
    EXPECT_EQ(*f.scroll->docPoint, QPointF(5, 106));
    EXPECT_EQ(f.calls, 1);
}

TEST(QXTrackingScrollViewTest, WheelMovesTheDocumentPointUnderARestingMouse) {
    TrackingFixture f;
    f.moveTo(QPoint(20, 30));
    ASSERT_EQ(f.calls, 1);
    f.wheel(-120); // scroll down
    // How far a notch scrolls depends on the scroll bar's steps, so the distance is read back.
    // With a value of 60, for example, the point under the mouse would move from y = 30 to y = 90.
    const int scrolled = f.scroll->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    EXPECT_EQ(f.calls, 2);
    EXPECT_EQ(*f.scroll->docPoint, QPointF(20, 30 + scrolled));
    // A hundred notches overshoot by far and the bar stops at 0. However large the delta, this is
    // one change of position and gives one report.
    f.wheel(120 * 100); // back to the top
    EXPECT_EQ(f.calls, 3);
    f.wheel(120); // already at the top: the content does not move, nothing is reported
    EXPECT_EQ(f.calls, 3);
    EXPECT_EQ(*f.scroll->docPoint, QPointF(20, 30));
}

TEST(QXTrackingScrollViewTest, PointOutsideClearsDocPointOnce) {
    TrackingFixture f;
    f.moveTo(QPoint(20, 30));
    f.scroll->mouseMovedAt(QPointF(2, 2)); // window margin, outside the scroll view
    EXPECT_FALSE(f.scroll->docPoint);
    // The first call came from the move inside and the second from clearing the point. A further
    // point outside finds nothing to clear, so the count stays at 2.
    EXPECT_EQ(f.calls, 2);
    f.scroll->mouseMovedAt(QPointF(3, 3));
    EXPECT_EQ(f.calls, 2);
}

TEST(QXTrackingScrollViewTest, TrackingAreaRenewedOnlyWhenBoundsChange) {
    TrackingFixture f;
    // The number of areas made during the setup is left open, so the later checks compare with
    // this value.
    const int made = f.scroll->trackingAreaCount();
    ASSERT_GE(made, 1);
    ASSERT_TRUE(f.scroll->area);
    EXPECT_EQ(*f.scroll->area, f.scroll->rect());
    // A layout pass with unchanged bounds must keep the area it has.
    f.scroll->doLayout();
    EXPECT_EQ(f.scroll->trackingAreaCount(), made);
    f.window.resize(300, 260);
    QApplication::processEvents();
    // Resizing the window makes its layout resize the scroll view as well, and this one change of
    // bounds must make exactly one new area.
    EXPECT_EQ(f.scroll->trackingAreaCount(), made + 1);
    EXPECT_EQ(*f.scroll->area, f.scroll->rect());
}

TEST(QXTrackingScrollViewTest, TableDocumentGivesContentCoordinatesAndFollowsItsScrolling) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* scroll = new QXTrackingScrollView();
    // The table is stretched to fill the scroll view, so it scrolls its rows with its own bar.
    scroll->setWidgetResizable(true);
    auto* table = new QXTableView();
    QStandardItemModel model(500, 1);
    table->setModel(&model);
    scroll->setDocumentView(table);
    layout->addWidget(scroll);
    window.resize(300, 300);
    window.show();
    QApplication::processEvents();
    int calls = 0;
    scroll->pointChanged = [&](QXTrackingScrollView*) { ++calls; };

    const QPoint at(30, 50);
    QMouseEvent move(QEvent::MouseMove, at, table->viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(table->viewport(), &move);
    ASSERT_TRUE(scroll->docPoint);
    EXPECT_EQ(calls, 1);
    // At y = 50 the mouse is over row 2, which covers 48 to 71. The table is not scrolled yet, so
    // the content y can be given to rowAt, which expects a viewport y.
    EXPECT_EQ(table->rowAt(static_cast<int>(scroll->docPoint->y())), 2); // rows of 24
    table->verticalScrollBar()->setValue(240);                           // the tables scroll by pixel
    // No events are processed after setValue, so the report must come directly from the change of
    // the scroll bar.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(scroll->docPoint->y(), 50 + 240);
    // 240 is ten rows of 24. The content y is now 290, inside row 12 (288 to 311), while the mouse
    // still rests at viewport y = 50, which is what rowAt takes.
    EXPECT_EQ(table->rowAt(at.y()), 12);
}

} // namespace
