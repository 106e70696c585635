/*
 * Drives widgets and helpers as a user or caller would, then reads back palettes, grabbed pixels,
 * selections and menus. View colours are stored per view and applied again by an installed hook,
 * whose token shows that it is there. Action closures replace one another on their sender. The
 * search field works with a shared hook that remembers which text view last asked for a context
 * menu. The appearance override, the application palette, the tool tip and that hook's mark are
 * shared by the whole process, so a test must set or restore them before another depends on them.
 */
#include "ActionHandler.h"
#include "DarkAppearance.h"
#include "KEPLabel.h"
#include "MenuComboBox.h"
#include "NamedColor.h"
#include "OwningViewController.h"
#include "PlainToolTip.h"
#include "QXSearchFeild.h"
#include "QXTextField.h"
#include "QXTextViewHook.h"
#include "SystemAppearance.h"
#include "VcomBox.h"
#include "VerticallyCenteredComboBoxCell.h"
#include "VerticallyCenteredTextFieldCell.h"
#include "ViewAppearance.h"
#include "ViewController.h"

#include "ShownToolTip.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

TEST(ViewAppearanceTest, SettingTwiceInstallsOneHookAndTheSecondColourWinsAtOnce) {
    QWidget view;
    EXPECT_EQ(ViewAppearance::aspectToken(&view), nullptr);
    ViewAppearance::set_backgroundColor(&view, QColor(Qt::red));
    // The token stands for the installed hook. Comparing this pointer after later setters shows
    // that no second hook replaced it.
    QObject* token = ViewAppearance::aspectToken(&view);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(view.palette().color(QPalette::Window), QColor(Qt::red));
    // Qt fills a child widget with its Window colour only when this flag is on, so the palette
    // alone would not be enough.
    EXPECT_TRUE(view.autoFillBackground());
    ViewAppearance::set_backgroundColor(&view, QColor(Qt::green));
    EXPECT_EQ(ViewAppearance::aspectToken(&view), token);
    EXPECT_EQ(view.palette().color(QPalette::Window), QColor(Qt::green));
    // Setting none keeps the hook and leaves the surface as it was.
    ViewAppearance::set_backgroundColor(&view, std::nullopt);
    EXPECT_EQ(ViewAppearance::aspectToken(&view), token);
    // The stored colour is gone although the palette still shows green: clearing stops later
    // updates and does not undo the last one.
    EXPECT_FALSE(ViewAppearance::_backgroundColor(&view));
    EXPECT_EQ(view.palette().color(QPalette::Window), QColor(Qt::green));
}

// Each colour is stored separately. A border that was never set reads back as an invalid QColor,
// and setting it later does not disturb the background.
TEST(ViewAppearanceTest, BackgroundAloneLeavesTheBorderUntouched) {
    QWidget view;
    ViewAppearance::set_backgroundColor(&view, QColor(Qt::blue));
    EXPECT_FALSE(ViewAppearance::layerBorderColor(&view).isValid());
    ViewAppearance::set_borderColor(&view, QColor(Qt::yellow));
    EXPECT_EQ(ViewAppearance::layerBorderColor(&view), QColor(Qt::yellow));
    EXPECT_EQ(ViewAppearance::layerBackgroundColor(&view), QColor(Qt::blue));
}

TEST(ViewAppearanceTest, NamedColourIsResolvedAgainAtEveryLayout) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* view = new QWidget();
    layout->addWidget(view);
    SystemAppearance::setDarkOverride(false);
    // Set while the appearance is light, so the light value is applied at once; the setter is not
    // called again for the dark one.
    ViewAppearance::set_backgroundColor(view, DynamicColor::named(QStringLiteral("ProcDetailBG")));
    const QColor light = view->palette().color(QPalette::Window);
    SystemAppearance::setDarkOverride(true);
    window.resize(200, 200);
    window.show();
    QApplication::processEvents();
    // Changing the size of the shown window forces a layout pass on the child, and that pass is
    // what resolves the name anew.
    window.resize(220, 240);
    QApplication::processEvents();
    const QColor dark = view->palette().color(QPalette::Window);
    SystemAppearance::setDarkOverride(std::nullopt);
    EXPECT_NE(light, dark);
    // The override is already reset here, so resolve() only tells whether the name is valid. The
    // dark value is asked for explicitly with true.
    EXPECT_EQ(dark, DynamicColor::named(QStringLiteral("ProcDetailBG")).resolve().isValid()
                        ? *NamedColor::color(QStringLiteral("ProcDetailBG"), true)
                        : QColor());
}

