// Main content and tabs, the guides, the menu windows and the closeable alert (offscreen).

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <utility>

#include "AboutViewController.h"
#include "CheckUpdateController.h"
#include "CloseableAlert.h"
#include "GFDAController.h"
#include "InstallSEController.h"
#include "KEPLabel.h"
#include "MainLayoutWindowController.h"
#include "MainWindowController.h"
#include "MenuDelegate.h"
#include "NamedColor.h"
#include "QXMainController.h"
#include "ServiceAlert.h"
#include "SVGImageView.h"
#include "Storyboard.h"
#include "SystemAppearance.h"
#include "ViewAppearance.h"
#include "WindowController.h"
#include "Workspace.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Settings.h"

namespace {

// Runs the event loop for 30 ms, so that events queued by the calls before it, such as shows,
// layouts and repaints, are handled before a test reads the result.
void settle() {
    QTest::qWait(30);
}

} // namespace

// Lays the whole main view out at a fixed size first, because the height and position checks below
// need real geometry. The tab's index ties everything together: the button, its tag, its title,
// its icon and its page must agree on it.
TEST(MainTabs, SixTabsWithTheirTagsTextsAndIcons) {
    QXMainController main;
    QWidget* view = main.view();
    view->resize(1000, 700);
    view->show();
    settle();
    ASSERT_NE(main.tabs(), nullptr);
    const auto& buttons = main.tabs()->buttons;
    // Stops the test here on another count, since the loop below indexes the buttons up to 5.
    ASSERT_EQ(buttons.size(), 6u);
    const char* names[] = {"进程管理", "进程监控", "网络", "启动项", "设备树", "内核驱动"};
    const char* images[] = {"jinchengguanli_icon1", "jinchengjiankong_icon", "wangluo_icon",
                            "qidongxiang_icon",     "shebeishu_icon",        "neihequdong-icon"};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(buttons[i]->property("tag").toInt(), i);
        // The button's own text has to stay empty: the title is drawn by the child label "tabText"
        // beside the icon, so a text on the button would show a second time.
        EXPECT_TRUE(buttons[i]->text().isEmpty());
        auto* text = buttons[i]->findChild<QLabel*>(QStringLiteral("tabText"));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->text(), QString::fromUtf8(names[i]));
        auto* icon = buttons[i]->findChild<SVGImageView*>(QStringLiteral("tabIcon"));
        ASSERT_NE(icon, nullptr);
        ASSERT_TRUE(icon->svgFile.has_value());
        // Compares only the end of the path, so the folder the icons are loaded from may change.
        // For tab 2 the path has to end in "wangluo_icon.svg".
        EXPECT_TRUE(icon->svgFile->endsWith(QString::fromLatin1(images[i]) + ".svg"));
        EXPECT_FALSE(icon->image().isNull());
        EXPECT_EQ(buttons[i]->height(), 80);
        // Pages: each one says plainly that it is not built yet.
        auto* page = qobject_cast<QLabel*>(main.pages()->page(i));
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(page->text().contains(QString::fromUtf8(names[i])));
        EXPECT_TRUE(page->text().contains(QStringLiteral("尚未构建")));
    }
    EXPECT_EQ(buttons[0]->mapTo(view, QPoint(0, 0)).y(), 40);
    EXPECT_EQ(main.pages()->tabViewItemCount(), 6);
    EXPECT_EQ(main.pages()->selectedTabViewItemIndex(), 0);
    // Tab 0 has its fill without anybody having selected it, which matches the page index 0 above:
    // buttons and pages start in step.
    ASSERT_TRUE(ViewAppearance::_backgroundColor(buttons[0]).has_value());
    EXPECT_EQ(ViewAppearance::_backgroundColor(buttons[0])->name(), QStringLiteral("TabBgColor"));
}

