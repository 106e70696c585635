/*
 * Runs a window that supplies its own title buttons and resize borders. The constructor makes the
 * buttons in a strip that serves as title bar, then adoptStandardButtons moves them into the
 * content view; an event filter sees later changes of parent and queues another adoption, so
 * strays return once the event loop runs. Full screen is the exception: a bit in styleMask_ marks
 * it and the buttons stay in the strip. The resize handles are laid out again on resizing and on
 * state changes, and the window's own mouse handlers turn presses in the top band into moving or
 * zooming.
 */
#include "MainWindow.h"

#include "ViewController.h"

#include <QEvent>
#include <QMouseEvent>
#include <QRegion>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <optional>

namespace {
QPushButton* makeStandardButton(QWidget* parent, const char* name, const char* colour, const QString& tip) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolTip(tip);
    // The %1 stands twice in the sheet and a single arg() fills both places. A radius of 7 is half
    // of the 14-point side the buttons get, so they are drawn as circles.
    button->setStyleSheet(
        QStringLiteral("QPushButton { border: 1px solid rgba(0, 0, 0, 30); border-radius: 7px;"
                       " background: %1; min-width: 0; min-height: 0; padding: 0; }"
                       " QPushButton:pressed { background: %1; border-color: rgba(0, 0, 0, 90); }")
            .arg(QString::fromLatin1(colour)));
    return button;
}
// A strip along an edge (or a corner) of the frameless window that resizes it: through the window system
// where it offers that, otherwise by following the mouse itself.
class ResizeHandle : public QWidget {
  public:
    ResizeHandle(QWidget* window, Qt::Edges edges) : QWidget(window), edges_(edges) {
        setObjectName(QStringLiteral("resizeHandle"));
        const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
        const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
        // Opposite corners share a diagonal: top-left and bottom-right take one cursor, the other
        // two corners its mirror image.
        if (horizontal && vertical)
            setCursor(edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge)
                          ? Qt::SizeFDiagCursor
                          : Qt::SizeBDiagCursor);
        else
            setCursor(horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor);
    }
    Qt::Edges edges() const { return edges_; }

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton)
            return QWidget::mousePressEvent(event);
        event->accept();
        QWidget* win = window();
        // When the window system takes over the resize, pressAt_ stays empty and mouseMoveEvent
        // leaves the window alone.
        if (win->windowHandle() && win->windowHandle()->startSystemResize(edges_))
            return;
        // The fallback keeps the global position, because the handle itself moves along with the
        // window during the drag.
        pressAt_ = event->globalPosition();
        startGeometry_ = win->geometry();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!pressAt_ || !(event->buttons() & Qt::LeftButton))
            return QWidget::mouseMoveEvent(event);
        event->accept();
        QWidget* win = window();
        const QPoint delta = (event->globalPosition() - *pressAt_).toPoint();
        // A window without a layout has a minimumSizeHint of (-1, -1); the final 1 × 1 keeps the
        // least size positive all the same.
        const QSize least = win->minimumSize().expandedTo(win->minimumSizeHint()).expandedTo(QSize(1, 1));
        // Each move starts again from the geometry at the press, so clamped steps do not add up to
        // a drift. QRect's right() is left + width - 1, hence the ones below: with left 100, width
        // 400 and a least width of 200, right is 499 and the left edge stops at 499 + 1 - 200 =
        // 300, which leaves exactly 200.
        QRect g = startGeometry_;
        if (edges_ & Qt::LeftEdge)
            g.setLeft(std::min(g.left() + delta.x(), g.right() + 1 - least.width()));
        if (edges_ & Qt::RightEdge)
            g.setRight(std::max(g.right() + delta.x(), g.left() - 1 + least.width()));
        if (edges_ & Qt::TopEdge)
            g.setTop(std::min(g.top() + delta.y(), g.bottom() + 1 - least.height()));
        if (edges_ & Qt::BottomEdge)
            g.setBottom(std::max(g.bottom() + delta.y(), g.top() - 1 + least.height()));
        win->setGeometry(g);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        pressAt_.reset();
        QWidget::mouseReleaseEvent(event);
    }

  private:
    Qt::Edges edges_;
    // Set only while the handle follows the mouse itself, from the press to the release.
    std::optional<QPointF> pressAt_;
    QRect startGeometry_;
};

} // namespace

