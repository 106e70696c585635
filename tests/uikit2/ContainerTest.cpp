/*
 * Drives small view and controller classes through real Qt widgets and reads back geometry,
 * parents, visibility and recorded callbacks. Layout is provoked by resizing shown widgets or
 * posting events, so several tests show the view and run the event loop before they measure.
 * Closures assigned to the objects push what they receive into local vectors, which the
 * expectations then compare. The drag tests share a fixture whose closure answers in place of a
 * user's drop, and timed fades are awaited with a time limit instead of a fixed sleep.
 */
#include "BGView.h"
#include "BlockAnimationDelegate.h"
#include "ContainerView.h"
#include "ContainerViewController.h"
#include "KEPContainerController.h"
#include "LayoutTabView.h"
#include "LayoutView.h"
#include "PorgressViewController.h"
#include "PresentAnimator.h"
#include "STBContainer.h"
#include "UrlDragIcon.h"

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTest>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ContainerView, AddedViewsTakeTheContainersSize) {
    ContainerView container;
    container.resize(300, 200);
    container.show();
    auto* view = new QWidget();
    // An odd position and size let the two effects be told apart: the size must be overwritten
    // with 300 by 200 while 5, 7 survives.
    view->setGeometry(5, 7, 50, 40);
    container.addSubview(view);
    EXPECT_EQ(view->parentWidget(), &container);
    EXPECT_EQ(view->size(), QSize(300, 200));
    EXPECT_EQ(view->pos(), QPoint(5, 7)) << "no position constraint";
    container.resize(320, 180);
    EXPECT_EQ(view->size(), QSize(320, 180));

    auto* moved = new QWidget();
    container.addSubview(moved);
    QWidget elsewhere;
    // Reparenting takes the view out of the container and makes elsewhere its owner. Its own 10 by
    // 10 must then outlast the container's next resize.
    moved->setParent(&elsewhere);
    moved->resize(10, 10);
    container.resize(400, 400);
    EXPECT_EQ(moved->size(), QSize(10, 10)) << "the constraint ends when the view leaves";
}

TEST(STBContainer, ReportsTheControllerOfEachAddedView) {
    STBContainer container;
    std::vector<ViewController*> reports;
    container.controllerSet = [&](ViewController* controller) { reports.push_back(controller); };
    ContainerViewController embedded;
    embedded.view()->setParent(&container);
    EXPECT_EQ(container.controller, &embedded);
    // A widget that belongs to no controller resets the pointer to null, and that is reported as
    // well, so the vector holds two entries after two additions.
    auto* plain = new QWidget();
    plain->setParent(&container);
    EXPECT_EQ(container.controller, nullptr);
    EXPECT_EQ(reports, (std::vector<ViewController*>{&embedded, nullptr}));

    auto* second = new ContainerViewController();
    second->view()->setParent(&container);
    EXPECT_EQ(container.controller, second);
    // The view goes away with its controller here, and the container must read null afterwards
    // instead of keeping a stale address.
    delete second;
    EXPECT_EQ(container.controller, nullptr) << "the controller is held weakly";
}

TEST(KEPContainerController, InstallsTheRootSizedToItsViewOnce) {
    KEPContainerController container;
    auto* root = new ContainerViewController();
    // The root is handed over before view() has been called. It is stored for now and becomes a
    // child when the view loads, which is why the list is still empty on the next line.
    container.setRootViewController(root);
    EXPECT_TRUE(container.viewControllers.empty()) << "nothing happens before the view loads";
    QWidget* view = container.view();
    view->resize(300, 200);
    view->show();
    EXPECT_EQ(root->parentViewController(), &container);
    EXPECT_EQ(root->view()->parentWidget(), view);
    EXPECT_EQ(root->view()->size(), QSize(300, 200));
    view->resize(500, 250);
    EXPECT_EQ(root->view()->size(), QSize(500, 250));
    // Asking for the view again must not install the root a second time, or the list would hold it
    // twice.
    container.view();
    EXPECT_EQ(container.viewControllers, std::vector<ViewController*>{root});

    // With no root set, loading the view has nothing to install and must still work.
    KEPContainerController empty;
    empty.view();
    EXPECT_TRUE(empty.viewControllers.empty());
}

