/*
 * Builds a frameless window with its own close, minimise and zoom buttons and keeps them in place
 * as the window changes. loadWindow creates the widgets, windowDidLoad sizes the window and starts
 * watching its events, and the event filter turns resizes and state changes into the window
 * callbacks below. These all end in layoutWindowButtons, while `fullScreen_` remembers which of
 * the two layouts applies.
 */
#include "MainLayoutWindowController.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindowStateChangeEvent>

#include <cmath>

MainLayoutWindowController::MainLayoutWindowController(QObject* parent) : WindowController(parent) {}

void MainLayoutWindowController::loadWindow() {
    auto* window = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint);
    window->setObjectName(QStringLiteral("MainLayoutWindow"));
    // The title band: a container holding a holder of the three buttons.
    auto* band = new QWidget(window);
    band->setObjectName(QStringLiteral("titlebarContainer"));
    auto* holder = new QWidget(band);
    holder->setObjectName(QStringLiteral("titlebarView"));
    // The holder starts at the band's corner, so button positions inside it equal window
    // positions. Its 200 points must cover the row, which ends at 74.
    holder->setGeometry(0, 0, 200, static_cast<int>(kTitlebarHeight));
    const char* colours[] = {"#ff5f57", "#febc2e", "#28c840"};
    for (int i = 0; i < 3; ++i) {
        auto* button = new QPushButton(holder);
        button->setFixedSize(14, 14);
        button->setFlat(true);
        button->setStyleSheet(QStringLiteral("QPushButton{border:none;border-radius:7px;background:%1;}")
                                  .arg(QLatin1String(colours[i])));
        standard_[i] = button;
    }
    // The window is the receiver and, through band and holder, also the owner of the buttons, so
    // connections and buttons go with it.
    connect(standard_[closeButton], &QPushButton::clicked, window, &QWidget::close);
    connect(standard_[miniaturizeButton], &QPushButton::clicked, window, &QWidget::showMinimized);
    connect(standard_[zoomButton], &QPushButton::clicked, window,
            [window] { window->isMaximized() ? window->showNormal() : window->showMaximized(); });
    setView(window);
}

QPushButton* MainLayoutWindowController::standardWindowButton(int type) const {
    return type >= 0 && type < 3 ? standard_[type] : nullptr;
}

void MainLayoutWindowController::windowDidLoad() {
    QWidget* win = window();
    win->setAttribute(Qt::WA_TranslucentBackground, true);
    win->setWindowTitle(QString());
    if (QScreen* screen = QGuiApplication::primaryScreen())
        win->resize(screen->geometry().size());
    win->installEventFilter(this);
    layoutWindowButtons(win, false);
    buttons = std::vector<QPushButton*>{standard_[closeButton], standard_[miniaturizeButton],
                                        standard_[zoomButton]};
}

void MainLayoutWindowController::layoutWindowButtons(QWidget* window, bool fullScreen) {
    if (!window || !standard_[closeButton])
        return;
    // Qt counts y from the top: the band at y = H - 50 of a bottom-up frame is the top 50 points here.
    QWidget* holder = standard_[closeButton]->parentWidget();
    QWidget* band = holder ? holder->parentWidget() : nullptr;
    // Only a real band in between is resized. If the holder sat directly in the window, its parent
    // would be the window itself, which must keep its geometry.
    if (band && band != window) {
        band->setGeometry(0, 0, window->width(), static_cast<int>(kTitlebarHeight));
        band->raise();
    }
    // With 14-point buttons and gaps of 6, the x positions are 20, 40 and 60. The normal y is (50
    // - 14) * 0.5 = 18.
    double x = buttonOriginX;
    for (QPushButton* button : standard_) {
        const int y =
            fullScreen ? 3 : static_cast<int>(std::lround((kTitlebarHeight - button->height()) * 0.5));
        button->move(static_cast<int>(x), y);
        x += button->width() + 6;
    }
}

// The normal layout is restored before the early return, so the buttons are placed even while
// `buttons` is still empty.
void MainLayoutWindowController::setWindowButtonsHidden(bool hidden) {
    layoutWindowButtons(window(), false);
    if (!buttons)
        return;
    for (QPushButton* button : *buttons)
        button->setHidden(hidden);
}

void MainLayoutWindowController::windowDidEnterFullScreen() {
    fullScreen_ = true;
    layoutWindowButtons(window(), true);
}
void MainLayoutWindowController::windowWillExitFullScreen() {
    setWindowButtonsHidden(true);
}
void MainLayoutWindowController::windowDidExitFullScreen() {
    fullScreen_ = false;
    setWindowButtonsHidden(false);
}
void MainLayoutWindowController::windowDidResize() {
    layoutWindowButtons(window(), false);
}

bool MainLayoutWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (isViewLoaded() && watched == view()) {
        // Resizes in full screen are skipped, because windowDidResize uses the normal layout and
        // would move the buttons from y 3 back to 18.
        if (event->type() == QEvent::Resize && !fullScreen_) {
            windowDidResize();
        } else if (event->type() == QEvent::WindowStateChange) {
            const bool full = view()->isFullScreen();
            // Comparing with `fullScreen_` leaves only real changes: minimising or maximising also
            // sends this event and must not trigger the callbacks.
            if (full && !fullScreen_) {
                windowDidEnterFullScreen();
            } else if (!full && fullScreen_) {
                // Qt reports the exit once, after the fact, so both steps run back to back: the
                // buttons are hidden and moved, then the flag is cleared and they are shown again.
                windowWillExitFullScreen();
                windowDidExitFullScreen();
            }
        }
    }
    return WindowController::eventFilter(watched, event);
}
