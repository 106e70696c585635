// The cells of the tables: the text cell and its highlight of the searched word, the attributed string's
// runs, the icon cell, the delegates that paint them in a table, and the field that measures titles.

#include "IconCell.h"
#include "IconCellDelegate.h"
#include "QXTableView.h"
#include "SizingTextField.h"
#include "TextCell.h"
#include "TextCellDelegate.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QStandardItemModel>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// The tests look for this exact shade through rgb(), so pixels blended with the background or with
// glyph edges do not count as highlight.
const QColor kHit(255, 169, 36);

// Columns of the image that hold the highlight colour.
std::vector<int> hitColumns(const QImage& image) {
    std::vector<int> columns;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (image.pixelColor(x, y).rgb() == kHit.rgb()) {
                // One matching pixel settles the column; leaving the inner loop here keeps x from
                // being added twice.
                columns.push_back(x);
                break;
            }
    return columns;
}

// The tail truncation checked here matters later: highlighted text has to carry the same mode, or
// a long text would be cut differently once a word is searched.
TEST(TextCellTest, FreshCellHasItsFieldAndEmptyFields) {
    TextCell cell;
    ASSERT_NE(cell.textField(), nullptr);
    EXPECT_EQ(cell.edge, NSEdgeInsets{});
    EXPECT_TRUE(cell.text.isEmpty());
    EXPECT_TRUE(cell.searchString.isEmpty());
    EXPECT_FALSE(cell.textField()->isEditable());
    EXPECT_FALSE(cell.textField()->isSelectable());
    EXPECT_FALSE(cell.textField()->isBordered());
    EXPECT_EQ(cell.textField()->lineBreakMode(), LineBreakMode::byTruncatingTail);
}

// Assigning to text leaves the field as it was. Code that changes text or searchString has to call
// updateHighlight() before the change can be seen.
TEST(TextCellTest, FieldsChangeNothingUntilUpdateHighlight) {
    TextCell cell;
    cell.text = QStringLiteral("launchd");
    EXPECT_TRUE(cell.textField()->stringValue().isEmpty());
    cell.updateHighlight();
    EXPECT_EQ(cell.textField()->stringValue(), QStringLiteral("launchd"));
}

// With either input empty there is nothing to search, so the field must get the bare string. The
// second case, empty text with the word "k", also checks that an empty text comes through
// unchanged.
TEST(TextCellTest, EmptyWordOrTextShowsPlainTextWithoutAttributes) {
    struct Case {
        QString text, word;
    };
    for (const Case& c : {Case{"kernel", ""}, Case{"", "k"}}) {
        TextCell cell;
        cell.text = c.text;
        cell.searchString = c.word;
        cell.updateHighlight();
        EXPECT_EQ(cell.textField()->stringValue(), c.text);
        EXPECT_FALSE(cell.textField()->attributedStringValue().hasAttributes());
    }
}

// The search ignores case by default, so "ab" is found twice in "AB-ab": at 0 as "AB" and, after
// the dash at 2, at 3 as "ab".
TEST(TextCellTest, HitsGetTheHighlightColourAndTheFieldsLineBreakMode) {
    TextCell cell;
    cell.text = QStringLiteral("AB-ab");
    cell.searchString = QStringLiteral("ab");
    cell.updateHighlight();
    const AttributedString shown = cell.textField()->attributedStringValue();
    EXPECT_EQ(shown.string(), QStringLiteral("AB-ab"));
    // An assertion, not an expectation, because the next lines index the runs and would read past
    // the end if one were absent.
    ASSERT_EQ(shown.backgrounds().size(), 2u);
    EXPECT_EQ(shown.backgrounds()[0].location, 0);
    EXPECT_EQ(shown.backgrounds()[1].location, 3);
    EXPECT_EQ(shown.backgrounds()[1].color.rgb(), kHit.rgb());
    EXPECT_EQ(shown.lineBreakMode(), LineBreakMode::byTruncatingTail);
}

// The searched word is taken as a pattern, and a lone "(" is a group that is never closed. The
// text has to appear all the same, with no runs.
TEST(TextCellTest, InvalidPatternStillShowsTheTextWithoutHits) {
    TextCell cell;
    cell.text = QStringLiteral("f(x)");
    cell.searchString = QStringLiteral("(");
    // Whatever updateHighlight() prints meanwhile is kept out of the test output. The capture must
    // be ended by GetCapturedStdout(), whose result is dropped, so the printed words are not
    // checked.
    testing::internal::CaptureStdout();
    cell.updateHighlight();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cell.textField()->stringValue(), QStringLiteral("f(x)"));
    EXPECT_TRUE(cell.textField()->attributedStringValue().backgrounds().empty());
}