// What the user sees: every kind of view is filled with its background colour, whichever colour of its
// palette it fills itself with (window, button or base), in the light and the dark appearance.
TEST(ViewAppearanceTest, EveryKindOfViewIsPaintedInItsBackgroundColour) {
    struct Kind {
        const char* name;
        // A factory and not a widget, so that each appearance starts with a fresh view that
        // carries no earlier colour.
        std::function<QWidget*()> make;
    };
    const Kind kinds[] = {
        {"plain view", [] { return new QWidget; }},
        {"flat button",
         [] {
             auto* b = new QPushButton;
             // Most styles paint no background for a flat button that is not pressed, which leaves
             // the view's own colour to be seen.
             b->setFlat(true);
             return b;
         }},
        {"text field", [] { return new QLineEdit; }},
        {"table", [] { return new QTableWidget(0, 0); }},
    };
    const QString name = QStringLiteral("TabBgColor");
    for (bool dark : {false, true}) {
        SystemAppearance::setDarkOverride(dark);
        for (const Kind& kind : kinds) {
            // Names the kind and the appearance in a failure message, since the eight combinations
            // share one check.
            SCOPED_TRACE(std::string(kind.name) + (dark ? ", dark" : ", light"));
            std::unique_ptr<QWidget> view(kind.make());
            view->resize(80, 40);
            ViewAppearance::set_backgroundColor(view.get(), DynamicColor::named(name));
            // grab() renders a widget even if it was never shown. The pixel read below is the
            // centre of the 80 by 40 view, away from any frame.
            const QImage shot = view->grab().toImage();
            EXPECT_EQ(shot.pixelColor(40, 20).name().toStdString(),
                      NamedColor::color(name, dark)->name().toStdString());
        }
    }
    // The override outlives this test, so it is put back to follow the system.
    SystemAppearance::setDarkOverride(std::nullopt);
}

// A border colour shows once the view's border has a width: drawn along the edges, over what the view paints,
// in the colour of the appearance in force.
TEST(ViewAppearanceTest, BorderIsDrawnWithItsWidthAndFollowsTheAppearance) {
    QWidget view;
    view.resize(60, 40);
    ViewAppearance::set_backgroundColor(&view, QColor(Qt::white));
    ViewAppearance::set_borderColor(&view, DynamicColor::named(QStringLiteral("UseageBorder")));
    // Each call grabs the view anew, so a check sees the state at that moment and not an earlier
    // picture.
    auto pixel = [&](int x, int y) { return view.grab().toImage().pixelColor(x, y).name().toStdString(); };
    EXPECT_EQ(pixel(0, 20), "#ffffff"); // no width yet: nothing drawn, as a layer's border of width 0
    ViewAppearance::setLayerBorderWidth(&view, 2);
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        SystemAppearance::setDarkOverride(dark);
        // 61 differs from 60, so the dark round really changes the size. The points checked below
        // do not depend on the width.
        view.resize(dark ? 61 : 60, 40); // a layout pass, as a change of appearance brings
        const std::string border =
            NamedColor::color(QStringLiteral("UseageBorder"), dark)->name().toStdString();
        // A border of 2 covers columns 0 and 1, the top row, and row 39, the last of 40. The
        // centre has to keep the background.
        EXPECT_EQ(pixel(0, 20), border);
        EXPECT_EQ(pixel(1, 20), border);
        EXPECT_EQ(pixel(30, 0), border);
        EXPECT_EQ(pixel(30, 39), border);
        EXPECT_EQ(pixel(30, 20), "#ffffff");
    }
    SystemAppearance::setDarkOverride(std::nullopt);
}