TEST(PorgressViewController, HoldsItsIndicatorWeakly) {
    PorgressViewController controller;
    auto* bar = new QProgressBar();
    controller.setProgress(bar);
    EXPECT_EQ(controller.progress(), bar);
    delete bar;
    EXPECT_EQ(controller.progress(), nullptr);
}

TEST(BGView, ColourReachesTheBackgroundAtTheNextLayoutPass) {
    BGView view;
    view.resize(40, 30);
    view.show();
    // The first show brings layout passes of its own. Running them now means that the colour
    // change below can be tied to the resize alone.
    QApplication::processEvents();
    EXPECT_EQ(view.layerBackgroundColor(), QColor(Qt::transparent));
    view.setBgColor(QColor(10, 120, 200));
    EXPECT_EQ(view.layerBackgroundColor(), QColor(Qt::transparent));
    // Setting the colour left the background transparent. The change of width from 40 to 50 causes
    // the pass that applies it.
    view.resize(50, 30);
    EXPECT_EQ(view.layerBackgroundColor(), QColor(10, 120, 200));
    // The middle is worked out from the grabbed image, not from the widget, because a grab has
    // more pixels than the widget when the device pixel ratio is above 1.
    const QImage shown = view.grab().toImage();
    EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(10, 120, 200));
}

TEST(LayoutViews, CallOnLayoutOncePerPassAfterTheInheritedLayout) {
    LayoutView view;
    view.resize(100, 1);
    view.show();
    // Passes caused by showing must be over before the closure is set, so that seen counts just
    // those provoked below.
    QApplication::processEvents();
    std::vector<QSize> seen;
    view.onLayout = [&](LayoutView* v) { seen.push_back(v->size()); };
    view.resize(120, 1);
    EXPECT_EQ(seen, std::vector<QSize>{QSize(120, 1)}) << "after the inherited layout: the new size is seen";
    // A layout request is the second way to start a pass. It is queued, so it arrives during
    // processEvents, and the count goes from 1 to 2 although the size is the same.
    QApplication::postEvent(&view, new QEvent(QEvent::LayoutRequest));
    QApplication::processEvents();
    EXPECT_EQ(seen.size(), 2u);
    // An empty closure must be accepted: the view is resized again and the count stays at 2.
    view.onLayout = nullptr;
    view.resize(80, 1);
    EXPECT_EQ(seen.size(), 2u);

    LayoutTabView tabs;
    tabs.show();
    QApplication::processEvents();
    int calls = 0;
    tabs.onLayout = [&](LayoutTabView* t) {
        EXPECT_EQ(t, &tabs);
        ++calls;
    };
    tabs.resize(tabs.width() + 60, tabs.height() + 40);
    QApplication::processEvents();
    // One resize may lead to several passes here, so the test asks for at least one call and not
    // for an exact number.
    EXPECT_GE(calls, 1);
}

TEST(LayoutViews, ClosureThatRestylesTheViewDoesNotRecurse) {
    LayoutView view;
    view.show();
    int calls = 0;
    // A new style sheet can itself ask for layout, so calling back without a guard could go on for
    // ever. The colour alternates with the call count, red on call 1 and green on call 2, so the
    // sheet really changes each time.
    view.onLayout = [&](LayoutView* v) {
        ++calls;
        v->setStyleSheet(QStringLiteral("background: #%1").arg(calls % 2 ? "ff0000" : "00ff00"));
    };
    view.resize(10, 10);
    QApplication::processEvents();
    // The bound leaves room for a few follow-up passes but fails on a runaway loop.
    EXPECT_LE(calls, 3);
}