TEST(TextCellTest, GrabShowsTheHighlightUnderTheHitOnly) {
    TextCell cell;
    // The positions computed below hold only while the whole text fits, so the cell is made wide
    // enough for "kernel_task".
    cell.resize(240, 24);
    cell.text = QStringLiteral("kernel_task");
    cell.searchString = QStringLiteral("task");
    cell.updateHighlight();
    // Showing the cell and running events lets the layout place the text field before its geometry
    // is read.
    cell.show();
    QApplication::processEvents();
    const QImage image = cell.grab().toImage();
    const auto columns = hitColumns(image);
    ASSERT_FALSE(columns.empty());
    // The expected span is measured with the field's own font: the hit starts where "kernel_" ends
    // and stops where "kernel_task" ends. The slack of 1 pixel on the left and 4 on the right
    // allows for rounding and a small text inset.
    const QFontMetrics metrics(cell.textField()->font());
    const int fieldX = cell.textField()->geometry().x();
    const int start = metrics.horizontalAdvance(QStringLiteral("kernel_"));
    const int end = metrics.horizontalAdvance(QStringLiteral("kernel_task"));
    EXPECT_GE(columns.front(), fieldX + start - 1);
    EXPECT_LE(columns.back(), fieldX + end + 4);
    // Without this a sliver of colour inside the bounds would pass; the highlight has to span more
    // than half of the word's width.
    EXPECT_GT(columns.back() - columns.front(), (end - start) / 2);
    // Kept for looking at by eye. The result of save() is ignored, so an unwritable folder does
    // not fail the test.
    image.save(QDir::temp().filePath(QStringLiteral("uikit_textcell_hit.png")));
}

TEST(TextCellTest, TruncatedTextStaysTruncatedAndAHiddenHitIsNotDrawn) {
    TextCell cell;
    // 80 pixels cannot hold 29 characters, so the tail with "zz" is cut off and its highlight must
    // vanish with it.
    cell.resize(80, 24);
    cell.text = QStringLiteral("abcdefghijklmnopqrstuvwxyz_zz");
    cell.searchString = QStringLiteral("zz");
    cell.updateHighlight();
    cell.show();
    QApplication::processEvents();
    EXPECT_TRUE(hitColumns(cell.grab().toImage()).empty());
    // The same cell is used again: the new word sits at the visible head, which proves that the
    // empty result above came from the cut and not from a highlight that never paints.
    cell.searchString = QStringLiteral("ab");
    cell.updateHighlight();
    EXPECT_FALSE(hitColumns(cell.grab().toImage()).empty());
    EXPECT_EQ(cell.textField()->attributedStringValue().lineBreakMode(), LineBreakMode::byTruncatingTail);
}

TEST(AttributedStringTest, RunsStayOnTheirCharactersWhateverThePartCut) {
    // The text has 43 characters with "zz" at both ends, so the ends that survive a cut can be
    // told by their highlight.
    const QString text = QStringLiteral("zz_abcdefghijklmnopqrstuvwxyz_0123456789_zz");
    AttributedString shown(text);
    shown.addBackground(0, 2, kHit);               // head
    shown.addBackground(text.size() - 2, 2, kHit); // tail
    // This range covers -5 to -3 and the next one 43 to 46; neither touches an index from 0 to 42,
    // so both leave the count at 2.
    shown.addBackground(-5, 3, kHit);              // outside: dropped
    shown.addBackground(text.size(), 4, kHit);     // outside: dropped
    EXPECT_EQ(shown.backgrounds().size(), 2u);
    QFont font;
    const QFontMetricsF metrics(font);
    // A third of the full width forces a cut in each of the modes below.
    const double width = metrics.horizontalAdvance(text) / 3;
    struct Case {
        LineBreakMode mode;
        bool left, right; // highlight at the left end, at the right end
    };
    // Cutting the tail keeps the head run, cutting the head keeps the tail run, and cutting the
    // middle keeps both. Clipping keeps the head, like a tail cut.
    for (const Case c : {Case{LineBreakMode::byTruncatingTail, true, false},
                         Case{LineBreakMode::byTruncatingHead, false, true},
                         Case{LineBreakMode::byTruncatingMiddle, true, true},
                         Case{LineBreakMode::byClipping, true, false}}) {
        // The image is 20 pixels wider than the drawing rectangle, so colour that spills over the
        // right edge lands where the last loop can find it.
        QImage image(static_cast<int>(width) + 20, 30, QImage::Format_ARGB32);
        image.fill(Qt::white);
        {
            // The painter lives in its own block so that it has finished with the image before the
            // pixels are read.
            QPainter painter(&image);
            shown.draw(&painter, QRectF(0, 0, width, 30), font, Qt::black, c.mode);
        }
        const auto columns = hitColumns(image);
        // A run counts as left if it begins in the first quarter, and as right if it ends in the
        // last quarter.
        const bool left = !columns.empty() && columns.front() < width / 4;
        const bool right = !columns.empty() && columns.back() > width * 3 / 4;
        EXPECT_EQ(left, c.left) << static_cast<int>(c.mode);
        EXPECT_EQ(right, c.right) << static_cast<int>(c.mode);
        for (int x : columns)
            EXPECT_LE(x, width + 1); // nothing beyond the rectangle
    }
}

