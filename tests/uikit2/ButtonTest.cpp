/*
 * Checks three buttons and a weak holder: a button whose title follows its state, one that reports
 * pointer status, and an animated switch. The status and switch tests use fixtures that place the
 * button in a shown window, since activation and layout passes are part of what they check.
 * Pointer input is sent directly to the button, and a callback gathers the reported statuses in
 * order. The switch catches up with its state in a layout pass that may start an animation, so its
 * tests run the event loop and wait before they read the final geometry.
 */
#include "StatusButton.h"
#include "SwButton.h"
#include "SwitchButton.h"
#include "SystemAppearance.h"
#include "Weak.h"

#include <QApplication>
#include <QParallelAnimationGroup>
#include <QEnterEvent>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(SwButton, TitleFollowsTheStateOrTheLastTitleShown) {
    struct Case {
        const char* name;
        std::map<int, QString> titles;
        std::vector<std::pair<int, QString>> steps; // state set, title expected
    } cases[] = {
        {"entry for on only", {{1, "B"}}, {{1, "B"}, {0, "B"}, {1, "B"}}},
        {"entries for both", {{0, "A0"}, {1, "B"}}, {{1, "B"}, {0, "A0"}, {1, "B"}}},
        {"no entries", {}, {{1, "A"}, {0, "A"}}},
    };
    // The steps run in order on one button, because a state without an entry keeps the title shown
    // last. In the first case state 0 has no entry, so "B" stays and the title does not go back to
    // "A".
    for (const auto& c : cases) {
        SwButton button;
        button.setTitle("A");
        EXPECT_EQ(button.orginTitle, "A");
        button.stateTitle = c.titles;
        for (const auto& [state, title] : c.steps) {
            button.setState(state);
            EXPECT_EQ(button.state(), state) << c.name;
            EXPECT_EQ(button.title(), title) << c.name << " after state " << state;
        }
    }
}

TEST(SwButton, ClickOnCheckableButtonChangesStateAndTitle) {
    SwButton button;
    button.setCheckable(true);
    button.setTitle("关");
    // The state titles are assigned after setTitle, and state 0 has the title already shown, so
    // the change seen after the click comes from state 1.
    button.stateTitle = {{0, "关"}, {1, "开"}};
    button.resize(60, 24);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(button.state(), 1);
    EXPECT_EQ(button.title(), "开");
}

class StatusButtonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window.resize(200, 100);
        button = new StatusButton(&window);
        button->setGeometry(10, 10, 80, 30);
        // Each report stores the status the button holds at that moment, so the list shows whether
        // the status was set before the callback ran.
        button->onStatusChanged = [this](StatusButton* b) {
            reports.push_back(b->status);
            return true;
        };
        window.show();
        QApplication::processEvents();
        // Showing the window may already cause reports. They are dropped, so a test sees just its
        // own.
        reports.clear();
    }
    void enter() {
        // The local point (5, 5) plus the button's origin (10, 10) gives (15, 15) in the window.
        QEnterEvent event(QPointF(5, 5), QPointF(15, 15), QPointF(15, 15));
        QApplication::sendEvent(button, &event);
    }
    void leave() {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(button, &event);
    }

    // Declared first: the window's teardown may still report.
    std::vector<MouseStatus> reports;
    QWidget window;
    StatusButton* button = nullptr;
};

TEST_F(StatusButtonTest, PointerEventsSetTheStatusThenReport) {
    EXPECT_EQ(button->status, msOut);
    enter();
    leave();
    enter();
    // A callback that ran before the status was set would record the previous value, and the list
    // would begin with msOut.
    EXPECT_EQ(reports, (std::vector<MouseStatus>{msIn, msOut, msIn}));
}

TEST_F(StatusButtonTest, ClickActionRunsWhilePressedAndStatusStaysDown) {
    std::vector<MouseStatus> seenByAction;
    QObject::connect(button, &QPushButton::clicked, [&] { seenByAction.push_back(button->status); });
    enter();
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(40, 15));
    // The click handler runs while the status is still msDown. Releasing inside the button adds no
    // report and leaves the status as it is, so the list ends with the press.
    EXPECT_EQ(seenByAction, std::vector<MouseStatus>{msDown});
    EXPECT_EQ(button->status, msDown);
    EXPECT_EQ(reports, (std::vector<MouseStatus>{msIn, msDown}));
}

TEST_F(StatusButtonTest, ReleaseOutsideGivesOutAndNoClick) {
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(40, 15));
    // The point is in the button's coordinates and lies beyond its 80 by 30 area, so the release
    // counts as outside: the status goes to msOut and clicked is not emitted.
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(120, 60));
    EXPECT_EQ(button->status, msOut);
    EXPECT_EQ(reports, (std::vector<MouseStatus>{msDown, msOut}));
    EXPECT_EQ(clicks, 0);
}