// The armed failure hits one install. The first setter still colours the view but leaves no token;
// the second finds none and tries again, even though the colour is the same.
TEST(ViewAppearanceTest, FailedInstallIsRetriedByTheNextSetter) {
    QWidget view;
    ViewAppearance::failNextInstallForTesting();
    ViewAppearance::set_backgroundColor(&view, QColor(Qt::red));
    EXPECT_EQ(ViewAppearance::aspectToken(&view), nullptr);
    EXPECT_EQ(view.palette().color(QPalette::Window), QColor(Qt::red)); // still applied at once
    ViewAppearance::set_backgroundColor(&view, QColor(Qt::red));
    EXPECT_NE(ViewAppearance::aspectToken(&view), nullptr);
}

TEST(ViewAppearanceTest, RemovingTheTokenRemovesTheHook) {
    QWidget view;
    ViewAppearance::set_backgroundColor(&view, QColor(Qt::red));
    // The token's lifetime is the hook's lifetime: deleting it takes the hook off. The palette is
    // then cleared, and the resize must not bring the red back.
    delete ViewAppearance::aspectToken(&view);
    view.setPalette(QPalette());
    view.resize(50, 50);
    QApplication::processEvents();
    EXPECT_NE(view.palette().color(QPalette::Window), QColor(Qt::red));
}

// A sender holds one closure. Setting another drops the first without adding a second connection,
// which would show as a count above 1.
TEST(ActionHandlerTest, ReplacedClosureIsTheOnlyOneCalled) {
    QPushButton button;
    int first = 0, second = 0;
    ActionHandler::setActionHandler(&button, [&](QWidget*) { ++first; });
    ActionHandler::setActionHandler(&button, [&](QWidget* sender) {
        EXPECT_EQ(sender, &button);
        ++second;
    });
    button.click();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(ActionHandler::actionHandler(&button));
    // A null closure clears the handler; a click after that has to do nothing and leave the count
    // at 1.
    ActionHandler::setActionHandler(&button, nullptr);
    EXPECT_FALSE(ActionHandler::actionHandler(&button));
    button.click();
    EXPECT_EQ(second, 1);
}

// Replacing the stored closure must not destroy the one still running. The first click adds 1 and
// installs the new closure, the second click adds 10, which gives 11.
TEST(ActionHandlerTest, ClosureMayReplaceItselfWhileRunning) {
    QPushButton button;
    int calls = 0;
    ActionHandler::setActionHandler(&button, [&](QWidget* sender) {
        ++calls;
        ActionHandler::setActionHandler(sender, [&](QWidget*) { calls += 10; });
    });
    button.click();
    button.click();
    EXPECT_EQ(calls, 11);
}

TEST(ActionHandlerTest, MenuItemsCallTheirClosureWithThemselves) {
    QAction item(QStringLiteral("导出"));
    QAction* got = nullptr;
    int calls = 0;
    // The 100 makes a leftover closure visible: if it still ran, the count after one trigger would
    // be 101 and not 1.
    ActionHandler::setActionHandler(&item, [&](QAction*) { calls += 100; });
    ActionHandler::setActionHandler(&item, [&](QAction* sender) {
        got = sender;
        ++calls;
    });
    item.trigger();
    EXPECT_EQ(got, &item);
    EXPECT_EQ(calls, 1);
    // An empty closure of the item kind clears the handler, so the next trigger leaves the count
    // unchanged.
    ActionHandler::setActionHandler(&item, ActionHandler::ItemHandler());
    item.trigger();
    EXPECT_EQ(calls, 1);
}