// Holds an icon whose drag is answered at once by a closure that records the URLs and the offered
// actions. The icon is declared after the vectors, so it is destroyed before them and its closures
// cannot write to a vector that is gone.
class UrlDragIconTest : public ::testing::Test {
  protected:
    void SetUp() override {
        icon.resize(64, 64);
        icon.url = QUrl::fromLocalFile("/Applications/Tarvex.app");
        icon.dragStarter = [this](QDrag* drag, Qt::DropActions offered) {
            drags.push_back(drag->mimeData()->urls());
            actions.push_back(offered);
            // The value returned here is the result of the drag, and it is what endOperation is
            // expected to receive afterwards.
            return Qt::CopyAction;
        };
        icon.endOperation = [this](Qt::DropAction operation) { ended.push_back(operation); };
    }
    // Delivers the event straight to the icon. The left button is named as the cause in each
    // event, while held tells which buttons are still down: left for a press or a move, none for a
    // release.
    void send(QEvent::Type type, QPointF at, Qt::MouseButtons held) {
        QMouseEvent event(type, at, at, Qt::LeftButton, held, {});
        QApplication::sendEvent(&icon, &event);
    }

    std::vector<QList<QUrl>> drags;
    std::vector<Qt::DropActions> actions;
    std::vector<Qt::DropAction> ended;
    UrlDragIcon icon;
};

TEST_F(UrlDragIconTest, DragStartsOnlyBeyondTheThreshold) {
    EXPECT_EQ(icon.dragThreshold, 3.0);
    struct Case {
        const char* name;
        QPointF move;
        bool drags;
    } cases[] = {
        {"exactly 3 and 3", {3, 3}, false},   {"3.5 in x", {3.5, 0}, true},
        {"3.5 in y", {0, 3.5}, true},         {"3.5 back in x", {-3.5, 0}, true},
        {"2.9 diagonal", {-2.9, 2.9}, false},
    };
    // The first case lies about 4.24 away in a straight line and must not start a drag, so the
    // axes are compared one by one, and 3 is not beyond 3. The sign does not matter: -3.5 counts
    // like 3.5.
    for (const auto& c : cases) {
        // The action list is not cleared between cases, which is why the check further down reads
        // its last entry.
        drags.clear();
        ended.clear();
        const QPointF start(30, 30);
        send(QEvent::MouseButtonPress, start, Qt::LeftButton);
        send(QEvent::MouseMove, start + c.move, Qt::LeftButton);
        EXPECT_EQ(drags.size(), c.drags ? 1u : 0u) << c.name;
        EXPECT_EQ(icon.isTracking(), !c.drags) << c.name;
        if (c.drags) {
            // The button is still held and the pointer goes twice as far, but tracking ended when
            // the drag began, so the count stays at 1.
            send(QEvent::MouseMove, start + c.move * 2, Qt::LeftButton);
            EXPECT_EQ(drags.size(), 1u) << c.name << ": one drag per press";
        }
        send(QEvent::MouseButtonRelease, start, Qt::NoButton);
        EXPECT_FALSE(icon.isTracking());
        if (c.drags) {
            EXPECT_EQ(drags[0], QList<QUrl>{QUrl::fromLocalFile("/Applications/Tarvex.app")});
            EXPECT_EQ(actions.back(), Qt::DropActions(Qt::CopyAction));
            EXPECT_EQ(ended, std::vector<Qt::DropAction>{Qt::CopyAction});
        }
    }
}

TEST_F(UrlDragIconTest, ReleaseFirstOrNoUrlStartsNothing) {
    send(QEvent::MouseButtonPress, {30, 30}, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {30, 30}, Qt::NoButton);
    // The release ended the tracking, so a move of 20 pixels starts nothing even though it reports
    // the left button as held.
    send(QEvent::MouseMove, {50, 50}, Qt::LeftButton);
    EXPECT_TRUE(drags.empty());

    // Without a URL the press is still tracked and 10 pixels still cross the threshold, but
    // neither closure may run.
    icon.url.reset();
    send(QEvent::MouseButtonPress, {30, 30}, Qt::LeftButton);
    send(QEvent::MouseMove, {40, 30}, Qt::LeftButton);
    EXPECT_FALSE(icon.isTracking()) << "crossing the threshold ends the tracking";
    EXPECT_TRUE(drags.empty());
    EXPECT_TRUE(ended.empty());
}

