/*
 * Exercises a frameless window that keeps three standard buttons at set places on its content view
 * and fetches them back when they land under another parent. The button tests share one helper
 * that states where the buttons belong, and they run the event loop before calling it when the
 * return happens on a later turn. Full screen suspends this pinning until it is left. The
 * remaining tests send clicks and drags to the window, its buttons and its resize handles, then
 * read the geometry and state that result.
 */
#include "MainWindow.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kMainMask = 0x800F;

// The size check comes first because it guards the indexing below. A failed ASSERT leaves just
// this helper, and the calling test goes on.
void expectPinned(const MainWindow& window) {
    ASSERT_EQ(window.buttons.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        QPushButton* button = window.buttons[i];
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button, window.standardWindowButton(i));
        EXPECT_EQ(button->parentWidget(), window.contentView()) << "button " << i;
        // The buttons stand 20 apart, at x 19, 39 and 59. Each is 14 wide, which leaves a gap of
        // 6.
        EXPECT_EQ(button->geometry(), QRect(19 + 20 * i, 13, 14, 14)) << "button " << i;
        // isHidden is used and not isVisible, so that the check also holds before the window has
        // been shown.
        EXPECT_FALSE(button->isHidden()) << "button " << i;
    }
}

TEST(MainWindow, StyleMaskIsFixedWhateverIsGiven) {
    // 0 and 1 lack bits of the expected mask and 0xFFFF has extra ones, so both filling in and
    // stripping are covered.
    for (std::uint64_t given : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(0xFFFF), kMainMask}) {
        MainWindow window(QRect(0, 0, 400, 300), given);
        EXPECT_EQ(window.styleMask(), kMainMask) << given;
    }
}

TEST(MainWindow, ButtonsArePinnedAtCreationAndAfterShowing) {
    MainWindow window(QRect(100, 100, 600, 400));
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    // The first check runs without an event loop turn: the constructor itself must put the buttons
    // in place.
    expectPinned(window);
    window.makeKeyAndOrderFront();
    QApplication::processEvents();
    expectPinned(window);
    for (const auto& button : window.buttons)
        EXPECT_TRUE(button->isVisible());
    // As the content view fills the window, button positions on it are window positions too.
    EXPECT_EQ(window.contentView()->geometry(), window.rect());
}

TEST(MainWindow, StrayButtonHidesAndComesBackOnTheNextTurn) {
    MainWindow window(QRect(0, 0, 600, 400));
    window.show();
    // This widget is inside the window but is not its content view, so a button placed here counts
    // as astray.
    QWidget elsewhere(&window);
    QPushButton* zoom = window.buttons[2];
    zoom->setParent(&elsewhere);
    EXPECT_TRUE(zoom->isHidden()) << "hidden at once";
    QApplication::processEvents();
    expectPinned(window);
    EXPECT_TRUE(zoom->isVisible());

    // A button with no parent at all must be fetched back the same way. The window can still reach
    // it through its own list.
    window.buttons[0]->setParent(nullptr);
    EXPECT_TRUE(window.buttons[0]->isHidden());
    QApplication::processEvents();
    expectPinned(window);
}

TEST(MainWindow, InFullScreenStraysStayWhereTheyAreAndVisible) {
    MainWindow window(QRect(0, 0, 600, 400));
    window.show();
    // The bit is added to the current mask, and before the button moves: outside full screen the
    // same move would hide the button and bring it back.
    window.setStyleMask(window.styleMask() | MainWindow::styleFullScreen);
    QWidget elsewhere(&window);
    QPushButton* close = window.buttons[0];
    close->setParent(&elsewhere);
    close->move(3, 4);
    QApplication::processEvents();
    EXPECT_EQ(close->parentWidget(), &elsewhere);
    EXPECT_FALSE(close->isHidden());
    // A button that had been pinned again would stand at 19, 13, so 3, 4 shows that it was left
    // alone.
    EXPECT_EQ(close->pos(), QPoint(3, 4));
}

TEST(MainWindow, FullScreenKeepsTheButtonsVisibleAndLeavingItPinsThemAgain) {
    MainWindow window(QRect(0, 0, 600, 400));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.toggleFullScreen();
    QApplication::processEvents();
    EXPECT_TRUE(window.styleMask() & MainWindow::styleFullScreen);
    for (const auto& button : window.buttons) {
        // In full screen the buttons live under some other parent than the content view, but must
        // stay on view there.
        EXPECT_NE(button->parentWidget(), window.contentView());
        EXPECT_TRUE(button->isVisible());
    }
    window.toggleFullScreen();
    QApplication::processEvents();
    EXPECT_FALSE(window.styleMask() & MainWindow::styleFullScreen);
    expectPinned(window);
}

TEST(MainWindow, AdoptionWithEveryButtonInPlaceChangesNothing) {
    MainWindow window(QRect(0, 0, 600, 400));
    // The button is shifted but keeps its parent. Adoption goes by the parent, so the button stays
    // at 200, 150 and is not sent back to 39, 13.
    window.buttons[1]->move(200, 150);
    window.adoptStandardButtons();
    EXPECT_EQ(window.buttons[1]->pos(), QPoint(200, 150));
    EXPECT_EQ(window.buttons.size(), 3u) << "buttons are adopted once";
}

TEST(MainWindow, NewContentViewReceivesTheButtons) {
    MainWindow window(QRect(0, 0, 600, 400));
    window.show();
    auto* content = new QWidget();
    // The buttons are children of the old content view at this point, so they have to be moved to
    // the new one and must outlive the exchange.
    window.setContentView(content);
    QApplication::processEvents();
    EXPECT_EQ(window.contentView(), content);
    EXPECT_EQ(content->geometry(), window.rect());
    expectPinned(window);
}

