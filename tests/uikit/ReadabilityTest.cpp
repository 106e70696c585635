// What the UI kit draws must stay readable in the dark appearance and in selected rows: measured on the
// painted pixels, as contrast between what is drawn and what lies under it.
#include "AppStyle.h"
#include "KEPSwitch.h"
#include "KEPSwitchBGView.h"
#include "QXSearchFeild.h"
#include "QXTableView.h"
#include "QXTextField.h"
#include "ReadableColor.h"
#include "SystemAppearance.h"
#include "TextCell.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QScreen>
#include <QStandardItemModel>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// The light palette of the widget style, or a dark one made from it the way a theme often does: the
// main roles changed, the derived ones (the placeholder colour among them) left as they were.
QPalette appearancePalette(bool dark) {
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette = fusion->standardPalette();
    if (dark) {
        palette.setColor(QPalette::Window, QColor(40, 40, 40));
        palette.setColor(QPalette::WindowText, QColor(235, 235, 235));
        palette.setColor(QPalette::Base, QColor(30, 30, 30));
        palette.setColor(QPalette::AlternateBase, QColor(44, 44, 46));
        palette.setColor(QPalette::Text, QColor(235, 235, 235));
        palette.setColor(QPalette::Button, QColor(55, 55, 55));
        palette.setColor(QPalette::ButtonText, QColor(235, 235, 235));
        palette.setColor(QPalette::Highlight, QColor(10, 95, 200));
        palette.setColor(QPalette::HighlightedText, Qt::white);
    }
    return palette;
}

class Readability : public ::testing::Test {
  protected:
    void SetUp() override { system_ = QApplication::palette(); }
    void TearDown() override {
        SystemAppearance::setDarkOverride(std::nullopt);
        QApplication::setPalette(system_);
    }
    static void setAppearance(bool dark) {
        SystemAppearance::setDarkOverride(dark);
        QApplication::setPalette(appearancePalette(dark));
    }
    // Pictures of the cases, for a person to look at.
    static void save(const QImage& image, const QString& name) {
        const QString dir = QStringLiteral(TARVEX_UIKIT_PICTURES);
        QDir().mkpath(dir);
        image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
    // The strongest contrast against `under` of the pixels of `rect` in `image`.
    static double strongestContrast(const QImage& image, const QRect& rect, const QColor& under) {
        double best = 1;
        const QRect inside = rect.intersected(image.rect());
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            for (int x = inside.left(); x <= inside.right(); ++x)
                best = std::max(best, ReadableColor::contrast(image.pixelColor(x, y), under));
        return best;
    }

    QPalette system_;
};

const char* name(bool dark) {
    return dark ? "dark" : "light";
}

// An on switch in a selected row: its track is the selection's own colour unless it is set apart.
TEST_F(Readability, SwitchInASelectedRowStandsOutFromTheSelection) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(name(dark));
        setAppearance(dark);
        QWidget window;
        window.resize(240, 100);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* table = new QXTableView(&window);
        layout->addWidget(table);
        QStandardItemModel model(3, 2);
        for (int row = 0; row < 3; ++row)
            model.setItem(row, 0, new QStandardItem(QStringLiteral("item %1").arg(row)));
        table->setModel(&model);
        table->setColumnWidth(0, 100);
        table->setColumnWidth(1, 100);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

        KEPSwitch* switches[2] = {};
        for (int row = 0; row < 2; ++row) {
            switches[row] = new KEPSwitch(table->viewport());
            const QRect cell = table->visualRect(model.index(row, 1));
            switches[row]->setGeometry(cell.left() + 10, cell.top() + (cell.height() - 16) / 2, 34, 16);
            switches[row]->show();
        }
        const QColor selection = table->palette().color(QPalette::Active, QPalette::Highlight);
        const QColor accent = QApplication::palette().color(QPalette::Active, QPalette::Highlight);

        // What the screen shows (the window's backing store, as painted after the selection changed).
        auto shown = [&window] {
            QTest::qWait(50);
            QImage image = window.screen()->grabWindow(window.winId()).toImage();
            return image.isNull() ? window.grab().toImage() : image;
        };
        // Left of the "开" label: the track's fill; on the top edge above the label: its edge.
        auto fill = [&](const QImage& image, int row) {
            return image.pixelColor(switches[row]->mapTo(&window, QPoint(3, 8)));
        };
        auto edge = [&](const QImage& image, int row) {
            return image.pixelColor(switches[row]->mapTo(&window, QPoint(12, 0)));
        };