TEST(TextCellTest, EdgeMovesTheTextField) {
    TextCell cell;
    cell.resize(200, 24);
    cell.edge.left = 7;
    cell.edge.right = 12;
    // Called after the insets are changed, to carry them over to the field's position.
    cell.makeTextFieldConstraints();
    cell.show();
    QApplication::processEvents();
    EXPECT_EQ(cell.textField()->geometry().left(), 7);
    // QRect::right() is the last pixel inside the rectangle, one less than the edge: 200 - 12 - 1
    // = 187.
    EXPECT_EQ(cell.textField()->geometry().right(), 200 - 12 - 1);
}

// didChang runs once per typed character, so "ab" gives 2, while endEdit runs once on Return. Both
// receive the cell itself, which lets one closure serve several cells.
TEST(TextCellTest, EditsAreReportedThroughTheClosures) {
    TextCell cell;
    int changes = 0, ends = 0;
    cell.didChang = [&](TextCell* c) {
        EXPECT_EQ(c, &cell);
        ++changes;
    };
    cell.endEdit = [&](TextCell*) { ++ends; };
    // The field of a fresh cell is not editable, so typing needs this first.
    cell.textField()->setEditable(true);
    cell.resize(200, 24);
    cell.show();
    QApplication::processEvents();
    QTest::keyClicks(cell.textField(), QStringLiteral("ab"));
    EXPECT_EQ(changes, 2);
    QTest::keyClick(cell.textField(), Qt::Key_Return);
    EXPECT_EQ(ends, 1);
}

// Unlike the text cell, these setters update the field at once, with no separate call. An absent
// name is different from an empty one: it leaves the last shown text standing.
TEST(IconCellTest, SettersRedrawAndANoneNameKeepsTheText) {
    IconCell cell;
    ASSERT_NE(cell.textField(), nullptr);
    ASSERT_NE(cell.imageView(), nullptr);
    EXPECT_FALSE(cell.displayName());
    cell.setDisplayName(QStringLiteral("Finder.app"));
    EXPECT_EQ(cell.textField()->stringValue(), QStringLiteral("Finder.app"));
    cell.setSearchString(QStringLiteral("find"));
    // "find" matches the start of "Finder.app" regardless of case, hence one run.
    ASSERT_EQ(cell.textField()->attributedStringValue().backgrounds().size(), 1u);
    cell.setDisplayName(std::nullopt);
    EXPECT_EQ(cell.textField()->stringValue(), QStringLiteral("Finder.app"));
    cell.setSearchString(QString());
    EXPECT_EQ(cell.textField()->stringValue(), QStringLiteral("Finder.app")); // no name: nothing changes
}

TEST(IconCellTest, IconComesFirstAndEdgeMovesIt) {
    IconCell cell;
    cell.resize(200, 24);
    QPixmap red(16, 16);
    red.fill(Qt::red);
    cell.setImage(QIcon(red));
    cell.setDisplayName(QStringLiteral("a very long process name that cannot fit in the cell at all"));
    cell.edge.left = 4;
    cell.edge.right = 6;
    // Carries the insets set just above over to the icon and the text.
    cell.updateLayout();
    cell.show();
    QApplication::processEvents();
    // The left inset gives x = 4, and vertical centring gives y = (24 - 16) / 2 = 4.
    EXPECT_EQ(cell.imageView()->geometry(), QRect(4, 4, 16, 16));
    // The text begins right after the icon, at 4 + 16 = 20, with no gap between them. The long
    // name must still stop before the right inset, at 193 or less.
    EXPECT_EQ(cell.textField()->geometry().left(), 20);
    EXPECT_LE(cell.textField()->geometry().right(), 200 - 6 - 1);
    // The point (10, 12) lies inside the icon, which covers 4 to 19 in both directions.
    EXPECT_EQ(cell.grab().toImage().pixelColor(10, 12), QColor(Qt::red));
}