TEST_F(StatusButtonTest, DragIsNotPassedOnAndChangesNothing) {
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(40, 15));
    // The move carries the left button as held down, which makes it a drag and not a hover.
    QMouseEvent move(QEvent::MouseMove, QPointF(45, 16), QPointF(55, 26), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(button, &move);
    EXPECT_EQ(button->status, msDown);
    EXPECT_EQ(reports, std::vector<MouseStatus>{msDown});
    // The release ends the press, so the button is not torn down while still held.
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(40, 15));
}

TEST_F(StatusButtonTest, AreaFollowsTheBounds) {
    // The area is in the button's own coordinates, so it starts at (0, 0) and not at the button's
    // place (10, 10) in the window.
    EXPECT_EQ(button->areaRect, QRect(0, 0, 80, 30));
    button->resize(100, 40);
    EXPECT_EQ(button->areaRect, QRect(0, 0, 100, 40));
}

TEST_F(StatusButtonTest, ReportsActivationOfItsOwnWindowOnly) {
    window.activateWindow();
    // Activation is up to the window system and arrives later, so the test waits for it and stops
    // if it does not come.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_TRUE(button->active);

    QWidget other;
    other.resize(50, 50);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_FALSE(button->active) << "its window resigned";
    // One or more reports may come with the loss of activation, so the number is noted here and
    // not fixed. Passing activation from the second window to the third must leave it unchanged.
    const std::size_t afterResign = reports.size();
    EXPECT_GE(afterResign, 1u);

    QWidget third;
    third.resize(50, 50);
    third.show();
    third.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&third));
    EXPECT_FALSE(button->active);
    EXPECT_EQ(reports.size(), afterResign) << "changes between other windows are not reported";
}

class SwitchButtonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window.resize(120, 60);
        button = new SwitchButton(&window);
        button->setGeometry(10, 10, 40, 20);
        window.show();
        window.activateWindow();
        // The fill shows just in an active window, so the fixture waits for activation and then
        // runs a layout pass itself, giving the tests settled geometry to start from.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        button->layout();
    }
    // The override outlives the fixture, so it is cleared here, which also happens when an
    // assertion ends a test early.
    void TearDown() override { SystemAppearance::setDarkOverride(std::nullopt); }
    // Runs the event loop until the knob stops (the pending layout pass included).
    void settle() {
        // The layout pass must run first because it starts the animation; without it the wait
        // could end at once with the knob still in its old place. The limit of 30 seconds leaves
        // room for a slow machine.
        QApplication::processEvents();
        EXPECT_TRUE(QTest::qWaitFor([this] { return !button->isAnimating(); }, 30000));
    }

    QWidget window;
    SwitchButton* button = nullptr;
};

// The numbers follow from the height of 20 and the border of 1: the corner radius is 20 / 2 = 10,
// the knob is 20 - 2 = 18 wide and its own radius is 9. Switched on, the knob stands at x = 40 - 1
// - 18 = 21.
TEST_F(SwitchButtonTest, GeometryOfFortyByTwenty) {
    EXPECT_EQ(button->minWidth, 20);
    EXPECT_EQ(button->layer.cornerRadius, 10);
    EXPECT_EQ(button->layer.borderWidth, 1);
    EXPECT_EQ(button->icon->geometry(), QRect(1, 1, 18, 18));
    EXPECT_EQ(button->iconLayer.cornerRadius, 9);
    EXPECT_EQ(button->bg->geometry(), QRect(0, 0, 40, 20));
    EXPECT_EQ(button->bgLayer.alpha, 0);

    button->setState(1);
    EXPECT_EQ(button->indecatorSate, 0) << "the knob catches up at the next layout pass";
    settle();
    EXPECT_EQ(button->indecatorSate, 1);
    EXPECT_EQ(button->icon->geometry(), QRect(21, 1, 18, 18));
    EXPECT_EQ(button->bgLayer.alpha, 1);

    button->click();
    settle();
    EXPECT_EQ(button->state(), 0);
    EXPECT_EQ(button->icon->geometry(), QRect(1, 1, 18, 18));
    EXPECT_EQ(button->bgLayer.alpha, 0);
}

