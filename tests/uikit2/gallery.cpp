// Renders the UI kit's SVG views, buttons, switches, containers and main window to PNG files, so that
// their look can be checked by eye. Usage: uikit2_gallery <output folder>
#include "BGView.h"
#include "ContainerViewController.h"
#include "KEPSwitch.h"
#include "LayoutView.h"
#include "MainWindow.h"
#include "NamedColor.h"
#include "NamedImage.h"
#include "PresentAnimator.h"
#include "SVGImageButton.h"
#include "SVGImageView.h"
#include "SelectButton.h"
#include "StatusButton.h"
#include "SwButton.h"
#include "SwitchButton.h"
#include "SystemAppearance.h"
#include "UrlDragIcon.h"
#include "UserButton.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace {
// Set once in main before the first page is drawn; save builds each path from it.
QString outDir;
// Counted instead of stopping, so one unwritable picture does not keep the others from being made;
// main turns it into the exit code.
int failures = 0;

// Runs a nested event loop, so painting, layout and timers go on during the wait. A plain sleep
// would hold them up and the grabs would show unfinished widgets.
void wait(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// grab renders the widget with its children into a pixmap, so the picture does not depend on what
// covers the window on screen.
void save(QWidget* widget, const QString& name) {
    const QString path = QDir(outDir).filePath(name + ".png");
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qUtf8Printable(path));
        ++failures;
        return;
    }
    std::printf("wrote %s\n", qUtf8Printable(path));
}

// Prefers the path NamedImage knows and otherwise points into the source tree. The fallback path
// is returned without checking that the file exists.
QString icon(const QString& name) {
    const QString resource = NamedImage::path(name);
    if (!resource.isEmpty())
        return resource;
    return QStringLiteral(TARVEX_SOURCE_DIR "/resources/images/%1.svg").arg(name);
}

QColor named(const QString& name, const QColor& fallback) {
    return NamedColor::color(name).value_or(fallback);
}

// No layout manages the label, so it must size itself to its text. The parent owns it.
QLabel* caption(const QString& text, QWidget* parent, int x, int y) {
    auto* label = new QLabel(text, parent);
    label->move(x, y);
    label->adjustSize();
    return label;
}

// The short wait lets the show and activation events be handled before the caller grabs the
// window. It does not check that activation succeeded.
void showActive(QWidget* window) {
    window->show();
    window->activateWindow();
    wait(50);
}

void svgViews() {
    // The page lives on the stack and deletes its children, which is why the views made with new
    // are not freed here.
    QWidget page;
    page.resize(520, 250);
    page.setAutoFillBackground(true);
    const QStringList names = {"shuaxin_icon", "tianjia_icon", "daochu_icon", "zidingyi_icon"};
    int x = 20;
    for (const QString& name : names) {
        auto* view = new SVGImageView(&page);
        view->svgFile = icon(name);
        view->color = DynamicColor::named("tabIconColor");
        view->setGeometry(x, 20, 24, 24);
        auto* large = new SVGImageView(&page);
        large->svgFile = icon(name);
        large->color = QColor::fromRgbF(0.0f, 0.48f, 1.0f, 0.5f);
        // Both sizes share a centre: x + 12 for the 24 wide view and x − 8 + 20 for the 40 wide
        // one.
        large->setGeometry(x - 8, 60, 40, 40);
        x += 60;
    }
    caption("24×24 tabIconColor; 40×40 semi-transparent blue", &page, 20, 110);
    auto* empty = new SVGImageView(&page);
    // This view gets one file per appearance instead of a single svgFile, so the same widget can
    // be grabbed in light and dark.
    empty->dic =
        std::map<QString, QString>{{SVGImageView::aquaAppearance, icon("qianse_kongzhuangtai_icon")},
                                   {SVGImageView::darkAquaAppearance, icon("shense_kongzhuangtai_icon")}};
    empty->setGeometry(300, 20, 90, 100);
    caption("appearance dic", &page, 300, 125);
    auto* button = new SVGImageButton(&page);
    button->svgFile = icon("shuaxin_icon");
    button->color = QColor(200, 40, 40);
    button->setFlat(true);
    button->setGeometry(20, 160, 32, 32);
    auto* wide = new SVGImageButton(&page);
    wide->svgFile = icon("daochu_icon");
    // The frame is deliberately not square, to show how the picture is fitted into it.
    wide->setGeometry(70, 160, 64, 40);
    caption("SVGImageButton 32×32 red, 64×40 untinted", &page, 150, 170);
    showActive(&page);
    save(&page, "svg_views");
    // The same page in the dark appearance: the dic view shows its dark file at the next layout pass.
    SystemAppearance::setDarkOverride(true);
    // The page background and the caption text are drawn from the palette, so they are changed by
    // hand to go with the override.
    QPalette dark = page.palette();
    dark.setColor(QPalette::Window, QColor(40, 40, 40));
    dark.setColor(QPalette::WindowText, Qt::white);
    page.setPalette(dark);
    wait(50);
    save(&page, "svg_views_dark");
    // The override is shared by the whole process; left in place it would darken the pages that
    // follow.
    SystemAppearance::setDarkOverride(std::nullopt);
}

