// The label-value rows of the detail panes.

#include <QRegularExpression>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "ADWBaseView.h"
#include "ViewFixtures.h"

namespace {

using views::settle;

// Checks the geometry and selection behaviour of two row widgets, each pairing a label field v1
// with a value field v2. The geometry tests set texts, show the widget and call settle() before
// measuring, since sizes read earlier may predate the layout pass.
TEST(LabelRowsTest, TheLabelKeepsItsWidthAndTheValueGivesWay) {
    LineLabelView row;
    row.v1->setStringValue(QStringLiteral("一个很长很长的标签文字："));
    row.v2->setStringValue(QStringLiteral("/usr/lib/x86_64-linux-gnu/libc.so.6"));
    row.resize(120, 24);
    row.show();
    settle();
    const int labelWidth = row.v1->fittingWidth();
    EXPECT_EQ(row.v1->width(), labelWidth);
    // QRect::right() is x + width - 1, so the 1 steps just past the label and the 5 is the gap: a
    // label 130 wide at x 0 puts the value at 135.
    EXPECT_EQ(row.v2->x(), row.v1->geometry().right() + 1 + 5);
    EXPECT_GT(labelWidth, 120) << "the label alone is wider than the row";
    EXPECT_EQ(row.v2->width(), 0) << "the value gives way";
    EXPECT_EQ(row.v1->x(), 0);
    EXPECT_EQ(row.v1->y(), 0);
    EXPECT_EQ(row.children().size(), 3u) << "two fields and the layout";
}

TEST(LabelRowsTest, AFramedValueWrapsAndGrowsTheRow) {
    TFView row;
    row.v1->setStringValue(QStringLiteral("命令："));
    row.v2->setStringValue(QString());
    QWidget holder;
    auto* layout = new QVBoxLayout(&holder);
    layout->addWidget(&row);
    // The stretch takes the spare height, so the row's height follows its text.
    layout->addStretch(1);
    holder.resize(260, 400);
    holder.show();
    settle();
    const int emptyHeight = row.v2->height();
    EXPECT_GE(emptyHeight, 20);
    // A space after every 20 characters turns the 400 into 20 words, giving the text places to
    // wrap.
    row.v2->setStringValue(
        QString(400, QLatin1Char('x'))
            .replace(QRegularExpression(QStringLiteral("(x{20})")), QStringLiteral("\\1 ")));
    settle();
    EXPECT_GT(row.v2->height(), 3 * emptyHeight) << "wrapped over several lines";
    EXPECT_LE(row.width(), 260);
    EXPECT_EQ(row.v2->maximumNumberOfLines(), 0);
    EXPECT_TRUE(row.v2->isBordered());
    EXPECT_TRUE(row.v2->isBezeled());
    // Adding the row made holder its parent. Holder is destroyed first and would delete the
    // stack-allocated row, so detach it here.
    layout->removeWidget(&row);
    row.setParent(nullptr);
}

TEST(LabelRowsTest, TheValueIsSelectableTheLabelIsNot) {
    LineLabelView line;
    TFView framed;
    EXPECT_FALSE(line.v1->isSelectable());
    EXPECT_FALSE(line.v1->isEditable());
    EXPECT_TRUE(line.v2->isSelectable());
    EXPECT_FALSE(line.v2->isEditable());
    EXPECT_FALSE(framed.v1->isSelectable());
    EXPECT_TRUE(framed.v2->isSelectable());
    EXPECT_FALSE(framed.v2->isEditable());
    line.v2->setStringValue(QStringLiteral("/bin/ls"));
    line.v2->selectAll();
    EXPECT_EQ(line.v2->selectedText(), QStringLiteral("/bin/ls"));
    framed.v2->setStringValue(QStringLiteral("ls -l /tmp"));
    framed.v2->setSelection(0, 10);
    EXPECT_EQ(framed.v2->selectedText(), QStringLiteral("ls -l /tmp"));
}

} // namespace
