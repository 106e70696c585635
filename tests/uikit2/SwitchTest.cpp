/*
 * Drives a 50 by 20 KEPSwitch inside a shown, active window and checks its strip and track
 * geometry, state changes with and without animation, pointer sequences, pan gestures and track
 * colour. The fixture builds a new window and switch for each test and records the switch's state
 * whenever its action fires, so a test sees both how often an action was sent and which state it
 * reported. Pointer input goes to the switch as QMouseEvent objects, so the real cursor plays no
 * part. The track colour depends on the active window, so activation is waited for before a test
 * body runs.
 */
#include "ActionHandler.h"
#include "KEPSwitch.h"
#include "KEPSwitchBGView.h"
#include "KEPSwitchThumbView.h"
#include "NSColor.h"
#include "SystemAppearance.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The window owns sw as its child. Members are destroyed in reverse order, so the window and the
// switch go before the actions vector that the handler writes to.
class KEPSwitchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window.resize(200, 80);
        sw = new KEPSwitch(&window);
        sw->setGeometry(20, 20, 50, 20);
        ActionHandler::setActionHandler(sw, [this](QWidget*) { actions.push_back(sw->_state); });
        window.show();
        window.activateWindow();
        // A fatal failure here skips the test body, whose accent colour checks would mean nothing
        // in an inactive window.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    // The override is static and would carry over into the next test, so it is cleared here even
    // when a test stopped early.
    void TearDown() override { SystemAppearance::setDarkOverride(std::nullopt); }

    // The y of 10 is the middle of the 20 high switch, so only x decides the outcome. sendEvent
    // delivers before it returns, so the state can be checked straight after.
    void mouse(QEvent::Type type, qreal x, Qt::MouseButtons buttons) {
        const QPointF local(x, 10);
        QMouseEvent event(type, local, sw->mapToGlobal(local), Qt::LeftButton, buttons, {});
        QApplication::sendEvent(sw, &event);
    }
    void press(qreal x) { mouse(QEvent::MouseButtonPress, x, Qt::LeftButton); }
    void drag(qreal x) { mouse(QEvent::MouseMove, x, Qt::LeftButton); }
    void release(qreal x) { mouse(QEvent::MouseButtonRelease, x, Qt::NoButton); }
    // Runs the event loop until the animation ends. The 30 seconds are only a ceiling against a
    // hang.
    void settle() {
        EXPECT_TRUE(QTest::qWaitFor([this] { return !sw->isAnimating(); }, 30000));
    }

    static QColor accent() { return QApplication::palette().color(QPalette::Active, QPalette::Highlight); }

    std::vector<int> actions; // the state seen by each action
    QWidget window;
    KEPSwitch* sw = nullptr;
};

TEST_F(KEPSwitchTest, NewSwitchIsOnWithTheStripAtTheRight) {
    KEPSwitch fresh;
    EXPECT_EQ(fresh._state, KEPSwitch::stateOn);
    EXPECT_EQ(sw->thumb->geometry(), QRect(0, 0, 80, 20));
    EXPECT_EQ(sw->bg->geometry(), QRect(0, 0, 50, 20));
    EXPECT_EQ(sw->bg->cornerRadius, 10);
}

