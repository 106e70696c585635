// The filter tables' column description and cells, and the columns of a table.

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QTest>

#include <gtest/gtest.h>

#include "AccentDeleteButtonCell.h"
#include "ColumnModel.h"
#include "ComboBoxCell.h"
#include "DelButtonCell.h"
#include "FilterSwitchCell.h"
#include "FilterTableView.h"
#include "SwitchCell.h"
#include "SystemAppearance.h"
#include "TableColumnHeaderCell.h"

namespace {

// Delivers the events already posted, then keeps the event loop running for about 10 ms more, so
// that events posted by the first pass are handled too. Tests call it before they read a geometry
// that a layout sets.
void settle() {
    QApplication::processEvents();
    QTest::qWait(10);
}

TEST(ColumnModelTest, MakesACompleteColumnHiddenOrNot) {
    // The mask goes into the model and must come back as the column's resizingMask. The three
    // masks differ, so the trace alone tells which case failed.
    struct Case {
        bool sortEnable;
        bool hidden;
        int mask;
    } cases[] = {{true, false, 2}, {false, false, 1}, {true, true, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        ColumnModel model(QStringLiteral("method"), QStringLiteral("方法"), c.sortEnable, c.mask, 140);
        // A new model is visible. The flag is changed before tableColumn() runs, and the third
        // case shows that a hidden model still gives a column with its title, widths and header
        // cell.
        EXPECT_FALSE(model.hidden);
        model.hidden = c.hidden;
        auto column = model.tableColumn();
        ASSERT_NE(column, nullptr);
        EXPECT_EQ(column->identifier, QStringLiteral("method"));
        EXPECT_EQ(column->title(), QStringLiteral("方法"));
        // A plain header cell would be non-null as well, so the cast checks the concrete type.
        EXPECT_NE(dynamic_cast<TableColumnHeaderCell*>(column->headerCell.get()), nullptr);
        EXPECT_EQ(column->width, 140);
        EXPECT_GT(ColumnModel::titleWidth(QStringLiteral("方法")), 0);
        // The least width is derived from the measured title plus 20, not from the 140 passed in.
        // It is compared with titleWidth() because the measured value depends on the font of the
        // machine.
        EXPECT_EQ(column->minWidth, ColumnModel::titleWidth(QStringLiteral("方法")) + 20);
        EXPECT_EQ(column->resizingMask, c.mask);
        if (c.sortEnable) {
            // The sort key is the column's identifier and the first direction is ascending; a
            // column that does not sort has an empty optional. The extra parentheses keep the
            // macro from splitting its arguments at the comma inside the braces.
            EXPECT_EQ(column->sortDescriptorPrototype, (NSSortDescriptor{QStringLiteral("method"), true}));
        } else {
            EXPECT_FALSE(column->sortDescriptorPrototype.has_value());
        }
    }
}

TEST(NSTableColumnTest, TableTakesCellsWidthsAndKeepsLeastWidths) {
    FilterTableView table;
    // The model needs two columns, one for each description below, or section 1 would not exist
    // when its width is read.
    QStandardItemModel model(3, 2);
    ColumnModel wide(QStringLiteral("name"), QStringLiteral("名称"), true, 2, 200);
    ColumnModel fixed(QStringLiteral("value"), QStringLiteral("值"), false, 0, 90);
    // Set before the model: the sections get their settings when they appear.
    NSTableColumn::setTableColumns(&table, {wide.tableColumn(), fixed.tableColumn()});
    table.setModel(&model);
    EXPECT_EQ(table.columnWidth(0), 200);
    EXPECT_EQ(table.columnWidth(1), 90);
    // The resize mode follows the mask: the column made with 2 can be dragged, the one made with 0
    // cannot.
    EXPECT_EQ(table.horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
    EXPECT_EQ(table.horizontalHeader()->sectionResizeMode(1), QHeaderView::Fixed);
    EXPECT_EQ(table.headerView()->headerCell(0)->stringValue(), QStringLiteral("名称"));
    EXPECT_TRUE(table.horizontalHeader()->sectionsClickable()) << "one column sorts";
    // The lookup gives the position in the table, and -1 for an identifier that no column has, so
    // a caller must test the result before using it as an index.
    EXPECT_EQ(NSTableColumn::columnWithIdentifier(&table, QStringLiteral("value")), 1);
    EXPECT_EQ(NSTableColumn::columnWithIdentifier(&table, QStringLiteral("none")), -1);
    // 3 pixels is far below the least width, and the section must be back at that width as soon as
    // the call returns, since no events run in between. The expected value is rounded because
    // sections have whole pixel widths.
    table.horizontalHeader()->resizeSection(0, 3);
    EXPECT_EQ(table.columnWidth(0), int(std::lround(NSTableColumn::tableColumns(&table)[0]->minWidth)));
}

// Reduces a comparison to its direction, as the size of the result carries no meaning: 7 gives 1 -
// 0 = 1, -3 gives 0 - 1 = -1, and 0 stays 0.
int sign(int v) {
    return (v > 0) - (v < 0);
}

// Sorting with a comparison that is not a strict weak order is undefined behaviour in the standard
// library. The loops therefore try each pair and each triple of 18 mixed values, 5832 triples,
// instead of a few chosen ones.
TEST(NSSortDescriptorTest, ValuesOfEveryKindAreInAStrictWeakOrder) {
    // The same letter written as one code point and as a base letter with a combining accent. They
    // differ as strings but must compare equal, which gives the loops two distinct values of equal
    // rank.
    const QString composed = QString::fromUtf8("\u00e9"), decomposed = QString::fromUtf8("e\u0301");
    const std::vector<QVariant> values = {QVariant(),
                                          QVariant(QString()),
                                          QVariant(QStringLiteral("b")),
                                          QVariant(QStringLiteral("a")),
                                          QVariant(QStringLiteral("10")),
                                          QVariant(QStringLiteral("2")),
                                          QVariant(composed),
                                          QVariant(decomposed),
                                          QVariant(QString::fromUtf8("\U0001D11E")), // a pair of surrogates
                                          QVariant(QString::fromUtf8("\uFFFD")),
                                          QVariant(10),
                                          QVariant(-3),
                                          QVariant(qlonglong(-1)),
                                          QVariant(qulonglong(18446744073709551615ull)),
                                          QVariant(2.5),
                                          QVariant(std::nan("")),
                                          QVariant(true),
                                          QVariant(QStringList{QStringLiteral("x")})};
    for (const QVariant& a : values) {
        EXPECT_EQ(NSSortDescriptor::compareValues(a, a), 0) << a.toString().toStdString();
        for (const QVariant& b : values) {
            // Swapping the arguments must flip the sign: if a comes before b, then b comes after
            // a, and equal stays equal both ways.
            const int ab = sign(NSSortDescriptor::compareValues(a, b));
            ASSERT_EQ(ab, -sign(NSSortDescriptor::compareValues(b, a)));
            for (const QVariant& c : values) {
                const int bc = sign(NSSortDescriptor::compareValues(b, c));
                const int ac = sign(NSSortDescriptor::compareValues(a, c));
                // Less-than must carry over a middle value. Mixed kinds break this easily, for
                // instance when two numbers compare by value but a number and a text compare as
                // texts.
                if (ab < 0 && bc < 0) {
                    ASSERT_LT(ac, 0);
                }
                // Equality must carry over as well. With plain less-than tests NaN would seem
                // equal to both -3 and 10, although those two differ; this check rules that out.
                if (ab == 0 && bc == 0) {
                    ASSERT_EQ(ac, 0);
                }
            }
        }
    }
    // The loops would also accept a consistently reversed order, so these cases fix the direction.
    // Two guard against shortcuts: U+1D11E starts with the surrogate D834, which is below FFFD, so
    // comparing UTF-16 units would reverse that pair; and -1 cast to unsigned 64 bits equals
    // 18446744073709551615, so a cast would make that pair equal. NaN goes after the numbers, even
    // after 1e300.
    struct Case {
        QVariant a, b;
        int order;
    } cases[] = {
        {QVariant(), QVariant(QStringLiteral("a")), -1},          // missing first
        {QVariant(QString()), QVariant(QStringLiteral("a")), -1}, // the empty text first among texts
        {QVariant(7), QVariant(QStringLiteral("a")), -1},         // numbers before texts
        {QVariant(2), QVariant(10), -1},                          // numerically
        {QVariant(QStringLiteral("10")), QVariant(QStringLiteral("2")), -1}, // texts by code point
        {QVariant(composed), QVariant(decomposed), 0},                       // after canonical composition
        {QVariant(QString::fromUtf8("\uFFFD")), QVariant(QString::fromUtf8("\U0001D11E")), -1},
        {QVariant(qlonglong(-1)), QVariant(qulonglong(18446744073709551615ull)), -1},
        {QVariant(std::nan("")), QVariant(1e300), 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sign(NSSortDescriptor::compareValues(c.a, c.b)), c.order)
            << c.a.toString().toStdString() << " " << c.b.toString().toStdString();
    // Descending is not the negation of ascending: equal values are out of order in both
    // directions, because a sort predicate must return false for them.
    const NSSortDescriptor up{QStringLiteral("pid"), true}, down{QStringLiteral("pid"), false};
    EXPECT_TRUE(up.inOrder(1, 2));
    EXPECT_FALSE(up.inOrder(2, 2));
    EXPECT_TRUE(down.inOrder(2, 1));
    EXPECT_FALSE(down.inOrder(2, 2));
}

TEST(FilterCellsTest, ControlsReportThroughTheirCallbacksWithTheCell) {
    FilterSwitchCell filterSwitch;
    SwitchCell switchCell;
    ComboBoxCell comboCell;
    DeleteButtonCell deleteCell;
    AccentDeleteButtonCell accentCell;
    // Both pop-ups get two entries, so the indexes 0 and 1 sent further down exist.
    for (QComboBox* box : {filterSwitch.comboBox, comboCell.comboBox}) {
        EXPECT_EQ(box->count(), 0) << "the pop-ups start without items";
        box->addItems({QStringLiteral("进程名"), QStringLiteral("路径")});
    }
    std::vector<std::pair<std::string, QWidget*>> calls;
    // The returned lambda is generic because each cell type hands its own pointer type to its
    // callback; the pointer is stored as a QWidget. The list is captured by reference, so it must
    // outlive the callbacks.
    auto record = [&calls](const char* what) {
        return [&calls, what](auto* cell) { calls.emplace_back(what, cell); };
    };
    // Without callbacks the actions do nothing.
    filterSwitch.button->click();
    deleteCell.btn->click();
    EXPECT_TRUE(calls.empty());

    filterSwitch.checkStateChenged = record("filter check");
    filterSwitch.changed = record("filter pop-up");
    switchCell.checkStateChenged = record("switch check");
    comboCell.changed = record("combo pop-up");
    deleteCell.clicked = record("delete");
    accentCell.clicked = record("accent delete");
    filterSwitch.button->click();
    // Emitting activated() stands for a user's choice. Qt does not send that signal when code
    // changes the index, so filling or presetting a pop-up does not count as a choice.
    emit filterSwitch.comboBox->activated(1);
    switchCell.button->click();
    emit comboCell.comboBox->activated(0);
    deleteCell.btn->click();
    accentCell.btn->click();
    // Comparing the whole list checks three things at once: the order, one report per action, and
    // that the callback receives the cell and not the control inside it.
    const std::vector<std::pair<std::string, QWidget*>> expected = {
        {"filter check", &filterSwitch}, {"filter pop-up", &filterSwitch}, {"switch check", &switchCell},
        {"combo pop-up", &comboCell},    {"delete", &deleteCell},          {"accent delete", &accentCell}};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(switchCell.textField(), switchCell.findChild<QXTextField*>());
}

TEST(FilterCellsTest, ControlsSitWhereTheCellsPutThem) {
    FilterSwitchCell filterSwitch;
    SwitchCell narrow;
    DeleteButtonCell deleteCell;
    filterSwitch.resize(200, 24);
    // Latin and Chinese text together, much wider than the 30 pixels the cell gets.
    narrow.textField()->setStringValue(QStringLiteral("FILE_open 打开文件"));
    narrow.resize(30, 24);
    deleteCell.resize(120, 24);
    for (QWidget* w : std::initializer_list<QWidget*>{&filterSwitch, &narrow, &deleteCell})
        w->show();
    settle();
    // The check box takes the pixels 4 to 23, then a gap of 4 puts the pop-up at 4 + 20 + 4 = 28.
    EXPECT_EQ(filterSwitch.button->geometry().x(), 4);
    EXPECT_EQ(filterSwitch.button->width(), 20);
    EXPECT_EQ(filterSwitch.comboBox->geometry().x(), 28);
    // QRect::right() is x + width - 1, so a pop-up that fills the cell to its edge ends at 199 in
    // a cell 200 wide.
    EXPECT_EQ(filterSwitch.comboBox->geometry().right(), filterSwitch.width() - 1);
    // A narrow switch cell cuts its text and keeps the check box whole.
    EXPECT_EQ(narrow.button->width(), 20);
    EXPECT_EQ(narrow.button->x(), 0);
    // 30 pixels less the 20 of the check box leave at most 10 for the text.
    EXPECT_LE(narrow.textField()->width(), 10);
    EXPECT_TRUE(narrow.textField()->isReadOnly() || !narrow.textField()->isEditable());
    EXPECT_EQ(deleteCell.btn->x(), 5);
    EXPECT_EQ(deleteCell.btn->height(), deleteCell.height());
    EXPECT_EQ(deleteCell.btn->text(), QStringLiteral("删除"));
    EXPECT_FALSE(deleteCell.btn->isBordered());
    EXPECT_EQ(deleteCell.btn->bezelStyle, 12);
}

// The colour of the most covered pixel of a title drawn by the cell, large enough to have solid pixels.
QColor drawnTitleColour(NSButtonCell& cell, const ButtonTitle& title, QWidget* view) {
    QImage image(240, 80, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QWidget& painted = *view;
    // The larger font stays on the view after the call, so later paints of the same button use it
    // too.
    QFont font = painted.font();
    font.setPixelSize(48);
    painted.setFont(font);
    {
        // The inner scope ends the painter before the pixels are read.
        QPainter painter(&image);
        cell.drawTitle(title, image.rect(), &painter, view);
    }
    // Starts at alpha 0 and replaces only on a greater alpha, so the first of several equally
    // covered pixels wins and a title that drew nothing comes back transparent. pixelColor()
    // undoes the premultiplication, which makes the result comparable with an ordinary colour.
    QColor best(Qt::transparent);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > best.alpha())
                best = c;
        }
    return best;
}

// Allows two steps of 255 in each channel, since storing a translucent colour premultiplied in 8
// bits and reading it back rounds twice. 127 matches 128; 127 and 130 do not match.
bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2 && std::abs(a.alpha() - b.alpha()) <= 2;
}

TEST(FilterCellsTest, AccentTitleBlendsWhileHeldAndThePlainOneKeepsTheButtonColour) {
    AccentDeleteButtonCell accent;
    DeleteButtonCell plain;
    const QColor accentColour = DelButtonCell::accentColor(accent.btn);
    // A fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(accent.btn->attributedTitle().foreground.has_value());
    EXPECT_EQ(*accent.btn->attributedTitle().foreground, accentColour);
    EXPECT_EQ(accent.btn->attributedTitle().string, QStringLiteral("删除"));
    EXPECT_FALSE(plain.btn->attributedTitle().foreground.has_value());
    auto* cell = dynamic_cast<DelButtonCell*>(accent.btn->cell());
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->highlightsBy, NSButtonCell::PushInCellMask);
    EXPECT_EQ(dynamic_cast<DelButtonCell*>(plain.btn->cell()), nullptr);

    // The blend: the average of the accent and the base colour.
    const QColor a = QColor::fromRgb(0, 122, 255);
    // The light base is white with alpha 0: red (0 + 1) / 2 = 0.5, blue (1 + 1) / 2 = 1, alpha (1
    // + 0) / 2 = 0.5. Alpha is averaged like the other channels.
    EXPECT_TRUE(
        near(*DelButtonCell::pressedColor(a, false), QColor::fromRgbF(0.5, (122 / 255.0 + 1) / 2, 1, 0.5)));
    // The dark base is mid grey at half alpha: red (0 + 0.5) / 2 = 0.25, blue (1 + 0.5) / 2 =
    // 0.75, alpha (1 + 0.5) / 2 = 0.75.
    EXPECT_TRUE(near(*DelButtonCell::pressedColor(a, true),
                     QColor::fromRgbF(0.25, (122 / 255.0 + 0.5) / 2, 0.75, 0.75)));
    // An invalid accent has no blend, so callers must test the optional before using it.
    EXPECT_FALSE(DelButtonCell::pressedColor(QColor(), false).has_value());

    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        SystemAppearance::setDarkOverride(dark);
        const ButtonTitle title = accent.btn->attributedTitle();
        // Cleared on each pass, because the pass before it left the cell highlighted.
        cell->setHighlighted(false);
        EXPECT_TRUE(near(drawnTitleColour(*cell, title, accent.btn), accentColour));
        cell->setHighlighted(true);
        const QColor pressed = *DelButtonCell::pressedColor(accentColour, dark);
        // Drawn premultiplied: compare the colour at full coverage.
        QColor drawn = drawnTitleColour(*cell, title, accent.btn);
        EXPECT_TRUE(near(drawn, pressed)) << drawn.name(QColor::HexArgb).toStdString() << " "
                                          << pressed.name(QColor::HexArgb).toStdString();
    }
    // The override is shared by the whole process; left in place, it would give the tests that run
    // later a dark appearance.
    SystemAppearance::setDarkOverride(std::nullopt);
    // The button highlights its cell while it is held.
    accent.btn->resize(80, 24);
    accent.btn->setDown(true);
    // grab() paints the button at once, without a visible window, so the highlight is read after a
    // paint in each of the two states.
    accent.btn->grab();
    EXPECT_TRUE(cell->isHighlighted());
    accent.btn->setDown(false);
    accent.btn->grab();
    EXPECT_FALSE(cell->isHighlighted());
}

} // namespace