void buttons() {
    QWidget page;
    page.resize(520, 170);
    page.setAutoFillBackground(true);
    // Runs parallel to titles: index i picks the status, its caption and the column at 20 + 60 ×
    // i.
    const MouseStatus statuses[] = {msOut, msIn, msDown};
    const char* titles[] = {"msOut", "msIn", "msDown"};
    for (int i = 0; i < 3; ++i) {
        auto* button = new StatusButton(&page);
        button->setGeometry(20 + 60 * i, 20, 36, 36);
        button->setFlat(true);
        // Captures nothing and works on the button it is given, so it stays valid after the loop
        // has moved on. The fallback colours are black at alpha 26 and 56, about 10 and 22
        // percent.
        button->onStatusChanged = [](StatusButton* b) {
            const QColor colour = b->status == msIn     ? named("mouseIn", QColor(0, 0, 0, 26))
                                  : b->status == msDown ? named("mouseDown", QColor(0, 0, 0, 56))
                                                        : QColor(Qt::transparent);
            // HexArgb keeps the alpha; the default name() would drop it and turn the faint tints
            // into solid black.
            b->setStyleSheet(
                QStringLiteral("QPushButton { border: none; border-radius: 3px; background: %1; }")
                    .arg(colour.name(QColor::HexArgb)));
            return true;
        };
        auto* glyph = new SVGImageView(button);
        glyph->svgFile = icon("shuaxin_icon");
        glyph->color = DynamicColor::named("tabIconColor");
        // 6 + 24 + 6 = 36 centres the glyph in the button.
        glyph->setGeometry(6, 6, 24, 24);
        glyph->setToolTip(QStringLiteral("刷新"));
        // No mouse is used for this page, so the status is assigned directly and the handler is
        // called by hand to apply the matching style.
        button->status = statuses[i];
        button->onStatusChanged(button);
        caption(titles[i], &page, 20 + 60 * i, 60);
    }
    auto* sw = new SwButton(&page);
    sw->setTitle(QStringLiteral("开始记录"));
    // Filled before setState, so the title for state 1 is already there when the state changes.
    sw->stateTitle = {{0, QStringLiteral("开始记录")}, {1, QStringLiteral("停止记录")}};
    sw->setState(1);
    sw->setGeometry(220, 20, 100, 30);
    auto* select = new SelectButton(&page);
    select->setText(QStringLiteral("选择"));
    select->setGeometry(330, 20, 80, 30);
    auto* user = new UserButton(&page);
    user->setText(QStringLiteral("进程名"));
    user->setChecked(true);
    user->setGeometry(420, 24, 90, 24);
    auto* drag = new UrlDragIcon(&page);
    drag->setPixmap(QIcon(icon("daochu_icon")).pixmap(32, 32));
    drag->setGeometry(20, 100, 32, 32);
    caption("SwButton (on) / SelectButton / UserButton / UrlDragIcon", &page, 70, 110);
    showActive(&page);
    save(&page, "buttons");
}

void switchButtons() {
    for (bool dark : {false, true}) {
        // Set before the page is built, so its widgets start out in the appearance being drawn.
        // Each page is destroyed at the end of its turn.
        SystemAppearance::setDarkOverride(dark);
        QWidget page;
        page.resize(360, 110);
        page.setAutoFillBackground(true);
        QPalette palette = page.palette();
        palette.setColor(QPalette::Window, dark ? QColor(40, 40, 40) : QColor(246, 246, 246));
        palette.setColor(QPalette::WindowText, dark ? Qt::white : Qt::black);
        page.setPalette(palette);
        struct Item {
            int state;
            bool enabled;
            QSize size;
            const char* text;
        } items[] = {{0, true, {40, 20}, "off"},
                     {1, true, {40, 20}, "on"},
                     {1, false, {40, 20}, "on, disabled"},
                     {0, false, {40, 20}, "off, disabled"},
                     {1, true, {60, 30}, "on 60×30"}};
        // With a step of 70 the fifth button starts at 300 and, being 60 wide, ends exactly at the
        // page width of 360.
        int x = 20;
        for (const auto& item : items) {
            auto* button = new SwitchButton(&page);
            button->setGeometry(x, 20, item.size.width(), item.size.height());
            button->setState(item.state);
            button->setEnabled(item.enabled);
            caption(item.text, &page, x, 60);
            x += 70;
        }
        showActive(&page);
        // Longer than the usual wait, to leave time for a state change that is still being
        // animated.
        wait(700);
        save(&page, dark ? "switch_button_dark" : "switch_button_light");
    }
    SystemAppearance::setDarkOverride(std::nullopt);
}