TEST(ActionHandlerTest, ComboAndLineEditActions) {
    QComboBox combo;
    combo.addItems({QStringLiteral("a"), QStringLiteral("b")});
    int comboCalls = 0;
    ActionHandler::setActionHandler(&combo, [&](QWidget*) { ++comboCalls; });
    // Emitted by hand in place of a user's pick, which avoids opening the list. The action hangs
    // on activated, the signal Qt sends for a choice by the user.
    emit combo.activated(1);
    EXPECT_EQ(comboCalls, 1);
    QLineEdit edit;
    int editCalls = 0;
    ActionHandler::setActionHandler(&edit, [&](QWidget*) { ++editCalls; });
    // Return in the line edit is its action; typing alone is not tried here.
    QTest::keyClick(&edit, Qt::Key_Return);
    EXPECT_EQ(editCalls, 1);
}

// No value clears the field here, while the icon cell keeps its last text when its name is taken
// away.
TEST(QXTextFieldTest, NoneIsTheEmptyText) {
    QXTextField field;
    field.setStringValue(QStringLiteral("x"));
    field.setStringValue(std::nullopt);
    EXPECT_EQ(field.stringValue(), QString());
    EXPECT_TRUE(field.stringValue().isEmpty());
}

TEST(KEPLabelTest, ReadOnlySelectableClearLabel) {
    KEPLabel label;
    EXPECT_FALSE(label.isEditable());
    EXPECT_TRUE(label.isReadOnly());
    EXPECT_FALSE(label.isBordered());
    EXPECT_TRUE(label.isSelectable());
    EXPECT_EQ(label.backgroundColor().alpha(), 0);
    EXPECT_TRUE(label.allowsExpansionToolTips());
    label.setStringValue(QStringLiteral("/System/Library/CoreServices/Finder.app"));
    // Being read-only must not prevent selection, since that is how a user copies text from the
    // label.
    label.selectAll();
    EXPECT_EQ(label.selectedText(), label.stringValue());
}

// Outside text in a tool tip shows as written, never as HTML: the helper's tips, and the tip of a label too
// narrow for its text.
TEST(PlainToolTipTest, OutsideTextShowsAsWritten) {
    // An empty input stays empty and is not wrapped in markup, because Qt shows no tool tip for an
    // empty string.
    EXPECT_EQ(plainToolTip(QString()), QString());
    KEPLabel label;
    // At 20 pixels the texts do not fit. The assertion on isTruncated() below confirms that before
    // the tip is asked for.
    label.resize(20, 20);
    label.show();
    for (const QString& text : htmlLikeTexts() + QStringList{QStringLiteral("/usr/bin/grep")}) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(shownToolTip(plainToolTip(text)), text);
        label.setStringValue(text);
        ASSERT_TRUE(label.isTruncated());
        // Sent straight to the label in place of waiting for the mouse to rest. QToolTip::text()
        // then gives the tip that the label put up.
        QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), label.mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(&label, &help);
        EXPECT_EQ(shownToolTip(QToolTip::text()), text);
    }
    // The tool tip is shared by the application and would otherwise stay up for later tests.
    QToolTip::hideText();
}