// Follows a selection along its path: a press on a tab posts mainTabChanged with the tab's number
// as an int64_t, and the pages switch on that notification. The observer here listens beside the
// page switcher and records the numbers.
TEST(MainTabs, MainTabChangedRoundTripAndOnlyTagsZeroToFive) {
    QXMainController main;
    main.view()->resize(1000, 700);
    main.view()->show();
    settle();
    auto* tabs = main.tabs();
    auto* pages = main.pages();
    std::vector<int64_t> posted;
    // The centre is shared by the whole process and the callback holds a reference to the local
    // `posted`, so the token has to be given back before the test returns.
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        QXLeftTabsController::mainTabChanged(), nullptr, [&posted](const ns::Notification& n) {
            // The pointer form of any_cast gives null for another type instead of throwing, so the
            // strings, doubles and empty objects posted further down are passed over.
            if (const auto* v = std::any_cast<int64_t>(&n.object))
                posted.push_back(*v);
        });
    // A press on the button selects (on mouse-down).
    QTest::mousePress(tabs->buttons[3], Qt::LeftButton);
    settle();
    EXPECT_EQ(pages->selectedTabViewItemIndex(), 3);
    // Only the last number is checked, so a post made while the view was being set up would do no
    // harm; the check for emptiness has to come before back().
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back(), 3);
    for (int i = 0; i < 6; ++i) {
        // An unselected tab has no background colour at all rather than a transparent one, so
        // has_value() alone tells which tab is selected.
        const auto colour = ViewAppearance::_backgroundColor(tabs->buttons[i]);
        EXPECT_EQ(colour.has_value(), i == 3) << i;
    }
    // Selecting it again posts again.
    const size_t count = posted.size();
    tabs->selectTab(3);
    settle();
    EXPECT_EQ(posted.size(), count + 1);
    EXPECT_EQ(pages->selectedTabViewItemIndex(), 3);
    // Out of range or not a number: ignored by the page switcher.
    for (std::any bad : {std::any(int64_t(6)), std::any(int64_t(-1)), std::any(int64_t(1) << 40),
                         std::any(std::string("2")), std::any(2.0), std::any()}) {
        // The bad values are chosen to catch careless conversions: 1 << 40 cut to 32 bits would be
        // 0 and select the first page, while "2" and 2.0 would select page 2 if they were
        // converted. Page 3 staying selected rules all of these out.
        ns::NotificationCenter::defaultCenter().post(QXLeftTabsController::mainTabChanged(), bad);
        settle();
        EXPECT_EQ(pages->selectedTabViewItemIndex(), 3);
    }
    // Posted straight to the centre without touching a tab, which shows that the pages follow the
    // notification and not the button.
    ns::NotificationCenter::defaultCenter().post(QXLeftTabsController::mainTabChanged(),
                                                 std::any(int64_t(5)));
    settle();
    EXPECT_EQ(pages->selectedTabViewItemIndex(), 5);
    ns::NotificationCenter::defaultCenter().removeObserver(token);
}

// The selected tab is filled with "TabBgColor" and the others are not, in the light and the dark appearance.
TEST(MainTabs, SelectedTabIsPaintedInTabBgColor) {
    QXMainController main;
    main.view()->resize(1000, 700);
    main.view()->show();
    settle();
    const auto& buttons = main.tabs()->buttons;
    ASSERT_EQ(buttons.size(), 6u);
    // A point of the button away from its icon and title.
    auto fill = [&](int i) { return buttons[i]->grab().toImage().pixelColor(4, 4).name().toStdString(); };
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // The override holds for the whole process, so it is cleared after the loop; otherwise
        // later tests would run in the dark appearance.
        SystemAppearance::setDarkOverride(dark);
        main.tabs()->selectTab(2);
        // The width differs by one point because a resize to the size a widget already has brings
        // no resize event. At 1000 again, the dark round would get no layout pass from this line.
        main.view()->resize(dark ? 1001 : 1000, 700); // a layout pass, as a change of appearance brings
        settle();
        // Both sides are compared as "#rrggbb" text, which leaves out the alpha value and gives a
        // readable message when they differ.
        const std::string tabBg = NamedColor::color(QStringLiteral("TabBgColor"), dark)->name().toStdString();
        EXPECT_EQ(fill(2), tabBg);
        EXPECT_NE(fill(0), tabBg);
        EXPECT_NE(fill(5), tabBg);
    }
    SystemAppearance::setDarkOverride(std::nullopt);
}