TEST(MainWindow, ZoomDecisionAtTheTopBand) {
    // Two clicks or more are needed, and the distance from the top must be strictly below 30: 29.9
    // zooms, 30.0 does not.
    struct Case {
        int clicks;
        double fromTop;
        bool zooms;
    } cases[] = {{2, 30.0, false}, {2, 29.9, true}, {3, 0.0, true}, {1, 5.0, false}, {2, 31.0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(MainWindow::zoomsOnClick(c.clicks, c.fromTop), c.zooms) << c.clicks << " at " << c.fromTop;
}

TEST(MainWindow, DoubleClickInTheTopBandZooms) {
    // One position lies just outside the band and one just inside. Fractional coordinates are
    // needed, because 29.9 rounded to a whole pixel would become 30.
    for (double y : {30.0, 29.9}) {
        MainWindow window(QRect(0, 0, 600, 400));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const QPointF at(300, y);
        // Press, release and double click follow each other as Qt delivers them for a real double
        // click. At x 300 the pointer is well clear of the buttons, the last of which ends before
        // x 73.
        QMouseEvent press(QEvent::MouseButtonPress, at, window.mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, {});
        QApplication::sendEvent(&window, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, window.mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, {});
        QApplication::sendEvent(&window, &release);
        QMouseEvent twice(QEvent::MouseButtonDblClick, at, window.mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, {});
        QApplication::sendEvent(&window, &twice);
        QApplication::processEvents();
        EXPECT_EQ(window.isMaximized(), y < 30.0) << "double click at " << y;
    }
}

// Dragging an edge or a corner resizes the window from that side (here by following the mouse: the offscreen
// platform does no system resize), never below the window's minimum; a maximised window has no handles.
TEST(MainWindow, DraggingEdgesAndCornersResizesTheWindow) {
    struct Case {
        Qt::Edges edges;
        QPoint drag;
        QRect expected;
    };
    // An edge ignores movement along itself: dragging the right edge by 120, 50 gives 600 + 120 =
    // 720 in width and leaves the height at 400. Left and top edges move the origin too, so 40, 30
    // on that corner gives 140, 130 and 560 by 370. In the last case the size stops at 300 by 200
    // and the top left corner stays put.
    const Case cases[] = {
        {Qt::RightEdge, {120, 50}, QRect(100, 100, 720, 400)},
        {Qt::LeftEdge, {-30, 0}, QRect(70, 100, 630, 400)},
        {Qt::BottomEdge, {10, 60}, QRect(100, 100, 600, 460)},
        {Qt::TopEdge | Qt::LeftEdge, {40, 30}, QRect(140, 130, 560, 370)},
        {Qt::BottomEdge | Qt::RightEdge, {-1000, -1000}, QRect(100, 100, 300, 200)}, // the minimum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.edges));
        MainWindow window(QRect(100, 100, 600, 400));
        window.setMinimumSize(300, 200);
        window.setContentView(new QWidget());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QWidget* handle = window.resizeHandle(c.edges);
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(handle->isVisible());
        // The handle lies along its edges, over the content view.
        const QRect onWindow(handle->mapTo(&window, QPoint(0, 0)), handle->size());
        if (c.edges & Qt::RightEdge) {
            EXPECT_EQ(onWindow.right(), window.width() - 1);
        }
        if (c.edges & Qt::TopEdge) {
            EXPECT_EQ(onWindow.top(), 0);
        }
        // A point of the strip at its edge: the middle of an edge's, the very corner of a corner's.
        QPoint at = handle->rect().center();
        // Having both a horizontal and a vertical edge is what marks a corner. The point chosen is
        // one pixel in from the outer corner, for example width - 2 where the last column is width
        // - 1.
        if ((c.edges & (Qt::LeftEdge | Qt::RightEdge)) && (c.edges & (Qt::TopEdge | Qt::BottomEdge)))
            at = QPoint((c.edges & Qt::LeftEdge) ? 1 : handle->width() - 2,
                        (c.edges & Qt::TopEdge) ? 1 : handle->height() - 2);
        EXPECT_EQ(window.childAt(handle->mapTo(&window, at)), handle);
        QTest::mousePress(handle, Qt::LeftButton, {}, at);
        QTest::mouseMove(handle, at + c.drag);
        // The position is relative to the handle, which may have moved with the window by now. The
        // expected geometry therefore comes from the move alone, and the release must not resize
        // again.
        QTest::mouseRelease(handle, Qt::LeftButton, {}, at + c.drag);
        EXPECT_EQ(window.geometry(), c.expected);
    }
    MainWindow window(QRect(100, 100, 600, 400));
    window.show();
    window.showMaximized();
    QApplication::processEvents();
    // The handle still exists when the window is maximised, as the pointer is used directly, but
    // it has to be hidden.
    EXPECT_FALSE(window.resizeHandle(Qt::RightEdge)->isVisible());
}

TEST(MainWindow, StandardButtonsCloseMinimiseAndZoom) {
    MainWindow window(QRect(0, 0, 600, 400));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.buttons[2]->click();
    QApplication::processEvents();
    EXPECT_TRUE(window.isMaximized());
    // The same button works both ways: the first click maximises and the second restores.
    window.buttons[2]->click();
    QApplication::processEvents();
    EXPECT_FALSE(window.isMaximized());
    // No events are processed before the check, so closing must take effect within the click
    // itself.
    window.buttons[0]->click();
    EXPECT_FALSE(window.isVisible());
}

} // namespace