MainWindow::MainWindow(const QRect& contentRect, std::uint64_t styleMask, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    buttons.clear();
    styleMask_ = styleMask;
    if (contentRect.isValid())
        setGeometry(contentRect);
    // Closing hides the window and keeps the object, so it can be shown again.
    setAttribute(Qt::WA_DeleteOnClose, false);

    contentView_ = new QWidget(this);
    contentView_->setGeometry(rect());
    // Made after the content view, the title bar strip lies above it.
    titlebar_ = new QWidget(this);
    titlebar_->setGeometry(0, 0, width(), 28);
    const char* names[] = {"closeButton", "miniaturizeButton", "zoomButton"};
    const char* colours[] = {"#ff5f57", "#febc2e", "#28c840"};
    const QString tips[] = {QStringLiteral("关闭"), QStringLiteral("最小化"), QStringLiteral("缩放")};
    // The loop index doubles as the button type, so the three arrays must keep the order of
    // closeButton, miniaturizeButton and zoomButton.
    for (int i = 0; i < 3; ++i) {
        QPushButton* button = makeStandardButton(titlebar_, names[i], colours[i], tips[i]);
        button->setGeometry(7 + 20 * i, 7, 14, 14);
        standardButtons_[i] = button;
    }
    connect(standardButtons_[closeButton], &QPushButton::clicked, this, &QWidget::close);
    connect(standardButtons_[miniaturizeButton], &QPushButton::clicked, this, &QWidget::showMinimized);
    connect(standardButtons_[zoomButton], &QPushButton::clicked, this, &MainWindow::performZoom);

    styleMask_ =
        styleTitled | styleClosable | styleMiniaturizable | styleResizable | styleFullSizeContentView;
    // Needs the content view, the title bar and the buttons to exist already. The handles come
    // afterwards and so lie on top.
    adoptStandardButtons();
    for (Qt::Edges edges :
         {Qt::Edges(Qt::LeftEdge), Qt::Edges(Qt::RightEdge), Qt::Edges(Qt::TopEdge),
          Qt::Edges(Qt::BottomEdge), Qt::TopEdge | Qt::LeftEdge, Qt::TopEdge | Qt::RightEdge,
          Qt::BottomEdge | Qt::LeftEdge, Qt::BottomEdge | Qt::RightEdge})
        resizeHandles_.push_back(new ResizeHandle(this, edges));
    placeResizeHandles();
}

// The casts to ResizeHandle, here and in placeResizeHandles, hold because nothing else is ever put
// into resizeHandles_.
QWidget* MainWindow::resizeHandle(Qt::Edges edges) const {
    for (QWidget* handle : resizeHandles_)
        if (static_cast<ResizeHandle*>(handle)->edges() == edges)
            return handle;
    return nullptr;
}

void MainWindow::placeResizeHandles() {
    // Only a window of normal size can be resized; the handles lie over everything else.
    const bool resizable =
        (styleMask_ & styleResizable) && !isMaximized() && !isFullScreen() && !(styleMask_ & styleFullScreen);
    // The edge strips stop short of the corners: at 800 × 600 the left one covers y 12 to 587, and
    // the bottom-right corner starts at (788, 588).
    const int b = resizeBorder, c = resizeCorner, w = width(), h = height();
    for (QWidget* handle : resizeHandles_) {
        const Qt::Edges e = static_cast<ResizeHandle*>(handle)->edges();
        QRect r;
        if (e == Qt::LeftEdge)
            r = QRect(0, c, b, h - 2 * c);
        else if (e == Qt::RightEdge)
            r = QRect(w - b, c, b, h - 2 * c);
        else if (e == Qt::TopEdge)
            r = QRect(c, 0, w - 2 * c, b);
        else if (e == Qt::BottomEdge)
            r = QRect(c, h - b, w - 2 * c, b);
        else {
            // A corner: an L of the border's width, as long as the corner along both edges.
            const int x = (e & Qt::LeftEdge) ? 0 : w - c;
            const int y = (e & Qt::TopEdge) ? 0 : h - c;
            r = QRect(x, y, c, c);
            // The mask leaves the inner 8 × 8 of the 12 × 12 corner out, so clicks there reach the
            // widget beneath.
            QRegion shape(QRect(0, (e & Qt::TopEdge) ? 0 : c - b, c, b));
            shape += QRect((e & Qt::LeftEdge) ? 0 : c - b, 0, b, c);
            handle->setMask(shape);
        }
        handle->setGeometry(r);
        handle->setVisible(resizable);
        // Raised on each call, since widgets added or raised in the meantime may cover the
        // handles.
        handle->raise();
    }
}