TEST(VerticalCentringTest, Table) {
    struct Case {
        QRectF inherited;
        double needed;
        QRectF result;
    };
    // The spare height is halved and added to y: 30 - 17 = 13 gives 6.5, and 22 - 16 = 6 turns y =
    // 10 into 13. If the text needs as much as there is, or more, the rectangle stays as it was,
    // so y never moves above the top.
    const Case cases[] = {
        {QRectF(0, 0, 100, 30), 17, QRectF(0, 6.5, 100, 17)},
        {QRectF(0, 0, 100, 30), 30, QRectF(0, 0, 100, 30)},
        {QRectF(0, 0, 100, 30), 40, QRectF(0, 0, 100, 30)},
        {QRectF(5, 10, 80, 22), 16, QRectF(5, 13, 80, 16)},
    };
    // The needed width of 50 has no effect; the results keep the inherited x and width.
    for (const Case& c : cases)
        EXPECT_EQ(VerticallyCenteredTextFieldCell::centred(c.inherited, QSizeF(50, c.needed)), c.result);

    VerticallyCenteredTextFieldCell text(QStringLiteral("abc"));
    const QRectF bounds(0, 0, 120, 40);
    const QRectF drawn = text.drawingRectForBounds(bounds);
    // Here the needed height comes from the cell's own measurement, and the centre has to stay
    // that of the rectangle before centring.
    EXPECT_EQ(drawn.height(), text.cellSizeForBounds(bounds).height());
    EXPECT_NEAR(drawn.center().y(), text.inheritedDrawingRectForBounds(bounds).center().y(), 1e-9);
    VerticallyCenteredComboBoxCell combo(QStringLiteral("abc"));
    // The combo cell centres its drawing rectangle but leaves the title rectangle as inherited, so
    // the two must not be swapped.
    EXPECT_EQ(combo.titleRectForBounds(bounds), combo.inheritedDrawingRectForBounds(bounds));
    EXPECT_NEAR(combo.drawingRectForBounds(bounds).center().y(), bounds.center().y(), 1e-9);
    VcomBox box;
    EXPECT_EQ(box.count(), 0);
}

TEST(MenuComboBoxTest, ClickShowsAMenuOfTheValuesAndAPickIsReported) {
    QWidget window;
    auto* box = new MenuComboBox(&window);
    box->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    box->setGeometry(10, 10, 120, 24);
    window.resize(200, 100);
    window.show();
    QApplication::processEvents();
    int calls = 0;
    // The closure is called with the box itself, after a pick from the menu.
    box->chenged = [&](MenuComboBox* sender) {
        EXPECT_EQ(sender, box);
        ++calls;
    };
    QTest::mouseClick(box, Qt::LeftButton);
    // The menu is already available when mouseClick() returns, so opening it does not block the
    // caller.
    QMenu* menu = box->shownMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 3);
    // The menu is about as wide as the box, with 4 pixels of tolerance.
    EXPECT_GE(menu->minimumWidth(), 120 - 4);
    // In the box's own coordinates: its left edge, and 3 pixels below its height of 24.
    EXPECT_EQ(box->shownMenuLocation(), QPoint(0, 24 + 3));
    // Each item carries the index of its value, so a pick selects by position and equal texts
    // would not be confused.
    EXPECT_EQ(menu->actions()[1]->data().toInt(), 1);
    menu->actions()[1]->trigger();
    EXPECT_EQ(box->currentIndex(), 1);
    EXPECT_EQ(calls, 1);
    // An open popup would take the mouse input of the tests that follow.
    menu->close();
}

TEST(MenuComboBoxTest, AValueThatIsNoTextShowsNoMenu) {
    MenuComboBox box;
    // One value that is not text, the 42, suppresses the whole menu and not just its own item.
    box.setObjectValues({QStringLiteral("a"), 42});
    box.resize(100, 24);
    box.show();
    QApplication::processEvents();
    QTest::mouseClick(&box, Qt::LeftButton);
    EXPECT_EQ(box.shownMenu(), nullptr);
    MenuComboBox empty;
    empty.show();
    QTest::mouseClick(&empty, Qt::LeftButton);
    ASSERT_NE(empty.shownMenu(), nullptr); // an empty list pops up an empty menu
    EXPECT_TRUE(empty.shownMenu()->actions().isEmpty());
    empty.shownMenu()->close();
}

