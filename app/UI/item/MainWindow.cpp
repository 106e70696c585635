#include "MainWindow.h"

#include "ViewController.h"

#include <QEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWindow>

namespace {
QPushButton* makeStandardButton(QWidget* parent, const char* name, const char* colour, const QString& tip) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolTip(tip);
    button->setStyleSheet(
        QStringLiteral("QPushButton { border: 1px solid rgba(0, 0, 0, 30); border-radius: 7px;"
                       " background: %1; min-width: 0; min-height: 0; padding: 0; }"
                       " QPushButton:pressed { background: %1; border-color: rgba(0, 0, 0, 90); }")
            .arg(QString::fromLatin1(colour)));
    return button;
}
} // namespace

MainWindow::MainWindow(const QRect& contentRect, std::uint64_t styleMask, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    buttons.clear();
    styleMask_ = styleMask;
    if (contentRect.isValid())
        setGeometry(contentRect);
    setAttribute(Qt::WA_DeleteOnClose, false);

    contentView_ = new QWidget(this);
    contentView_->setGeometry(rect());
    titlebar_ = new QWidget(this);
    titlebar_->setGeometry(0, 0, width(), 28);
    const char* names[] = {"closeButton", "miniaturizeButton", "zoomButton"};
    const char* colours[] = {"#ff5f57", "#febc2e", "#28c840"};
    const QString tips[] = {QStringLiteral("关闭"), QStringLiteral("最小化"), QStringLiteral("缩放")};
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
    adoptStandardButtons();
}

MainWindow::~MainWindow() {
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
    QWidget* old = contentView_.data();
    contentView_ = view;
    view->setParent(this);
    view->setGeometry(rect());
    view->show();
    view->lower();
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
    if (!moved)
        return;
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
        button->setGeometry(19 + 20 * static_cast<int>(i), 13, 14, 14);
        button->raise();
        button->update();
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ParentChange)
        if (auto* button = qobject_cast<QPushButton*>(watched))
            observeSuperview(button);
    return QWidget::eventFilter(watched, event);
}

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
    QTimer::singleShot(0, this, [this] { adoptStandardButtons(); });
}

void MainWindow::updateTitlebar() {
    bool holdsButtons = false;
    for (const auto& button : buttons)
        holdsButtons = holdsButtons || (button && button->parentWidget() == titlebar_);
    titlebar_->setVisible(holdsButtons);
    if (holdsButtons)
        titlebar_->raise();
}

void MainWindow::makeKeyAndOrderFront() {
    show();
    raise();
    activateWindow();
    QPointer<MainWindow> weak(this);
    QTimer::singleShot(0, [weak] {
        if (weak)
            weak->adoptStandardButtons();
    });
}

void MainWindow::toggleFullScreen() {
    adoptStandardButtons();
    if (isFullScreen() || (styleMask_ & styleFullScreen)) {
        styleMask_ &= ~styleFullScreen;
        showNormal();
        queueAdoption();
    } else {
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
    return clickCount >= 2 && distanceFromTop < titleBandHeight;
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (contentView_)
        contentView_->setGeometry(rect());
    titlebar_->setGeometry(0, 0, width(), 28);
}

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
    QWidget::mouseDoubleClickEvent(event);
}