MainWindow::~MainWindow() {
    // The entries are QPointers: a button deleted elsewhere reads as null and is skipped.
    for (const auto& button : buttons)
        if (button)
            button->removeEventFilter(this);
}

QPushButton* MainWindow::standardWindowButton(int type) const {
    if (type < 0 || type >= static_cast<int>(standardButtons_.size()))
        return nullptr;
    return standardButtons_[type].data();
}

void MainWindow::setContentView(QWidget* view) {
    if (!view || view == contentView_)
        return;
    // The buttons leave the old content view first, so that they do not go away with it.
    for (const auto& button : buttons)
        if (button && button->parentWidget() == contentView_)
            button->setParent(titlebar_);
    // Moving the buttons to the title bar has set off the event filter, which hides them and
    // queues an adoption. By the time that runs, contentView_ is the new view and the buttons land
    // there.
    QWidget* old = contentView_.data();
    contentView_ = view;
    // setParent hides the view, hence the show(). lower() then puts it beneath the title bar and
    // the handles.
    view->setParent(this);
    view->setGeometry(rect());
    view->show();
    view->lower();
    placeResizeHandles();
    if (old) {
        // A controller's view stays with its controller; any other content view goes with the window.
        old->hide();
        if (ViewController::controllerOfView(old))
            old->setParent(nullptr);
        else
            old->deleteLater();
    }
    updateTitlebar();
}

void MainWindow::adoptStandardButtons() {
    // The list is filled and the filters are installed on the first call only; a second filling
    // would shift the buttons again.
    if (buttons.empty()) {
        for (int type : {closeButton, miniaturizeButton, zoomButton}) {
            QPushButton* button = standardWindowButton(type);
            if (!button)
                continue;
            button->move(button->x() + 10, 13);
            buttons.emplace_back(button);
            button->installEventFilter(this);
        }
    }
    QWidget* content = contentView_.data();
    if (!content || buttons.empty())
        return;
    bool moved = false;
    QPointer<QWidget> former;
    for (const auto& button : buttons) {
        if (!button || button->parentWidget() == content)
            continue;
        former = button->parentWidget();
        button->setParent(content);
        // Arriving in the content view shows the button (a re-parented widget starts out hidden).
        button->setHidden(false);
        moved = true;
    }
    // With every button in place there is nothing to do, so repeated or queued calls are harmless.
    // Nor does a move made above queue another pass, as observeSuperview finds the button in the
    // content view.
    if (!moved)
        return;
    // The parent the buttons came from repaints the area they left.
    if (former)
        former->update();
    pinStandardButtons();
    updateTitlebar();
}

void MainWindow::pinStandardButtons() {
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        QPushButton* button = buttons[i];
        if (!button)
            continue;
        button->move(0, 0);
        // The place follows from the index, giving x 19, 39 and 59. A deleted button keeps its
        // slot, so the others do not move up.
        button->setGeometry(19 + 20 * static_cast<int>(i), 13, 14, 14);
        button->raise();
        button->update();
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ParentChange)
        if (auto* button = qobject_cast<QPushButton*>(watched))
            observeSuperview(button);
    // The event is only observed; the button still handles it itself.
    return QWidget::eventFilter(watched, event);
}

