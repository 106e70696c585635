#include "MainWindow.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kMainMask = 0x800F;

void expectPinned(const MainWindow& window) {
    ASSERT_EQ(window.buttons.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        QPushButton* button = window.buttons[i];
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button, window.standardWindowButton(i));
        EXPECT_EQ(button->parentWidget(), window.contentView()) << "button " << i;
        EXPECT_EQ(button->geometry(), QRect(19 + 20 * i, 13, 14, 14)) << "button " << i;
        EXPECT_FALSE(button->isHidden()) << "button " << i;
    }
}

TEST(MainWindow, StyleMaskIsFixedWhateverIsGiven) {
    for (std::uint64_t given : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(0xFFFF), kMainMask}) {
        MainWindow window(QRect(0, 0, 400, 300), given);
        EXPECT_EQ(window.styleMask(), kMainMask) << given;
    }
}

TEST(MainWindow, ButtonsArePinnedAtCreationAndAfterShowing) {
    MainWindow window(QRect(100, 100, 600, 400));
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    expectPinned(window);
    window.makeKeyAndOrderFront();
    QApplication::processEvents();
    expectPinned(window);
    for (const auto& button : window.buttons)
        EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(window.contentView()->geometry(), window.rect());
}

TEST(MainWindow, StrayButtonHidesAndComesBackOnTheNextTurn) {
    MainWindow window(QRect(0, 0, 600, 400));
    window.show();
    QWidget elsewhere(&window);
    QPushButton* zoom = window.buttons[2];
    zoom->setParent(&elsewhere);
    EXPECT_TRUE(zoom->isHidden()) << "hidden at once";
    QApplication::processEvents();
    expectPinned(window);
    EXPECT_TRUE(zoom->isVisible());

    window.buttons[0]->setParent(nullptr);
    EXPECT_TRUE(window.buttons[0]->isHidden());
    QApplication::processEvents();
    expectPinned(window);
}

TEST(MainWindow, InFullScreenStraysStayWhereTheyAreAndVisible) {
    MainWindow window(QRect(0, 0, 600, 400));
    window.show();
    window.setStyleMask(window.styleMask() | MainWindow::styleFullScreen);
    QWidget elsewhere(&window);
    QPushButton* close = window.buttons[0];
    close->setParent(&elsewhere);
    close->move(3, 4);
    QApplication::processEvents();
    EXPECT_EQ(close->parentWidget(), &elsewhere);
    EXPECT_FALSE(close->isHidden());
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
    window.buttons[1]->move(200, 150);
    window.adoptStandardButtons();
    EXPECT_EQ(window.buttons[1]->pos(), QPoint(200, 150));
    EXPECT_EQ(window.buttons.size(), 3u) << "buttons are adopted once";
}

TEST(MainWindow, NewContentViewReceivesTheButtons) {
    MainWindow window(QRect(0, 0, 600, 400));
    window.show();
    auto* content = new QWidget();
    window.setContentView(content);
    QApplication::processEvents();
    EXPECT_EQ(window.contentView(), content);
    EXPECT_EQ(content->geometry(), window.rect());
    expectPinned(window);
}

TEST(MainWindow, ZoomDecisionAtTheTopBand) {
    struct Case {
        int clicks;
        double fromTop;
        bool zooms;
    } cases[] = {{2, 30.0, false}, {2, 29.9, true}, {3, 0.0, true}, {1, 5.0, false}, {2, 31.0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(MainWindow::zoomsOnClick(c.clicks, c.fromTop), c.zooms) << c.clicks << " at " << c.fromTop;
}

TEST(MainWindow, DoubleClickInTheTopBandZooms) {
    for (double y : {30.0, 29.9}) {
        MainWindow window(QRect(0, 0, 600, 400));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const QPointF at(300, y);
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

TEST(MainWindow, StandardButtonsCloseMinimiseAndZoom) {
    MainWindow window(QRect(0, 0, 600, 400));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.buttons[2]->click();
    QApplication::processEvents();
    EXPECT_TRUE(window.isMaximized());
    window.buttons[2]->click();
    QApplication::processEvents();
    EXPECT_FALSE(window.isMaximized());
    window.buttons[0]->click();
    EXPECT_FALSE(window.isVisible());
}

} // namespace