// The event plays no part in the choice here: the cell answers with the menu it was given, or with
// null before that.
TEST(IconCellTest, ContextMenuIsTheCellsOwn) {
    IconCell cell;
    QMenu menu;
    EXPECT_EQ(cell.menuForEvent(nullptr), nullptr);
    cell.setMenu(&menu);
    EXPECT_EQ(cell.menuForEvent(nullptr), &menu);
}

TEST(CellDelegatesTest, TablePaintsHitsOnlyInMatchingRows) {
    QStandardItemModel model(0, 1);
    // Created before the rows are added, so that it also checks the model's signals during the
    // insertions; a mismatch aborts the test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    for (const char* name : {"launchd", "kernel_task", "syslogd", "WindowServer"})
        model.appendRow(new QStandardItem(QString::fromLatin1(name)));
    QXTableView table;
    // setItemDelegate() does not take ownership, so the table is passed to the delegate's
    // constructor.
    auto* delegate = new TextCellDelegate(&table);
    delegate->edge.left = 7;
    delegate->searchString = QStringLiteral("KERNEL"); // case-insensitive by default
    table.setItemDelegate(delegate);
    table.setModel(&model);
    table.resize(300, 140);
    table.show();
    QApplication::processEvents();
    // visualRect() works in viewport coordinates, so the viewport is grabbed and not the table
    // with its headers and frame.
    const QImage image = table.viewport()->grab().toImage();
    for (int row = 0; row < model.rowCount(); ++row) {
        const QRect r = table.visualRect(model.index(row, 0));
        // Copying out the row's rectangle keeps a neighbour's highlight from being counted for
        // this row.
        const bool hit = !hitColumns(image.copy(r)).empty();
        EXPECT_EQ(hit, row == 1) << row;
    }
    EXPECT_EQ(delegate->attributedTextOf(model.index(1, 0)).backgrounds().size(), 1u);
    image.save(QDir::temp().filePath(QStringLiteral("uikit_delegate_table.png")));
}

TEST(CellDelegatesTest, IconDelegatePaintsIconThenText) {
    QStandardItemModel model(1, 1);
    QPixmap blue(16, 16);
    blue.fill(Qt::blue);
    model.setData(model.index(0, 0), QIcon(blue), Qt::DecorationRole);
    model.setData(model.index(0, 0), QStringLiteral("Terminal.app"), Qt::DisplayRole);
    QXTableView table;
    auto* delegate = new IconCellDelegate(&table);
    delegate->edge.left = 3;
    delegate->searchString = QStringLiteral("term");
    table.setItemDelegate(delegate);
    table.setModel(&model);
    table.resize(300, 60);
    table.show();
    QApplication::processEvents();
    const QImage image = table.viewport()->grab().toImage();
    const QRect r = table.visualRect(model.index(0, 0));
    // The middle of the icon: the inset of 3 plus half of its 16 pixels, at half the row's height.
    EXPECT_EQ(image.pixelColor(r.x() + 3 + 8, r.center().y()), QColor(Qt::blue));
    const auto columns = hitColumns(image.copy(r));
    ASSERT_FALSE(columns.empty());
    // Columns count from the cell's left edge, and the text cannot start before 3 + 16 = 19; one
    // pixel is allowed for rounding.
    EXPECT_GE(columns.front(), 3 + 16 - 1);
}

TEST(SizingTextFieldTest, OneFieldMeasuresTitles) {
    QXTextField& field = sizingTextField();
    // Each call returns the same field, so text and size stay from the previous measurement. A
    // caller has to set its title and call sizeToFit() before it reads the width.
    EXPECT_EQ(&field, &sizingTextField());
    field.setStringValue(QStringLiteral("PID"));
    field.sizeToFit();
    const int narrow = field.width();
    field.setStringValue(QStringLiteral("进程名称和路径"));
    field.sizeToFit();
    EXPECT_GT(field.width(), narrow);
    // A width below the title's own advance would cut the title off when used for a column.
    EXPECT_GE(field.width(), field.fontMetrics().horizontalAdvance(QStringLiteral("进程名称和路径")));
}

} // namespace