// The mark set by a context menu is good for one selection change. The rule is tried directly on
// willChangeSelection(), with ranges given as location and length, so a caret is a range of length
// 0.
TEST(QXSearchFeildTest, FirstSelectionAfterAContextMenuBecomesACaretAtItsEnd) {
    QXSearchFeild field;
    QXTextViewHook* hook = QXTextViewHook::share();
    const String::Range word{4, 6}; // "kernel" in "pid kernel"
    // Before any context menu: unchanged.
    hook->setLast(nullptr);
    EXPECT_EQ(field.willChangeSelection(&field, {}, word), word);
    // After the menu was asked for in this field: a caret after the word, once.
    hook->setLast(&field);
    // The word starts at 4 and has 6 characters, so the caret goes to 4 + 6 = 10.
    EXPECT_EQ(field.willChangeSelection(&field, {}, word), (String::Range{10, 0}));
    EXPECT_EQ(hook->last(), nullptr);
    EXPECT_EQ(field.willChangeSelection(&field, {}, word), word); // a later drag selection works normally
    // An empty new selection passes unchanged but clears the mark.
    hook->setLast(&field);
    // There is nothing to collapse, but the mark is used up all the same; left in place it would
    // spoil the next real selection.
    EXPECT_EQ(field.willChangeSelection(&field, {}, (String::Range{3, 0})), (String::Range{3, 0}));
    EXPECT_EQ(hook->last(), nullptr);
    // A mark on another text view leaves this field alone.
    QTextEdit other;
    hook->setLast(&other);
    EXPECT_EQ(field.willChangeSelection(&field, {}, word), word);
    // The mark is still there because it belongs to the other view, which has yet to use it.
    EXPECT_EQ(hook->last(), &other);
}

// The same rule through the field's own selection change, with the mark set by hand in place of a
// menu. The second selection must survive, since the first one used up the mark.
TEST(QXSearchFeildTest, LiveFieldCollapsesTheMarkedSelection) {
    QXSearchFeild field;
    field.setText(QStringLiteral("pid kernel"));
    field.show();
    QXTextViewHook::share()->setLast(&field);
    field.setSelection(4, 6);
    EXPECT_FALSE(field.hasSelectedText());
    EXPECT_EQ(field.cursorPosition(), 10);
    field.setSelection(0, 3);
    EXPECT_EQ(field.selectedText(), QStringLiteral("pid"));
}

// A real right click: on a word, the menu opens and the word does not stay selected (the caret stands after
// it); past the text, where no word is selected, the menu's Select All selects everything.
TEST(QXSearchFeildTest, RightClickOnAWordLeavesTheCaretAfterItAndTheMenuStillWorks) {
    QXSearchFeild field;
    field.setText(QStringLiteral("pid kernel"));
    field.resize(300, 30);
    field.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
    const int middle = field.height() / 2;
    int onKernel = -1;
    // Searches for a pixel whose cursor position is 6, which lies inside "kernel" (4 to 10)
    // whatever the font. If none is found the value stays -1 and the assertion below stops the
    // test.
    for (int x = 0; x < field.width() && onKernel < 0; ++x)
        if (field.cursorPositionAt(QPoint(x, middle)) == 6)
            onKernel = x;
    ASSERT_GE(onKernel, 0);
    // Runs `pick` on the context menu once it is open, then closes it.
    auto rightClick = [&](QPoint at, std::function<void(QMenu*)> pick) {
        bool opened = false;
        // The menu runs its own event loop, so the click does not return while it is open. A timer
        // of 0 fires inside that loop and is the way to reach the menu and close it.
        QTimer::singleShot(0, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                opened = true;
                pick(menu);
                menu->close();
            }
        });
        // Through the window, as the window system delivers it: the press brings the context menu event.
        QTest::mouseClick(field.windowHandle(), Qt::RightButton, {}, at);
        // Lets a timer that has not fired yet run now, because its closure refers to locals that
        // end with this call.
        QApplication::processEvents();
        return opened;
    };
    // Starting at 0 makes sure that the position of 10 below comes from the click.
    field.setCursorPosition(0);
    EXPECT_TRUE(rightClick(QPoint(onKernel, middle), [](QMenu*) {}));
    EXPECT_FALSE(field.hasSelectedText());
    EXPECT_EQ(field.cursorPosition(), 10);
    EXPECT_EQ(QXTextViewHook::share()->last(), nullptr);
    // A later drag selection works normally.
    field.setSelection(0, 3);
    EXPECT_EQ(field.selectedText(), QStringLiteral("pid"));

    // Clears "pid" first, so that the full selection at the end can only come from the menu.
    field.deselect();
    EXPECT_TRUE(rightClick(QPoint(field.width() / 2, middle), [](QMenu* menu) {
        // The item text may hold an & for its shortcut letter and a key name after the words. The
        // first is removed, and the second is why only the start is compared.
        for (QAction* action : menu->actions())
            if (action->text().remove(QLatin1Char('&')).startsWith(QStringLiteral("Select All")))
                action->trigger();
    }));
    EXPECT_EQ(field.selectedText(), QStringLiteral("pid kernel"));
}