// Decides what a change of parent means: in the content view, or anywhere during full screen, the
// button is shown and left there; elsewhere it is hidden until the queued adoption brings it back.
void MainWindow::observeSuperview(QPushButton* button) {
    QWidget* superview = button->parentWidget();
    QWidget* content = contentView_.data();
    if ((!superview && !content) || superview == content) {
        button->setHidden(false);
        return;
    }
    if ((styleMask_ & styleFullScreen) || isFullScreen()) {
        button->setHidden(false);
        return;
    }
    button->setHidden(true);
    queueAdoption();
}

void MainWindow::queueAdoption() {
    // The ParentChange event arrives in the middle of setParent, so moving the button back waits
    // for the event loop. With `this` as context the call lapses if the window is destroyed first.
    QTimer::singleShot(0, this, [this] { adoptStandardButtons(); });
}

void MainWindow::updateTitlebar() {
    bool holdsButtons = false;
    for (const auto& button : buttons)
        holdsButtons = holdsButtons || (button && button->parentWidget() == titlebar_);
    // An empty strip is hidden, as it would otherwise lie over the top of the content view and
    // take its clicks.
    titlebar_->setVisible(holdsButtons);
    if (holdsButtons)
        titlebar_->raise();
}

void MainWindow::makeKeyAndOrderFront() {
    show();
    raise();
    activateWindow();
    // This timer has no context object, so the weak pointer does the check that the window still
    // exists.
    QPointer<MainWindow> weak(this);
    QTimer::singleShot(0, [weak] {
        if (weak)
            weak->adoptStandardButtons();
    });
}

void MainWindow::toggleFullScreen() {
    // On leaving full screen this already brings the buttons back from the title bar into the
    // content view.
    adoptStandardButtons();
    if (isFullScreen() || (styleMask_ & styleFullScreen)) {
        styleMask_ &= ~styleFullScreen;
        showNormal();
        queueAdoption();
    } else {
        // The bit has to be set before the buttons move: observeSuperview reads it, and without it
        // would hide them and queue their return to the content view.
        styleMask_ |= styleFullScreen;
        // In full screen the buttons belong to the window's own title bar again.
        for (const auto& button : buttons)
            if (button)
                button->setParent(titlebar_);
        updateTitlebar();
        showFullScreen();
    }
}

void MainWindow::performZoom() {
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

bool MainWindow::zoomsOnClick(int clickCount, double distanceFromTop) {
    // Two clicks at 29.9 zoom the window, at 30 they do not.
    return clickCount >= 2 && distanceFromTop < titleBandHeight;
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (contentView_)
        contentView_->setGeometry(rect());
    titlebar_->setGeometry(0, 0, width(), 28);
    placeResizeHandles();
}

void MainWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Maximising or entering full screen must hide the handles, and returning to normal size must
    // show them again.
    if (event->type() == QEvent::WindowStateChange)
        placeResizeHandles();
}

// A press gets here only when the child under the pointer has ignored it, so controls in the band
// keep their clicks.
void MainWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && event->position().y() < titleBandHeight)
        bandPress_ = event->position();
    else
        bandPress_.reset();
    QWidget::mousePressEvent(event);
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
    // Dragging from the top band moves the window, as a title bar would.
    if (bandPress_ && (event->buttons() & Qt::LeftButton) && !isFullScreen() && windowHandle() &&
        (event->position() - *bandPress_).manhattanLength() > 3) {
        // Cleared before the attempt, so one press starts at most one system move. The distance
        // adds both axes: 2 across and 2 down makes 4 and starts it, 3 across alone does not.
        bandPress_.reset();
        if (windowHandle()->startSystemMove()) {
            event->accept();
            return;
        }
    }
    QWidget::mouseMoveEvent(event);
}

void MainWindow::mouseReleaseEvent(QMouseEvent* event) {
    bandPress_.reset();
    QWidget::mouseReleaseEvent(event);
}

void MainWindow::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && zoomsOnClick(2, event->position().y())) {
        performZoom();
        event->accept();
        return;
    }
    // The base class passes the event on to mousePressEvent, so a double click that does not zoom
    // counts as a press.
    QWidget::mouseDoubleClickEvent(event);
}