TEST(MainTabs, MissingIconLeavesTheTextOnly) {
    QXLeftTabsController tabs;
    // The entry is changed before the first call of view(), so that the tabs are built from the
    // altered name.
    tabs.arr[2][QStringLiteral("image")] = QStringLiteral("no_such_icon");
    tabs.view()->resize(96, 600);
    tabs.view()->show();
    settle();
    auto* icon = tabs.buttons[2]->findChild<SVGImageView*>(QStringLiteral("tabIcon"));
    // The image view itself still has to exist: a missing icon leaves it without a file and with a
    // null image, and the title next to it is untouched.
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->svgFile.has_value());
    EXPECT_TRUE(icon->image().isNull());
    EXPECT_EQ(tabs.buttons[2]->findChild<QLabel*>(QStringLiteral("tabText"))->text(), QStringLiteral("网络"));
}

// Calls the layout and the full-screen handlers directly, in the order a window would go through
// them, so no real change to full screen is needed.
TEST(MainLayoutWindow, ButtonsInTheBandNormalAndFullScreen) {
    MainLayoutWindowController controller;
    QWidget* window = controller.window();
    ASSERT_TRUE(controller.buttons.has_value());
    ASSERT_EQ(controller.buttons->size(), 3u);
    controller.layoutWindowButtons(window, false);
    // The buttons stand in a row from x = 20 with gaps of 6. With buttons 14 wide that would be
    // 20, 40 and 60; the real width is added, so the check holds for other widths too.
    int x = 20;
    for (QPushButton* b : *controller.buttons) {
        EXPECT_EQ(b->x(), x);
        EXPECT_EQ(b->y(), 18); // round((50 - 14) / 2)
        x += b->width() + 6;
    }
    controller.windowDidEnterFullScreen();
    for (QPushButton* b : *controller.buttons)
        EXPECT_EQ(b->y(), 3);
    // The buttons are hidden from the start of the way out of full screen until its end, and come
    // back at their normal height only in windowDidExitFullScreen().
    controller.windowWillExitFullScreen();
    for (QPushButton* b : *controller.buttons)
        EXPECT_TRUE(b->isHidden());
    controller.windowDidExitFullScreen();
    for (QPushButton* b : *controller.buttons) {
        // isHidden() tells whether the button itself was hidden. isVisible() would also be false
        // merely because the window around it is not shown.
        EXPECT_FALSE(b->isHidden());
        EXPECT_EQ(b->y(), 18);
    }
}

namespace {

// Answers the probe with a fixed result and counts the requests.
class ProbeProxy : public QXKXpcPS {
  public:
    // Atomic, as the test's thread changes and reads these while a request may be running on
    // another one.
    std::atomic<int32_t> result{4};
    std::atomic<int> requests{0};
    // Counts first and then answers at once on the caller's thread. A test that sees the count go
    // up therefore can't assume that the answer has been handled yet.
    void tryNewEsClient(std::function<void(int32_t)> cb) override {
        ++requests;
        cb(result);
    }
    // The remaining requests do nothing and never call back, so code under test that waited for
    // one of their answers would wait without end.
    void isFilterRuning(std::function<void(bool)>) override {}
    void getAllProcs(std::function<void(ns::Value::Array)>) override {}
    void allPids(std::function<void(ns::Bytes)>) override {}
    void procInfo(int32_t, std::function<void(OptData)>) override {}
    void procTaskInfo(int32_t, std::function<void(ns::Bytes)>) override {}
    void threadsForPid(int32_t, std::function<void(DataList)>) override {}
    void cpu_usage(int32_t, std::function<void(int32_t)>) override {}
    void cpu_time(int32_t, std::function<void(double)>) override {}
    void mmblkInfoForPid(int32_t, std::function<void(DataList)>) override {}
    void fdsInfo(int32_t, std::function<void(DataList)>) override {}
    void sockfdInfo(int32_t, std::function<void(DataList)>) override {}
    void netList(std::function<void(ns::Value::Array)>) override {}
    void proc_terminate(int32_t, std::function<void(int32_t)>) override {}
    void proc_kill(int32_t, int32_t, std::function<void(bool)>) override {}
    void reload(int32_t, std::function<void(ns::Value)>) override {}
    void memDataForPid(int32_t, uint64_t, uint32_t, std::function<void(OptData)>) override {}
    void daemons(std::string, std::function<void(OptData, OptError)>) override {}
    void agents(std::string, std::function<void(OptData, OptError)>) override {}
    void plist(std::string, bool, std::function<void(bool, OptError)>) override {}
    void deletePlist(std::string, std::function<void(bool, OptError)>) override {}
    void recorder(bool, std::function<void(bool, OptError)>) override {}
};

// Opens the guide from its storyboard in a centred window and hands out both objects. The
// controller goes when its window does, so callers keep both in a QPointer, which turns null at
// deletion and is what the tests wait for.
QWidget* openGuide(QPointer<GFDAController>& out) {
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Guide"));
    auto* guide = storyboard->instantiate<GFDAController>(QStringLiteral("GFDAController"));
    out = guide;
    QWidget* window = WindowController::windowWithContent(guide, WindowController::styleTitled |
                                                                     WindowController::styleClosable);
    WindowController::showCentered(window);
    return window;
}

} // namespace