TEST_F(KEPSwitchTest, StripGeometryOfFiftyByTwenty) {
    EXPECT_EQ(sw->stripFrame(KEPSwitch::stateOn), QRect(0, 0, 80, 20));
    // The strip is 80 wide and the switch 50, so an offset of 50 − 80 = −30 brings the strip's
    // right end to the switch's right edge.
    EXPECT_EQ(sw->stripFrame(KEPSwitch::stateOff), QRect(-30, 0, 80, 20));
    sw->setState(KEPSwitch::stateOff, false);
    EXPECT_EQ(sw->thumb->geometry(), QRect(-30, 0, 80, 20));

    KEPSwitchThumbView* thumb = sw->thumb;
    const QRectF left = thumb->leftText->geometry();
    const QRectF right = thumb->rightText->geometry();
    EXPECT_EQ(thumb->leftText->text(), QStringLiteral("开"));
    EXPECT_EQ(thumb->rightText->text(), QStringLiteral("关"));
    // The two expected centres mirror each other about the strip's centre: 18.5 + 61.5 = 80.
    EXPECT_NEAR(left.center().x() + 0.5, 18.5, 1.0);
    EXPECT_NEAR(right.center().x() + 0.5, 61.5, 1.0);
    EXPECT_NEAR(left.center().y() + 0.5, 10, 1.0);
    EXPECT_FALSE(thumb->leftText->isEnabled());

    // The knob: a white circle of radius 9 at the strip's centre (40, 10).
    QImage strip(thumb->size(), QImage::Format_ARGB32);
    // A new QImage holds undefined pixels; the alpha check below needs a transparent start.
    strip.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, which would otherwise fill the area
    // around the knob.
    thumb->render(&strip, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(strip.pixelColor(40, 10), QColor(Qt::white));
    // Samples at 7 and 10 from the centre stay clear of the blended edge pixels at radius 9.
    EXPECT_EQ(strip.pixelColor(40 + 7, 10), QColor(Qt::white));
    EXPECT_EQ(strip.pixelColor(40 + 10, 10).alpha(), 0) << "outside the radius nothing is drawn";
    EXPECT_EQ(strip.pixelColor(40, 10 + 7), QColor(Qt::white));
}

TEST_F(KEPSwitchTest, SettingTheCurrentStateDoesNothing) {
    // Magenta serves as a marker: if setState recoloured the track for an unchanged state, it
    // would be gone.
    sw->bg->setBackgroundColor(Qt::magenta);
    sw->setState(KEPSwitch::stateOn, true);
    EXPECT_FALSE(sw->isAnimating());
    EXPECT_EQ(sw->bg->backgroundColor(), QColor(Qt::magenta));
    EXPECT_TRUE(actions.empty());
}

TEST_F(KEPSwitchTest, AnimatedChangeEndsAtTheNewStripAndColour) {
    sw->setState(KEPSwitch::stateOff, true);
    EXPECT_TRUE(sw->isAnimating());
    settle();
    EXPECT_EQ(sw->thumb->geometry(), QRect(-30, 0, 80, 20));
    EXPECT_EQ(sw->bg->backgroundColor(), QColor::fromRgbF(212 / 255.0f, 212 / 255.0f, 212 / 255.0f));
    sw->setState(KEPSwitch::stateOn, true);
    settle();
    EXPECT_EQ(sw->thumb->geometry(), QRect(0, 0, 80, 20));
    EXPECT_EQ(sw->bg->backgroundColor(), accent());
    EXPECT_TRUE(actions.empty()) << "setting the state sends no action";
}

TEST_F(KEPSwitchTest, PointerSequencesSendOneActionPerChangingPress) {
    struct Step {
        char kind; // p press, d drag, r release
        qreal x;
        int stateAfter;
    };
    // The halves meet at x = 25. A drag that crosses into the other half changes the state at
    // once, and the release then sends the action without toggling. With no such change, a release
    // inside toggles and sends: the last case stays at 0 through 24.9 and becomes 1 at the
    // release. Inside ends before x = 50.
    struct Case {
        const char* name;
        int start;
        std::vector<Step> steps;
        std::vector<int> actions;
    } cases[] = {
        {"off: drag right and back sends one action at release",
         0,
         {{'p', 10, 0}, {'d', 30, 1}, {'d', 10, 0}, {'r', 10, 0}},
         {0}},
        {"on: one point of movement in the left half turns it off, release does not toggle again",
         1,
         {{'p', 10, 1}, {'d', 11, 0}, {'r', 11, 0}},
         {0}},
        {"click inside toggles and sends", 0, {{'p', 10, 0}, {'r', 12, 1}}, {1}},
        {"click released outside changes nothing", 1, {{'p', 10, 1}, {'r', 70, 1}}, {}},
        {"release on the right edge is outside", 1, {{'p', 10, 1}, {'r', 50, 1}}, {}},
        {"a drag that changed the state sends even when released outside",
         0,
         {{'p', 10, 0}, {'d', 25, 1}, {'r', 90, 1}},
         {1}},
        {"drags within one half change nothing",
         0,
         {{'p', 3, 0}, {'d', 20, 0}, {'d', 24.9, 0}, {'r', 24, 1}},
         {1}},
    };
    for (const auto& c : cases) {
        // Set without animation, so no case starts while the previous one is still moving.
        sw->setState(c.start, false);
        actions.clear();
        for (const auto& step : c.steps) {
            if (step.kind == 'p') {
                press(step.x);
                EXPECT_TRUE(sw->isHighlighted()) << c.name;
            } else if (step.kind == 'd') {
                drag(step.x);
            } else {
                release(step.x);
                EXPECT_FALSE(sw->isHighlighted()) << c.name;
            }
            EXPECT_EQ(sw->_state, step.stateAfter) << c.name << " after " << step.kind << " at " << step.x;
        }
        EXPECT_EQ(actions, c.actions) << c.name;
        // The flag must be down again after the release, or the next click would be taken for a
        // finished drag.
        EXPECT_FALSE(sw->dragChanged) << c.name;
    }
}

TEST_F(KEPSwitchTest, MovesWithoutPressDoNothing) {
    sw->setState(KEPSwitch::stateOff, false);
    // 40 lies in the right half, so this move would turn the switch on if a press were in
    // progress.
    drag(40);
    EXPECT_EQ(sw->_state, KEPSwitch::stateOff);
}

TEST_F(KEPSwitchTest, GesturesToggleAndFollowThePan) {
    sw->clickedWithClick();
    EXPECT_EQ(sw->_state, KEPSwitch::stateOff);
    EXPECT_EQ(actions, std::vector<int>{0});
    struct Case {
        qreal x;
        int state;
    } pans[] = {{26, 1}, {25, 0}, {49, 1}, {0, 0}};
    // A pan to exactly 25 gives off, whereas a mouse drag to 25 gives on in the pointer cases
    // above; keep the two comparisons apart.
    for (const auto& pan : pans) {
        sw->pannedWithPan(2, QPointF(pan.x, 3));
        EXPECT_EQ(sw->_state, pan.state) << pan.x;
    }
    // The last pan left the switch off, so acting on either of these calls at x = 40 would show as
    // on.
    sw->pannedWithPan(1, QPointF(40, 0));
    sw->pannedWithPan(3, QPointF(40, 0));
    EXPECT_EQ(sw->_state, KEPSwitch::stateOff) << "only the changed state moves the switch";
    EXPECT_EQ(actions.size(), 1u) << "panning sends no action";
}

TEST_F(KEPSwitchTest, TrackColourFollowsStateKeyWindowAndPress) {
    EXPECT_EQ(sw->trackColor(), accent());
    sw->setHighlighted(true);
    EXPECT_EQ(sw->trackColor(), NSColor::overlaid(accent(), QColor::fromRgbF(0, 0, 0, 0.1f)).value());
    sw->setHighlighted(false);
    sw->setState(KEPSwitch::stateOff, false);
    EXPECT_EQ(sw->trackColor(), QColor::fromRgbF(212 / 255.0f, 212 / 255.0f, 212 / 255.0f));
    SystemAppearance::setDarkOverride(true);
    EXPECT_EQ(sw->trackColor(), QColor::fromRgbF(70 / 255.0f, 70 / 255.0f, 70 / 255.0f));
    // Light is forced rather than the override cleared, so the 212 grey expected below does not
    // depend on the system's setting.
    SystemAppearance::setDarkOverride(false);
    sw->setState(KEPSwitch::stateOn, false);

    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    QApplication::processEvents();
    // The switch is still on here; without the active window its track takes the same grey as off.
    EXPECT_EQ(sw->trackColor(), QColor::fromRgbF(212 / 255.0f, 212 / 255.0f, 212 / 255.0f));
    EXPECT_EQ(sw->bg->backgroundColor(), sw->trackColor()) << "a key change recolours the track";

    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QApplication::processEvents();
    EXPECT_EQ(sw->bg->backgroundColor(), accent());
}

} // namespace