TEST_F(UrlDragIconTest, SubviewsLeaveThePointerToTheIcon) {
    auto* badge = new QWidget(&icon);
    badge->setGeometry(0, 0, 20, 20);
    // The point lies inside the badge. childAt skips widgets that are transparent for mouse
    // events, and the icon has to set that attribute on its child, since the test does not.
    EXPECT_EQ(icon.childAt(5, 5), nullptr);
    EXPECT_TRUE(badge->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(PresentAnimator, FadesInOverThePresentingViewAndOutAgain) {
    ContainerViewController presenting;
    QWidget holder;
    holder.resize(400, 300);
    presenting.view()->setParent(&holder);
    presenting.view()->setGeometry(0, 0, 400, 300);
    holder.show();
    ContainerViewController presented;
    QWidget* view = presented.view();

    PresentAnimator animator;
    animator.animatePresentationOfViewController(&presented, &presenting);
    EXPECT_EQ(view->parentWidget(), presenting.view());
    // The presented view is inset by 40 on each side of the 400 by 300 parent: 400 - 80 = 320 and
    // 300 - 80 = 220.
    EXPECT_EQ(view->geometry(), QRect(40, 40, 320, 220));
    EXPECT_EQ(view->palette().color(QPalette::Window).rgb(), QColor(128, 128, 128).rgb());
    EXPECT_LT(PresentAnimator::alphaValue(view), 0.8);
    // Equality means that the fade must land on 0.8 itself and not merely near it. The wait
    // returns as soon as that holds; 30000 milliseconds is just the limit.
    EXPECT_TRUE(QTest::qWaitFor([&] { return PresentAnimator::alphaValue(view) == 0.8; }, 30000));
    EXPECT_TRUE(view->isVisible());

    // Dismissal has to fade first and detach afterwards, so the parent is checked once straight
    // after the call and again when the wait is over.
    animator.animateDismissalOfViewController(&presented, &presenting);
    EXPECT_EQ(view->parentWidget(), presenting.view()) << "removed only when the fade ends";
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->parentWidget() == nullptr; }, 30000));
    EXPECT_DOUBLE_EQ(PresentAnimator::alphaValue(view), 0.0);
    EXPECT_FALSE(view->isVisible());
}

TEST(BlockAnimationDelegate, ForwardsStartAndStopWithTheFinishedFlag) {
    BlockAnimationDelegate delegate;
    std::vector<std::string> calls;
    delegate.didStart = [&](QAbstractAnimation*) { calls.push_back("start"); };
    delegate.didStop = [&](QAbstractAnimation*, bool finished) {
        calls.push_back(finished ? "stop finished" : "stop cut");
    };
    QVariantAnimation ran;
    ran.setStartValue(0.0);
    ran.setEndValue(1.0);
    ran.setDuration(50);
    // The delegate is attached before the start, as it would otherwise miss the first
    // notification.
    delegate.attach(&ran);
    ran.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran.state() == QAbstractAnimation::Stopped; }, 30000));
    QVariantAnimation cut;
    cut.setStartValue(0.0);
    cut.setEndValue(1.0);
    // Five seconds is far longer than the gap between start and stop below, so the animation is
    // surely cut short, unlike the 50 millisecond one that was left to finish.
    cut.setDuration(5000);
    delegate.attach(&cut);
    cut.start();
    cut.stop();
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop finished", "start", "stop cut"}));

    // The first animation did run to its end, yet false is passed in: the delegate must forward
    // the flag and not work it out from the animation.
    delegate.animationDidStop(&ran, false);
    EXPECT_EQ(calls.back(), "stop cut") << "the flag passes through unchanged";

    testing::internal::CaptureStdout();
    {
        // No closures are set, so both handlers must cope with empty ones. The line is printed on
        // destruction, so this block has to close before the captured output is read, and the
        // exact match shows that the handlers print nothing.
        BlockAnimationDelegate bare;
        bare.animationDidStart(&ran);
        bare.animationDidStop(&ran, true);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "BlockAnimationDelegate deinit\n");
}

} // namespace