// What the user sees while the switch turns on: over half a second the knob glides from the left to the right
// and the fill fades in, frame by frame (the animation's clock is stepped here, not the wall clock).
TEST_F(SwitchButtonTest, KnobGlidesAndTheFillFadesInOverHalfASecond) {
    button->setState(1);
    QApplication::processEvents();
    ASSERT_TRUE(button->isAnimating());
    auto* animation = button->findChild<QParallelAnimationGroup*>();
    ASSERT_NE(animation, nullptr);
    // Pausing stops the animation's clock, so the steps below move it to exact times however
    // slowly the test runs.
    animation->pause();
    EXPECT_EQ(animation->duration(), 500);
    int lastX = button->icon->x();
    double lastAlpha = button->bgLayer.alpha;
    EXPECT_EQ(lastX, 1);
    // Each step is compared with the one before, so the knob and the fill must both advance every
    // time and stay short of their end values, 21 and 1. The curve between them is left open.
    for (int ms : {100, 250, 400}) {
        SCOPED_TRACE(ms);
        animation->setCurrentTime(ms);
        EXPECT_GT(button->icon->x(), lastX);
        EXPECT_LT(button->icon->x(), 21);
        EXPECT_GT(button->bgLayer.alpha, lastAlpha);
        EXPECT_LT(button->bgLayer.alpha, 1);
        lastX = button->icon->x();
        lastAlpha = button->bgLayer.alpha;
    }
    // Reaching the full duration stops the animation even though it was paused, so the wait in
    // settle() can end.
    animation->setCurrentTime(500);
    settle();
    EXPECT_EQ(button->icon->x(), 21);
    EXPECT_EQ(button->bgLayer.alpha, 1);
}

TEST_F(SwitchButtonTest, FillShowsOnlyWhenOnEnabledAndActive) {
    button->setState(1);
    settle();
    EXPECT_EQ(button->bgLayer.alpha, 1);
    button->setEnabled(false);
    // Enabling and disabling change the fill at once, with no layout pass or wait in between.
    EXPECT_EQ(button->bgLayer.alpha, 0);
    button->setEnabled(true);
    EXPECT_EQ(button->bgLayer.alpha, 1);

    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    // The loss of activation is checked after an explicit layout pass. State and enabled flag are
    // still on, so the fill vanishes for the window's sake alone.
    button->layout();
    EXPECT_EQ(button->bgLayer.alpha, 0);
}

// The knob's colour depends on both the appearance and the enabled flag, while border and track
// differ between light and dark alone. The rows run on one button, so each also checks that the
// colours of the row before are replaced.
TEST_F(SwitchButtonTest, ColoursFollowAppearanceAndEnabledState) {
    struct Case {
        bool dark;
        bool enabled;
        QColor knob;
        QColor border;
        QColor track;
    } cases[] = {
        {false, true, QColor::fromRgbF(1, 1, 1, 1), QColor::fromRgbF(0, 0, 0, 0.08f),
         QColor::fromRgbF(212 / 255.0f, 212 / 255.0f, 212 / 255.0f)},
        {false, false, QColor::fromRgbF(0.937f, 0.937f, 0.937f, 1), QColor::fromRgbF(0, 0, 0, 0.08f),
         QColor::fromRgbF(212 / 255.0f, 212 / 255.0f, 212 / 255.0f)},
        {true, true, QColor::fromRgbF(1, 1, 1, 0.8f), QColor::fromRgbF(1, 1, 1, 0.1f),
         QColor::fromRgbF(70 / 255.0f, 70 / 255.0f, 70 / 255.0f)},
        {true, false, QColor::fromRgbF(0.552f, 0.552f, 0.552f, 1), QColor::fromRgbF(1, 1, 1, 0.1f),
         QColor::fromRgbF(70 / 255.0f, 70 / 255.0f, 70 / 255.0f)},
    };
    for (const auto& c : cases) {
        SystemAppearance::setDarkOverride(c.dark);
        button->setEnabled(c.enabled);
        // The colours are read right after this pass, so the layout must apply them without
        // waiting for the event loop.
        button->layout();
        EXPECT_EQ(button->iconLayer.backgroundColor, c.knob) << c.dark << c.enabled;
        EXPECT_EQ(button->layer.borderColor, c.border);
        EXPECT_EQ(button->iconLayer.borderColor, c.border);
        EXPECT_EQ(button->layer.backgroundColor, c.track);
    }
}

struct Token {};

TEST(Weak, NeverKeepsItsObjectAlive) {
    auto object = std::make_shared<Token>();
    Weak<Token> box(object);
    // The count stays at 1 with the box in place, so the box holds no share in the ownership.
    EXPECT_EQ(object.use_count(), 1);
    EXPECT_EQ(box.object.lock(), object);
    // The list holds a copied box and a new one. Both must expire with the object, which shows
    // that copying does not turn a weak hold into an owning one.
    std::vector<Weak<Token>> list{box, Weak<Token>(object)};
    object.reset();
    EXPECT_EQ(box.object.lock(), nullptr);
    for (const auto& entry : list)
        EXPECT_TRUE(entry.object.expired());
}

} // namespace