// The mark does not own the view. It has to become null when the view is destroyed, or the next
// comparison would use a dangling pointer.
TEST(QXTextViewHookTest, RemembersTheLastTextViewAskedForItsMenuAndForgetsItWhenItGoes) {
    QXTextViewHook* hook = QXTextViewHook::share();
    EXPECT_EQ(hook, QXTextViewHook::share());
    hook->setLast(nullptr);
    auto* edit = new QTextEdit();
    edit->resize(100, 100);
    edit->show();
    QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5), QPoint(5, 5));
    // Deliver only to the filter: the real menu would run a nested loop.
    hook->eventFilter(edit->viewport(), &event);
    // The event arrives at the viewport, the inner widget that receives it in a scroll area, yet
    // the hook must remember the text view around it.
    EXPECT_EQ(hook->last(), edit);
    delete edit;
    EXPECT_EQ(hook->last(), nullptr);
    QPushButton button;
    // A button is no text view, so its context menu sets no mark.
    hook->eventFilter(&button, &event);
    EXPECT_EQ(hook->last(), nullptr);
}

// The container has no controller of its own; the answer comes from its first child view. No
// child, or a child without a controller, gives null.
TEST(OwningViewControllerTest, ControllerOfTheFirstChildView) {
    QWidget container;
    EXPECT_EQ(owningViewController(&container), nullptr);
    auto* plain = new QWidget(&container);
    EXPECT_EQ(owningViewController(&container), nullptr);
    // Removed so that the controller's view becomes the first child.
    delete plain;
    ViewController controller;
    controller.view()->setParent(&container);
    EXPECT_EQ(owningViewController(&container), &controller);
}

// The system's appearance is the application's palette: a dark palette shows named colours in their dark
// form, and views that keep a named background are painted again in it.
TEST(DarkAppearanceTest, ADarkSystemPaletteRepaintsNamedColoursDark) {
    // Kept so that the palette of the whole application can be restored at the end.
    const QPalette system = QApplication::palette();
    QWidget view;
    view.resize(40, 40);
    view.show();
    // Set once and never again in this test; the later colours have to come from the palette
    // change alone.
    ViewAppearance::set_backgroundColor(&view, DynamicColor::named(QStringLiteral("ProcDetailBG")));
    const auto centre = [&] { return view.grab().toImage().pixelColor(20, 20).name().toStdString(); };
    const std::string light = NamedColor::color(QStringLiteral("ProcDetailBG"), false)->name().toStdString();
    EXPECT_FALSE(isDarkAppearance());
    EXPECT_EQ(centre(), light);

    QPalette dark = system;
    // A dark window colour with white text is what makes the appearance count as dark here; no
    // override is set.
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, Qt::white);
    // Changing the application's palette notifies the widgets, and the events run below let the
    // view take up its dark colour.
    QApplication::setPalette(dark);
    QApplication::processEvents();
    EXPECT_TRUE(isDarkAppearance());
    EXPECT_EQ(centre(), NamedColor::color(QStringLiteral("ProcDetailBG"), true)->name().toStdString());

    // Restores the shared palette and also checks the way back: the view has to return to its
    // light colour.
    QApplication::setPalette(system);
    QApplication::processEvents();
    EXPECT_FALSE(isDarkAppearance());
    EXPECT_EQ(centre(), light);
}

} // namespace