// The bit with the value 4 alone decides. 3 is binary 011, lacks it and closes the guide; 5 is
// 101, has it and keeps the guide open. So 0 to 3 close and 4 to 7 stay, whatever the two lower
// bits say.
TEST(Guides, FullDiskGuideClosesOnResultsWithoutBitFourAndStaysOtherwise) {
    auto proxy = std::make_shared<ProbeProxy>();
    GFDAController::setProxySource([proxy] { return proxy; });
    for (int32_t result : {0, 1, 2, 3, 4, 5, 6, 7}) {
        SCOPED_TRACE(result);
        proxy->result = result;
        // Set back before the guide opens, so that the counts below belong to this guide alone.
        proxy->requests = 0;
        QPointer<GFDAController> guide;
        QPointer<QWidget> window = openGuide(guide);
        ASSERT_TRUE(guide);
        const bool closes = (result & 4) == 0;
        if (closes) {
            // After about one interval plus the round trip.
            EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 30000));
            EXPECT_TRUE(guide.isNull()); // the controller went with its window: polling stopped
        } else {
            // Results that keep it open, each handled before the next request (a busy machine fires the poll
            // timer late, and a fixed wait may see fewer than two).
            EXPECT_TRUE(QTest::qWaitFor([&] { return proxy->requests.load() >= 3; }, 30000));
            // The third request was counted before it was answered, so whatever its answer queued
            // is handled here before the window is looked at.
            QCoreApplication::processEvents();
            EXPECT_FALSE(window.isNull());
            EXPECT_GE(proxy->requests.load(), 2);
            window->close();
            EXPECT_TRUE(QTest::qWaitFor([&] { return guide.isNull(); }, 30000));
            // Read only after the controller is gone. If a poll timer had outlived it, the count
            // would go on rising during the wait that follows.
            const int after = proxy->requests;
            QTest::qWait(300);
            EXPECT_EQ(proxy->requests.load(), after);
        }
    }
    // Drops the source together with the shared pointer it holds, so that guides in later tests
    // don't ask this proxy.
    GFDAController::setProxySource({});
}

TEST(Guides, NoRequestsUntilTheClientIsRegistered) {
    auto proxy = std::make_shared<ProbeProxy>();
    // 0 would close the guide with the first answer. A window still open after the wait therefore
    // confirms what the request count says: nothing was asked.
    proxy->result = 0;
    std::atomic<bool> registered{false};
    // Gives null until `registered` is set. The lambda refers to that local flag, so the source
    // has to be cleared before the test ends.
    GFDAController::setProxySource(
        [proxy, &registered]() -> std::shared_ptr<QXKXpcPS> { return registered ? proxy : nullptr; });
    QPointer<GFDAController> guide;
    QPointer<QWidget> window = openGuide(guide);
    QTest::qWait(500);
    EXPECT_FALSE(window.isNull());
    EXPECT_EQ(proxy->requests.load(), 0);
    // The guide is already open at this point, so it passes only if it asks the source again on a
    // later poll instead of keeping the first null.
    registered = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 30000));
    EXPECT_GE(proxy->requests.load(), 1);
    GFDAController::setProxySource({});
}