        for (int selected : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "row " << selected << " selected");
            table->selectRow(selected);
            const QImage image = shown();
            save(image, QStringLiteral("switch_selected_row%1_%2").arg(selected).arg(name(dark)));
            const int other = 1 - selected;
            // The row as drawn (the style shades the selection colour a little).
            const QColor row =
                image.pixelColor(table->viewport()->mapTo(&window, QPoint(95, 3 + selected * 24)));
            EXPECT_LT(ReadableColor::contrast(row, selection), 1.1) << "the row is drawn selected";
            EXPECT_GE(ReadableColor::contrast(fill(image, selected), row), 1.6)
                << fill(image, selected).name().toStdString();
            EXPECT_GE(ReadableColor::contrast(edge(image, selected), row), 3.0)
                << edge(image, selected).name().toStdString();
            // Outside the selection the track keeps the accent colour and has no edge.
            EXPECT_EQ(fill(image, other).name().toStdString(), accent.name().toStdString());
            EXPECT_FALSE(switches[other]->bg->borderColor().isValid());
        }
    }
}

// Search hits are marked with "#ffa924" in both appearances; the marked characters stay readable on it,
// while the rest of the text keeps the view's text colour.
TEST_F(Readability, SearchHitsAreReadableOnTheirMark) {
    const QColor mark = TextCell::highlightColor();
    EXPECT_EQ(mark.name().toStdString(), "#ffa924");
    for (bool dark : {false, true}) {
        SCOPED_TRACE(name(dark));
        setAppearance(dark);
        QWidget panel;
        panel.setAutoFillBackground(true);
        panel.resize(220, 30);
        auto* cell = new TextCell(&panel);
        cell->setGeometry(0, 0, 220, 30);
        cell->text = QStringLiteral("MMMM WWWW MMMM");
        cell->searchString = QStringLiteral("WWWW");
        cell->updateHighlight();
        panel.show();
        const QImage image = panel.grab().toImage();
        save(image, QStringLiteral("search_hit_%1").arg(name(dark)));

        QRect marked;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == mark)
                    marked |= QRect(x, y, 1, 1);
        ASSERT_TRUE(marked.isValid()) << "the hit is marked";
        EXPECT_GE(strongestContrast(image, marked, mark), 4.5) << "the hit's characters on the mark";
        const QColor text = panel.palette().color(QPalette::Text);
        const QRect before(0, marked.top(), marked.left() - 1, marked.height());
        double closest = 21;
        for (int y = before.top(); y <= before.bottom(); ++y)
            for (int x = before.left(); x <= before.right(); ++x)
                closest = std::min(closest, ReadableColor::contrast(image.pixelColor(x, y), text));
        EXPECT_LT(closest, 1.2) << "characters outside the hit keep the text colour";
    }
}

// Placeholders of the UI kit's fields stand out from the field, also after the appearance changed while
// the fields were shown.
TEST_F(Readability, PlaceholdersAreReadableInBothAppearances) {
    setAppearance(false);
    QWidget panel;
    panel.resize(200, 80);
    auto* layout = new QVBoxLayout(&panel);
    auto* field = new QXTextField(&panel);
    field->setEditable(true);
    field->setBordered(true);
    field->setPlaceholderText(QStringLiteral("请输入"));
    auto* search = new QXSearchFeild(&panel);
    search->setPlaceholderText(QStringLiteral("搜索"));
    layout->addWidget(field);
    layout->addWidget(search);
    panel.show();
    for (bool dark : {false, true, false}) {
        SCOPED_TRACE(name(dark));
        setAppearance(dark);
        QApplication::processEvents();
        const QImage image = panel.grab().toImage();
        save(image, QStringLiteral("placeholders_%1").arg(name(dark)));
        for (QLineEdit* edit : {static_cast<QLineEdit*>(field), static_cast<QLineEdit*>(search)}) {
            SCOPED_TRACE(edit->placeholderText().toStdString());
            const QColor base = edit->palette().color(QPalette::Base);
            // The text area: inside the frame, left half (the placeholder starts at the left).
            const QRect geometry = edit->geometry();
            const QRect text(geometry.left() + 4, geometry.top() + 5, geometry.width() / 2,
                             geometry.height() - 10);
            EXPECT_GE(strongestContrast(image, text, base), 3.0);
        }
    }
}

// An unchecked check box shows its border on the window in both appearances.
TEST_F(Readability, UncheckedCheckBoxShowsItsBorder) {
    AppStyle style(QStringLiteral("Fusion"));
    for (bool dark : {false, true}) {
        SCOPED_TRACE(name(dark));
        setAppearance(dark);
        QWidget panel;
        panel.setAutoFillBackground(true);
        panel.resize(160, 30);
        auto* box = new QCheckBox(QStringLiteral("自动滚动"), &panel);
        box->setStyle(&style);
        box->move(6, 6);
        box->adjustSize();
        panel.show();
        const QImage image = panel.grab().toImage();
        save(image, QStringLiteral("check_box_%1").arg(name(dark)));
        QStyleOptionButton option;
        option.initFrom(box);
        const QRect indicator =
            style.subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).translated(box->pos());
        const QColor window = panel.palette().color(QPalette::Window);
        // The left edge of the box, a pixel either side of where the border lies.
        const QRect left(indicator.left() - 1, indicator.top() + 2, 3, indicator.height() - 4);
        EXPECT_GE(strongestContrast(image, left, window), 1.5);
    }
}

} // namespace