void kepSwitches() {
    QWidget page;
    page.resize(380, 110);
    page.setAutoFillBackground(true);
    struct Item {
        int state;
        QSize size;
        bool pressed;
        const char* text;
    } items[] = {{1, {50, 20}, false, "on"},
                 {0, {50, 20}, false, "off"},
                 {1, {50, 20}, true, "on, pressed"},
                 {1, {34, 16}, false, "34×16"},
                 {0, {34, 16}, false, "34×16 off"}};
    int x = 20;
    for (const auto& item : items) {
        auto* sw = new KEPSwitch(&page);
        sw->setGeometry(x, 20, item.size.width(), item.size.height());
        // Set without animation, so the switch has its final look at once.
        sw->setState(item.state, false);
        // The pressed look comes from the highlight flag alone; no mouse event is sent.
        sw->setHighlighted(item.pressed);
        caption(item.text, &page, x, 60);
        // The step follows each switch's width: the starts are 20, 95, 170, 245 and 304, and the
        // last one ends at 338 of 380.
        x += item.size.width() + 25;
    }
    showActive(&page);
    wait(100);
    save(&page, "kep_switch_key");

    // A second window takes the activation away, so the same page can be grabbed again with its
    // switches in a window that is not active.
    QWidget other;
    other.resize(10, 10);
    showActive(&other);
    wait(50);
    save(&page, "kep_switch_not_key");
}

void mainWindow() {
    MainWindow window(QRect(0, 0, 640, 400));
    auto* content = window.contentView();
    content->setAutoFillBackground(true);
    auto* line = new LayoutView(content);
    line->setGeometry(0, 40, 640, 1);
    line->setAutoFillBackground(true);
    // The colour is looked up in the layout callback instead of once, so a later layout pass picks
    // up a changed named colour.
    line->onLayout = [](LayoutView* v) {
        QPalette palette = v->palette();
        palette.setColor(QPalette::Window, named("tableHeaderLine", QColor(220, 220, 220)));
        v->setPalette(palette);
    };
    auto* side = new BGView(content);
    side->setBgColor(QColor(236, 238, 241));
    // Starts just below the line at y = 40 and fills the rest of the window: 41 + 359 = 400.
    side->setGeometry(0, 41, 160, 359);
    // Puts the panel beneath its siblings, so it cannot cover them whatever the order of creation.
    side->lower();
    auto* title = new QLabel(QStringLiteral("进程"), content);
    title->move(100, 12);
    window.makeKeyAndOrderFront();
    wait(100);
    save(&window, "main_window");

    // A button pulled out of the content view comes back on the next turn.
    QWidget stray(&window);
    // stray is declared after window and so is destroyed first. It would delete the button along
    // with itself if the button were still its child by then.
    window.buttons[1]->setParent(&stray);
    wait(50);
    save(&window, "main_window_readopted");
}

void presentation() {
    // Declared before the controllers, so it still exists when they are destroyed.
    QWidget holder;
    holder.resize(400, 260);
    holder.setAutoFillBackground(true);
    ContainerViewController presenting;
    presenting.view()->setParent(&holder);
    presenting.view()->setGeometry(0, 0, 400, 260);
    new QLabel(QStringLiteral("下层页面"), presenting.view());
    ContainerViewController presented;
    auto* text = new QLabel(QStringLiteral("弹出页面"), presented.view());
    text->move(20, 20);
    showActive(&holder);
    PresentAnimator animator;
    animator.animatePresentationOfViewController(&presented, &presenting);
    // The animation needs a running event loop, so the wait both drives it and gives it time to
    // end before the grab.
    wait(700);
    save(&holder, "present");
    // Uses the same animator and the same pair of controllers, so this picture shows what is left
    // after a full round trip.
    animator.animateDismissalOfViewController(&presented, &presenting);
    wait(700);
    save(&holder, "dismissed");
}
} // namespace

int main(int argc, char** argv) {
    // Must exist before the first widget or pixmap is created.
    QApplication app(argc, argv);
    // Without an argument the folder is made relative to the working directory.
    outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("uikit2-gallery");
    // mkpath also succeeds when the folder is already there, so a second run overwrites the
    // pictures.
    if (!QDir().mkpath(outDir)) {
        std::fprintf(stderr, "cannot create %s\n", qUtf8Printable(outDir));
        return 1;
    }
    svgViews();
    buttons();
    switchButtons();
    kepSwitches();
    mainWindow();
    presentation();
    return failures == 0 ? 0 : 1;
}