TEST(Guides, InstallGuideShowsFirstTabAndItsButtonMarksItself) {
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Guide"));
    auto* guide = storyboard->instantiate<InstallSEController>(QStringLiteral("InstallSEController"));
    ASSERT_NE(guide, nullptr);
    QPointer<QWidget> window = WindowController::windowWithContent(
        guide, WindowController::styleTitled | WindowController::styleClosable);
    WindowController::showCentered(window);
    ASSERT_TRUE(guide->tabView);
    EXPECT_EQ(guide->tabView->currentIndex(), 0);
    EXPECT_GE(guide->tabView->count(), 1);
    // Calls the controller's close() directly; the window has to be deleted by it, not just
    // hidden, for the QPointer to turn null.
    guide->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 30000));
}

TEST(MenuWindows, AboutTwiceOpensTwoCentredWindowsWithTheVersion) {
    // Stands in for the app's own dictionary in the about windows opened from here on. An empty
    // map means a dictionary without a version, while nullopt at the end takes the replacement
    // away.
    AboutViewController::setInfoDictionaryForTesting(
        QMap<QString, QString>{{"CFBundleShortVersionString", "3.2.1"}});
    MenuDelegate menu;
    QPointer<QWidget> first = menu.about();
    QPointer<QWidget> second = menu.about();
    settle();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.data(), second.data());
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(second->isVisible());
    const QRect screen = first->screen()->availableGeometry();
    for (QWidget* w : {first.data(), second.data()}) {
        // Centres are whole numbers, so a width or height that can't be halved evenly moves them
        // slightly; two points of difference are allowed for that.
        EXPECT_LE(std::abs(w->frameGeometry().center().x() - screen.center().x()), 2);
        EXPECT_LE(std::abs(w->frameGeometry().center().y() - screen.center().y()), 2);
        auto* about = w->findChild<AboutViewController*>();
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(about->versionL->text(), QStringLiteral("3.2.1"));
        EXPECT_EQ(about->versionL->font().pixelSize(), 12);
        EXPECT_EQ(about->titleL->text(), QStringLiteral("Tarvex"));
    }
    // No version in the dictionary: the field keeps its text, the font is still set.
    AboutViewController::setInfoDictionaryForTesting(QMap<QString, QString>{});
    QPointer<QWidget> third = menu.about();
    auto* about = third->findChild<AboutViewController*>();
    EXPECT_EQ(about->versionL->text(), QStringLiteral("版本"));
    EXPECT_EQ(about->versionL->font().pixelSize(), 12);
    AboutViewController::setInfoDictionaryForTesting(std::nullopt);
    for (QWidget* w : {first.data(), second.data(), third.data()})
        w->close();
}

// The panel is as large as its content: the whole icon and the whole "取消" button show inside the 20-point
// insets (it starts at 400 x 100, too low for the 80-point icon).
TEST(MenuWindows, UpdatePanelShowsItsWholeContent) {
    MenuDelegate menu;
    QPointer<QWidget> window = menu.checkUpdate();
    settle();
    auto* icon = window->findChild<SVGImageView*>(QStringLiteral("appIcon"));
    ASSERT_NE(icon, nullptr);
    QPushButton* cancel = window->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    // At the expected size of 400 x 120 this is the area from (20, 20) with 360 x 80, exactly as
    // high as the icon.
    const QRect inside = window->rect().adjusted(20, 20, -20, -20);
    // Mapped to the window, because the position of a nested widget counts from its parent, and
    // the insets are measured from the window's edge.
    const QRect iconRect(icon->mapTo(window, QPoint(0, 0)), icon->size());
    const QRect cancelRect(cancel->mapTo(window, QPoint(0, 0)), cancel->size());
    EXPECT_EQ(iconRect, QRect(20, 20, 80, 80));
    EXPECT_TRUE(inside.contains(cancelRect)) << cancelRect.y() << "+" << cancelRect.height() << " in "
                                              << window->height();
    // QRect counts its last point in, so the corner is (379, 99). A button of 75 x 20 then starts
    // at (305, 80).
    EXPECT_EQ(cancelRect.bottomRight(), inside.bottomRight());
    EXPECT_EQ(window->width(), 400);
    EXPECT_EQ(window->height(), 120);
    window->close();
}

TEST(MenuWindows, UpdatePanelCancelClosesOnlyItsOwnWindow) {
    MenuDelegate menu;
    QPointer<QWidget> a = menu.checkUpdate();
    QPointer<QWidget> b = menu.checkUpdate();
    settle();
    EXPECT_EQ(a->windowTitle(), QStringLiteral("检查更新"));
    auto* bar = a->findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->maximum(), 0); // indeterminate
    EXPECT_TRUE(a->findChild<KEPLabel*>() != nullptr);
    // Looked up by its title rather than taken as the first button found, so the test goes on
    // working if the panel gets another button.
    QPushButton* cancel = nullptr;
    for (auto* button : a->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("取消"))
            cancel = button;
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->size(), QSize(75, 20));
    cancel->click();
    // Waits for the deletion of the first window; the second comes from the same MenuDelegate and
    // must be left alone, which shows that the button acts on its own window.
    EXPECT_TRUE(QTest::qWaitFor([&] { return a.isNull(); }, 30000));
    EXPECT_FALSE(b.isNull());
    EXPECT_TRUE(b->isVisible());
    b->close();
}

TEST(MenuWindows, HelpOpensTheMakersPage) {
    QUrl opened;
    // Catches the address instead of starting a browser; true reports it as opened. The lambda
    // writes to a local variable, so the opener is removed again before the test ends.
    Workspace::setOpener([&opened](const QUrl& url) {
        opened = url;
        return true;
    });
    MenuDelegate menu;
    menu.help();
    Workspace::setOpener({});
    EXPECT_EQ(opened.toString().toStdString(), ns::Settings::shared().webPage());
}

TEST(ClosableAlert, ClosingEndsTheModalRun) {
    struct Case {
        int buttons;
        int expected;
    };
    // What closing answers depends on the number of buttons. With one or two it is closedResponse;
    // from three on it is 1002, the answer of the third button. The row with four shows that the
    // third counts, not the last.
    for (const Case c : {Case{3, 1002}, Case{1, CloseableAlert::closedResponse},
                         Case{2, CloseableAlert::closedResponse}, Case{4, 1002}}) {
        SCOPED_TRACE(c.buttons);
        CloseableAlert alert;
        alert.setMessageText(QStringLiteral("确认"));
        for (int i = 0; i < c.buttons; ++i)
            alert.addButtonWithTitle(QStringLiteral("按钮%1").arg(i));
        EXPECT_TRUE(alert.window()->windowFlags() & Qt::WindowCloseButtonHint);
        QPointer<QMessageBox> box = alert.window();
        // runModal() blocks until the alert is answered, so the closing has to be scheduled before
        // it and fires inside its event loop. The guarded pointer covers a box that is already
        // gone by then.
        QTimer::singleShot(100, [box] {
            if (box)
                box->close();
        });
        const int response = alert.runModal();
        EXPECT_EQ(response, c.expected);
        EXPECT_FALSE(box->isVisible());
    }
}

TEST(ClosableAlert, ButtonsStillAnswerTheirNumbers) {
    CloseableAlert alert;
    alert.addButtonWithTitle(QStringLiteral("一"));
    QAbstractButton* second = alert.addButtonWithTitle(QStringLiteral("二"));
    alert.addButtonWithTitle(QStringLiteral("三"));
    // Scheduled ahead for the same reason as the closing above. The second button answers 1001,
    // one below the third's 1002, so being closeable doesn't shift the numbers.
    QTimer::singleShot(100, [second] { second->click(); });
    EXPECT_EQ(alert.runModal(), 1001);
}

// Pictures of the shell's screens for a person to look at (offscreen rendering), in shell_screens/: in the
// light appearance, and in the dark one (with "_dark" after the name). The service's alert among them.
TEST(Screens, SavePicturesOfTheShellScreens) {
    // The folder is set by the build. mkpath() also makes missing parents and is content with a
    // folder that already exists.
    const QString dir = QStringLiteral(TARVEX_SCREENS_DIR);
    QDir().mkpath(dir);
    // Kept for two uses: both rounds start from a copy of it, so roles not set for the dark one
    // keep their colours, and it is put back at the end.
    const QPalette system = QApplication::palette();
    for (bool dark : {false, true}) {
        SystemAppearance::setDarkOverride(dark);
        QPalette palette = system;
        if (dark) {
            // The appearance override doesn't change the application's palette, which ordinary Qt
            // widgets paint with, so the dark colours are set here as well. The first pair is
            // spelt out to give the braced ones after it their type.
            for (auto [role, colour] : {std::pair{QPalette::Window, QColor(0x2b, 0x2b, 0x2d)},
                                        {QPalette::Button, QColor(0x3a, 0x3d, 0x42)},
                                        {QPalette::Base, QColor(0x1e, 0x1e, 0x20)},
                                        {QPalette::WindowText, QColor(Qt::white)},
                                        {QPalette::ButtonText, QColor(Qt::white)},
                                        {QPalette::Text, QColor(Qt::white)}})
                palette.setColor(role, colour);
        }
        QApplication::setPalette(palette);
        // Waits for layout and painting, then draws the widget into a file. "about" becomes
        // about.png in the light round and about_dark.png in the dark one, so the rounds don't
        // overwrite each other. A failed save is reported, but the remaining pictures are still
        // made.
        auto save = [&dir, dark](QWidget* w, const char* name) {
            QTest::qWait(50);
            const QString path = dir + "/" + QString::fromLatin1(name) + (dark ? "_dark" : "") + ".png";
            EXPECT_TRUE(w->grab().save(path)) << path.toStdString();
        };
        {
            auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Main"));
            auto* controller = storyboard->instantiate<WindowController>(QStringLiteral("MainWindowController"));
            ASSERT_NE(controller, nullptr);
            controller->window()->resize(1280, 800);
            controller->showWindow();
            save(controller->window(), "main_window");
            auto* main = qobject_cast<MainWindowController*>(controller);
            ASSERT_NE(main, nullptr);
            main->mainController()->tabs()->selectTab(4);
            QTest::qWait(30);
            save(controller->window(), "main_window_tab4");
            delete controller;
        }
        for (const char* id : {"InstallSEController", "GFDAController"}) {
            // Without a proxy the full disk guide sends no request, so no answer can close its
            // window before the picture is taken.
            GFDAController::setProxySource([] { return nullptr; });
            auto* guide =
                Storyboard::storyboardWithName(QStringLiteral("Guide"))->instantiateControllerWithIdentifier(id);
            QPointer<QWidget> window = WindowController::windowWithContent(
                guide, WindowController::styleTitled | WindowController::styleClosable);
            WindowController::showCentered(window);
            // The identifier serves as the picture's name too, as in GFDAController_dark.png.
            save(window, id);
            window->close();
            GFDAController::setProxySource({});
        }
        MenuDelegate menu;
        QPointer<QWidget> about = menu.about();
        save(about, "about");
        about->close();
        QPointer<QWidget> update = menu.checkUpdate();
        save(update, "check_update");
        update->close();
        // The alert of a service that does not come.
        ServiceAlert::shared().tell();
        // The test gets no pointer to the alert's box, so it searches the top-level windows. Only
        // a visible one counts, since a box closed in the light round may still exist in the dark
        // one.
        QPointer<QMessageBox> told;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                told = box;
        ASSERT_TRUE(told);
        save(told, "service_alert");
        told->close();
    }
    // Palette and appearance belong to the whole application, so both are put back for whatever
    // runs next.
    QApplication::setPalette(system);
    SystemAppearance::setDarkOverride(std::nullopt);
}
